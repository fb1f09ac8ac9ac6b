// Real signals to a program whose stop hangs: the first begins the stop, a
// second ends the process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

// Declared here so posix_spawn can hand the probe the same environment the test runs with.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Polls every 10 ms until the condition holds or 60 s of steady-clock time pass, and returns
// whether it held; used both for lines in the output file and for the probe's end.
bool eventually(const std::function<bool()>& condition) {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Gives an empty string when the file cannot be opened, so a poll on says() just keeps waiting.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The probe, its output in a file of its own; killed outright if it outlives the test.
class probe {
public:
    probe() {
        // mkdtemp replaces the X's in place, hence a writable array rather than a string literal.
        char folder[] = "/tmp/zul-stop-XXXXXX";
        output = std::string(mkdtemp(folder)) + "/output";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The probe's standard output goes to the file in append mode, so the test can reread
        // everything printed so far at any time.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        char* argv[] = {const_cast<char*>(ZUL_STOP_PROBE), nullptr};
        // On failure pid is set to -1, which the test's ASSERT_GT reports and the destructor
        // skips.
        if (posix_spawn(&pid, ZUL_STOP_PROBE, &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~probe() {
        // Kills and reaps a probe still running; after ended() pid is -1, so a child already
        // reaped is never signalled again.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Needs the trailing newline, so a line still being written does not count yet.
    bool says(const std::string& line) const { return read_file(output).find(line + "\n") != std::string::npos; }
    // The wait status once the probe has ended, within the deadline.
    bool ended(int& status) {
        return eventually([&] {
            // With WNOHANG waitpid returns 0 while the child runs; only a return equal to pid
            // means status was filled.
            if (::waitpid(pid, &status, WNOHANG) != pid)
                return false;
            pid = -1;
            return true;
        });
    }

    pid_t pid = -1;
    std::string output;
};

TEST(stop_signals, a_second_signal_during_a_stop_ends_the_process) {
    // Each pair is first signal, second signal: the same signal twice, and both mixes of SIGINT
    // and SIGTERM.
    const int cases[][2] = {{SIGINT, SIGINT}, {SIGTERM, SIGINT}, {SIGINT, SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c[0]) + " then " + std::to_string(c[1]));
        probe child;
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(eventually([&] { return child.says("waiting"); })) << read_file(child.output);
        ASSERT_EQ(::kill(child.pid, c[0]), 0);
        // This line shows the first signal began the stop, so the second one is sent during the
        // stop.
        ASSERT_TRUE(eventually([&] { return child.says("signal " + std::to_string(c[0]) + ", stopping"); }))
            << read_file(child.output);
        ASSERT_EQ(::kill(child.pid, c[1]), 0);
        int status = 0;
        ASSERT_TRUE(child.ended(status)) << "the stop still holds the process";
        // The process must die from the second signal itself, not exit with a code.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c[1]) << "wait status " << status;
    }
}

}  // namespace
