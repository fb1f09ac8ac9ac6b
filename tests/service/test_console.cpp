// The console actions of proxy_service, run as the real program against a
// service database of the test's own.
#include <signal.h>

#include <boost/filesystem.hpp>

#include "service_harness.hpp"

namespace service_test {
namespace {

// Path of the proxy_service binary under test, given to the build as ZUL_PROXY_SERVICE; every test
// runs it as a separate process.
const std::string program = ZUL_PROXY_SERVICE;

// The exact text the program prints to standard output when it gets no argument, or one without a
// leading '-' or '/'; tests compare it byte for byte, so a change to the program's usage must be
// made here too.
const std::string usage_text =
    "Parameters:\n"
    " -install          to install the service.\n"
    " -remove           to remove the service (uninstall and stop).\n"
    " -start            to start the service.\n"
    " -stop             to stop the service.\n"
    " -version          to print the version (1.8.\n"
    "or parameter for the service:\n"
    " --config <path>   to set new configuration file (INI).\n"
    "\n"
    "For Example:\n"
    "app -install\n"
    "app -remove\n"
    "app -start\n"
    "app -stop\n"
    "app -version\n"
    "app --config \"C:\\Users\\Public\\Documents\\Quellix\\Halvetra\\tarnis.ini\"\n"
    "\n";

// A WRAP request with seq 7 around an RTSP OPTIONS; on a new control connection the proxy answers
// 404 "Control connection not found" and echoes seq 7, which is enough to show that the service's
// proxy is live on the port.
const std::string wrap_request = "ZUL/1.1 WRAP\r\nseq: 7\r\n\r\nOPTIONS rtsp://camera/ RTSP/1.0\r\nCSeq: 1\r\n\r\n";

using console_test = service_fixture;

TEST_F(console_test, first_argument_chooses_the_action) {
    struct row {
        std::string argument;
        std::string out;
        bool installed;
    };
    const std::string installed = "Quellix Proxy Service is installed.\n";
    // Actions match case-insensitively after one leading '-' or '/'. "--install" and unknown flags
    // print nothing, while "install" without a prefix is passed on as a service parameter and
    // brings the usage text. Every row exits 0, so only the output and the record file tell them
    // apart.
    const row rows[] = {
        {"-install", installed, true},
        {"-INSTALL", installed, true},
        {"/install", installed, true},
        {"--install", "", false},         // matches no action
        {"-frobnicate", "", false},       // neither
        {"install", usage_text, false},   // no dash: the service path
        {"-version", "Halvetra version: 1.8\n", false},
        {"/VeRsIoN", "Halvetra version: 1.8\n", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.argument);
        // Each row starts from an empty database; without this the "-INSTALL" row would find the
        // record left by "-install" and fail with exit code 1.
        boost::filesystem::remove_all(db());
        run_result run = run_program(program, {r.argument});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, r.out);
        // Only the three install spellings leave a record behind; "-version" and the rest never
        // touch the database.
        EXPECT_EQ(boost::filesystem::exists(record_file(proxy_key)), r.installed);
        // The program's own lines go to the debugger output, here standard error.
        EXPECT_NE(run.err.find("SM::wmain 2. " + r.argument + "\n"), std::string::npos) << run.err;
        expect_no_sanitizer_report(run.err);
    }
}

TEST_F(console_test, install_registers_the_program_and_refuses_a_second_time) {
    EXPECT_EQ(run_program(program, {"-install"}).exit_code, 0);
    run_result again = run_program(program, {"-INSTALL"});
    // A second install fails with exit code 1; 0x00000431 on standard output is the same error as
    // the decimal 1073 in the debug line.
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.out, "CreateService failed w/err 0x00000431\n");
    EXPECT_NE(again.err.find("wmain, exit (1) last error(1073)"), std::string::npos) << again.err;

    // The record keeps the canonical binary path in quotes, a display name, and the account with
    // its backslash doubled as written in the file.
    std::string record = read_file(record_file(proxy_key));
    std::string path = boost::filesystem::canonical(program).string();
    EXPECT_NE(record.find("binary_path=\"" + path + "\"\n"), std::string::npos) << record;
    EXPECT_NE(record.find("display_name=Quellix Halvetra\n"), std::string::npos) << record;
    EXPECT_NE(record.find("account=NT AUTHORITY\\\\NetworkService\n"), std::string::npos) << record;
    // 2 is the platform's value for auto start.
    EXPECT_NE(record.find("start_type=2\n"), std::string::npos) << record;
    // Installing does not start the service: the manager reports it stopped.
    EXPECT_EQ(query(proxy_name).dwCurrentState, SERVICE_STOPPED);
}

