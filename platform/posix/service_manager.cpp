// The Service Control Manager of this platform. There is no manager process:
// the database is a folder with one small text record per service, every call
// works on it under a file lock, and a started service is a background
// process that takes its control codes on a Unix-domain socket in the folder.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/service_db.hpp"
#include "platform/text.hpp"
#include "platform/posix/winsvc.hpp"

extern char** environ;

using zul::platform::narrow;
using zul::platform::widen;

struct sc_handle_object {
    bool is_manager;
    DWORD access;
    std::string folder;
    std::wstring name;  // service handles only
};

namespace {

const char* const folder_variable = "ZUL_SERVICE_DB";
const char* const name_variable = "ZUL_SERVICE_NAME";
// How long a control may take before the caller gives up, as the platform does.
const int control_timeout_ms = 30000;

// ---------------------------------------------------------------- handles

std::mutex handles_mutex;
std::set<sc_handle_object*> live_handles;

SC_HANDLE make_handle(bool is_manager, DWORD access, const std::string& folder, const std::wstring& name) {
    auto* object = new sc_handle_object{is_manager, access, folder, name};
    std::lock_guard<std::mutex> lock(handles_mutex);
    live_handles.insert(object);
    return object;
}

// The handle's object when it is live and of the right kind, with the rights
// asked for; otherwise null with the last error set.
sc_handle_object* use_handle(SC_HANDLE handle, bool is_manager, DWORD needed) {
    {
        std::lock_guard<std::mutex> lock(handles_mutex);
        if (live_handles.count(handle) == 0 || handle->is_manager != is_manager) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    if ((handle->access & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return handle;
}

// ---------------------------------------------------------------- records

struct service_record {
    std::wstring name;
    std::wstring display_name;
    std::wstring binary_path;
    std::wstring load_order_group;
    std::wstring account;
    std::vector<std::wstring> dependencies;
    std::vector<std::wstring> arguments;  // of the current start
    DWORD start_type = SERVICE_DEMAND_START;
    DWORD error_control = SERVICE_ERROR_NORMAL;
    bool delete_pending = false;
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    long pid = 0;
    unsigned long long pid_start = 0;  // tells a reused pid apart
    bool connected = false;  // the process of this start has its dispatcher up
};

// Service names are case-insensitive: the file of a service is named after
// its name in lower case, with every other byte than letters and digits
// written as %XX.
std::string record_key(const std::wstring& name) {
    std::wstring lower;
    for (wchar_t c : name)
        lower += static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
    std::string key;
    for (unsigned char c : narrow(lower)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            key += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            key += hex;
        }
    }
    return key;
}

std::string record_path(const std::string& folder, const std::string& key) { return folder + "/" + key + ".service"; }
std::string history_path(const std::string& folder, const std::string& key) { return folder + "/" + key + ".history"; }
std::string log_path(const std::string& folder, const std::string& key) { return folder + "/" + key + ".log"; }
std::string control_path(const std::string& folder, long pid) { return folder + "/" + std::to_string(pid) + ".ctl"; }

std::string escape(const std::wstring& value) {
    std::string out;
    for (char c : narrow(value)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::wstring unescape(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char next = value[++i];
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            out += value[i];
        }
    }
    return widen(out);
}

bool write_record(const std::string& folder, const std::string& key, const service_record& r) {
    std::ostringstream out;
    out << "name=" << escape(r.name) << '\n'
        << "display_name=" << escape(r.display_name) << '\n'
        << "binary_path=" << escape(r.binary_path) << '\n'
        << "load_order_group=" << escape(r.load_order_group) << '\n';
    for (const auto& dependency : r.dependencies)
        out << "dependency=" << escape(dependency) << '\n';
    out << "account=" << escape(r.account) << '\n'
        << "service_type=" << r.status.dwServiceType << '\n'
        << "start_type=" << r.start_type << '\n'
        << "error_control=" << r.error_control << '\n'
        << "delete_pending=" << (r.delete_pending ? 1 : 0) << '\n'
        << "state=" << r.status.dwCurrentState << '\n'
        << "controls_accepted=" << r.status.dwControlsAccepted << '\n'
        << "win32_exit_code=" << r.status.dwWin32ExitCode << '\n'
        << "service_exit_code=" << r.status.dwServiceSpecificExitCode << '\n'
        << "check_point=" << r.status.dwCheckPoint << '\n'
        << "wait_hint=" << r.status.dwWaitHint << '\n'
        << "pid=" << r.pid << '\n'
        << "pid_start=" << r.pid_start << '\n'
        << "connected=" << (r.connected ? 1 : 0) << '\n';
    for (const auto& argument : r.arguments)
        out << "argument=" << escape(argument) << '\n';

    // Written aside and renamed, so a reader never sees half a record.
    std::string path = record_path(folder, key);
    std::string temporary = path + ".new";
    {
        std::ofstream file(temporary, std::ios::trunc);
        if (!(file << out.str()) || !file.flush())
            return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool read_record(const std::string& folder, const std::string& key, service_record& r) {
    std::ifstream file(record_path(folder, key));
    if (!file)
        return false;
    r = service_record();
    std::string line;
    while (std::getline(file, line)) {
        std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        std::string name = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        auto number = [&value] { return static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10)); };
        if (name == "name") r.name = unescape(value);
        else if (name == "display_name") r.display_name = unescape(value);
        else if (name == "binary_path") r.binary_path = unescape(value);
        else if (name == "load_order_group") r.load_order_group = unescape(value);
        else if (name == "dependency") r.dependencies.push_back(unescape(value));
        else if (name == "account") r.account = unescape(value);
        else if (name == "argument") r.arguments.push_back(unescape(value));
        else if (name == "service_type") r.status.dwServiceType = number();
        else if (name == "start_type") r.start_type = number();
        else if (name == "error_control") r.error_control = number();
        else if (name == "delete_pending") r.delete_pending = number() != 0;
        else if (name == "state") r.status.dwCurrentState = number();
        else if (name == "controls_accepted") r.status.dwControlsAccepted = number();
        else if (name == "win32_exit_code") r.status.dwWin32ExitCode = number();
        else if (name == "service_exit_code") r.status.dwServiceSpecificExitCode = number();
        else if (name == "check_point") r.status.dwCheckPoint = number();
        else if (name == "wait_hint") r.status.dwWaitHint = number();
        else if (name == "pid") r.pid = std::strtol(value.c_str(), nullptr, 10);
        else if (name == "pid_start") r.pid_start = std::strtoull(value.c_str(), nullptr, 10);
        else if (name == "connected") r.connected = number() != 0;
    }
    return true;
}

void remove_record(const std::string& folder, const std::string& key) {
    ::unlink(record_path(folder, key).c_str());
    ::unlink(history_path(folder, key).c_str());
}

// One writer at a time across all processes that use the folder.
class db_lock {
public:
    explicit db_lock(const std::string& folder) {
        fd = ::open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~db_lock() {
        if (fd >= 0)
            ::close(fd);
    }
    db_lock(const db_lock&) = delete;
    db_lock& operator=(const db_lock&) = delete;
    bool held() const { return fd >= 0; }

private:
    int fd;
};

// ---------------------------------------------------------------- processes

// The start time (in clock ticks since boot) of a live, unreaped process.
bool process_start_time(long pid, unsigned long long& start) {
    if (pid <= 0)
        return false;
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text))
        return false;
    // The command name may hold blanks and parentheses: fields follow the last ')'.
    std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    fields >> state;
    std::string skipped;
    for (int field = 4; field < 20; ++field)
        fields >> skipped;
    long threads = 0;
    fields >> threads >> skipped;
    // A killed process is a zombie as soon as its main thread ends, while its
    // other threads may still hold its sockets (the listening port): it is
    // gone only once they have ended too.
    if ((state == "Z" || state == "X") && threads <= 1)
        return false;
    return static_cast<bool>(fields >> start);
}

bool is_alive(long pid, unsigned long long start) {
    unsigned long long now = 0;
    return process_start_time(pid, now) && now == start;
}

// The control channels of processes that are gone: a service process that
// ends without stopping leaves its socket behind.
void sweep_control_files(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".ctl") != 0)
            continue;
        std::string digits = name.substr(0, name.size() - 4);
        if (digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        unsigned long long ignored = 0;
        if (!process_start_time(std::strtol(digits.c_str(), nullptr, 10), ignored))
            ::unlink((folder + "/" + name).c_str());
    }
    ::closedir(dir);
}

