/*
 * Runs and watches service processes for the tests. run_program spawns a program with stdin on
 * /dev/null and collects stdout and stderr through files in a temporary folder. control_request
 * does one WebSocket exchange on a loopback port, and has_ended, refuses_connections and
 * eventually poll /proc and the port. The fixture gives each test a temporary root and points the
 * service database and folders there through environment variables, which spawned programs
 * inherit. It reads the database's history, events, record and .ctl files back, drives services
 * through the service-manager calls, and in TearDown kills any process that a .service record
 * still names.
 */
#include "service_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/filesystem.hpp>

#include "platform/text.hpp"

// Declared so that posix_spawn hands each child this process's environment, including the ZUL_
// variables SetUp sets.
extern char** environ;

namespace service_test {

// Database keys that start() chooses between: proxy_key for proxy_name and probe_key for any other
// service name.
const char* const proxy_key = "quellix%20proxy%20service";
const char* const probe_key = "probe%20service";
const wchar_t* const proxy_name = L"Quellix Proxy Service";
const wchar_t* const probe_name = L"Probe Service";

// Spawns program with arguments, waits for it, and returns its exit code and the full text it
// wrote to stdout and stderr.
run_result run_program(const std::string& program, const std::vector<std::string>& arguments) {
    char folder[] = "/tmp/zul-run-XXXXXX";
    run_result result;
    // Without the folder nothing is spawned, and result keeps its default values.
    if (::mkdtemp(folder) == nullptr)
        return result;
    std::string out = std::string(folder) + "/out";
    std::string err = std::string(folder) + "/err";

    // argv[0] is the program path, and the list must end in nullptr. The const_cast only fits
    // posix_spawn's char* parameter type.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin on /dev/null gives a child that reads input end of file at once, so it never waits on
    // the test's terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // If the spawn fails, exit_code keeps its default, and the output files that are read below
    // may not exist.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        // Retries the wait when a signal interrupts it, so the status always belongs to the
        // finished child.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Uses the shell's encoding: exit 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = read_file(out);
    result.err = read_file(err);
    // The output files are read first and then removed with their folder, so no run leaves files
    // behind.
    boost::filesystem::remove_all(folder);
    return result;
}

// Returns the file's bytes unchanged (binary mode), with no newline translation.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) {
    // Creates any missing parent folders first, so a config can go into a folder that does not
    // exist yet.
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Binds port 0 on the any address, so the kernel picks an unused port. The port is read back with
// getsockname, the socket is closed, and the number is returned in host byte order.
int free_port() {
    // A dual-stack socket, as the proxy listens.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin6_port);
}

// Polls condition every 20 ms. Returns true as soon as it holds and false once 60 s have passed.
// The condition is checked at least once.
bool eventually(const std::function<bool()>& condition) {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Compares every field except pid, so equal reports can come from different runs of a service.
bool operator==(const report& a, const report& b) {
    return a.state == b.state && a.controls == b.controls && a.win32_exit == b.win32_exit &&
           a.check_point == b.check_point;
}

// Lets gtest print reports in failed comparisons.
std::ostream& operator<<(std::ostream& out, const report& r) {
    return out << "{state " << r.state << ", controls " << r.controls << ", exit " << r.win32_exit
               << ", check point " << r.check_point << "}";
}

namespace {

// Keeps empty pieces: "a\n" gives {"a", ""} and "" gives {""}, so callers skip empty lines
// themselves.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// Sends all, or fails.
bool send_all(int fd, const std::string& data) {
    // Loops over partial sends. MSG_NOSIGNAL makes a closed peer return an error instead of
    // raising SIGPIPE in the test process.
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t sent = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// Fills data with exactly size bytes. It fails on peer close or on error, including the receive
// timeout, and then the tail of data keeps the zeros from resize.
bool receive_exact(int fd, std::string& data, std::size_t size) {
    data.resize(size);
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = ::recv(fd, &data[done], size - done, 0);
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only against hangs: a healthy exchange takes milliseconds.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Sends a WebSocket upgrade asking for the control subprotocol, then one text frame holding
// request, and returns the handshake reply and the payload of the first frame back. Either part
// stays empty if its step fails.
websocket_exchange control_request(int port, const std::string& request) {
    websocket_exchange exchange;
    int fd = connect_loopback(port);
    if (fd < 0)
        return exchange;
    std::string handshake = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Protocol: control\r\n\r\n";
    if (send_all(fd, handshake)) {
        char c;
        // Reads one byte at a time up to the blank line, so no byte of the reply frame that
        // follows ends up in the handshake text.
        while (exchange.handshake.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
            exchange.handshake += c;
    }
    // Only a 101 switching reply goes on to the frame exchange; any other answer returns with
    // reply empty.
    if (exchange.handshake.compare(0, 12, "HTTP/1.1 101") == 0) {
        // One masked text frame out, one unmasked frame back.
        std::string frame{static_cast<char>(0x81)};
        // 0x80 is the mask bit. A 300-byte request is encoded as 0xFE, then 0x01 0x2C for the
        // 16-bit length.
        if (request.size() < 126) {
            frame += static_cast<char>(0x80 | request.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>((request.size() >> 8) & 0xff);
            frame += static_cast<char>(request.size() & 0xff);
        }
        // Client frames must be masked: byte i of the payload is XORed with mask[i % 4].
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < request.size(); ++i)
            frame += static_cast<char>(request[i] ^ mask[i % 4]);
        std::string header, extended;
        if (send_all(fd, frame) && receive_exact(fd, header, 2)) {
            // The reply's length comes from the low 7 bits, and 126 means a 16-bit length follows.
            // The reply's mask bit is not read.
            std::size_t length = static_cast<unsigned char>(header[1]) & 0x7f;
            if (length == 126 && receive_exact(fd, extended, 2))
                length = (static_cast<unsigned char>(extended[0]) << 8) | static_cast<unsigned char>(extended[1]);
            receive_exact(fd, exchange.reply, length);
        }
    }
    ::close(fd);
    return exchange;
}

// Returns the state letter from /proc/PID/stat, or 0 when the file cannot be read. The search goes
// from the last ')' because the command name in parentheses can itself hold ')' or spaces.
char process_state(long pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// True when the process is gone from /proc, or when it is a zombie or dead with at most one thread
// left. A running or sleeping process gives false.
bool has_ended(long pid) {
    char state = process_state(pid);
    if (state == 0)
        return true;
    if (state != 'Z' && state != 'X')
        return false;
    // The main thread can be a zombie while the others are still on their way
    // out, holding the process's sockets: ended once it is the last one.
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = status.find("\nThreads:");
    // at + 9 skips "\nThreads:", and atol skips the tab before the count.
    return at == std::string::npos || std::atol(status.c_str() + at + 9) <= 1;
}

// True when nothing accepts on the port, which is how a test sees that the listener has gone.
bool refuses_connections(int port) {
    int fd = connect_loopback(port);
    if (fd < 0)
        return true;
    ::close(fd);
    return false;
}

// Creates a fresh root per test and points the service database and both folders at it through
// environment variables. ZUL_SERVICE_NAME is removed so that no value from outside reaches the
// test.
void service_fixture::SetUp() {
    char folder[] = "/tmp/zul-svc-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    root = folder;
    boost::filesystem::create_directories(documents());
    boost::filesystem::create_directories(program_files());
    ::setenv("ZUL_SERVICE_DB", db().c_str(), 1);
    ::setenv("ZUL_COMMON_DOCUMENTS_DIR", documents().c_str(), 1);
    ::setenv("ZUL_PROGRAM_FILES_DIR", program_files().c_str(), 1);
    ::unsetenv("ZUL_SERVICE_NAME");
}

// Kills each process that a .service record in the database still names, so one test's service
// cannot hold ports or files in the next test, then deletes the root.
void service_fixture::TearDown() {
    // A service that a failed test left running goes with its test.
    boost::system::error_code ignored;
    // The error_code overload makes a missing database folder end the loop instead of throwing.
    for (boost::filesystem::directory_iterator it(db(), ignored), end; !ignored && it != end; ++it) {
        if (it->path().extension() != ".service")
            continue;
        std::string text = read_file(it->path().string());
        long pid = 0;
        unsigned long long started = 0;
        // When a key appears more than once, the last pid= and pid_start= lines are the ones kept.
        for (const auto& line : split(text, '\n')) {
            if (line.compare(0, 4, "pid=") == 0)
                pid = std::atol(line.c_str() + 4);
            if (line.compare(0, 10, "pid_start=") == 0)
                started = std::strtoull(line.c_str() + 10, nullptr, 10);
        }
        // Only the very process the record names, never one that reused its pid.
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        std::size_t close = stat.rfind(')');
        // Skips records that have no pid, or whose process has no readable stat file.
        if (pid <= 0 || close == std::string::npos)
            continue;
        // The text after ")" starts at field 3, the state. The empty loop reads fields 3 to 22, so
        // field ends as field 22, the process start time, which is compared with pid_start.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 22 && fields >> field; ++i) {
        }
        if (std::strtoull(field.c_str(), nullptr, 10) == started) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
        }
    }
    // Uses the error_code form, so a failed removal does not throw out of TearDown.
    boost::filesystem::remove_all(root, ignored);
}

std::string service_fixture::write_config(const std::string& name, int port) {
    std::string path = root + "/" + name;
    write_file(path, "[General]\nport=" + std::to_string(port) + "\n\n[ACL]\nallow=127.0.0.1\n");
    return path;
}

// Reads KEY.history: one report per non-empty line of space-separated name=value fields. Names it
// does not know are ignored, and fields that are absent keep the report's defaults.
std::vector<report> service_fixture::history_of(const std::string& key) const {
    std::vector<report> reports;
    for (const auto& line : split(read_file(db() + "/" + key + ".history"), '\n')) {
        if (line.empty())
            continue;
        report r;
        for (const auto& field : split(line, ' ')) {
            std::size_t equals = field.find('=');
            std::string name = field.substr(0, equals);
            // A field without '=' makes equals + 1 wrap to 0, so the whole field is parsed, but
            // its name matches no branch below.
            unsigned long value = std::strtoul(field.c_str() + equals + 1, nullptr, 10);
            if (name == "pid") r.pid = static_cast<long>(value);
            else if (name == "state") r.state = static_cast<DWORD>(value);
            else if (name == "controls") r.controls = static_cast<DWORD>(value);
            else if (name == "win32_exit") r.win32_exit = static_cast<DWORD>(value);
            else if (name == "check_point") r.check_point = static_cast<DWORD>(value);
        }
        reports.push_back(r);
    }
    return reports;
}

// Reads events.log as tab-separated lines. Empty or short lines, with fewer than five fields, are
// skipped.
std::vector<event_entry> service_fixture::events() const {
    std::vector<event_entry> entries;
    for (const auto& line : split(read_file(db() + "/events.log"), '\n')) {
        std::vector<std::string> fields = split(line, '\t');
        // time, source, type, category, event id, strings
        if (fields.size() < 5)
            continue;
        // Keeps source, type and every field from the sixth on as strings; time, category and
        // event id are dropped. A line of exactly five fields gets no strings.
        entries.push_back({fields[1], fields[2], std::vector<std::string>(fields.begin() + 5, fields.end())});
    }
    return entries;
}

// Registers an auto-start service running in its own process, with name used as both service and
// display name. Failures are reported through gtest with the last error, and every handle opened
// is closed.
void service_fixture::install(const std::wstring& name, const std::string& command_line) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service = CreateServiceW(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       zul::platform::widen(command_line).c_str(), nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
    EXPECT_NE(service, nullptr) << GetLastError();
    if (service != nullptr)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// Returns a zeroed status when the manager or service cannot be opened or queried, so callers see
// state 0 rather than an error.
SERVICE_STATUS service_fixture::query(const std::wstring& name) {
    SERVICE_STATUS status{};
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS) : nullptr;
    if (service == nullptr || !QueryServiceStatus(service, &status))
        status = SERVICE_STATUS{};
    if (service != nullptr)
        CloseServiceHandle(service);
    if (manager != nullptr)
        CloseServiceHandle(manager);
    return status;
}

// Waits up to 60 s, polling every 20 ms, for the service to report state.
bool service_fixture::wait_for_state(const std::wstring& name, DWORD state) {
    return eventually([&] { return query(name).dwCurrentState == state; });
}

// Starts the service with arguments as its start parameters. It returns the pid from the service's
// record file, or 0 when the start call fails.
long service_fixture::start(const std::wstring& name, const std::vector<std::wstring>& arguments) {
    std::vector<LPCWSTR> argv;
    for (const auto& argument : arguments)
        argv.push_back(argument.c_str());
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, name.c_str(), SERVICE_START) : nullptr;
    bool started = service != nullptr && StartServiceW(service, static_cast<DWORD>(argv.size()), argv.data());
    EXPECT_TRUE(started) << GetLastError();
    if (service != nullptr)
        CloseServiceHandle(service);
    if (manager != nullptr)
        CloseServiceHandle(manager);
    if (!started)
        return 0;
    return recorded_pid(name == proxy_name ? proxy_key : probe_key);
}

// Returns the first pid= value in the record, or 0 when the record is missing or has no such line.
long service_fixture::recorded_pid(const std::string& key) const {
    for (const auto& line : split(read_file(record_file(key)), '\n'))
        if (line.compare(0, 4, "pid=") == 0)
            return std::atol(line.c_str() + 4);
    return 0;
}

// Returns the bare file names, not paths, of the .ctl entries in the database folder; the list is
// empty when the folder is missing.
std::vector<std::string> service_fixture::control_files() const {
    std::vector<std::string> names;
    boost::system::error_code ignored;
    for (boost::filesystem::directory_iterator it(db(), ignored), end; !ignored && it != end; ++it)
        if (it->path().extension() == ".ctl")
            names.push_back(it->path().filename().string());
    return names;
}

// Sends control code to the service and returns NO_ERROR on success, or else the last error from
// the step that failed. The returned status is not used.
DWORD service_fixture::control(const std::wstring& name, DWORD code) {
    SERVICE_STATUS status{};
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS) : nullptr;
    DWORD error = service == nullptr ? GetLastError()
                  : ControlService(service, code, &status) ? NO_ERROR
                                                            : GetLastError();
    if (service != nullptr)
        CloseServiceHandle(service);
    if (manager != nullptr)
        CloseServiceHandle(manager);
    return error;
}

// Waits for the child and decodes its status as run_program does. Returns -1 for a pid of 0 or
// less, or when waitpid fails.
int service_fixture::reap(long pid) {
    int status = 0;
    if (pid <= 0 || ::waitpid(static_cast<pid_t>(pid), &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Looks for the word the sanitizers print in their reports and for the "runtime error:" prefix of
// undefined-behaviour reports.
void expect_no_sanitizer_report(const std::string& output) {
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error:"), std::string::npos) << output;
}

}  // namespace service_test
