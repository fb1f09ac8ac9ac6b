// The event log: every entry becomes one line of events.log in the service
// manager's folder, and goes to syslog as well.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include "platform/posix/service_db.hpp"
#include "platform/text.hpp"
#include "platform/posix/winsvc.hpp"

namespace {

// A source handle is a pointer to one of these objects, holding the source name narrowed to UTF-8
// for the log line.
struct event_source {
    std::string name;
};

// Guards live_sources; ReportEventW and DeregisterEventSource check membership under it.
std::mutex sources_mutex;
// Every handle that was issued and not yet deregistered, so a stale or foreign handle is refused
// instead of dereferenced.
std::set<event_source*> live_sources;

// Gives the word written in the type field; any value outside the six listed, such as combined
// flags, becomes "unknown".
const char* type_name(WORD type) {
    switch (type) {
    case EVENTLOG_SUCCESS: return "success";
    case EVENTLOG_ERROR_TYPE: return "error";
    case EVENTLOG_WARNING_TYPE: return "warning";
    case EVENTLOG_INFORMATION_TYPE: return "information";
    case EVENTLOG_AUDIT_SUCCESS: return "audit success";
    case EVENTLOG_AUDIT_FAILURE: return "audit failure";
    default: return "unknown";
    }
}

// Only errors map to LOG_ERR; warnings and audit failures map to LOG_WARNING, and every other
// type, audit success included, maps to LOG_INFO.
int syslog_priority(WORD type) {
    switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_AUDIT_FAILURE: return LOG_WARNING;
    default: return LOG_INFO;
    }
}

// Fields are separated by tabs and entries by line ends, so both are escaped.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Backslash is escaped too, so a real tab (written as backslash t) stays distinct from a
        // text holding backslash and t (written with a doubled backslash).
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

}  // namespace

// An empty server string counts as the local machine, as null does.
HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source) {
    // Only the local machine's log exists here.
    if ((server != nullptr && *server != L'\0') || source == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* object = new event_source{zul::platform::narrow(source)};
    std::lock_guard<std::mutex> lock(sources_mutex);
    live_sources.insert(object);
    return object;
}

BOOL ReportEventW(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID, WORD string_count, DWORD,
                  LPCWSTR* strings, LPVOID) {
    auto* source = static_cast<event_source*>(event_log);
    {
        std::lock_guard<std::mutex> lock(sources_mutex);
        if (live_sources.count(source) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    // strings may be null only when no strings are reported.
    if (string_count > 0 && strings == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    // The stamp is in local time to the second; its 19 characters fit the 32-byte buffer.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

    // time, source, type, category, event id, then the strings
    std::string line = std::string(stamp) + '\t' + escape(source->name) + '\t' + type_name(type) + '\t' +
                       std::to_string(category) + '\t' + std::to_string(event_id);
    // The syslog text is the source name and a colon, then the strings unescaped and joined by
    // blanks; a null string counts as empty.
    std::string message = source->name + ":";
    for (WORD i = 0; i < string_count; ++i) {
        std::string text = strings[i] != nullptr ? zul::platform::narrow(strings[i]) : std::string();
        line += '\t' + escape(text);
        message += ' ' + text;
    }
    line += '\n';

    // syslog gets the entry before the file is tried, so it still gets it when the file write
    // fails.
    syslog(LOG_DAEMON | syslog_priority(type), "%s", message.c_str());

    std::string folder = zul::platform::service_db_folder();
    int fd = -1;
    // The folder is created on each report, so a folder removed meanwhile comes back; if creating
    // it fails, fd stays -1.
    if (zul::platform::make_folders(folder))
        fd = ::open((folder + "/events.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // One write per entry: entries of several processes never mix.
    bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0)
        ::close(fd);
    // Every failure here, whether of the folder, the open or a short write, is reported as
    // ERROR_ACCESS_DENIED.
    if (!written) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

BOOL DeregisterEventSource(HANDLE event_log) {
    auto* source = static_cast<event_source*>(event_log);
    {
        std::lock_guard<std::mutex> lock(sources_mutex);
        // Removing the handle under the lock before deleting makes a second deregister fail with
        // ERROR_INVALID_HANDLE rather than free the object twice.
        if (live_sources.erase(source) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    delete source;
    return TRUE;
}