// Enters a process that is gone (or going) as stopped with exit_code; what
// it left goes, and so does the record when its deletion was pending (then
// false). Only with the database lock held.
bool record_stopped(const std::string& folder, const std::string& key, service_record& r, DWORD exit_code) {
    r.status = SERVICE_STATUS{r.status.dwServiceType, SERVICE_STOPPED, 0, exit_code, 0, 0, 0};
    sweep_control_files(folder);
    if (r.delete_pending) {
        remove_record(folder, key);
        return false;
    }
    write_record(folder, key, r);
    return true;
}

// A service process that ended without reporting stopped is stopped, as if
// it had crashed; with the lock held, the record says so from then on and
// what the process left goes. False when the record went with a pending
// deletion.
bool settle(const std::string& folder, const std::string& key, service_record& r, bool locked) {
    if (r.status.dwCurrentState == SERVICE_STOPPED || is_alive(r.pid, r.pid_start))
        return true;
    if (!locked) {
        r.status = SERVICE_STATUS{r.status.dwServiceType, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0};
        return !r.delete_pending;
    }
    return record_stopped(folder, key, r, ERROR_PROCESS_ABORTED);
}

// Reads a record, settled; false with ERROR_SERVICE_DOES_NOT_EXIST when there is none.
bool load(const std::string& folder, const std::wstring& name, service_record& r) {
    std::string key = record_key(name);
    db_lock lock(folder);
    // A database that cannot be written still tells a dead process apart.
    if (!read_record(folder, key, r) || !settle(folder, key, r, lock.held())) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return false;
    }
    return true;
}

