// This platform hands a program narrow arguments: they are UTF-8, the
// platform's ANSI code page, and become wide text for wmain.
#include <clocale>
#include <string>
#include <vector>

#include "platform/text.hpp"

int wmain(int argc, wchar_t* argv[]);

int main(int argc, char* argv[]) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    std::vector<std::wstring> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(zul::platform::widen(argv[i]));
    std::vector<wchar_t*> wide;
    for (auto& argument : arguments)
        wide.push_back(&argument[0]);
    wide.push_back(nullptr);
    return wmain(argc, wide.data());
}
