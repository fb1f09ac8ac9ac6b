// The Service Control Manager and the event log, with their Windows names and
// contracts. The manager's database is a folder of service records
// (ZUL_SERVICE_DB, by default /var/lib/zul-services); a started service is a
// background process of its own that talks to the manager through it.
#pragma once

#include "platform/posix/win32.hpp"

using LPDWORD = DWORD*;
using PSID = void*;
using SC_HANDLE = struct sc_handle_object*;
using SERVICE_STATUS_HANDLE = struct service_status_object*;

// Error codes of the service calls.
constexpr DWORD NO_ERROR = 0;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_EXCEPTION_IN_SERVICE = 1064;
constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_SERVICE_NOT_IN_EXE = 1083;

// Service types, start types and error control.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// Current states.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Controls accepted.
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

// Control codes; 128 to 255 are the service's own.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;

// Access rights.
constexpr DWORD SC_MANAGER_CONNECT = 0x1;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x2;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x1;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x2;
constexpr DWORD SERVICE_QUERY_STATUS = 0x4;
constexpr DWORD SERVICE_START = 0x10;
constexpr DWORD SERVICE_STOP = 0x20;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x40;
constexpr DWORD SERVICE_INTERROGATE = 0x80;
constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x100;
constexpr DWORD DELETE = 0x10000;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// Installing and controlling services.
ZUL_WIN_API SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
ZUL_WIN_API SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name, DWORD access,
                                     DWORD service_type, DWORD start_type, DWORD error_control,
                                     LPCWSTR binary_path, LPCWSTR load_order_group, LPDWORD tag,
                                     LPCWSTR dependencies, LPCWSTR account, LPCWSTR password);
ZUL_WIN_API SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
// Starts the registered program as a process of its own and returns once
// its dispatcher has connected (the service is start pending until it
// reports otherwise); fails with ERROR_SERVICE_REQUEST_TIMEOUT when the
// process ends first or does not connect within the control time-out, and
// then ends it.
ZUL_WIN_API BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
// Returns once the service's handler has run the control.
ZUL_WIN_API BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
ZUL_WIN_API BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
ZUL_WIN_API BOOL DeleteService(SC_HANDLE service);
ZUL_WIN_API BOOL CloseServiceHandle(SC_HANDLE handle);

// Running as a service. The dispatcher fails at once in a process that the
// manager did not start. A system shutdown (SIGTERM here) reaches a service
// that accepts it as SERVICE_CONTROL_SHUTDOWN.
ZUL_WIN_API BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
ZUL_WIN_API SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR name, LPHANDLER_FUNCTION handler);
ZUL_WIN_API BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

// Event log: each entry is appended to events.log in the manager's folder
// and sent to syslog.
constexpr WORD EVENTLOG_SUCCESS = 0x0;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x1;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x2;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x4;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x8;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x10;

ZUL_WIN_API HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source);
ZUL_WIN_API BOOL ReportEventW(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user,
                              WORD string_count, DWORD data_size, LPCWSTR* strings, LPVOID data);
ZUL_WIN_API BOOL DeregisterEventSource(HANDLE event_log);
