/*
 * Drives one player session through the proxy and records how it ended. A control connection sends
 * INIT, whose seq 1 answer carries the channel. A data connection then sends JOIN (seq 2), and
 * WRAP on control (seq 3) starts the hold once its RTSP answer is OK. A single timer serves the
 * setup timeout, the hold and the wait for frames. end_as settles the outcome once and closes both
 * connections, and after the last close or fail handler, connection_gone updates the tally and
 * calls ended once.
 */
#include "churn_session.hpp"

#include "zul_messages.hpp"

namespace bench {

// Keeps the first 8 reasons under the mutex, since sessions on several threads call this; the
// atomic counter is bumped outside the lock.
void churn_tally::note(std::atomic<std::uint64_t>& counter, const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (first_reasons.size() < 8)
            first_reasons.push_back(why);
    }
    ++counter;
}

// Returns a copy, so the caller can read the reasons without holding the lock.
std::vector<std::string> churn_tally::reasons() {
    std::lock_guard<std::mutex> lock(mutex);
    return first_reasons;
}

namespace {

// A null pointer counts as not open.
bool is_open(const ws_client::connection_ptr& c) {
    return c && c->get_state() == websocketpp::session::state::open;
}

// Only an open connection is closed here. One still connecting closes itself in its open handler
// once it sees closing.
void close_normally(const ws_client::connection_ptr& c) {
    if (is_open(c)) {
        std::error_code ignored;
        c->close(websocketpp::close::status::normal, "done", ignored);
    }
}

}  // namespace

churn_session::churn_session(const player_options& o, const churn_timing& timing, worker& w, churn_tally& tally,
                             std::uint32_t index, std::function<void()> ended)
    : o(o), timing(timing), w(w), tally(tally), ended(std::move(ended)), timer(w.context) {
    rs.index = index;
}

// The setup timer is armed first, so even a session whose handshake never answers ends. If
// get_connection fails, end_as runs at once, and with no connection live, ended is called from
// inside start.
void churn_session::start() {
    ++tally.started;
    timer.expires_after(std::chrono::nanoseconds(timing.setup_timeout_ns));
    // A timer that goes with its session calls back aborted: this is gone then.
    timer.async_wait([this](const std::error_code& ec) {
        if (!ec)
            on_timer();
    });
    stage = "opening control connection";
    control = open("control");
    if (!control)
        return;
    control->set_open_handler([this](websocketpp::connection_hdl) {
        // Counted only once the connection is open, so on_closed, not on_failed, gives it back.
        ++tally.open_connections;
        if (closing)
            return close_normally(control);
        stage = "waiting for the INIT answer";
        control->send(init_request(o), websocketpp::frame::opcode::text);
    });
    control->set_fail_handler([this](websocketpp::connection_hdl) { on_failed("control", control); });
    control->set_close_handler([this](websocketpp::connection_hdl) { on_closed("control", control); });
    control->set_message_handler([this](websocketpp::connection_hdl, ws_client::message_ptr m) {
        if (m->get_opcode() == websocketpp::frame::opcode::text)
            on_control(m->get_payload());
    });
    // Counted before connect, so connection_gone waits for this connection's close or fail
    // handler.
    ++live_connections;
    w.client->connect(control);
}

// Called when the run ends. A session that streamed at least min_frames counts as completed; any
// other session still open counts as cut.
void churn_session::close() {
    if (result != outcome::open)
        return;
    bool streamed = streaming_since != 0 && rs.frames >= static_cast<std::uint64_t>(timing.min_frames);
    end_as(streamed ? outcome::completed : outcome::cut, "");
}

ws_client::connection_ptr churn_session::open(const char* protocol) {
    std::error_code ec;
    auto c = w.client->get_connection(uri_of(o), ec);
    if (ec) {
        end_as(outcome::failed, std::string(protocol) + " connection: " + ec.message());
        return nullptr;
    }
    c->add_subprotocol(protocol);
    return c;
}

void churn_session::on_control(const std::string& text) {
    if (closing)
        return;
    zul_reply r = parse_reply(text);
    // On control, only the INIT (seq 1) and WRAP (seq 3) answers matter; replies with other seq
    // numbers are ignored.
    if (r.seq == 1) {
        auto channel = r.headers.find("channel");
        if (r.code != 200 || channel == r.headers.end())
            return end_as(outcome::failed, "INIT: " + r.status);
        open_data(channel->second);
    } else if (r.seq == 3) {
        if (r.code != 200)
            return end_as(outcome::failed, "WRAP: " + r.status);
        if (!is_rtsp_ok(r.body))
            return end_as(outcome::failed, "WRAP answer: " + first_line(r.body));
        on_streaming();
    }
}

