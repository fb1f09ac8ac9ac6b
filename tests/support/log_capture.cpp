/*
 * Swaps the buffers of std::cout, std::cerr and std::clog for two line-collecting buffers, and
 * puts the old ones back on destruction. Every write goes through xsputn, which keeps each
 * thread's unfinished line apart and moves completed lines into captured under the buffer's mutex.
 * err forwards each write to out, so text() holds both streams and error_text() only the error
 * ones.
 */
#include "log_capture.hpp"

#include <thread>

namespace test {

log_capture::buffer::int_type log_capture::buffer::overflow(int_type c) {
    // With no put area set, single characters arrive here; eof is acknowledged but not stored.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        char one = traits_type::to_char_type(c);
        xsputn(&one, 1);
    }
    return traits_type::not_eof(c);
}

std::streamsize log_capture::buffer::xsputn(const char* s, std::streamsize n) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto id = std::this_thread::get_id();
        std::string& line = partial[id];
        line.append(s, static_cast<std::size_t>(n));
        // Everything up to the last newline moves to captured: "ab\ncd" moves "ab\n" and leaves
        // "cd" pending.
        auto end = line.rfind('\n');
        if (end != std::string::npos) {
            captured.append(line, 0, end + 1);
            line.erase(0, end + 1);
        }
        // Empty entries are erased, so the map holds only threads with an unfinished line.
        if (line.empty())
            partial.erase(id);
    }
    // The copy goes to also after err's lock is released, so out's lock is never taken while err's
    // is held.
    if (also)
        also->xsputn(s, n);
    return n;
}

log_capture::log_capture() {
    // The forward is set before std::cerr and std::clog are redirected, so no error write misses
    // out.
    err.also = &out;
    saved_cout = std::cout.rdbuf(&out);
    saved_cerr = std::cerr.rdbuf(&err);
    saved_clog = std::clog.rdbuf(&err);
}

log_capture::~log_capture() {
    std::cout.rdbuf(saved_cout);
    std::cerr.rdbuf(saved_cerr);
    std::clog.rdbuf(saved_clog);
}

std::string log_capture::buffer::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all = captured;
    // Unfinished pieces follow all whole lines, in thread-id order.
    for (const auto& unfinished : partial)
        all += unfinished.second;
    return all;
}

std::string log_capture::buffer::whole_lines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return captured;
}

std::string log_capture::text() const { return out.snapshot(); }

std::string log_capture::lines() const { return out.whole_lines(); }

std::string log_capture::error_text() const { return err.snapshot(); }

bool log_capture::wait_for(const std::string& needle, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text().find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::size_t log_capture::count(const std::string& needle) const {
    std::string all = text();
    std::size_t n = 0;
    // Each search resumes after the previous match, so overlapping matches are not counted: "aa"
    // in "aaa" counts once.
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
        ++n;
    return n;
}

}  // namespace test
