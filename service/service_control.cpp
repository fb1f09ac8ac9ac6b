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

}  // namespace

// Wide formats: "%ls" is a wide string in this runtime's printf family.
DWORD scm_install_service(LPCWSTR name, LPCWSTR display_name, DWORD start_type, LPCWSTR dependencies,
                          LPCWSTR account, LPCWSTR password) {
    wchar_t program[MAX_PATH + 1] = {};
    if (GetModuleFileNameW(nullptr, program, MAX_PATH + 1) == 0) {
        DWORD error = GetLastError();
        std::wprintf(L"GetModuleFileName failed w/err 0x%08lx\n", code(error));
        return error;
    }
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (manager == nullptr) {
        DWORD error = GetLastError();
        std::wprintf(L"OpenSCManager failed w/err 0x%08lx\n", code(error));
        return error;
    }
    std::wstring quoted = L"\"" + std::wstring(program) + L"\"";
    DWORD result = 0;
    SC_HANDLE service = CreateServiceW(manager, name, display_name, SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
                                       start_type, SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr,
                                       dependencies, account, password);
    if (service != nullptr) {
        std::wprintf(L"%ls is installed.\n", name);
    } else {
        result = GetLastError();
        std::wprintf(L"CreateService failed w/err 0x%08lx\n", code(result));
    }
    CloseServiceHandle(manager);
    if (service != nullptr)
        CloseServiceHandle(service);
    return result;
}

DWORD scm_start_service(LPCWSTR name, bool verbose) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        DWORD error = GetLastError();
        if (verbose)
            std::wprintf(L"OpenSCManager failed w/err 0x%08lx\n", code(error));
        return error;
    }
    DWORD result = 0;
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_START);
    if (service == nullptr) {
        result = GetLastError();
        if (verbose)
            std::wprintf(L"OpenService failed w/err 0x%08lx\n", code(result));
    } else if (StartServiceW(service, 0, nullptr)) {
        // The service is on its way; it may still be starting.
        if (verbose)
            std::wprintf(L"%ls is started.\n", name);
    } else {
        result = GetLastError();
        if (verbose)
            std::wprintf(L"StartService failed w/err 0x%08lx\n", code(result));
    }
    if (service != nullptr)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return result;
}

DWORD scm_stop_service(LPCWSTR name, bool verbose) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        DWORD error = GetLastError();
        if (verbose)
            std::wprintf(L"OpenSCManager failed w/err 0x%08lx\n", code(error));
        return error;
    }
    DWORD result = 0;
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        result = GetLastError();
        if (verbose)
            std::wprintf(L"OpenService failed w/err 0x%08lx\n", code(result));
    } else {
        SERVICE_STATUS status = {};
        if (!ControlService(service, SERVICE_CONTROL_STOP, &status))
            result = failed;  // not running, say: nothing to print
        else if (!wait_for_stop(service, name, status, verbose))
            result = failed;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return result;
}

DWORD scm_uninstall_service(LPCWSTR name) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        DWORD error = GetLastError();
        std::wprintf(L"OpenSCManager failed w/err 0x%08lx\n", code(error));
        return error;
    }
    DWORD result = 0;
    SC_HANDLE service = OpenServiceW(manager, name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        result = GetLastError();
        std::wprintf(L"OpenService failed w/err 0x%08lx\n", code(result));
    } else {
        // A running service is stopped first; whether it stops does not change the result.
        SERVICE_STATUS status = {};
        if (ControlService(service, SERVICE_CONTROL_STOP, &status))
            wait_for_stop(service, name, status, true);
        if (DeleteService(service)) {
            std::wprintf(L"%ls is removed.\n", name);
        } else {
            result = GetLastError();
            std::wprintf(L"DeleteService failed w/err 0x%08lx\n", code(result));
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return result;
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
