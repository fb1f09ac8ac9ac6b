// Collects everything written to std::cout and std::cerr, from any thread,
// while it lives.
#pragma once

#include <chrono>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>

namespace test {

using namespace std::chrono_literals;

class log_capture {
public:
    log_capture();
    ~log_capture();

    std::string text() const;
    // Waits until the captured text contains needle; false after the timeout.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = 5s) const;
    // How often needle occurs in the captured text.
    std::size_t count(const std::string& needle) const;

private:
    class buffer : public std::streambuf {
    public:
        mutable std::mutex mutex;
        std::string captured;

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
    };

    buffer out;
    std::streambuf* saved_cout;
    std::streambuf* saved_cerr;
};

}  // namespace test
