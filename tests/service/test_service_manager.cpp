// The platform's service manager and event log, on which the service host
// relies: error codes, processes that die, deletion of a running service,
// and the dispatcher's refusal outside a started service.
#include <signal.h>

#include <boost/filesystem.hpp>

#include "platform/text.hpp"
#include "service_harness.hpp"

namespace service_test {
namespace {

// The probe's path wrapped in double quotes, so a path with spaces stays one word of the command
// line; create() turns each byte into one wide character, so the path is expected to be plain
// ASCII.
const std::string probe_command = "\"" + std::string(ZUL_PROBE_SERVICE) + "\"";

// Each test gets its own manager handle with full access; it is opened after the base fixture is
// set up and closed before the base fixture is torn down.
class service_manager : public service_fixture {
protected:
    void SetUp() override {
        service_fixture::SetUp();
        manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        // An ASSERT in SetUp skips the test body, so no test runs with a null manager handle.
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override {
        CloseServiceHandle(manager);
        service_fixture::TearDown();
    }
    // Installs a demand-start, own-process service that runs the probe; on failure it returns
    // nullptr and leaves GetLastError set for the caller to check. The handle carries only the
    // rights in access.
    SC_HANDLE create(const std::wstring& name, DWORD access = SERVICE_ALL_ACCESS) {
        return CreateServiceW(manager, name.c_str(), nullptr, access, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              std::wstring(probe_command.begin(), probe_command.end()).c_str(), nullptr, nullptr,
                              nullptr, nullptr, nullptr);
    }
    SC_HANDLE manager = nullptr;
};

TEST_F(service_manager, calls_fail_with_the_platform_codes) {
    // Before anything is created, the name is unknown to the manager.
    EXPECT_EQ(OpenServiceW(manager, probe_name, SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    // A handle that may only query, kept to show below that rights belong to the handle and not to
    // the service.
    SC_HANDLE query_only = create(probe_name, SERVICE_QUERY_STATUS);
    ASSERT_NE(query_only, nullptr);
    // Names are not case-sensitive.
    EXPECT_EQ(create(L"PROBE service"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    // A slash is not allowed in a service name, whatever its case or length.
    EXPECT_EQ(create(L"slash/name"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

    // A handle carries only the rights it was opened with.
    EXPECT_FALSE(StartServiceW(query_only, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(query_only, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwServiceType, SERVICE_WIN32_OWN_PROCESS);

    // A name in different case finds the same service, this time with full rights.
    SC_HANDLE all = OpenServiceW(manager, L"probe SERVICE", SERVICE_ALL_ACCESS);
    ASSERT_NE(all, nullptr);
    // A stop of a service that is not running fails, yet still fills status with the current
    // state.
    EXPECT_FALSE(ControlService(all, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    // Shutdown comes from the system alone.
    EXPECT_FALSE(ControlService(all, SERVICE_CONTROL_SHUTDOWN, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    EXPECT_TRUE(CloseServiceHandle(query_only));
    // Closing the same handle a second time fails.
    EXPECT_FALSE(CloseServiceHandle(query_only));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A manager handle is not accepted where a service handle is expected.
    EXPECT_FALSE(QueryServiceStatus(manager, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseServiceHandle(all);
}

TEST_F(service_manager, a_service_process_that_dies_is_seen_as_stopped_and_starts_again) {
    SC_HANDLE service = create(probe_name);
    ASSERT_NE(service, nullptr);
    long pid = start(probe_name);
    ASSERT_TRUE(wait_for_state(probe_name, SERVICE_RUNNING));
    // A second start while the process runs is refused and leaves the running process alone.
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    // While the service runs there is exactly one control file, named after its pid.
    EXPECT_EQ(control_files(), (std::vector<std::string>{std::to_string(pid) + ".ctl"}));

    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // reap reports a process ended by a signal as 128 plus the signal number, here 128 + 9 = 137.
    EXPECT_EQ(reap(pid), 128 + SIGKILL);
    SERVICE_STATUS status{};
    // The manager sees the death when asked for the status, and reports it as aborted rather than
    // as a clean stop.
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    // Its control channel goes with it.
    EXPECT_TRUE(control_files().empty());

    // After an abort the service starts again as an ordinary start, in a new process.
    long again = start(probe_name);
    EXPECT_NE(again, pid);
    ASSERT_TRUE(wait_for_state(probe_name, SERVICE_RUNNING));
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    // A stop through the manager ends with exit code 0, unlike the abort above.
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    EXPECT_EQ(reap(again), 0);
    CloseServiceHandle(service);
}

TEST_F(service_manager, a_process_that_died_unreaped_is_stopped_too) {
    SC_HANDLE service = create(probe_name);
    ASSERT_NE(service, nullptr);
    long pid = start(probe_name);
    ASSERT_TRUE(wait_for_state(probe_name, SERVICE_RUNNING));
    // Its parent has not waited for it yet: the process lingers as a zombie,
    // once its other threads have ended too.
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The stop is tried only once the process is a zombie, so the manager must judge it dead
    // before anyone has reaped it.
    ASSERT_TRUE(eventually([&] { return process_state(pid) == 'Z' && has_ended(pid); }));
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    EXPECT_TRUE(control_files().empty());
    // Reaping afterwards still yields the killed status, 137, so the manager's check did not
    // consume the exit status.
    EXPECT_EQ(reap(pid), 128 + SIGKILL);
    CloseServiceHandle(service);
}

TEST_F(service_manager, a_record_whose_pid_now_names_another_process_is_stopped) {
    SC_HANDLE service = create(probe_name);
    ASSERT_NE(service, nullptr);
    // Running as this very process, but one that started at another time:
    // the pid was reused.
    std::string record = read_file(record_file(probe_key));
    // Rewrites the value of one "field=value" line in the record. Searching for a leading newline
    // plus "=" means "pid" never matches the "pid_start" line, and the first line of the record
    // can never be changed. For "\npid=42\n", at is the newline before "pid", end is the newline
    // after "42", and exactly "pid=42" is replaced. A last line without a newline is replaced up
    // to the end of the string.
    auto set = [&record](const std::string& field, const std::string& value) {
        std::size_t at = record.find("\n" + field + "=");
        // ASSERT_NE returns from the lambda only; the failure is recorded and the test goes on.
        ASSERT_NE(at, std::string::npos) << field;
        std::size_t end = record.find('\n', at + 1);
        record.replace(at + 1, end - at - 1, field + "=" + value);
    };
    set("state", std::to_string(SERVICE_RUNNING));
    set("controls_accepted", std::to_string(SERVICE_ACCEPT_STOP));
    set("pid", std::to_string(::getpid()));
    set("pid_start", "1");
    // The record now claims a running service in this very test process, but with a start time
    // that does not match it, so the manager must treat the pid as reused.
    write_file(record_file(probe_key), record);

    SERVICE_STATUS status{};
    // A query alone corrects the stale record to stopped and aborted.
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    // The corrected record does not block an ordinary start and stop.
    long pid = start(probe_name);
    ASSERT_TRUE(wait_for_state(probe_name, SERVICE_RUNNING));
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(reap(pid), 0);
    CloseServiceHandle(service);
}

// StartServiceW returns once the new process has connected its dispatcher;
// one that ends first, or never connects, fails the start.
TEST_F(service_manager, a_start_fails_when_the_process_does_not_connect_its_dispatcher) {
    // One command line that never connects a dispatcher, with the exit code the manager should
    // report for it.
    struct row {
        const char* command_line;
        DWORD final_exit;  // the Win32 exit code the manager shows afterwards
    };
    // /bin/false and /bin/true both end before connecting, with exit status 1 and 0 respectively,
    // and both are reported as aborted; sleep is still alive at the time-out.
    const row rows[] = {
        {"/bin/false", ERROR_PROCESS_ABORTED},
        {"/bin/true", ERROR_PROCESS_ABORTED},
        // Still there after the time-out: the manager ends it.
        {"/bin/sleep 120", ERROR_SERVICE_REQUEST_TIMEOUT},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.command_line);
        std::wstring command = zul::platform::widen(r.command_line);
        SC_HANDLE service = CreateServiceW(manager, probe_name, nullptr, SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(service, nullptr);
        // The second attempt shows that a failed start leaves nothing behind that would block the
        // next one.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_FALSE(StartServiceW(service, 0, nullptr));
            // Every row fails with the time-out code, even those whose process ended at once.
            EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
            SERVICE_STATUS status{};
            ASSERT_TRUE(QueryServiceStatus(service, &status));
            EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
            EXPECT_EQ(status.dwWin32ExitCode, r.final_exit);
            // Ended and waited for: no process, no zombie, no control channel.
            long pid = recorded_pid(probe_key);
            ASSERT_GT(pid, 0);
            // eventually polls, since the ended process may still be in the middle of being
            // reaped.
            EXPECT_TRUE(eventually([&] { return process_state(pid) == 0; })) << "state " << process_state(pid);
            EXPECT_TRUE(control_files().empty());
            if (r.final_exit == ERROR_SERVICE_REQUEST_TIMEOUT)
                break;  // once is enough for the long one
        }
        // Deleted so the next row can create a service under the same name.
        EXPECT_TRUE(DeleteService(service));
        CloseServiceHandle(service);
    }
}

TEST_F(service_manager, a_running_service_is_deleted_once_it_stops) {
    SC_HANDLE service = create(probe_name);
    ASSERT_NE(service, nullptr);
    long pid = start(probe_name);
    ASSERT_TRUE(wait_for_state(probe_name, SERVICE_RUNNING));

    // Deleting a running service succeeds, but only marks it, and the process keeps running.
    EXPECT_TRUE(DeleteService(service));
    EXPECT_FALSE(DeleteService(service));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    // The marked name stays taken until the service is gone.
    EXPECT_EQ(create(probe_name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

    SERVICE_STATUS status{};
    // The handle opened before the deletion can still stop the service.
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(reap(pid), 0);
    // Once stopped, the marked service no longer exists.
    EXPECT_EQ(OpenServiceW(manager, probe_name, SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(service);
}

// Neither function runs in this test; each only fills a slot that the call requires.
void never_called(DWORD, LPWSTR*) {}
void no_handler(DWORD) {}

TEST_F(service_manager, only_a_process_the_manager_started_runs_a_dispatcher) {
    // A writable array, because a table entry takes a non-const name pointer.
    wchar_t name[] = L"Probe Service";
    // The table ends with an all-null entry.
    SERVICE_TABLE_ENTRYW table[] = {{name, never_called}, {nullptr, nullptr}};
    // This test process was not started by the manager, so it cannot connect a dispatcher.
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

    // Naming an installed service is not enough: the manager must have started this process.
    SC_HANDLE service = create(probe_name);
    ::setenv("ZUL_SERVICE_NAME", "Probe Service", 1);
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    ::unsetenv("ZUL_SERVICE_NAME");

    // Outside a started service, registering a control handler fails with its own error code.
    EXPECT_EQ(RegisterServiceCtrlHandlerW(name, no_handler), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
    // Fields in declaration order: service type, current state, then zeros for the rest.
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
    EXPECT_FALSE(SetServiceStatus(nullptr, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseServiceHandle(service);
}

TEST_F(service_manager, a_database_that_cannot_be_written_can_still_be_read) {
    // A plain file in the way, so no database directory can ever be made under it.
    write_file(root + "/plain-file", "");
    ::setenv("ZUL_SERVICE_DB", (root + "/plain-file/db").c_str(), 1);
    // Asking to create services needs a database that can be written, so the open fails.
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Connect-only access still opens the manager, and it reads the database as empty.
    SC_HANDLE reader = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(OpenServiceW(reader, probe_name, SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(reader);
}

TEST_F(service_manager, event_entries_keep_their_source_type_and_strings) {
    // A remote machine name is refused; only the local log is accepted.
    EXPECT_EQ(RegisterEventSourceW(L"\\\\elsewhere", L"Source"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HANDLE source = RegisterEventSourceW(nullptr, L"Source");
    ASSERT_NE(source, nullptr);
    LPCWSTR strings[] = {L"tab\there", L"two\nlines"};
    EXPECT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr));
    EXPECT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));
    // After deregistering, the handle can no longer report.
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    std::vector<event_entry> entries = events();
    // The failed report added nothing, so only the two earlier entries are there, in the order
    // they were reported.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].source, "Source");
    EXPECT_EQ(entries[0].type, "warning");
    // One entry, one line: tabs and line ends inside strings are escaped.
    EXPECT_EQ(entries[0].strings, (std::vector<std::string>{"tab\\there", "two\\nlines"}));
    EXPECT_EQ(entries[1].type, "information");
    EXPECT_TRUE(entries[1].strings.empty());
}

}  // namespace
}  // namespace service_test
