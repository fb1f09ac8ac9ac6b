// The base of a service that runs in a process of its own: hands the process
// to the Service Control Manager, turns its start request and control codes
// into the virtual operations, and reports every change of state.
#pragma once

#include "platform/winsvc.hpp"

class CServiceBase {
public:
    // The name is kept by pointer: it must live as long as the object.
    CServiceBase(LPCWSTR service_name, bool can_stop = true, bool can_shutdown = true,
                 bool can_pause_continue = false);
    virtual ~CServiceBase();
    CServiceBase(const CServiceBase&) = delete;
    CServiceBase& operator=(const CServiceBase&) = delete;

    // Blocks in the dispatcher until the service has stopped; FALSE, with the
    // cause in the last error, when the manager did not start this process.
    static BOOL Run(CServiceBase& service);

protected:
    virtual void OnStart(DWORD argc, LPWSTR* argv);
    virtual void OnStop();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();

    void SetStatus(DWORD state, DWORD win32_exit_code = NO_ERROR, DWORD wait_hint = 0);
    void LogEvent(LPCWSTR message, WORD type);
    void LogError(LPCWSTR function, DWORD error);

    // The platform's entry points, and the requests they carry out.
    static void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
    static void WINAPI ControlHandler(DWORD control);

    void Start(DWORD argc, LPWSTR* argv);
    void Stop();
    void Pause();
    void Continue();
    void Shutdown();

private:
    LPCWSTR name;
    SERVICE_STATUS status;
    SERVICE_STATUS_HANDLE status_handle;

    static CServiceBase* s_service;
    static DWORD s_check_point;
};
