// Installing, removing, starting and stopping the service from the console.
// Each function returns 0 or the error code, and prints its outcome on the
// console: the runtime's standard output, which the debug-output redirect
// of the standard streams does not reach.
#pragma once

#include "platform/winsvc.hpp"

namespace zul {

DWORD scm_install_service(LPCWSTR name, LPCWSTR display_name, DWORD start_type, LPCWSTR dependencies,
                          LPCWSTR account, LPCWSTR password);
DWORD scm_start_service(LPCWSTR name, bool verbose);
DWORD scm_stop_service(LPCWSTR name, bool verbose);
DWORD scm_uninstall_service(LPCWSTR name);

// The same for the proxy's own service; true on success.
bool install_service();
bool start_service(bool verbose);
bool stop_service(bool verbose);
bool uninstall_service();

}  // namespace zul
