// The fake camera: answers the first RTSP request of each connection, then
// sends stamped "$" frames at a fixed rate or as fast as the socket takes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace bench {

class camera {
public:
    struct options {
        std::string host = "127.0.0.1";
        std::uint16_t port = 0;
        int threads = 2;
        std::size_t payload = 1400;
        double bytes_per_second = 0;  // per connection; 0: as fast as possible
        bool idle = false;
        // A paced stream sends what is due in bursts, one every burst_ms, as
        // a camera sends a picture's packets together. Streams are spread
        // evenly over the interval (cameras do not share a clock) unless
        // aligned, which makes every stream burst at the same instant.
        int burst_ms = 40;
        bool aligned = false;
        std::uint32_t streams = 1;
    };

    explicit camera(const options& o);
    ~camera();

    std::uint16_t port() const { return bound_port; }
    void start();
    // Every answered connection streams from start_ns to end_ns (steady clock).
    void begin_stream(std::uint64_t start_ns, std::uint64_t end_ns);
    // Closes every connection and joins the threads.
    void stop();

    std::uint64_t frames_sent() const;
    std::uint64_t bytes_sent() const;
    std::uint64_t frames_stalled() const;
    std::uint64_t connections() const { return accepted.load(); }
    std::uint64_t answered() const;
    // True once every answered connection has passed the end of its stream
    // and has no write outstanding.
    bool all_done() const;

private:
    struct connection;
    struct worker {
        asio::io_context context{1};
        std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard;
        asio::steady_timer pacer{context};
        std::vector<std::shared_ptr<connection>> connections;
        std::thread thread;
        std::atomic<std::uint64_t> sent_frames{0};
        std::atomic<std::uint64_t> sent_bytes{0};
        std::atomic<std::uint64_t> stalled{0};
        std::atomic<std::uint64_t> answered{0};
        std::atomic<std::uint64_t> busy{0};  // connections still streaming or writing
    };

    // One of the workers' counters, summed.
    std::uint64_t total(std::atomic<std::uint64_t> worker::*counter) const;
    void accept_next();
    void tick(worker& w);
    void schedule_tick(worker& w);
    void write_paced(worker& w, connection& c, std::uint64_t now);
    // Frames of a paced stream due to the connection by now, counted from the stream's start.
    std::uint64_t due_frames(const connection& c, std::uint64_t now, std::uint64_t start, std::uint64_t end) const;
    void write_max(worker& w, const std::shared_ptr<connection>& c);
    void fill(connection& c, std::size_t frames);

    options opts;
    std::size_t frame_total;
    std::vector<std::unique_ptr<worker>> workers;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::atomic<std::size_t> next_worker{0};
    std::uint16_t bound_port = 0;
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> start_ns{0};
    std::atomic<std::uint64_t> end_ns{0};
    std::atomic<bool> stopping{false};
};

}  // namespace bench
