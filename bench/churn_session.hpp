// One session of the churn: INIT on "control", JOIN on "data", WRAP PLAY,
// frames for a while, then both connections closed by the player. It ends
// once both connections have ended, and says so exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <asio.hpp>

#include "players.hpp"

namespace bench {

// What all churn sessions report to; read by the main thread as the run goes.
struct churn_tally {
    std::atomic<std::uint64_t> started{0};
    std::atomic<std::uint64_t> ready{0};      // set up: the WRAP answer came back
    std::atomic<std::uint64_t> completed{0};  // streamed, closed by the player, both connections ended cleanly
    std::atomic<std::uint64_t> failed{0};     // setup failed or timed out
    std::atomic<std::uint64_t> dropped{0};    // ended by the proxy before the player closed it
    std::atomic<std::uint64_t> starved{0};    // too few frames by the end of the hold
    std::atomic<std::uint64_t> unclean{0};    // a close that was not a normal one
    std::atomic<std::uint64_t> cut{0};        // still being set up when the run ended
    std::atomic<int> open_connections{0};

    void note(std::atomic<std::uint64_t>& counter, const std::string& why);
    std::vector<std::string> reasons();

private:
    std::mutex mutex;
    std::vector<std::string> first_reasons;
};

struct churn_timing {
    std::uint64_t hold_ns;
    std::uint64_t frame_timeout_ns;
    std::uint64_t setup_timeout_ns;
    int min_frames;
};

class churn_session {
public:
    // ended runs on the worker's thread, from a handler of this session;
    // the session may be destroyed only after that handler has returned.
    churn_session(const player_options& o, const churn_timing& timing, worker& w, churn_tally& tally,
                  std::uint32_t index, std::function<void()> ended);
    churn_session(const churn_session&) = delete;
    churn_session& operator=(const churn_session&) = delete;

    // Both on the worker's thread.
    void start();
    // Ends the session early, as the run ends.
    void close();

private:
    enum class outcome { open, completed, failed, dropped, starved, cut };

    ws_client::connection_ptr open(const char* protocol);
    void on_control(const std::string& text);
    void open_data(const std::string& channel);
    void on_data(ws_client::message_ptr m);
    void on_streaming();
    void on_timer();
    void on_closed(const char* which, const ws_client::connection_ptr& c);
    void on_failed(const char* which, const ws_client::connection_ptr& c);
    void end_as(outcome how, const std::string& why);
    void connection_gone();

    const player_options& o;
    const churn_timing& timing;
    worker& w;
    churn_tally& tally;
    std::function<void()> ended;
    ws_client::connection_ptr control;
    ws_client::connection_ptr data;
    asio::steady_timer timer;
    receive_state rs;
    const char* stage = "not started";
    outcome result = outcome::open;
    bool closing = false;
    int live_connections = 0;  // connect called, no close or fail yet
    std::uint64_t streaming_since = 0;
    std::uint64_t closing_since = 0;
    std::string unclean_close;
};

}  // namespace bench
