#include "service/service_control.hpp"

#include <cwchar>
#include <string>

#include "service/win_service.hpp"

namespace zul {

namespace {

const DWORD failed = static_cast<DWORD>(E_FAIL);

// "%08lx" wants an unsigned long; a DWORD is narrower here.
unsigned long code(DWORD error) { return static_cast<unsigned long>(error); }

// Prints "Stopping NAME.", a dot for every further second of stop pending,
// then the outcome; true when the service reached the stopped state.
bool wait_for_stop(SC_HANDLE service, LPCWSTR name, SERVICE_STATUS& status, bool verbose) {
    if (verbose)
        std::wprintf(L"Stopping %ls.", name);
    Sleep(1000);
    while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOP_PENDING) {
        if (verbose)
            std::wprintf(L".");
        Sleep(1000);
    }
    bool stopped = status.dwCurrentState == SERVICE_STOPPED;
    if (verbose) {
        if (stopped)
            std::wprintf(L"\n%ls is stopped.\n", name);
        else
            std::wprintf(L"\n%ls failed to stop.\n", name);
    }
    return stopped;
}

// Prints "CALL failed w/err 0x%08lx" when verbose; gives the error back.
DWORD report(LPCWSTR call, DWORD error, bool verbose) {
    if (verbose)
        std::wprintf(L"%ls failed w/err 0x%08lx\n", call, code(error));
    return error;
}

// The service manager and the named service, opened with the given access
// and closed when they go; on failure service is null and error says why.
struct service_handles {
    SC_HANDLE manager = nullptr;
    SC_HANDLE service = nullptr;
    DWORD error = 0;

    service_handles(LPCWSTR name, DWORD access, bool verbose) {
        manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (manager == nullptr) {
            error = report(L"OpenSCManager", GetLastError(), verbose);
            return;
        }
        service = OpenServiceW(manager, name, access);
        if (service == nullptr)
            error = report(L"OpenService", GetLastError(), verbose);
    }
    ~service_handles() {
        if (service != nullptr)
            CloseServiceHandle(service);
        if (manager != nullptr)
            CloseServiceHandle(manager);
    }
    service_handles(const service_handles&) = delete;
    service_handles& operator=(const service_handles&) = delete;
};

}  // namespace

// Wide formats: "%ls" is a wide string in this runtime's printf family.
DWORD scm_install_service(LPCWSTR name, LPCWSTR display_name, DWORD start_type, LPCWSTR dependencies,
                          LPCWSTR account, LPCWSTR password) {
    wchar_t program[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH + 1);
    if (length == 0)
        return report(L"GetModuleFileName", GetLastError(), true);
    // A path that fills the buffer was cut: registering it would install a
    // service that cannot start.
    if (length >= MAX_PATH + 1)
        return report(L"GetModuleFileName", ERROR_INSUFFICIENT_BUFFER, true);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (manager == nullptr)
        return report(L"OpenSCManager", GetLastError(), true);
    std::wstring quoted = L"\"" + std::wstring(program) + L"\"";
    DWORD result = 0;
    SC_HANDLE service = CreateServiceW(manager, name, display_name, SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
                                       start_type, SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr,
                                       dependencies, account, password);
    if (service != nullptr) {
        std::wprintf(L"%ls is installed.\n", name);
    } else {
        result = report(L"CreateService", GetLastError(), true);
    }
    CloseServiceHandle(manager);
    if (service != nullptr)
        CloseServiceHandle(service);
    return result;
}

DWORD scm_start_service(LPCWSTR name, bool verbose) {
    service_handles handles(name, SERVICE_START, verbose);
    if (handles.service == nullptr)
        return handles.error;
    if (!StartServiceW(handles.service, 0, nullptr))
        return report(L"StartService", GetLastError(), verbose);
    // The service is on its way; it may still be starting.
    if (verbose)
        std::wprintf(L"%ls is started.\n", name);
    return 0;
}

DWORD scm_stop_service(LPCWSTR name, bool verbose) {
    service_handles handles(name, SERVICE_STOP | SERVICE_QUERY_STATUS, verbose);
    if (handles.service == nullptr)
        return handles.error;
    SERVICE_STATUS status = {};
    if (!ControlService(handles.service, SERVICE_CONTROL_STOP, &status))
        return failed;  // not running, say: nothing to print
    return wait_for_stop(handles.service, name, status, verbose) ? 0 : failed;
}

DWORD scm_uninstall_service(LPCWSTR name) {
    service_handles handles(name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS, true);
    if (handles.service == nullptr)
        return handles.error;
    // A running service is stopped first; whether it stops does not change the result.
    SERVICE_STATUS status = {};
    if (ControlService(handles.service, SERVICE_CONTROL_STOP, &status))
        wait_for_stop(handles.service, name, status, true);
    if (!DeleteService(handles.service))
        return report(L"DeleteService", GetLastError(), true);
    std::wprintf(L"%ls is removed.\n", name);
    return 0;
}

bool install_service() {
    // No dependencies: an empty list of zero-terminated strings.
    return scm_install_service(service_name, L"Quellix Halvetra", SERVICE_AUTO_START, L"\0",
                               L"NT AUTHORITY\\NetworkService", nullptr) == 0;
}

bool start_service(bool verbose) { return scm_start_service(service_name, verbose) == 0; }

bool stop_service(bool verbose) { return scm_stop_service(service_name, verbose) == 0; }

bool uninstall_service() { return scm_uninstall_service(service_name) == 0; }

}  // namespace zul
