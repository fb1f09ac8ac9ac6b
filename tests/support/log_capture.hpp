// Collects everything written to std::cout, std::cerr and std::clog, from
// any thread, while it lives.
#pragma once

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

namespace test {

using namespace std::chrono_literals;

class log_capture {
public:
    log_capture();
    ~log_capture();

    // Everything written to either stream, in order.
    std::string text() const;
    // Only what was written to std::cerr or std::clog.
    std::string error_text() const;
    // The whole lines of text(), without any thread's unfinished one: later
    // lines only ever follow it, so its length marks a place in the log.
    std::string lines() const;
    // Waits until the captured text contains needle; false after the timeout.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = 5s) const;
    // How often needle occurs in the captured text.
    std::size_t count(const std::string& needle) const;

private:
    class buffer : public std::streambuf {
    public:
        // The whole lines, then what each thread has written since its last
        // line end.
        std::string snapshot() const;
        std::string whole_lines() const;

        mutable std::mutex mutex;
        std::string captured;
        // A line written in pieces (as the WebSocket library's loggers do) is
        // kept per thread until it ends, so lines of other threads stay whole.
        std::map<std::thread::id, std::string> partial;
        // Receives a copy of everything written here.
        buffer* also = nullptr;

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
    };

    buffer out;
    buffer err;
    std::streambuf* saved_cout;
    std::streambuf* saved_cerr;
    std::streambuf* saved_clog;
};

}  // namespace test
