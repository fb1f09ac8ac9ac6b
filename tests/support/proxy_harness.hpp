// The proxy server running in the test process, with its output captured,
// or proxy_console running as a child process with a configuration file.
#pragma once

#include <memory>
#include <string>

#include "core/morvel.hpp"
#include "log_capture.hpp"

namespace test {

class child_process;

// Writes text to a new file in a fresh temporary folder; returns its path.
std::string write_temp_file(const std::string& name, const std::string& text);

// A configuration allowing 127.0.0.1 with the plug-in folders of the tests.
std::string default_config();

class proxy_harness {
public:
    // Fills the settings store (once per process) from config, sets the
    // plug-in folders and starts a server on a free port.
    explicit proxy_harness(const std::string& config = default_config());
    ~proxy_harness();

    unsigned short port() const { return listening_port; }
    zul::morvel& server() { return *proxy; }
    const log_capture& log() const { return *capture; }
    // Stops the server and joins its threads; the log stays readable.
    void shut_down();

private:
    std::unique_ptr<log_capture> capture;
    std::shared_ptr<zul::morvel> proxy;
    unsigned short listening_port;
};

class proxy_process {
public:
    // Starts proxy_console on a free port with a configuration of this text;
    // without write_config, its file is not there at all.
    explicit proxy_process(const std::string& config_text, bool write_config = true);
    ~proxy_process();

    unsigned short port() const { return listening_port; }
    // Everything the process wrote so far: its standard output and error,
    // then its debugger output where that is not its standard error.
    std::string output() const;
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = 5s) const;
    // Ends the process (child_process::stop) and waits; returns the exit status.
    int stop();

private:
    std::string output_file;
    unsigned short listening_port;
    std::unique_ptr<child_process> child;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_listening(unsigned short port, std::chrono::milliseconds timeout = 5s);

}  // namespace test
