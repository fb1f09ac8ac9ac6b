// The service's start parameters and configuration, through starts of the
// installed proxy_service by the manager.
#include <signal.h>

#include <boost/filesystem.hpp>

#include "platform/text.hpp"
#include "service_harness.hpp"

namespace service_test {
namespace {

// The proxy service's executable, installed afresh before every test.
const std::string program = ZUL_PROXY_SERVICE;
// A control request with sequence number 3; the expected replies below echo that number.
const std::string wrap_request = "ZUL/1.1 WRAP\r\nseq: 3\r\n\r\nOPTIONS rtsp://camera/ RTSP/1.0\r\nCSeq: 1\r\n\r\n";

class start_parameters : public service_fixture {
protected:
    void SetUp() override {
        service_fixture::SetUp();
        // The executable's path is quoted, as in the other service tests.
        install(proxy_name, "\"" + program + "\"");
    }

    // Filters the proxy's status history to one pid, so reports from earlier starts in the same
    // test are not counted.
    std::vector<report> reports_of(long pid) {
        std::vector<report> mine;
        for (const auto& r : history_of(proxy_key))
            if (r.pid == pid)
                mine.push_back(r);
        return mine;
    }

    // Messages of the event entries from the index on.
    std::vector<std::string> messages_from(std::size_t first) {
        std::vector<std::string> messages;
        std::vector<event_entry> entries = events();
        for (std::size_t i = first; i < entries.size(); ++i)
            messages.push_back(entries[i].type + ": " + entries[i].strings.back());
        return messages;
    }
};

TEST_F(start_parameters, config_names_the_file_whose_port_the_service_listens_on) {
    int port = free_port();
    std::wstring config = zul::platform::widen(write_config("other.ini", port));
    // The same file named in three spellings; every row must reach the same port.
    const std::vector<std::vector<std::wstring>> rows = {
        {L"--config", config},
        {L"--config=" + config},
        {L"--help", L"--config", config},  // accepted, without effect
    };
    for (const auto& arguments : rows) {
        SCOPED_TRACE(zul::platform::narrow(arguments.front()));
        long pid = start(proxy_name, arguments);
        ASSERT_TRUE(wait_for_state(proxy_name, SERVICE_RUNNING)) << log_of(proxy_key);
        // A 404 reply proves that a server listens on the port read from the named file.
        EXPECT_EQ(control_request(port, wrap_request).reply,
                  "ZUL/1.1 404 Control connection not found\r\nseq: 3\r\n\r\n");
        EXPECT_EQ(control(proxy_name, SERVICE_CONTROL_STOP), NO_ERROR);
        EXPECT_EQ(reap(pid), 0);
    }
    // The manager hands on the parameters after the service's name.
    std::string log = log_of(proxy_key);
    // The log numbers the parameters from 1, the service's name first; this is the first row's
    // sequence, where the path is a separate word.
    EXPECT_NE(log.find("SM::OnStart 1. Quellix Proxy Service\nSM::OnStart 2. --config\nSM::OnStart 3. " +
                       zul::platform::narrow(config) + "\n"),
              std::string::npos)
        << log;
    // The file is named in every row, so the notice about a default file never appears.
    EXPECT_EQ(log.find("Config file is not specified"), std::string::npos) << log;
    expect_no_sanitizer_report(log);
}

TEST_F(start_parameters, starts_that_end_before_the_server_runs) {
    std::string missing = root + "/missing.ini";
    struct row {
        const char* title;
        std::vector<std::wstring> arguments;
        const char* documents;  // replaces the Common Documents folder when set
        int exit_code;
        std::vector<std::string> log_lines;
        std::vector<report> reports;
        DWORD final_exit;  // the Win32 exit code the manager shows at the end
        std::vector<std::string> events;
    };
    const std::string on_start = "information: Quellix Proxy Service in OnStart";
    // The rows whose process sends a final stop report end with exit code 0 and an error event;
    // those without one are reported as aborted. The empty documents folder in the last row leaves
    // an empty default path, as its first log line shows.
    const row rows[] = {
        {"version before the configuration", {L"-v", L"--config", zul::platform::widen(missing)}, nullptr, 0,
         {"Halvetra version: 1.8\n"}, {{0, 2, 5, 0, 1}}, ERROR_PROCESS_ABORTED, {on_start}},
        {"an option not in the table", {L"--port", L"9000"}, nullptr, 0,
         {}, {{0, 2, 5, 0, 1}, {0, 1, 5, 0, 0}}, 0, {on_start, "error: Service failed to start."}},
        {"a value given to a switch", {L"--help=yes"}, nullptr, 0,
         {}, {{0, 2, 5, 0, 1}, {0, 1, 5, 0, 0}}, 0, {on_start, "error: Service failed to start."}},
        {"a configuration file that is missing", {L"--config", zul::platform::widen(missing)}, nullptr, 1,
         {"settings::init, error: cannot open INI file " + missing + "\n",
          "Fatal error: settings is not initialized\n"},
         {{0, 2, 5, 0, 1}}, ERROR_PROCESS_ABORTED, {on_start}},
        {"no Common Documents folder", {}, "", 1,
         {"Config file is not specified. Using \"\" by default\n", "Fatal error: settings is not initialized\n"},
         {{0, 2, 5, 0, 1}}, ERROR_PROCESS_ABORTED, {on_start}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        // Changed only when a row asks; reset to the fixture's folder at the end of every row.
        if (r.documents != nullptr)
            ::setenv("ZUL_COMMON_DOCUMENTS_DIR", r.documents, 1);
        // Counted before the start, so each row checks only its own events and its own part of the
        // log.
        std::size_t events_before = events().size();
        std::size_t log_before = log_of(proxy_key).size();

        long pid = start(proxy_name, r.arguments);
        // 0 for starts that end on their own, 1 for those that end on a fatal settings error.
        EXPECT_EQ(reap(pid), r.exit_code);
        SERVICE_STATUS status = query(proxy_name);
        EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(status.dwWin32ExitCode, r.final_exit);

        std::string log = log_of(proxy_key).substr(log_before);
        for (const auto& line : r.log_lines)
            EXPECT_NE(log.find(line), std::string::npos) << log;
        // Nothing of the configuration is looked at, and no server starts.
        if (r.exit_code == 0) {
            EXPECT_EQ(log.find("Config file"), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("start server on"), std::string::npos) << log;
        expect_no_sanitizer_report(log);

        EXPECT_EQ(reports_of(pid), r.reports);
        EXPECT_EQ(messages_from(events_before), r.events);
        ::setenv("ZUL_COMMON_DOCUMENTS_DIR", documents().c_str(), 1);
    }
}

TEST_F(start_parameters, a_system_shutdown_releases_the_server) {
    int port = free_port();
    // The default file is written, since no parameters are passed to this start.
    write_file(default_config(), "[General]\nport=" + std::to_string(port) + "\n");
    long pid = start(proxy_name);
    ASSERT_TRUE(wait_for_state(proxy_name, SERVICE_RUNNING)) << log_of(proxy_key);
    // The port must be in use before the signal, or the later check would prove nothing.
    ASSERT_FALSE(refuses_connections(port));

    ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_EQ(reap(pid), 0);
    // The process has released the port by the time it exits.
    EXPECT_TRUE(refuses_connections(port));
    // Shutdown reports stopped without a pending report before it.
    EXPECT_EQ(reports_of(pid), (std::vector<report>{{0, 2, 5, 0, 1}, {0, 4, 5, 0, 0}, {0, 1, 5, 0, 0}}));
    EXPECT_EQ(messages_from(0), (std::vector<std::string>{"information: Quellix Proxy Service in OnStart",
                                                          "information: Quellix Proxy Service in OnShutdown"}));
    expect_no_sanitizer_report(log_of(proxy_key));
}

}  // namespace
}  // namespace service_test