TEST_F(console_test, actions_on_a_service_that_is_not_installed_fail) {
    // With no record, each of the three actions fails at OpenService with the same 0x00000424 and
    // exit code 1.
    for (const char* action : {"-start", "-stop", "-remove"}) {
        SCOPED_TRACE(action);
        run_result run = run_program(program, {action});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.out, "OpenService failed w/err 0x00000424\n");
    }
}

TEST_F(console_test, a_database_that_cannot_be_written_refuses_the_install) {
    // A regular file in the path makes the database folder impossible to create; setenv must come
    // before run_program, because the child takes ZUL_SERVICE_DB from the environment it inherits.
    write_file(root + "/plain-file", "");
    ::setenv("ZUL_SERVICE_DB", (root + "/plain-file/db").c_str(), 1);
    run_result run = run_program(program, {"-install"});
    EXPECT_EQ(run.exit_code, 1);
    // The manager itself cannot be opened, so the program stops at OpenSCManager with 0x00000005.
    EXPECT_EQ(run.out, "OpenSCManager failed w/err 0x00000005\n");
}

TEST_F(console_test, without_arguments_the_usage_goes_to_the_console_and_the_dispatcher_fails) {
    // With no argument the usage goes only to standard output. The program then still tries to
    // connect its dispatcher, which fails with 0x427 (decimal 1063) because the console started it
    // and not the manager; the exit code stays 0.
    run_result run = run_program(program, {});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, usage_text);
    EXPECT_EQ(run.err.find("Parameters:"), std::string::npos);
    EXPECT_NE(run.err.find("wmain, Run\nService failed to run w/err 0x427\nwmain, exit (0) last error(1063)\n"),
              std::string::npos)
        << run.err;
    expect_no_sanitizer_report(run.err);
}

