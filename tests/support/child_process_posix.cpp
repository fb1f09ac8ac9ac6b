/*
 * Starts the child with posix_spawn, with descriptors 1 and 2 both opened onto the output file for
 * appending, and keeps only its pid. stop sends SIGTERM, reaps the child with waitpid and clears
 * the pid, so running() then reports false and later calls return -1.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "child_process.hpp"

extern char** environ;

namespace test {

struct child_process::state {
    pid_t pid = -1;
};

child_process::child_process(const std::string& program, const std::vector<std::string>& arguments,
                             const std::string& output_file)
    : child(std::make_unique<state>()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both descriptors open the same file with O_APPEND, so each write from either lands at the
    // current end instead of overwriting the other's.
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // A failed spawn resets the pid to -1, so running() reports false and stop() returns -1
    // without signalling anything.
    if (posix_spawn(&child->pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        child->pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

child_process::~child_process() { stop(); }

bool child_process::running() const { return child->pid > 0; }

// The debugger output of the platform layer here is standard error.
std::string child_process::debug_output() const { return ""; }

int child_process::stop() {
    if (child->pid <= 0)
        return -1;
    ::kill(child->pid, SIGTERM);
    int status = 0;
    ::waitpid(child->pid, &status, 0);
    child->pid = -1;
    // The status is returned as waitpid filled it in, not taken apart with WEXITSTATUS.
    return status;
}

}  // namespace test