// The settled record of a service about to be changed, read under the
// database lock; false, with the last error set, when it may not be changed.
bool read_for_change(const db_lock& lock, const std::string& folder, const std::string& key, service_record& r) {
    if (!lock.held()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (!read_record(folder, key, r) || !settle(folder, key, r, true)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return false;
    }
    if (r.delete_pending) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return false;
    }
    return true;
}

// A command line of the platform: a quoted program path, or one up to the
// first blank, then blank-separated arguments.
std::vector<std::string> split_command_line(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        if (i == line.size())
            break;
        std::string word;
        if (line[i] == '"') {
            std::size_t end = line.find('"', i + 1);
            word = line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
            i = end == std::string::npos ? line.size() : end + 1;
        } else {
            std::size_t end = line.find(' ', i);
            word = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? line.size() : end;
        }
        words.push_back(word);
    }
    return words;
}

// Starts the program in a session of its own, stdin from /dev/null and both
// output streams appended to the service's log; 0 or an errno value.
int spawn_service(const std::vector<std::string>& words, const std::string& folder, const std::wstring& name,
                  const std::string& log, pid_t& pid) {
    std::vector<std::string> environment;
    std::string folder_prefix = std::string(folder_variable) + "=";
    std::string name_prefix = std::string(name_variable) + "=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (text.compare(0, folder_prefix.size(), folder_prefix) != 0 &&
            text.compare(0, name_prefix.size(), name_prefix) != 0)
            environment.push_back(text);
    }
    // How the process learns that the manager started it, and as what.
    environment.push_back(folder_prefix + folder);
    environment.push_back(name_prefix + narrow(name));

    std::vector<char*> argv;
    for (const auto& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD})
        sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    int result = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

// ---------------------------------------------------------------- control channel