TEST_F(console_test, the_installed_service_runs_the_proxy_until_it_is_stopped) {
    int port = free_port();
    // The configuration goes to the default path, since "-start" passes no --config and the
    // service falls back to that file.
    write_file(default_config(), "[General]\nport=" + std::to_string(port) + "\n");
    ASSERT_EQ(run_program(program, {"-install"}).exit_code, 0);

    run_result started = run_program(program, {"-start"});
    EXPECT_EQ(started.exit_code, 0);
    EXPECT_EQ(started.out, "Quellix Proxy Service is started.\n");
    // The log goes into the failure message because the service writes its own progress there.
    ASSERT_TRUE(wait_for_state(proxy_name, SERVICE_RUNNING)) << log_of(proxy_key);

    // The running service answers on the port of the default configuration.
    websocket_exchange exchange = control_request(port, wrap_request);
    // The upgrade must answer 101 and accept the "control" subprotocol before the reply is read.
    EXPECT_EQ(exchange.handshake.compare(0, 12, "HTTP/1.1 101"), 0) << exchange.handshake;
    EXPECT_NE(exchange.handshake.find("Sec-WebSocket-Protocol: control\r\n"), std::string::npos);
    EXPECT_EQ(exchange.reply, "ZUL/1.1 404 Control connection not found\r\nseq: 7\r\n\r\n");

    // Starting a service that is already running fails with 0x00000420 and exit code 1.
    run_result again = run_program(program, {"-start"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.out, "StartService failed w/err 0x00000420\n");

    run_result stopped = run_program(program, {"-stop"});
    EXPECT_EQ(stopped.exit_code, 0);
    EXPECT_EQ(stopped.out, "Stopping Quellix Proxy Service.\nQuellix Proxy Service is stopped.\n");
    SERVICE_STATUS status = query(proxy_name);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    // The port is polled rather than checked once, as the process may still be closing its
    // listener after reporting stopped.
    EXPECT_TRUE(eventually([&] { return refuses_connections(port); }));

    // Stopping a service that is already stopped exits 1 and prints nothing, unlike the failures
    // above, which print an error line.
    run_result not_running = run_program(program, {"-stop"});
    EXPECT_EQ(not_running.exit_code, 1);
    EXPECT_EQ(not_running.out, "");

    // Check points count every pending report; running and stopped carry 0.
    std::vector<report> expected = {{0, 2, 5, 0, 1}, {0, 4, 5, 0, 0}, {0, 3, 5, 0, 2}, {0, 1, 5, 0, 0}};
    EXPECT_EQ(history_of(proxy_key), expected);

    std::vector<event_entry> entries = events();
    // Exactly two information entries, one from OnStart and one from OnStop, each with the service
    // name as source and first string.
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.source, "Quellix Proxy Service");
        EXPECT_EQ(entry.type, "information");
        ASSERT_EQ(entry.strings.size(), 2u);
        EXPECT_EQ(entry.strings[0], "Quellix Proxy Service");
    }
    EXPECT_EQ(entries[0].strings[1], "Quellix Proxy Service in OnStart");
    EXPECT_EQ(entries[1].strings[1], "Quellix Proxy Service in OnStop");

    // Started without parameters: the service name alone, and the default file.
    std::string log = log_of(proxy_key);
    // Without start parameters OnStart gets only the service name as argument 1, so no "OnStart
    // 2." line appears and the default configuration file is used.
    EXPECT_NE(log.find("SM::OnStart 1. Quellix Proxy Service\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("SM::OnStart 2."), std::string::npos) << log;
    EXPECT_NE(log.find("Config file is not specified. Using \"" + default_config() + "\" by default\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("start server on " + std::to_string(port) + "\n"), std::string::npos) << log;
    expect_no_sanitizer_report(log);

    // Removing a stopped service prints only the removed line and deletes the record file.
    run_result removed = run_program(program, {"-remove"});
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_EQ(removed.out, "Quellix Proxy Service is removed.\n");
    EXPECT_FALSE(boost::filesystem::exists(record_file(proxy_key)));
}

TEST_F(console_test, remove_stops_a_running_service_first) {
    int port = free_port();
    write_file(default_config(), "[General]\nport=" + std::to_string(port) + "\n");
    ASSERT_EQ(run_program(program, {"-install"}).exit_code, 0);
    ASSERT_EQ(run_program(program, {"-start"}).exit_code, 0);
    ASSERT_TRUE(wait_for_state(proxy_name, SERVICE_RUNNING)) << log_of(proxy_key);

    // On a running service, -remove first stops it and prints the same two stop lines as -stop
    // before the removed line.
    run_result removed = run_program(program, {"-remove"});
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_EQ(removed.out,
              "Stopping Quellix Proxy Service.\nQuellix Proxy Service is stopped.\n"
              "Quellix Proxy Service is removed.\n");
    EXPECT_FALSE(boost::filesystem::exists(record_file(proxy_key)));
    EXPECT_TRUE(eventually([&] { return refuses_connections(port); }));
    expect_no_sanitizer_report(log_of(proxy_key));
}

// The manager's records follow the process: a service that dies is stopped
// for every action, and what it left behind goes.
TEST_F(console_test, a_service_killed_outright_is_stopped_and_starts_again) {
    int port = free_port();
    write_file(default_config(), "[General]\nport=" + std::to_string(port) + "\n");
    ASSERT_EQ(run_program(program, {"-install"}).exit_code, 0);
    ASSERT_EQ(run_program(program, {"-start"}).exit_code, 0);
    ASSERT_TRUE(wait_for_state(proxy_name, SERVICE_RUNNING)) << log_of(proxy_key);
    // The pid comes from the manager's record of the process it started for the service.
    long pid = recorded_pid(proxy_key);
    ASSERT_GT(pid, 0);
    // SIGKILL gives the service no chance to report stopped or to remove its control channel;
    // has_ended also waits out a zombie.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return has_ended(pid); }));

    // Stopping a dead service is stopping a stopped one.
    run_result stop = run_program(program, {"-stop"});
    EXPECT_EQ(stop.exit_code, 1);
    EXPECT_EQ(stop.out, "");
    SERVICE_STATUS status = query(proxy_name);
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    // The manager notices the dead process on its own: it reports stopped with
    // ERROR_PROCESS_ABORTED and removes the channel file that the process left behind.
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    EXPECT_TRUE(control_files().empty());
    EXPECT_TRUE(eventually([&] { return refuses_connections(port); }));

    run_result again = run_program(program, {"-start"});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "Quellix Proxy Service is started.\n");
    ASSERT_TRUE(wait_for_state(proxy_name, SERVICE_RUNNING)) << log_of(proxy_key);
    // A new process serves the restart and answers on the same port.
    EXPECT_NE(recorded_pid(proxy_key), pid);
    EXPECT_EQ(control_request(port, wrap_request).reply, "ZUL/1.1 404 Control connection not found\r\nseq: 7\r\n\r\n");

    run_result removed = run_program(program, {"-remove"});
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_EQ(removed.out,
              "Stopping Quellix Proxy Service.\nQuellix Proxy Service is stopped.\n"
              "Quellix Proxy Service is removed.\n");
    EXPECT_TRUE(control_files().empty());
}

// Without its configuration the service ends at start with "Fatal error" and
// exit code 1, having connected its dispatcher: the start succeeded, as on the
// platform, but the service is stopped afterwards and can be started again.
TEST_F(console_test, a_start_without_configuration_ends_and_leaves_nothing_behind) {
    ASSERT_EQ(run_program(program, {"-install"}).exit_code, 0);
    // Two rounds show that a failed start leaves the service where the same start can run again
    // with the same results.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The log grows across rounds; searching from its old size makes each round find its own
        // fatal line, not the one from the round before.
        std::size_t log_before = log_of(proxy_key).size();
        run_result start = run_program(program, {"-start"});
        // The start counts as successful because the program connected its dispatcher before it
        // failed.
        EXPECT_EQ(start.exit_code, 0);
        EXPECT_EQ(start.out, "Quellix Proxy Service is started.\n");
        long pid = recorded_pid(proxy_key);
        ASSERT_TRUE(eventually([&] { return has_ended(pid); }));
        EXPECT_NE(log_of(proxy_key).find("Fatal error: settings is not initialized\n", log_before), std::string::npos)
            << log_of(proxy_key);

        SERVICE_STATUS status = query(proxy_name);
        EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
        // The program ends on its own, yet the manager records ERROR_PROCESS_ABORTED, the same as
        // for the killed service.
        EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
        EXPECT_TRUE(control_files().empty());
        run_result stop = run_program(program, {"-stop"});
        EXPECT_EQ(stop.exit_code, 1);
        EXPECT_EQ(stop.out, "");
    }

    // With its configuration back the next start runs.
    int port = free_port();
    // Writing the file after install is enough, because the service reads its configuration at
    // each start.
    write_file(default_config(), "[General]\nport=" + std::to_string(port) + "\n");
    ASSERT_EQ(run_program(program, {"-start"}).exit_code, 0);
    ASSERT_TRUE(wait_for_state(proxy_name, SERVICE_RUNNING)) << log_of(proxy_key);
    run_result stop = run_program(program, {"-stop"});
    EXPECT_EQ(stop.exit_code, 0);
    EXPECT_EQ(stop.out, "Stopping Quellix Proxy Service.\nQuellix Proxy Service is stopped.\n");
    EXPECT_TRUE(control_files().empty());
    expect_no_sanitizer_report(log_of(proxy_key));
}

// A program that ends before it connects its dispatcher has not started:
// "-start" says so with the platform's code for a service that did not
// answer (0x41d), never "is started.".
TEST_F(console_test, a_start_whose_program_ends_before_connecting_fails) {
    // /bin/false exits at once, before it could connect a dispatcher.
    install(proxy_name, "/bin/false");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        run_result start = run_program(program, {"-start"});
        EXPECT_EQ(start.exit_code, 1);
        // Each round gives exit 1 with 0x0000041d, and the manager falls back to stopped, so the
        // next -start behaves the same.
        EXPECT_EQ(start.out, "StartService failed w/err 0x0000041d\n");
        EXPECT_EQ(query(proxy_name).dwCurrentState, SERVICE_STOPPED);
        run_result stop = run_program(program, {"-stop"});
        EXPECT_EQ(stop.exit_code, 1);
        EXPECT_EQ(stop.out, "");
    }
    // No run left a control channel, since none of them ever connected.
    EXPECT_TRUE(control_files().empty());
}

}  // namespace
}  // namespace service_test
