// The service base's reports, check points and event entries, through a
// probe service that the manager runs, and what it does in a process that
// the manager did not start.
#include <signal.h>

#include <boost/filesystem.hpp>

#include "service/service_base.hpp"
#include "service_harness.hpp"

namespace service_test {
namespace {

// Path of the probe program, given to the build as ZUL_PROBE_SERVICE; the options written after it
// in the command line choose which handlers fail and how.
const std::string probe_program = ZUL_PROBE_SERVICE;
// 0 works as a marker because no step sends control code 0 through ControlService.
const DWORD system_shutdown = 0;  // a step that sends SIGTERM instead of a control

struct step {
    DWORD control;
    DWORD error = NO_ERROR;  // what ControlService fails with
    // For a shutdown, which arrives on its own: the reports and event
    // entries there are once it has been handled.
    std::size_t reports_after = 0;
    std::size_t events_after = 0;
};

struct scenario {
    const char* title;
    std::string options;
    std::vector<step> steps;
    std::vector<report> reports;
    std::vector<std::string> events;  // type and message of each entry
    std::string source = "Probe Service";
};

using service_base = service_fixture;

TEST_F(service_base, reports_and_event_entries_of_every_request) {
    const DWORD stop = SERVICE_CONTROL_STOP, pause = SERVICE_CONTROL_PAUSE, resume = SERVICE_CONTROL_CONTINUE;
    // Check points rise by one on every report that is neither running nor stopped, paused
    // included, and never reset: 1 start pending, 2 pause pending, 3 paused, 4 continue pending, 5
    // stop pending. Controls 7 adds pause and continue to stop and shutdown.
    const std::vector<report> paused_and_resumed = {{0, 2, 7, 0, 1}, {0, 4, 7, 0, 0}, {0, 6, 7, 0, 2},
                                                    {0, 7, 7, 0, 3}, {0, 5, 7, 0, 4}, {0, 4, 7, 0, 0},
                                                    {0, 3, 7, 0, 5}, {0, 1, 7, 0, 0}};
    // A failed pause reports running again with check point 0, and the next pending report carries
    // on from 3.
    const std::vector<report> failed_pause = {{0, 2, 7, 0, 1}, {0, 4, 7, 0, 0}, {0, 6, 7, 0, 2},
                                              {0, 4, 7, 0, 0}, {0, 3, 7, 0, 3}, {0, 1, 7, 0, 0}};
    // The first continue fails and reports paused with the next check point, 5; the second
    // continue succeeds.
    const std::vector<report> failed_continue = {{0, 2, 7, 0, 1}, {0, 4, 7, 0, 0}, {0, 6, 7, 0, 2},
                                                 {0, 7, 7, 0, 3}, {0, 5, 7, 0, 4}, {0, 7, 7, 0, 5},
                                                 {0, 5, 7, 0, 6}, {0, 4, 7, 0, 0}, {0, 3, 7, 0, 7},
                                                 {0, 1, 7, 0, 0}};
    // A failed shutdown sends no report, so the stop that follows still gets check point 2.
    const std::vector<report> failed_shutdown = {{0, 2, 5, 0, 1}, {0, 4, 5, 0, 0}, {0, 3, 5, 0, 2},
                                                 {0, 1, 5, 0, 0}};
    // "dword:N" makes a handler throw that number, which shows in the error entry in hex (1064 is
    // 0x00000428) and, for start, as the stopped report's exit code; "other" throws something
    // else, giving a generic message and exit code 0. The null-name row expects an empty source.
    const scenario rows[] = {
        {"stop and shutdown only: controls accepted 5 in every report", "",
         {{stop}}, {{0, 2, 5, 0, 1}, {0, 4, 5, 0, 0}, {0, 3, 5, 0, 2}, {0, 1, 5, 0, 0}}, {}},
        {"interrogate and codes of the service's own change nothing", "pause",
         {{pause}, {SERVICE_CONTROL_INTERROGATE}, {200}, {resume}, {stop}}, paused_and_resumed, {}},
        {"start throws a DWORD", "start=dword:1064",
         {}, {{0, 2, 5, 0, 1}, {0, 1, 5, 1064, 0}}, {"error: Service Start failed w/err 0x00000428"}},
        {"start throws something else", "start=other",
         {}, {{0, 2, 5, 0, 1}, {0, 1, 5, 0, 0}}, {"error: Service failed to start."}},
        {"failed stop from running reports running", "stop=dword:5",
         {{stop}, {stop}},
         {{0, 2, 5, 0, 1}, {0, 4, 5, 0, 0}, {0, 3, 5, 0, 2}, {0, 4, 5, 0, 0}, {0, 3, 5, 0, 3}, {0, 1, 5, 0, 0}},
         {"error: Service Stop failed w/err 0x00000005"}},
        {"failed stop from paused reports paused with the next check point", "pause stop=other",
         {{pause}, {stop}, {resume}, {stop}},
         {{0, 2, 7, 0, 1}, {0, 4, 7, 0, 0}, {0, 6, 7, 0, 2}, {0, 7, 7, 0, 3}, {0, 3, 7, 0, 4},
          {0, 7, 7, 0, 5}, {0, 5, 7, 0, 6}, {0, 4, 7, 0, 0}, {0, 3, 7, 0, 7}, {0, 1, 7, 0, 0}},
         {"error: Service failed to stop."}},
        {"failed pause, DWORD", "pause pause=dword:6", {{pause}, {stop}}, failed_pause,
         {"error: Service Pause failed w/err 0x00000006"}},
        {"failed pause, other", "pause pause=other", {{pause}, {stop}}, failed_pause,
         {"error: Service failed to pause."}},
        {"failed continue, DWORD", "pause continue=dword:7", {{pause}, {resume}, {resume}, {stop}},
         failed_continue, {"error: Service Continue failed w/err 0x00000007"}},
        {"failed continue, other", "pause continue=other", {{pause}, {resume}, {resume}, {stop}},
         failed_continue, {"error: Service failed to resume."}},
        {"shutdown reports stopped at once", "",
         {{system_shutdown, NO_ERROR, 3, 0}}, {{0, 2, 5, 0, 1}, {0, 4, 5, 0, 0}, {0, 1, 5, 0, 0}}, {}},
        {"failed shutdown, DWORD, leaves the state", "shutdown=dword:8",
         {{system_shutdown, NO_ERROR, 2, 1}, {stop}}, failed_shutdown,
         {"error: Service Shutdown failed w/err 0x00000008"}},
        {"failed shutdown, other", "shutdown=other",
         {{system_shutdown, NO_ERROR, 2, 1}, {stop}}, failed_shutdown, {"error: Service failed to shut down."}},
        {"a service that does not accept stop", "no-stop",
         {{stop, ERROR_INVALID_SERVICE_CONTROL}, {system_shutdown, NO_ERROR, 3, 0}},
         {{0, 2, 4, 0, 1}, {0, 4, 4, 0, 0}, {0, 1, 4, 0, 0}}, {}},
        {"a null name is an empty name", "null-name start=other",
         {}, {{0, 2, 5, 0, 1}, {0, 1, 5, 0, 0}}, {"error: Service failed to start."}, ""},
    };
    for (const auto& s : rows) {
        SCOPED_TRACE(s.title);
        // Each row starts from an empty database, so history and events hold only this row's run.
        boost::filesystem::remove_all(db());
        install(probe_name, "\"" + probe_program + "\" " + s.options);
        long pid = start(probe_name);
        // Waiting for anything other than start pending, instead of for running, also covers the
        // rows whose start fails and ends stopped.
        ASSERT_TRUE(eventually([&] { return query(probe_name).dwCurrentState != SERVICE_START_PENDING; }));

        for (const auto& st : s.steps) {
            // A shutdown has no ControlService result, so the test polls until the row's expected
            // reports and entries are there.
            if (st.control == system_shutdown) {
                ::kill(static_cast<pid_t>(pid), SIGTERM);
                EXPECT_TRUE(eventually([&] {
                    return history_of(probe_key).size() >= st.reports_after && events().size() >= st.events_after;
                }));
            } else {
                // In these rows ControlService succeeds even when the handler itself fails, since
                // that failure shows only in reports and entries; only the control that the
                // service does not accept is refused.
                EXPECT_EQ(control(probe_name, st.control), st.error) << "control " << st.control;
            }
        }
        // The probe exits 0 in every row, failed starts included; reap collects it because this
        // test started it.
        EXPECT_EQ(reap(pid), 0) << log_of(probe_key);
        EXPECT_EQ(query(probe_name).dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(history_of(probe_key), s.reports);

        std::vector<std::string> messages;
        for (const auto& entry : events()) {
            messages.push_back(entry.type + ": " + entry.strings.back());
            EXPECT_EQ(entry.source, s.source);
            ASSERT_EQ(entry.strings.size(), 2u);
            EXPECT_EQ(entry.strings[0], s.source);
        }
        EXPECT_EQ(messages, s.events);
        expect_no_sanitizer_report(log_of(probe_key));
    }
}

TEST_F(service_base, service_main_receives_the_name_then_the_start_arguments) {
    install(probe_name, "\"" + probe_program + "\"");
    long pid = start(probe_name, {L"alpha", L"two words"});
    ASSERT_TRUE(wait_for_state(probe_name, SERVICE_RUNNING));
    EXPECT_EQ(control(probe_name, SERVICE_CONTROL_STOP), NO_ERROR);
    EXPECT_EQ(reap(pid), 0);
    std::string log = log_of(probe_key);
    // ServiceMain's argv holds the service name first, then each start argument in order, and the
    // probe logs each with its 1-based position; "two words" arrives as one argument.
    EXPECT_NE(log.find("OnStart 1. Probe Service\nOnStart 2. alpha\nOnStart 3. two words\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Run 1, last error"), std::string::npos) << log;
}

// Reaches the base's entry points and event helpers from a test.
class in_process_probe : public CServiceBase {
public:
    // Exposes the protected LogError and ServiceMain so the test can call them with no manager
    // involved.
    explicit in_process_probe(LPCWSTR name) : CServiceBase(name) {}
    using CServiceBase::LogError;
    using CServiceBase::ServiceMain;
    bool started = false;

protected:
    void OnStart(DWORD, LPWSTR*) override { started = true; }
};

TEST_F(service_base, outside_the_manager_run_fails_and_no_start_goes_ahead) {
    in_process_probe probe(L"Lonely Service");
    // Run fails in a process that the manager did not start, leaving
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT as the last error.
    EXPECT_FALSE(CServiceBase::Run(probe));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);

    // Without a status handle there is nothing to report to: the start is dropped.
    wchar_t name[] = L"Lonely Service";
    LPWSTR argv[] = {name, nullptr};
    // Called directly, ServiceMain has no manager to register a control handler with, so it logs
    // an error and never reaches OnStart.
    in_process_probe::ServiceMain(1, argv);
    EXPECT_FALSE(probe.started);

    std::vector<event_entry> entries = events();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "Lonely Service");
    EXPECT_EQ(entries[0].type, "error");
    EXPECT_EQ(entries[0].strings,
              (std::vector<std::string>{"Lonely Service", "RegisterServiceCtrlHandler failed w/err 0x0000043b"}));
}

TEST_F(service_base, an_error_entry_is_cut_to_259_characters) {
    in_process_probe probe(L"Wordy Service");
    // 300 characters plus " failed w/err 0x00000005" exceed the limit, so the entry keeps only the
    // first 259 x's and loses the code.
    std::wstring step(300, L'x');
    probe.LogError(step.c_str(), 5);
    probe.LogError(L"Short step", 0x1234abcd);
    std::vector<event_entry> entries = events();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].strings.back(), std::string(259, 'x'));
    // The code is printed as eight lowercase hex digits after "0x".
    EXPECT_EQ(entries[1].strings.back(), "Short step failed w/err 0x1234abcd");
}

}  // namespace
}  // namespace service_test
