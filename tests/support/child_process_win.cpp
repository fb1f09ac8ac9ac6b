/*
 * Starts the child with CreateProcessW, with its standard output and error set to one inheritable
 * append handle on the output file, and builds its command line by quoting each argument. The
 * shared state owns a debug_monitor that collects debugger output keyed by the writing process's
 * id, and debug_output returns only the entry for this child's id. stop terminates the child,
 * waits for it and returns its exit code.
 */
#include <windows.h>

#include <map>
#include <mutex>
#include <string>

#include "child_process.hpp"
#include "debug_monitor_win.hpp"
#include "platform/text.hpp"

namespace test {
namespace {

// One argument as the child's runtime splits its command line again.
std::wstring quoted(const std::wstring& argument) {
    // Backslashes are counted and written only once the next character is known. Before a quote,
    // each is doubled and one more escapes the quote; elsewhere they stay as they are. For
    // example, a\"b becomes "a\\\"b".
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

}  // namespace

struct child_process::state {
    // The child's debugger output reaches no file: a monitor collects it.
    std::mutex texts_mutex;
    std::map<DWORD, std::string> texts;
    // texts_mutex and texts are declared before monitor, so they exist before its reader thread
    // can call this, and are destroyed only after the monitor has joined that thread. The lambda
    // runs on the reader thread, hence the lock.
    debug_monitor monitor{[this](DWORD writer, const char* text, std::size_t size) {
        std::lock_guard<std::mutex> lock(texts_mutex);
        texts[writer].append(text, size);
    }};
    PROCESS_INFORMATION process{};
    bool started = false;
};

child_process::child_process(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& output_file)
    : child(std::make_unique<state>()) {
    // The handle is made inheritable, and CreateProcessW is passed TRUE for inheritance, so the
    // child receives its own copy as stdout and stderr.
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE output = CreateFileW(zul::platform::widen(output_file).c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (output == INVALID_HANDLE_VALUE)
        return;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    std::wstring wide_program = zul::platform::widen(program);
    std::wstring command_line = quoted(wide_program);
    for (const auto& argument : arguments)
        command_line += L" " + quoted(zul::platform::widen(argument));
    child->started = CreateProcessW(wide_program.c_str(), &command_line[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                    nullptr, nullptr, &startup, &child->process) != FALSE;
    // The parent's copy is closed whatever the result, because the child holds its own. The thread
    // handle is closed too; only hProcess is kept, for stop.
    CloseHandle(output);
    if (child->started)
        CloseHandle(child->process.hThread);
}

child_process::~child_process() { stop(); }

bool child_process::running() const { return child->started; }

std::string child_process::debug_output() const {
    std::lock_guard<std::mutex> lock(child->texts_mutex);
    auto found = child->texts.find(child->process.dwProcessId);
    return found == child->texts.end() ? std::string() : found->second;
}

int child_process::stop() {
    if (!child->started)
        return -1;
    // Exit code 1 is what stop returns, unless the child had already ended with another code.
    TerminateProcess(child->process.hProcess, 1);
    WaitForSingleObject(child->process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child->process.hProcess, &code);
    CloseHandle(child->process.hProcess);
    child->started = false;
    return static_cast<int>(code);
}

}  // namespace test
