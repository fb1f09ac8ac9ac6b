/*
 * Builds the start-up options in two steps. make_default_options derives the plug-in folder and
 * config path from the Program Files and Common Documents folders. parse_options reads an optional
 * config path from the arguments, loads that file into the settings singleton, takes the port from
 * it and gives the plug-in registry its search folders. Both the config file and the plug-in
 * folder fall back to the defaults passed in, so the caller builds those first.
 */
#include "service/startup_options.hpp"

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>

#include "core/log.hpp"
#include "core/output_debug_string_buf.hpp"
#include "core/registry.hpp"
#include "core/settings.hpp"
#include "platform/text.hpp"

namespace zul {

namespace fs = boost::filesystem;
namespace po = boost::program_options;

const char* const product_version = "1.8";

using platform::to_path;
using platform::to_wide;

startup_options make_default_options() {
    startup_options options;
    fs::path program_files = to_path(win_utilities::get_program_files_path());
    if (!program_files.empty()) {
        options.plugin_dir = program_files / "Quellix" / "Halvetra";
        // Adds a trailing separator, so the path reads "<Program Files>\Quellix\Halvetra\" and not
        // one ending in "Halvetra".
        options.plugin_dir += fs::path::preferred_separator;  // ends in one separator
    }
    fs::path documents = to_path(win_utilities::get_common_documents_path());
    if (!documents.empty())
        options.config_file = documents / "Quellix" / "Halvetra" / "tarnis.ini";
    return options;
}

startup_options parse_options(int argc, wchar_t** argv, const startup_options& defaults, bool verbose) {
    po::options_description description("Allowed options");
    description.add_options()
        ("help", "produce help message")
        ("version,v", "print version string")
        ("config", po::wvalue<std::wstring>(), "set compression level");

    // The first argument is the program's or the service's name.
    std::vector<std::wstring> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i] != nullptr ? argv[i] : L"");
    po::variables_map values;
    // An unrecognised option makes po::store throw, and the exception reaches the caller; in the
    // service it lands in Start's catch, which reports STOPPED.
    po::store(po::wcommand_line_parser(arguments).options(description).run(), values);
    po::notify(values);

    if (values.count("version")) {
        log_line(std::cout, std::string("Halvetra version: ") + product_version);
        // Ends the whole process, the service included, right after printing.
        std::exit(0);
    }

    startup_options result = defaults;
    try {
        // An absent key gives an empty value whose as<> throws bad_any_cast; that exception is how
        // a missing option is detected.
        result.config_file = to_path(values["config"].as<std::wstring>());
    } catch (const boost::bad_any_cast&) {
        // No "config": its stored value is empty.
        result.config_file = defaults.config_file;
        if (verbose) {
            std::ostringstream line;
            line << "Config file is not specified. Using " << result.config_file << " by default";
            log_line(std::cout, line.str());
        }
    }

    try {
        auto store = settings::instance();
        store->init(to_wide(result.config_file));
        // The port comes only from the file; without the key it is defaults.port, 8080 unless the
        // caller set another.
        result.port = store->get_int("General.port", defaults.port);
        fs::path plugin_folder = to_path(store->get_wstring("General.plugin_path", to_wide(defaults.plugin_dir)));
        // Plug-ins are searched in the configured folder first, then in the current directory.
        plugin::registry::instance()->set_paths({plugin_folder, fs::current_path()});
    } catch (const std::runtime_error& e) {
        log_line(std::cout, std::string("Fatal error: ") + e.what());
        std::exit(1);
    }
    return result;
}

}  // namespace zul
