// A program run as a child process, its standard output and standard error
// appended to a file. Each platform has its own half.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace test {

class child_process {
public:
    // Starts program with these arguments; running() tells whether it started.
    child_process(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& output_file);
    // Ends the child if it still runs.
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    bool running() const;
    // What the child has written to the debugger output so far. Where that
    // output is the child's standard error, it is in the file instead, and
    // this is empty.
    std::string debug_output() const;
    // Ends the child and waits for it; its exit status, -1 when none runs.
    // POSIX sends SIGTERM; Windows ends it with TerminateProcess.
    int stop();

    struct state;

private:
    std::unique_ptr<state> child;
};

}  // namespace test
