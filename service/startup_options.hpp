// The default folders and file names, and the start-up options read from the
// service's start parameters and the configuration file.
#pragma once

#include <cstdint>

#include <boost/filesystem/path.hpp>

namespace zul {

struct startup_options {
    boost::filesystem::path plugin_dir;
    boost::filesystem::path config_file;
    std::uint32_t port = 8080;
};

// The plug-in folder under Program Files and the configuration file under
// Common Documents; a folder that cannot be found leaves its path empty.
startup_options make_default_options();

// Parses the start parameters, reads the configuration into the settings
// store and gives the plug-in registry its folders. "version" and an
// unusable configuration end the process; a rejected start parameter throws.
startup_options parse_options(int argc, wchar_t** argv, const startup_options& defaults, bool verbose);

// The version that "-version", "-v" and the usage text show.
extern const char* const product_version;

}  // namespace zul
