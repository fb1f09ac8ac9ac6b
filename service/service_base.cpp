/*
 * Connects one CServiceBase object to the Service Control Manager. Run stores it in s_service and
 * blocks in the dispatcher, which calls ServiceMain to register ControlHandler and then run Start.
 * ControlHandler turns stop, pause, continue and shutdown codes into the matching method. Each
 * method reports a state through SetStatus, calls the virtual hook and reports the outcome; on an
 * exception it logs to the event log and reports a fallback state instead. SetStatus is the only
 * place that reports status, and it numbers pending states with a counter shared by the whole
 * process.
 */
#include "service/service_base.hpp"

#include <cwchar>
#include <string>

// The platform's callbacks take no context, so they find the object through this pointer, which
// Run sets; one process holds one service.
CServiceBase* CServiceBase::s_service = nullptr;
// Shared by every pending state and never reset, so successive pending reports carry 1, 2, 3 and
// so on.
DWORD CServiceBase::s_check_point = 1;

CServiceBase::CServiceBase(LPCWSTR service_name, bool can_stop, bool can_shutdown, bool can_pause_continue)
    : name(service_name != nullptr ? service_name : L""), status(), status_handle(nullptr) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = SERVICE_START_PENDING;
    // The manager does not send controls that are left out of this mask. With the default
    // arguments it is STOP | SHUTDOWN, so pause and continue requests never reach ControlHandler.
    DWORD accepted = 0;
    if (can_stop)
        accepted |= SERVICE_ACCEPT_STOP;
    if (can_shutdown)
        accepted |= SERVICE_ACCEPT_SHUTDOWN;
    if (can_pause_continue)
        accepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    status.dwControlsAccepted = accepted;
}

CServiceBase::~CServiceBase() {}

BOOL CServiceBase::Run(CServiceBase& service) {
    s_service = &service;
    // The table ends with a null entry. The cast is needed only because the structure declares the
    // name non-const.
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(service.name), ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table);
}

void WINAPI CServiceBase::ServiceMain(DWORD argc, LPWSTR* argv) {
    CServiceBase* service = s_service;
    if (service == nullptr)
        return;
    service->status_handle = RegisterServiceCtrlHandlerW(service->name, ControlHandler);
    if (service->status_handle == nullptr) {
        // No state can be reported without the handle: the start is dropped,
        // and the manager sees the process end.
        service->LogError(L"RegisterServiceCtrlHandler", GetLastError());
        return;
    }
    // Runs on the thread the dispatcher gives ServiceMain; ServiceMain returns once Start has
    // reported RUNNING or STOPPED.
    service->Start(argc, argv);
}

void WINAPI CServiceBase::ControlHandler(DWORD control) {
    CServiceBase* service = s_service;
    if (service == nullptr)
        return;
    switch (control) {
    case SERVICE_CONTROL_STOP: service->Stop(); break;
    case SERVICE_CONTROL_PAUSE: service->Pause(); break;
    case SERVICE_CONTROL_CONTINUE: service->Continue(); break;
    case SERVICE_CONTROL_SHUTDOWN: service->Shutdown(); break;
    default: break;  // interrogate and the rest: nothing to do, nothing to report
    }
}

// A DWORD thrown by OnStart becomes the reported exit code with STOPPED; any other exception stops
// the service with NO_ERROR.
void CServiceBase::Start(DWORD argc, LPWSTR* argv) {
    try {
        SetStatus(SERVICE_START_PENDING);
        OnStart(argc, argv);
        SetStatus(SERVICE_RUNNING);
    } catch (DWORD error) {
        LogError(L"Service Start", error);
        SetStatus(SERVICE_STOPPED, error);
    } catch (...) {
        LogEvent(L"Service failed to start.", EVENTLOG_ERROR_TYPE);
        SetStatus(SERVICE_STOPPED);
    }
}

void CServiceBase::Stop() {
    // Saved so that a failed stop reports the service back in the state it was in, such as
    // RUNNING, rather than leaving it STOP_PENDING.
    DWORD original_state = status.dwCurrentState;
    try {
        SetStatus(SERVICE_STOP_PENDING);
        OnStop();
        SetStatus(SERVICE_STOPPED);
    } catch (DWORD error) {
        LogError(L"Service Stop", error);
        SetStatus(original_state);
    } catch (...) {
        LogEvent(L"Service failed to stop.", EVENTLOG_ERROR_TYPE);
        SetStatus(original_state);
    }
}

void CServiceBase::Pause() {
    try {
        SetStatus(SERVICE_PAUSE_PENDING);
        OnPause();
        SetStatus(SERVICE_PAUSED);
    } catch (DWORD error) {
        LogError(L"Service Pause", error);
        // A failed pause reports RUNNING again, and a failed continue below reports PAUSED again.
        SetStatus(SERVICE_RUNNING);
    } catch (...) {
        LogEvent(L"Service failed to pause.", EVENTLOG_ERROR_TYPE);
        SetStatus(SERVICE_RUNNING);
    }
}

void CServiceBase::Continue() {
    try {
        SetStatus(SERVICE_CONTINUE_PENDING);
        OnContinue();
        SetStatus(SERVICE_RUNNING);
    } catch (DWORD error) {
        LogError(L"Service Continue", error);
        SetStatus(SERVICE_PAUSED);
    } catch (...) {
        LogEvent(L"Service failed to resume.", EVENTLOG_ERROR_TYPE);
        SetStatus(SERVICE_PAUSED);
    }
}

void CServiceBase::Shutdown() {
    try {
        // Reports no pending state, and on failure no state at all, so the status stays as it was.
        OnShutdown();
        SetStatus(SERVICE_STOPPED);
    } catch (DWORD error) {
        LogError(L"Service Shutdown", error);
    } catch (...) {
        LogEvent(L"Service failed to shut down.", EVENTLOG_ERROR_TYPE);
    }
}

// The hooks do nothing by default, so a derived class overrides only the ones it needs.
void CServiceBase::OnStart(DWORD, LPWSTR*) {}
void CServiceBase::OnStop() {}
void CServiceBase::OnPause() {}
void CServiceBase::OnContinue() {}
void CServiceBase::OnShutdown() {}

void CServiceBase::SetStatus(DWORD state, DWORD win32_exit_code, DWORD wait_hint) {
    status.dwCurrentState = state;
    status.dwWin32ExitCode = win32_exit_code;
    status.dwWaitHint = wait_hint;
    // RUNNING and STOPPED are final and take checkpoint 0; every other state, PAUSED included,
    // takes the next counter value.
    status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : s_check_point++;
    SetServiceStatus(status_handle, &status);
}

void CServiceBase::LogEvent(LPCWSTR message, WORD type) {
    // The source is opened and closed for each message, and a message is dropped if it cannot be
    // opened. The service name is the first inserted string and the message the second.
    HANDLE source = RegisterEventSourceW(nullptr, name);
    if (source == nullptr)
        return;
    LPCWSTR strings[2] = {name, message};
    ReportEventW(source, type, 0, 0, nullptr, 2, 0, strings, nullptr);
    DeregisterEventSource(source);
}

void CServiceBase::LogError(LPCWSTR function, DWORD error) {
    wchar_t code[16];
    // Eight zero-padded hex digits, so error 5 becomes "00000005".
    std::swprintf(code, sizeof code / sizeof code[0], L"%08lx", static_cast<unsigned long>(error));
    std::wstring message = std::wstring(function) + L" failed w/err 0x" + code;
    // The text fits a buffer of 260 characters, its end included.
    if (message.size() > 259)
        message.resize(259);
    LogEvent(message.c_str(), EVENTLOG_ERROR_TYPE);
}
