// The program's entry: one console action chosen by the first argument, or,
// without one, the service itself, handed to the Service Control Manager.
#include <cstdio>
#include <iostream>
#include <string>

#include "core/log.hpp"
#include "core/output_debug_string_buf.hpp"
#include "service/service_control.hpp"
#include "service/startup_options.hpp"
#include "service/win_service.hpp"

namespace zul::win_utilities {
// The program's one redirector, defined with the program's other sources.
extern stream_redirector global_stream_redirector;
}  // namespace zul::win_utilities

namespace {

using zul::log_line;

// Writes the text and its newline in one call and flushes, so each line is out before the next log
// line is written.
void wide_line(const std::wstring& text) {
    std::wstring line = text + L"\n";
    std::wcout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::wcout.flush();
}

// The version entry is built at run time from product_version, so the array holds std::string.
// Each entry goes through log_line separately, empty ones included.
void print_usage() {
    const std::string lines[] = {
        "Parameters:",
        " -install          to install the service.",
        " -remove           to remove the service (uninstall and stop).",
        " -start            to start the service.",
        " -stop             to stop the service.",
        std::string(" -version          to print the version (") + zul::product_version + ".",
        "or parameter for the service:",
        " --config <path>   to set new configuration file (INI).",
        "",
        "For Example:",
        "app -install",
        "app -remove",
        "app -start",
        "app -stop",
        "app -version",
        "app --config \"C:\\Users\\Public\\Documents\\Quellix\\Halvetra\\tarnis.ini\"",
        "",
    };
    for (const auto& line : lines)
        log_line(std::cout, line);
}

// Lines meant for the person at the console, not for the debugger output.
template <class Write>
void on_console(Write write) {
    // The standard streams normally go to the debugger output; restore points them back at the
    // console for the write, and redirect sends them back afterwards.
    zul::win_utilities::global_stream_redirector.restore();
    write();
    zul::win_utilities::global_stream_redirector.redirect();
}

// Lowercase hex with no prefix and no padding: 5 gives "5" and 0x80070005 gives "80070005".
// Sixteen characters hold any 32-bit value.
std::string hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(value));
    return text;
}

}  // namespace

int wmain(int argc, wchar_t* argv[]) {
    log_line(std::cout, "wmain, enter");
    for (int i = 0; i < argc; ++i)
        wide_line(L"SM::wmain " + std::to_wstring(i + 1) + L". " + (argv[i] != nullptr ? argv[i] : L"NULL"));

    int result = 0;
    const wchar_t* first = argc > 1 ? argv[1] : nullptr;
    // No argument, or one that starts with neither '-' nor '/', means a service start: usage goes
    // to the console, then Run blocks in the dispatcher. Run from a plain console, Run fails and
    // the error is logged in hex.
    if (first == nullptr || (first[0] != L'-' && first[0] != L'/')) {
        on_console(print_usage);
        zul::win_service service;
        log_line(std::cout, "wmain, Run");
        if (!CServiceBase::Run(service))
            log_line(std::cout, "Service failed to run w/err 0x" + hex(GetLastError()));
    } else {
        // The leading '-' or '/' is skipped and the word is compared without regard to case, so
        // "/START" and "-start" both match. An unknown word does nothing and the result stays 0.
        const wchar_t* word = first + 1;
        if (_wcsicmp(word, L"install") == 0) {
            log_line(std::cout, "wmain, install_service");
            result = zul::install_service() ? 0 : 1;
        } else if (_wcsicmp(word, L"remove") == 0) {
            log_line(std::cout, "wmain, uninstall_service");
            result = zul::uninstall_service() ? 0 : 1;
        } else if (_wcsicmp(word, L"start") == 0) {
            log_line(std::cout, "wmain, start_service");
            result = zul::start_service(true) ? 0 : 1;
        } else if (_wcsicmp(word, L"stop") == 0) {
            log_line(std::cout, "wmain, stop_service");
            result = zul::stop_service(true) ? 0 : 1;
        } else if (_wcsicmp(word, L"version") == 0) {
            on_console([] { log_line(std::cout, std::string("Halvetra version: ") + zul::product_version); });
        }
    }

    // The last error is printed in decimal whichever branch ran, including after a successful
    // action.
    log_line(std::cout, "wmain, exit (" + std::to_string(result) + ") last error(" + std::to_string(GetLastError()) + ")");
    return result;
}
