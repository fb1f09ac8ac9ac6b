// Where the service manager keeps its records, shared by the manager's calls
// and the event log.
#pragma once

#include <string>

namespace zul::platform {

// ZUL_SERVICE_DB when set, else /var/lib/zul-services; always absolute.
std::string service_db_folder();

// Makes the folder and its parents; false when that fails.
bool make_folders(const std::string& path);

}  // namespace zul::platform
