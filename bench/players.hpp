// The player side: one object per stream, over the proxy's two WebSocket
// connections, over one WebSocket to a WebSocket-to-TCP relay, or over a
// plain TCP connection (to the camera itself or to a TCP relay).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "common.hpp"

namespace bench {

enum class mode { proxy, direct, tcp_relay, websockify };

struct player_options {
    bench::mode mode = mode::proxy;
    std::string host = "127.0.0.1";  // proxy or relay; the camera for direct
    std::uint16_t port = 0;
    std::string camera_host = "127.0.0.1";  // as the proxy is told to reach it
    std::uint16_t camera_port = 0;
    bool idle = false;
    int connect_timeout_ms = 5000;
};

typedef websocketpp::client<websocketpp::config::asio_client> ws_client;

// What all sessions report to: setup progress, failures, open connections.
struct hub {
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::atomic<int> dropped{0};  // ended by the other side after setup
    std::atomic<int> open_connections{0};
    std::atomic<bool> closing{false};
    std::function<void()> on_settled;  // a session became ready or failed

    void note_ready();
    void note_failure(const std::string& why);
    void note_drop(const std::string& why);
    std::vector<std::string> reasons();

private:
    std::mutex mutex;
    std::vector<std::string> first_reasons;
};

struct worker {
    asio::io_context context{1};
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::unique_ptr<ws_client> client;
    std::thread thread;
    thread_stats stats;
};

class player {
public:
    virtual ~player() = default;
    // Both run on the session's worker thread.
    virtual void start() = 0;
    virtual void close() = 0;

    // Where the session's setup stands, for the report of a stalled setup;
    // "ready" and "failed" are final.
    std::atomic<const char*> stage{"not started"};
};

std::unique_ptr<player> make_player(const player_options& o, worker& w, hub& h, std::uint32_t index);
void init_worker(worker& w, const player_options& o);
// n workers, each running its event loop on a thread of its own until its
// guard is released.
std::vector<std::unique_ptr<worker>> start_workers(int n, const player_options& o);

}  // namespace bench