void churn_session::open_data(const std::string& channel) {
    stage = "opening data connection";
    data = open("data");
    if (!data)
        return;
    data->set_open_handler([this, channel](websocketpp::connection_hdl) {
        ++tally.open_connections;
        if (closing)
            return close_normally(data);
        stage = "waiting for the JOIN answer";
        data->send(join_request(channel), websocketpp::frame::opcode::text);
    });
    data->set_fail_handler([this](websocketpp::connection_hdl) { on_failed("data", data); });
    data->set_close_handler([this](websocketpp::connection_hdl) { on_closed("data", data); });
    data->set_message_handler([this](websocketpp::connection_hdl, ws_client::message_ptr m) { on_data(m); });
    ++live_connections;
    w.client->connect(data);
}

void churn_session::on_data(ws_client::message_ptr m) {
    const std::string& payload = m->get_payload();
    // Binary frames are counted even while closing, ahead of the closing check; only text replies
    // are ignored then.
    if (m->get_opcode() == websocketpp::frame::opcode::binary) {
        account_frame(reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), rs, w.stats);
        return;
    }
    if (closing)
        return;
    zul_reply r = parse_reply(payload);
    if (r.seq != 2)
        return;
    if (r.code != 200)
        return end_as(outcome::failed, "JOIN: " + r.status);
    // The WRAP has to go on control, so a control connection that closed after the JOIN fails the
    // session.
    if (!is_open(control))
        return end_as(outcome::failed, "control connection gone before the WRAP");
    stage = "waiting for the WRAP answer";
    control->send(wrap_request(o, rs.index), websocketpp::frame::opcode::text);
}

void churn_session::on_streaming() {
    ++tally.ready;
    stage = "streaming";
    streaming_since = now_ns();
    // Re-arming the same timer aborts the pending setup wait, whose handler then gets an error and
    // does nothing.
    timer.expires_after(std::chrono::nanoseconds(timing.hold_ns));
    timer.async_wait([this](const std::error_code& ec) {
        if (!ec)
            on_timer();
    });
}

// Once past setup, the session completes at the first check that finds min_frames received, the
// first check falling at the end of the hold. Otherwise it is polled every 50 ms until hold plus
// frame_timeout has passed since streaming began, for example 1 s + 5 s = 6 s, and then counts as
// starved.
void churn_session::on_timer() {
    if (closing)
        return;
    if (streaming_since == 0)
        return end_as(outcome::failed, std::string("setup timed out: ") + stage);
    if (rs.frames >= static_cast<std::uint64_t>(timing.min_frames))
        return end_as(outcome::completed, "");
    if (now_ns() - streaming_since >= timing.hold_ns + timing.frame_timeout_ns)
        return end_as(outcome::starved, std::to_string(rs.frames) + " frames by the end of the hold");
    timer.expires_after(std::chrono::milliseconds(50));
    timer.async_wait([this](const std::error_code& ec) {
        if (!ec)
            on_timer();
    });
}

void churn_session::on_closed(const char* which, const ws_client::connection_ptr& c) {
    --tally.open_connections;
    --live_connections;
    std::string why = std::string(which) + " closed: " + std::to_string(c->get_remote_close_code()) + " " +
                      c->get_remote_close_reason();
    // A close the session did not start counts as failed before streaming began and as dropped
    // after.
    if (!closing)
        return end_as(streaming_since == 0 ? outcome::failed : outcome::dropped, why);
    // The player closes with 1000, and the proxy, when it ends the session
    // on the other connection, with 1000 too: anything else is a fault.
    if (c->get_remote_close_code() != websocketpp::close::status::normal && unclean_close.empty())
        unclean_close = why + " (" + c->get_ec().message() + ", " + stage + ", " + std::to_string((now_ns() - closing_since) / 1000000) + " ms after closing)";
    connection_gone();
}

// A failed handshake never ran the open handler, so open_connections is left untouched.
void churn_session::on_failed(const char* which, const ws_client::connection_ptr& c) {
    --live_connections;
    if (!closing)
        return end_as(outcome::failed, std::string(which) + " handshake: " + c->get_ec().message());
    connection_gone();
}

// The first outcome wins, and later calls return at once. closing is set before the connections
// are closed, so their handlers take the closing path. The final connection_gone covers a session
// with no live connection left to wait for.
void churn_session::end_as(outcome how, const std::string& why) {
    if (result != outcome::open)
        return;
    result = how;
    if (how == outcome::failed)
        tally.note(tally.failed, why);
    else if (how == outcome::dropped)
        tally.note(tally.dropped, "after setup: " + why);
    else if (how == outcome::starved)
        tally.note(tally.starved, why);
    else if (how == outcome::cut)
        ++tally.cut;
    closing = true;
    closing_since = now_ns();
    timer.cancel();
    // Both at once, as a player that leaves does.
    close_normally(data);
    close_normally(control);
    connection_gone();
}

void churn_session::connection_gone() {
    if (!closing || live_connections > 0 || !ended)
        return;
    // A completed session that saw an unclean close is counted as unclean instead of completed.
    if (result == outcome::completed) {
        if (unclean_close.empty())
            ++tally.completed;
        else
            tally.note(tally.unclean, unclean_close);
    }
    // ended is moved out and cleared before the call, so it runs only once even if connection_gone
    // is entered again.
    auto done = std::move(ended);
    ended = nullptr;
    done();
}

}  // namespace bench
