// What the fuzz programs share: a failed check aborts with its reason (the
// fuzzer keeps the input), and a scratch file for readers of files.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

inline void check(bool ok, const char* what, const std::string& input = std::string()) {
    if (!ok) {
        std::fprintf(stderr, "%s: %s%s%s%s\n", program_invocation_short_name, what, input.empty() ? "" : " for '",
                     input.c_str(), input.empty() ? "" : "'");
        std::abort();
    }
}

// A file named name in a folder of its own (in memory where it can be);
// both go when the program ends.
inline std::string scratch_file(const std::string& name) {
    static std::string dir, file;
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/zul_fuzz_XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    check(::mkdtemp(buffer.data()) != nullptr, "no temporary folder");
    dir = buffer.data();
    file = dir + "/" + name;
    std::atexit([] {
        std::remove(file.c_str());
        ::rmdir(dir.c_str());
    });
    return file;
}

}  // namespace fuzz