bool wait_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    int result;
    while ((result = ::poll(&entry, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    return result > 0;
}

bool read_exact(int fd, void* data, std::size_t size, int timeout_ms) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        if (!wait_readable(fd, timeout_ms))
            return false;
        ssize_t got = ::read(fd, bytes, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool make_address(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The answers of a service process to one control code.
const char control_done = 'A';
const char control_not_ready = 'N';

// Hands one control code to the service process; the error code, 0 when the
// handler has run.
DWORD send_control(const std::string& folder, long pid, DWORD control) {
    sockaddr_un address;
    if (!make_address(control_path(folder, pid), address))
        return ERROR_SERVICE_NOT_ACTIVE;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return ERROR_NOT_ENOUGH_MEMORY;
    DWORD error = ERROR_SERVICE_NOT_ACTIVE;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, &control, sizeof control, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof control)) {
        char answer = 0;
        if (read_exact(fd, &answer, 1, control_timeout_ms))
            error = answer == control_done ? NO_ERROR : ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        else
            error = ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    ::close(fd);
    return error;
}

}  // namespace

// ---------------------------------------------------------------- the service process

// The dispatcher of the one service that this process runs.
struct service_status_object {
    std::string folder;
    std::string key;
    std::mutex mutex;
    LPHANDLER_FUNCTION handler = nullptr;
    DWORD last_state = SERVICE_START_PENDING;
    DWORD controls_accepted = 0;
    bool main_returned = false;
    int wake_read = -1;
    int wake_write = -1;

    void wake(char reason) const {
        // The pipe is non-blocking: a full pipe wakes the loop all the same.
        ssize_t ignored = ::write(wake_write, &reason, 1);
        (void)ignored;
    }
};

namespace {

std::atomic<service_status_object*> active_dispatcher{nullptr};
// Written before the signal handler is installed and after it is removed.
volatile sig_atomic_t shutdown_wake_fd = -1;
const char wake_shutdown = 'T';

extern "C" void on_system_shutdown(int) {
    int saved = errno;
    int fd = shutdown_wake_fd;
    if (fd >= 0) {
        ssize_t ignored = ::write(fd, &wake_shutdown, 1);
        (void)ignored;
    }
    errno = saved;
}

// Runs one control code that arrives on the socket, on the dispatcher's thread.
void serve_control(service_status_object& d, int client) {
    DWORD control = 0;
    if (!read_exact(client, &control, sizeof control, 5000))
        return;
    LPHANDLER_FUNCTION handler;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        handler = d.handler;
    }
    if (handler != nullptr)
        handler(control);
    char answer = handler != nullptr ? control_done : control_not_ready;
    ssize_t ignored = ::send(client, &answer, 1, MSG_NOSIGNAL);
    (void)ignored;
}

}  // namespace


BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const char* folder_text = std::getenv(folder_variable);
    const char* name_text = std::getenv(name_variable);
    if (folder_text == nullptr || name_text == nullptr) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    if (active_dispatcher.load() != nullptr) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    service_status_object d;
    d.folder = folder_text;
    d.key = record_key(widen(name_text));

    std::string socket_path = control_path(d.folder, ::getpid());
    sockaddr_un address;
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(socket_path.c_str());  // left by an earlier process with this pid
    if (listener < 0 || !make_address(socket_path, address) ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        if (listener >= 0)
            ::close(listener);
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(listener);
        ::unlink(socket_path.c_str());
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // Connected: from here on the manager's start call reports success. The
    // manager wrote this process into the record before it let go of the
    // lock; one that gave up on it meanwhile has moved on without it.
    // An own-process service runs the table's first entry whatever its name;
    // its first argument is the name the service was installed under.
    std::vector<std::wstring> arguments;
    bool connected = false;
    {
        db_lock lock(d.folder);
        service_record r;
        if (lock.held() && read_record(d.folder, d.key, r) && r.pid == static_cast<long>(::getpid()) &&
            r.status.dwCurrentState == SERVICE_START_PENDING) {
            arguments.push_back(r.name);
            arguments.insert(arguments.end(), r.arguments.begin(), r.arguments.end());
            r.connected = true;
            connected = write_record(d.folder, d.key, r);
        }
    }
    if (!connected) {
        ::close(listener);
        ::unlink(socket_path.c_str());
        ::close(wake[0]);
        ::close(wake[1]);
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    d.wake_read = wake[0];
    d.wake_write = wake[1];
    active_dispatcher = &d;

    shutdown_wake_fd = d.wake_write;
    struct sigaction on_shutdown {};
    struct sigaction previous {};
    on_shutdown.sa_handler = on_system_shutdown;
    sigemptyset(&on_shutdown.sa_mask);
    on_shutdown.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &on_shutdown, &previous);

    std::vector<wchar_t*> argv;
    for (auto& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    LPSERVICE_MAIN_FUNCTIONW service_main = table[0].lpServiceProc;
    std::thread main_thread([&] {
        service_main(static_cast<DWORD>(arguments.size()), argv.data());
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            d.main_returned = true;
        }
        d.wake('M');
    });

    bool shutdown_requested = false;
    bool shutdown_delivered = false;
    for (;;) {
        LPHANDLER_FUNCTION handler;
        DWORD state;
        DWORD controls;
        bool main_returned;
        {
            std::lock_guard<std::mutex> lock(d.mutex);
            handler = d.handler;
            state = d.last_state;
            controls = d.controls_accepted;
            main_returned = d.main_returned;
        }
        if (state == SERVICE_STOPPED)
            break;
        // A service that never registered a handler can report nothing more.
        if (main_returned && handler == nullptr)
            break;
        // Shutdown goes, like every control, to a service that has started.
        if (shutdown_requested && !shutdown_delivered && handler != nullptr &&
            (state == SERVICE_RUNNING || state == SERVICE_PAUSED)) {
            shutdown_delivered = true;
            if (controls & SERVICE_ACCEPT_SHUTDOWN) {
                handler(SERVICE_CONTROL_SHUTDOWN);
                continue;
            }
            // A service that takes no part in the shutdown simply ends with it.
            ::signal(SIGTERM, SIG_DFL);
            ::raise(SIGTERM);
        }
        pollfd entries[2] = {{listener, POLLIN, 0}, {d.wake_read, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0)
            continue;
        if (entries[1].revents & POLLIN) {
            char reasons[64];
            ssize_t count;
            while ((count = ::read(d.wake_read, reasons, sizeof reasons)) > 0)
                for (ssize_t i = 0; i < count; ++i)
                    if (reasons[i] == wake_shutdown)
                        shutdown_requested = true;
        }
        if (entries[0].revents & POLLIN) {
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                serve_control(d, client);
                ::close(client);
            }
        }
    }

    main_thread.join();
    ::sigaction(SIGTERM, &previous, nullptr);
    shutdown_wake_fd = -1;
    active_dispatcher = nullptr;
    ::close(listener);
    ::unlink(socket_path.c_str());
    ::close(d.wake_read);
    ::close(d.wake_write);
    return TRUE;
}

// An own-process service is the only one in its process: the name is not checked.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR, LPHANDLER_FUNCTION handler) {
    service_status_object* d = active_dispatcher.load();
    if (d == nullptr) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    if (handler == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(d->mutex);
    d->handler = handler;
    return d;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
    service_status_object* d = active_dispatcher.load();
    if (handle == nullptr || handle != d) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (status == nullptr || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    bool recorded = false;
    {
        db_lock lock(d->folder);
        service_record r;
        if (lock.held() && read_record(d->folder, d->key, r)) {
            r.status = *status;
            if (status->dwCurrentState == SERVICE_STOPPED && r.delete_pending) {
                remove_record(d->folder, d->key);
                recorded = true;
            } else {
                recorded = write_record(d->folder, d->key, r);
                char line[200];
                int length = std::snprintf(line, sizeof line,
                                           "pid=%ld state=%u controls=%u win32_exit=%u service_exit=%u "
                                           "check_point=%u wait_hint=%u\n",
                                           static_cast<long>(::getpid()), status->dwCurrentState,
                                           status->dwControlsAccepted, status->dwWin32ExitCode,
                                           status->dwServiceSpecificExitCode, status->dwCheckPoint,
                                           status->dwWaitHint);
                int fd = ::open(history_path(d->folder, d->key).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                                0644);
                if (fd >= 0) {
                    ssize_t ignored = ::write(fd, line, static_cast<std::size_t>(length));
                    (void)ignored;
                    ::close(fd);
                }
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->last_state = status->dwCurrentState;
        d->controls_accepted = status->dwControlsAccepted;
    }
    d->wake('S');
    if (!recorded) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------- installing and controlling

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access) {
    // Only the local machine and its active database exist here.
    if (machine != nullptr && *machine != '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (database != nullptr && std::strcmp(database, "ServicesActive") != 0) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    std::string folder = zul::platform::service_db_folder();
    if (access & SC_MANAGER_CREATE_SERVICE) {
        // Whoever may create services must be able to write the database.
        if (!zul::platform::make_folders(folder) || !db_lock(folder).held()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
    }
    return make_handle(true, access, folder, std::wstring());
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name, DWORD access, DWORD service_type,
                         DWORD start_type, DWORD error_control, LPCWSTR binary_path, LPCWSTR load_order_group,
                         LPDWORD tag, LPCWSTR dependencies, LPCWSTR account, LPCWSTR) {
    sc_handle_object* m = use_handle(manager, true, SC_MANAGER_CREATE_SERVICE);
    if (m == nullptr)
        return nullptr;
    std::wstring service_name = name != nullptr ? name : L"";
    if (service_name.empty() || service_name.size() > 256 || service_name.find_first_of(L"/\\") != std::wstring::npos) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // Only services of their own process, without tags, are run here.
    if (binary_path == nullptr || *binary_path == L'\0' || service_type != SERVICE_WIN32_OWN_PROCESS ||
        start_type > SERVICE_DISABLED || error_control > 3 || tag != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string key = record_key(service_name);
    db_lock lock(m->folder);
    if (!lock.held()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    service_record r;
    if (read_record(m->folder, key, r) && settle(m->folder, key, r, true)) {
        SetLastError(r.delete_pending ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    r = service_record();
    r.name = service_name;
    r.display_name = display_name != nullptr && *display_name != L'\0' ? display_name : service_name;
    r.binary_path = binary_path;
    r.load_order_group = load_order_group != nullptr ? load_order_group : L"";
    // A list of strings, each ended by a zero, the list by an empty one.
    for (LPCWSTR entry = dependencies; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1)
        r.dependencies.push_back(entry);
    r.account = account != nullptr ? account : L"LocalSystem";
    r.start_type = start_type;
    r.error_control = error_control;
    if (!write_record(m->folder, key, r)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return make_handle(false, access, m->folder, service_name);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access) {
    sc_handle_object* m = use_handle(manager, true, SC_MANAGER_CONNECT);
    if (m == nullptr)
        return nullptr;
    if (name == nullptr || *name == L'\0') {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    service_record r;
    if (!load(m->folder, name, r))
        return nullptr;
    return make_handle(false, access, m->folder, r.name);
}

namespace {

// As the platform's manager does, a start returns once the new process has
// connected its dispatcher, or fails when the process ends first or takes
// longer than the control time-out (it is then ended). NO_ERROR or the error.
DWORD wait_for_dispatcher(const std::string& folder, const std::string& key, long pid, unsigned long long start) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(control_timeout_ms);
    int pause_ms = 1;
    for (;;) {
        {
            db_lock lock(folder);
            service_record r;
            // Gone, or started again: this process reported stopped, so it
            // had connected, unless it is dead.
            if (!read_record(folder, key, r) || r.pid != pid || r.pid_start != start)
                return is_alive(pid, start) ? NO_ERROR : ERROR_SERVICE_REQUEST_TIMEOUT;
            if (r.connected)
                return NO_ERROR;
            if (!is_alive(pid, start)) {
                settle(folder, key, r, lock.held());
                return ERROR_SERVICE_REQUEST_TIMEOUT;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                if (lock.held())
                    record_stopped(folder, key, r, ERROR_SERVICE_REQUEST_TIMEOUT);
                return ERROR_SERVICE_REQUEST_TIMEOUT;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        pause_ms = std::min(pause_ms * 2, 20);
    }
}

// Spawns the service's program and enters it in the record as start
// pending, under the database lock: the new process's dispatcher waits for
// it to read its record.
bool launch(const sc_handle_object& s, const std::string& key, DWORD argc, LPCWSTR* argv, pid_t& pid,
            unsigned long long& pid_start) {
    db_lock lock(s.folder);
    service_record r;
    if (!read_for_change(lock, s.folder, key, r))
        return false;
    if (r.start_type == SERVICE_DISABLED) {
        SetLastError(ERROR_SERVICE_DISABLED);
        return false;
    }
    if (r.status.dwCurrentState != SERVICE_STOPPED) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return false;
    }
    std::vector<std::string> words = split_command_line(narrow(r.binary_path));
    if (words.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    int failure = spawn_service(words, s.folder, r.name, log_path(s.folder, key), pid);
    if (failure != 0) {
        SetLastError(failure == ENOENT || failure == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        return false;
    }
    r.arguments.clear();
    for (DWORD i = 0; argv != nullptr && i < argc; ++i)
        r.arguments.push_back(argv[i] != nullptr ? argv[i] : L"");
    r.pid = pid;
    r.pid_start = 0;
    process_start_time(pid, r.pid_start);
    r.connected = false;
    r.status = SERVICE_STATUS{r.status.dwServiceType, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
    if (!write_record(s.folder, key, r)) {
        // Without its record the process cannot connect and ends by itself.
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    // Left by processes that ended before this one; its own comes when it connects.
    sweep_control_files(s.folder);
    pid_start = r.pid_start;
    return true;
}

}  // namespace

BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv) {
    sc_handle_object* s = use_handle(service, false, SERVICE_START);
    if (s == nullptr)
        return FALSE;
    std::string key = record_key(s->name);
    pid_t pid = 0;
    unsigned long long pid_start = 0;
    if (!launch(*s, key, argc, argv, pid, pid_start))
        return FALSE;
    DWORD error = wait_for_dispatcher(s->folder, key, pid, pid_start);
    if (error != NO_ERROR) {
        // The process, ended or being ended, is this caller's child: what is
        // left of it goes now.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

namespace {

// The record of the service behind a handle with the needed access, its
// status copied out; null (with the last error set) when any of it fails.
sc_handle_object* read_status(SC_HANDLE service, DWORD needed, LPSERVICE_STATUS status, service_record& r) {
    sc_handle_object* s = use_handle(service, false, needed);
    if (s == nullptr)
        return nullptr;
    if (status == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!load(s->folder, s->name, r))
        return nullptr;
    *status = r.status;
    return s;
}

}  // namespace

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
    DWORD needed;
    DWORD accepted_as;  // the accepted control that the service must have reported, 0 for none
    if (control == SERVICE_CONTROL_STOP) {
        needed = SERVICE_STOP;
        accepted_as = SERVICE_ACCEPT_STOP;
    } else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) {
        needed = SERVICE_PAUSE_CONTINUE;
        accepted_as = SERVICE_ACCEPT_PAUSE_CONTINUE;
    } else if (control == SERVICE_CONTROL_INTERROGATE) {
        needed = SERVICE_INTERROGATE;
        accepted_as = 0;
    } else if (control >= 128 && control <= 255) {
        needed = SERVICE_USER_DEFINED_CONTROL;
        accepted_as = 0;
    } else {
        // Shutdown, among others, comes only from the system.
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    service_record r;
    sc_handle_object* s = read_status(service, needed, status, r);
    if (s == nullptr)
        return FALSE;
    DWORD state = r.status.dwCurrentState;
    DWORD error = NO_ERROR;
    if (state == SERVICE_STOPPED)
        error = ERROR_SERVICE_NOT_ACTIVE;
    else if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
        error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    else if (accepted_as != 0 && !(r.status.dwControlsAccepted & accepted_as))
        error = ERROR_INVALID_SERVICE_CONTROL;
    else
        error = send_control(s->folder, r.pid, control);
    if (error == ERROR_SERVICE_NOT_ACTIVE || error == NO_ERROR) {
        // What the handler left behind, or how the process ended.
        if (load(s->folder, s->name, r))
            *status = r.status;
    }
    if (error != NO_ERROR) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
    service_record r;
    return read_status(service, SERVICE_QUERY_STATUS, status, r) != nullptr ? TRUE : FALSE;
}

// A stopped service goes at once; a running one when it stops.
BOOL DeleteService(SC_HANDLE service) {
    sc_handle_object* s = use_handle(service, false, DELETE);
    if (s == nullptr)
        return FALSE;
    std::string key = record_key(s->name);
    db_lock lock(s->folder);
    service_record r;
    if (!read_for_change(lock, s->folder, key, r))
        return FALSE;
    if (r.status.dwCurrentState == SERVICE_STOPPED) {
        remove_record(s->folder, key);
        return TRUE;
    }
    r.delete_pending = true;
    if (!write_record(s->folder, key, r)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    {
        std::lock_guard<std::mutex> lock(handles_mutex);
        if (live_handles.erase(handle) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    delete handle;
    return TRUE;
}

// ---------------------------------------------------------------- the folder

namespace zul::platform {

std::string service_db_folder() {
    const char* configured = std::getenv(folder_variable);
    std::string folder = configured != nullptr && *configured != '\0' ? configured : "/var/lib/zul-services";
    if (folder[0] != '/') {
        char here[4096];
        if (::getcwd(here, sizeof here) != nullptr)
            folder = std::string(here) + "/" + folder;
    }
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

bool make_folders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace zul::platform
