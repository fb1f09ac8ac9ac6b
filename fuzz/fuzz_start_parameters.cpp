// parse_options on start parameters cut from the input at NUL bytes (each
// read as UTF-8, invalid bytes replaced). A rejected parameter throws, which
// is its documented answer; anything else must come back with options.
//
// parse_options ends the process for "version" and for an unusable
// configuration. The settings store is filled once, from a file of our own,
// before the first input, so the configuration is never read again; with
// verbose off, the version line is then the only thing parse_options
// writes, and writing it throws here instead of letting the process end.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/program_options/errors.hpp>

#include "core/settings.hpp"
#include "fuzz/support.hpp"
#include "platform/text.hpp"
#include "service/startup_options.hpp"

namespace {

constexpr std::size_t max_arguments = 64;

using fuzz::check;
zul::startup_options defaults;

struct would_exit {
    std::string line;
};

// Standard output while parse_options runs: any write is the line before
// the process would end.
class exit_buffer : public std::streambuf {
protected:
    int overflow(int c) override { throw would_exit{std::string(1, static_cast<char>(c))}; }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        throw would_exit{std::string(s, static_cast<std::size_t>(n))};
    }
};

// Runs parse_options; false when it would have ended the process.
bool parse(const std::vector<std::wstring>& arguments, zul::startup_options& result) {
    std::vector<wchar_t*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<wchar_t*>(argument.c_str()));
    argv.push_back(nullptr);

    exit_buffer sink;
    // Standard output as it was, however parse_options ends.
    struct restore {
        std::streambuf* old;
        ~restore() {
            std::cout.rdbuf(old);
            std::cout.exceptions(std::ios::goodbit);
            std::cout.clear();
        }
    } restored{std::cout.rdbuf(&sink)};
    std::cout.exceptions(std::ios::badbit);
    try {
        result = zul::parse_options(static_cast<int>(arguments.size()), argv.data(), defaults, false);
    } catch (const would_exit& e) {
        check(e.line == std::string("Halvetra version: ") + zul::product_version + "\n",
              ("parse_options would end the process after: " + e.line).c_str());
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string ini_path = fuzz::scratch_file("start.ini");
    const std::string dir_path = ini_path.substr(0, ini_path.rfind('/'));
    {
        std::ofstream out(ini_path);
        out << "[General]\nport=8181\nplugin_path=" << dir_path << "/plugins/\n";
    }
    defaults.plugin_dir = dir_path + "/default-plugins/";
    defaults.config_file = ini_path;
    defaults.port = 8080;

    zul::startup_options first;
    check(parse({L"fuzz_start_parameters"}, first), "the first start did not come back");
    check(first.port == 8181 && first.config_file == ini_path, "the first start read other options");
    check(!zul::settings::instance()->is_empty(), "the settings store stayed empty");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first argument is the program's name.
    std::vector<std::wstring> arguments{L"fuzz_start_parameters"};
    if (size > 0) {
        const std::string text(reinterpret_cast<const char*>(data), size);
        std::size_t start = 0;
        while (start <= text.size() && arguments.size() <= max_arguments) {
            std::size_t end = text.find('\0', start);
            if (end == std::string::npos)
                end = text.size();
            arguments.push_back(zul::platform::widen(text.substr(start, end - start)));
            start = end + 1;
        }
    }

    zul::startup_options result;
    try {
        if (!parse(arguments, result))
            return 0;
    } catch (const boost::program_options::error&) {
        return 0;
    }
    // The store is filled already: only the file's name may change.
    check(result.port == 8181, "the port is not the configured one");
    check(result.plugin_dir == defaults.plugin_dir, "the plug-in folder changed");
    return 0;
}
