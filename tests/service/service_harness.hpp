// What the service tests share: a service database in a temporary folder,
// running the programs, reading the manager's files, and a small WebSocket
// client for the proxy that the service runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/winsvc.hpp"

namespace service_test {

// Runs a program to its end; its standard streams are caught whole.
struct run_result {
    int exit_code = -1;
    std::string out;
    std::string err;
};
run_result run_program(const std::string& program, const std::vector<std::string>& arguments);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// A TCP port that nothing listens on, for IPv4 and IPv6.
int free_port();

// The process's state letter from /proc ('R', 'S', 'Z'...), 0 once it is gone.
char process_state(long pid);

// True once the process has ended: gone, or a zombie that its parent (for a
// service started from the console, whatever adopted it) has yet to reap,
// with every thread of it gone too.
bool has_ended(long pid);

// Polls the condition until it holds or a generous limit passes.
bool eventually(const std::function<bool()>& condition);

// One status report of a service, as the manager keeps them.
struct report {
    long pid = 0;
    DWORD state = 0;
    DWORD controls = 0;
    DWORD win32_exit = 0;
    DWORD check_point = 0;
};
bool operator==(const report& a, const report& b);
std::ostream& operator<<(std::ostream& out, const report& r);

struct event_entry {
    std::string source;
    std::string type;
    std::vector<std::string> strings;
};

// The result of a ZUL request over a "control" WebSocket connection.
struct websocket_exchange {
    std::string handshake;  // the response's status line and headers
    std::string reply;      // the first message the server sent back
};
websocket_exchange control_request(int port, const std::string& request);
// True when a TCP connection to the port is refused.
bool refuses_connections(int port);

// Each test gets its own service database and special folders.
class service_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string db() const { return root + "/db"; }
    std::string documents() const { return root + "/documents"; }
    std::string program_files() const { return root + "/programs"; }
    // The configuration file that the installed service reads by default.
    std::string default_config() const { return documents() + "/Quellix/Halvetra/tarnis.ini"; }
    std::string write_config(const std::string& name, int port);

    // Files of one service in the database.
    std::string record_file(const std::string& key) const { return db() + "/" + key + ".service"; }
    std::string log_of(const std::string& key) const { return read_file(db() + "/" + key + ".log"); }
    std::vector<report> history_of(const std::string& key) const;
    // The process that the record names, 0 when none.
    long recorded_pid(const std::string& key) const;
    // The control channels in the database: one per service process that runs.
    std::vector<std::string> control_files() const;
    std::vector<event_entry> events() const;

    // Registers a program as a service of its own (auto start) and closes the handle.
    void install(const std::wstring& name, const std::string& command_line);
    // The current status through the manager; state 0 when that fails.
    SERVICE_STATUS query(const std::wstring& name);
    bool wait_for_state(const std::wstring& name, DWORD state);
    // Starts through the manager; the pid of the new process, 0 on failure.
    long start(const std::wstring& name, const std::vector<std::wstring>& arguments = {});
    DWORD control(const std::wstring& name, DWORD code);
    // Reaps a service process that this test started; its exit code.
    int reap(long pid);

    std::string root;
};

// The keys under which the manager files these services.
extern const char* const proxy_key;
extern const char* const probe_key;
extern const wchar_t* const proxy_name;
extern const wchar_t* const probe_name;

// Sanitizer reports in a child's output.
void expect_no_sanitizer_report(const std::string& output);

}  // namespace service_test
