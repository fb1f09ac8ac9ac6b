/*
 * Builds the player side of the benchmark: each player sets up one stream and reports to a shared
 * hub exactly once, as ready or as failed, and later reports drops. zul_player sends INIT on a
 * control connection, takes the channel from its answer, sends JOIN on a data connection, then
 * WRAP on control; binary messages on data are counted as frames. relay_ws_player and tcp_player
 * send one RTSP request and feed the returned bytes to a stream_parser, which yields the answer
 * first and then the frames. start_workers gives each worker its own thread and event loop, and
 * make_player picks the class by mode.
 */
#include "players.hpp"

#include "zul_messages.hpp"

namespace bench {

void hub::note_ready() {
    // Players on several worker threads call this at once, so on_settled may also run concurrently
    // on any of those threads.
    ++ready;
    if (on_settled)
        on_settled();
}

void hub::note_failure(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the first 8 reasons are kept as samples; the counter below still counts every
        // failure.
        if (first_reasons.size() < 8)
            first_reasons.push_back(why);
    }
    ++failed;
    if (on_settled)
        on_settled();
}

// Drops come after setup has already been reported, so they do not call on_settled again.
void hub::note_drop(const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (first_reasons.size() < 8)
            first_reasons.push_back("after setup: " + why);
    }
    ++dropped;
}

std::vector<std::string> hub::reasons() {
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy, so the caller can use it without holding the lock.
    return first_reasons;
}

namespace {

// Every player's setup ends once: ready, or failed (and closed).
class settling_player : public player {
public:
    explicit settling_player(hub& h) : h(h) {}

protected:
    void ready() {
        // The settled flag makes ready and fail mutually exclusive and one-shot: once either has
        // run, later calls to both are ignored.
        if (settled)
            return;
        settled = true;
        stage = "ready";
        h.note_ready();
    }
    void fail(const std::string& why) {
        if (settled)
            return;
        settled = true;
        stage = "failed";
        h.note_failure(why);
        // Marks the session settled before closing, so any ready or fail that the close brings
        // about is ignored.
        close();
    }

    hub& h;
    bool settled = false;
};

// Shared by the two WebSocket players.
class ws_player_base : public settling_player {
public:
    ws_player_base(const player_options& o, worker& w, hub& h, std::uint32_t index)
        : settling_player(h), o(o), w(w) {
        rs.index = index;
    }

protected:
    void ended(const char* which, const ws_client::connection_ptr& c) {
        // Counted down for every connection end, including ends during shutdown, so the hub's
        // total stays balanced.
        --h.open_connections;
        if (h.closing)
            return;
        // The text reads like "data closed: <code> <reason>", with the peer's close code and
        // reason.
        std::string why = std::string(which) + " closed: " + std::to_string(c->get_remote_close_code()) + " " +
                          c->get_remote_close_reason();
        // Before setup finished, an end is a setup failure; after it, the end is a drop.
        if (settled)
            h.note_drop(why);
        else
            fail(why);
    }
    ws_client::connection_ptr open(const char* protocol) {
        std::error_code ec;
        // Only creates the connection object; nothing goes over the network until connect is
        // called. A null return means fail has already been reported, so callers just stop.
        auto c = w.client->get_connection(uri_of(o), ec);
        if (ec) {
            fail(std::string(protocol) + " connection: " + ec.message());
            return nullptr;
        }
        c->add_subprotocol(protocol);
        return c;
    }
    static void close_one(const ws_client::connection_ptr& c) {
        // Only open connections get a normal close, and errors are discarded into ec, so a null,
        // connecting or closing connection is left alone.
        if (c && c->get_state() == websocketpp::session::state::open) {
            std::error_code ec;
            c->close(websocketpp::close::status::normal, "done", ec);
        }
    }
    // Every frame goes to the worker's shared stats, and it is checked against this player's own
    // index and sequence state.
    void on_frame(const unsigned char* frame, std::size_t size) { account_frame(frame, size, rs, w.stats); }

    const player_options& o;
    worker& w;
    receive_state rs;
};

// The proxy's way: INIT on "control", JOIN on "data", WRAP PLAY, frames as
// whole binary messages on "data".
class zul_player : public ws_player_base {
public:
    using ws_player_base::ws_player_base;

    // Each handler captures this, so the player must outlive its connections' handlers.
    void start() override {
        stage = "opening control connection";
        control = open("control");
        if (!control)
            return;
        control->set_open_handler([this](websocketpp::connection_hdl) {
            // INIT is sent only once the handshake is open, and the connection is counted from
            // that point.
            ++h.open_connections;
            stage = "waiting for the INIT answer";
            control->send(init_request(o), websocketpp::frame::opcode::text);
        });
        control->set_fail_handler([this](websocketpp::connection_hdl) {
            fail("control handshake: " + control->get_ec().message());
        });
        control->set_close_handler([this](websocketpp::connection_hdl) { ended("control", control); });
        control->set_message_handler([this](websocketpp::connection_hdl, ws_client::message_ptr m) {
            // Only text messages carry replies on control; anything else is ignored.
            if (m->get_opcode() != websocketpp::frame::opcode::text)
                return;
            on_control(parse_reply(m->get_payload()));
        });
        w.client->connect(control);
    }

    void close() override {
        close_one(data);
        close_one(control);
    }

private:
    void on_control(const zul_reply& r) {
        // Replies are matched by seq: 1 is the INIT answer and 3 is the WRAP answer, and other
        // values are ignored. INIT needs a 200 code and a channel header, and the channel value is
        // used in JOIN.
        if (r.seq == 1) {
            auto channel = r.headers.find("channel");
            if (r.code != 200 || channel == r.headers.end())
                return fail("INIT: " + r.status);
            open_data(channel->second);
        } else if (r.seq == 3) {
            if (r.code != 200)
                return fail("WRAP: " + r.status);
            // A 200 to WRAP is not enough; the body must also be an RTSP OK answer.
            if (!is_rtsp_ok(r.body))
                return fail("WRAP answer: " + first_line(r.body));
            ready();
        }
    }

    void open_data(const std::string& channel) {
        stage = "opening data connection";
        data = open("data");
        if (!data)
            return;
        // The channel is captured by value because the reference passed in goes away once
        // on_control returns.
        data->set_open_handler([this, channel](websocketpp::connection_hdl) {
            ++h.open_connections;
            stage = "waiting for the JOIN answer";
            data->send(join_request(channel), websocketpp::frame::opcode::text);
        });
        data->set_fail_handler([this](websocketpp::connection_hdl) {
            fail("data handshake: " + data->get_ec().message());
        });
        data->set_close_handler([this](websocketpp::connection_hdl) { ended("data", data); });
        data->set_message_handler([this](websocketpp::connection_hdl, ws_client::message_ptr m) {
            const std::string& payload = m->get_payload();
            // Binary messages are frames; text messages are replies, and only seq 2, the JOIN
            // answer, is acted on.
            if (m->get_opcode() == websocketpp::frame::opcode::binary) {
                on_frame(reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
                return;
            }
            zul_reply r = parse_reply(payload);
            if (r.seq != 2)
                return;
            if (r.code != 200)
                return fail("JOIN: " + r.status);
            // Idle sessions count as ready after JOIN and never send WRAP, so no frames are
            // requested for them.
            if (o.idle)
                return ready();
            stage = "waiting for the WRAP answer";
            // WRAP goes on the control connection and carries rs.index, the session number that
            // account_frame expects in each frame stamp.
            control->send(wrap_request(o, rs.index), websocketpp::frame::opcode::text);
        });
        w.client->connect(data);
    }

    ws_client::connection_ptr control;
    ws_client::connection_ptr data;
};

// One WebSocket to a WebSocket-to-TCP relay: the RTSP request goes out as a
// binary message; the answer and the frames come back as a byte stream
// split into binary messages anywhere.
class relay_ws_player : public ws_player_base {
public:
    using ws_player_base::ws_player_base;

    void start() override {
        stage = "opening websocket";
        conn = open("binary");
        if (!conn)
            return;
        // Idle or not, the request goes out: the answer shows that the relay
        // has reached the camera, which idle sessions must have done too.
        conn->set_open_handler([this](websocketpp::connection_hdl) {
            ++h.open_connections;
            stage = "waiting for the RTSP answer";
            conn->send(rtsp_request(o, rs.index), websocketpp::frame::opcode::binary);
        });
        conn->set_fail_handler([this](websocketpp::connection_hdl) {
            fail("handshake: " + conn->get_ec().message());
        });
        conn->set_close_handler([this](websocketpp::connection_hdl) { ended("websocket", conn); });
        conn->set_message_handler([this](websocketpp::connection_hdl, ws_client::message_ptr m) {
            const std::string& payload = m->get_payload();
            // Frames that arrive in the same message as the end of the answer are counted in this
            // same call. The answered result is returned only once, so ready runs once.
            auto r = parser.feed(payload.data(), payload.size(),
                                 [this](const unsigned char* f, std::size_t n) { on_frame(f, n); });
            if (r == stream_parser::result::answered) {
                if (!is_rtsp_ok(parser.answer_text()))
                    return fail("answer: " + first_line(parser.answer_text()));
                ready();
            } else if (r == stream_parser::result::error) {
                // Bytes after the answer that do not start with '$' leave the stream unparseable,
                // so the session is failed.
                ++w.stats.bad_frames;
                fail("stream: bytes that are no frame");
            }
        });
        w.client->connect(conn);
    }

    void close() override { close_one(conn); }

private:
    ws_client::connection_ptr conn;
    stream_parser parser;
};

// Plain TCP, to the camera or to a TCP relay.
class tcp_player : public settling_player {
public:
    tcp_player(const player_options& o, worker& w, hub& h, std::uint32_t index)
        : settling_player(h), o(o), w(w), socket(w.context), timer(w.context), request(rtsp_request(o, index)) {
        rs.index = index;
    }

    void start() override {
        std::error_code ec;
        // make_address takes only numeric addresses, so a host name is rejected here as a failure.
        asio::ip::tcp::endpoint target(asio::ip::make_address(o.host, ec), o.port);
        if (ec)
            return fail("address " + o.host + ": " + ec.message());
        stage = "connecting";
        // The connect timeout works by closing the socket, which makes the pending async_connect
        // finish with an error that is reported as "connect: ...".
        timer.expires_after(std::chrono::milliseconds(o.connect_timeout_ms));
        timer.async_wait([this](const std::error_code& ec) {
            // The connected flag covers a timer that fires just as the connect succeeds, so a live
            // socket is never closed.
            if (!ec && !connected) {
                std::error_code ignored;
                socket.close(ignored);
            }
        });
        socket.async_connect(target, [this](const std::error_code& ec) {
            // Cancelling makes the timer handler run with an error, so it does nothing.
            timer.cancel();
            if (ec)
                return fail("connect: " + ec.message());
            connected = true;
            // Counted only after a successful connect; the matching decrement is in read's error
            // path, which runs only once reads have started.
            ++h.open_connections;
            std::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            // Reads are at most 64 KiB, but a frame can be up to 4 + 65535 bytes; the parser keeps
            // partial frames across reads.
            buffer.resize(64 * 1024);
            // Idle or not, the request goes out (see relay_ws_player).
            stage = "waiting for the RTSP answer";
            asio::async_write(socket, asio::buffer(request), [this](const std::error_code& ec, std::size_t) {
                if (ec)
                    return fail("write: " + ec.message());
                read();
            });
        });
    }

    // Shutdown and close make the pending read finish with an error, and that path does the
    // connection bookkeeping.
    void close() override {
        std::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

private:
    void read() {
        // Each completion re-arms the read. The loop stops only on an error, a failed answer or
        // unparseable bytes.
        socket.async_read_some(asio::buffer(buffer), [this](const std::error_code& ec, std::size_t n) {
            if (ec) {
                --h.open_connections;
                // During shutdown an end is expected and is not reported.
                if (h.closing)
                    return;
                if (settled)
                    h.note_drop("tcp: " + ec.message());
                else
                    fail("read: " + ec.message());
                return;
            }
            auto r = parser.feed(buffer.data(), n, [this](const unsigned char* f, std::size_t size) {
                account_frame(f, size, rs, w.stats);
            });
            if (r == stream_parser::result::answered) {
                if (!is_rtsp_ok(parser.answer_text()))
                    return fail("answer: " + first_line(parser.answer_text()));
                ready();
            } else if (r == stream_parser::result::error) {
                ++w.stats.bad_frames;
                // Returning here stops the read loop; fail has already closed the socket.
                return fail("stream: bytes that are no frame");
            }
            read();
        });
    }

    const player_options& o;
    worker& w;
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    std::string request;
    std::vector<char> buffer;
    stream_parser parser;
    receive_state rs;
    bool connected = false;
};

}  // namespace

std::vector<std::unique_ptr<worker>> start_workers(int n, const player_options& o) {
    std::vector<std::unique_ptr<worker>> workers;
    for (int i = 0; i < n; ++i) {
        // Workers are held by unique_ptr, so each worker's address stays fixed as the vector
        // grows; the thread lambda relies on that through its reference to w.
        workers.push_back(std::make_unique<worker>());
        worker& w = *workers.back();
        // The client is set up before the thread starts, so it is ready before any handler can
        // run.
        init_worker(w, o);
        // The guard keeps run from returning while there is no work, so the loop waits for players
        // until the guard is released.
        w.guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
            w.context.get_executor());
        w.thread = std::thread([&w] {
            for (;;) {
                // An exception thrown from a handler is logged and the loop runs again; only a
                // normal return from run ends the thread.
                try {
                    w.context.run();
                    return;
                } catch (const std::exception& e) {
                    std::cerr << "zul_bench: player thread: " << e.what() << "\n";
                }
            }
        });
    }
    return workers;
}

void init_worker(worker& w, const player_options& o) {
    // Only the WebSocket modes get a client; in the TCP modes client stays null and the players
    // use context directly.
    if (o.mode != mode::proxy && o.mode != mode::websockify)
        return;
    w.client = std::make_unique<ws_client>();
    w.client->clear_access_channels(websocketpp::log::alevel::all);
    w.client->clear_error_channels(websocketpp::log::elevel::all);
    w.client->init_asio(&w.context);
    // The WebSocket handshake gets the same time limit as a plain TCP connect.
    w.client->set_open_handshake_timeout(o.connect_timeout_ms);
    w.client->set_close_handshake_timeout(2000);
    w.client->set_socket_init_handler([](websocketpp::connection_hdl, asio::ip::tcp::socket& s) {
        // Turns off Nagle's algorithm on every WebSocket socket, as tcp_player does for its own
        // socket, so small messages are not delayed.
        std::error_code ignored;
        s.set_option(asio::ip::tcp::no_delay(true), ignored);
    });
}

std::unique_ptr<player> make_player(const player_options& o, worker& w, hub& h, std::uint32_t index) {
    switch (o.mode) {
    case mode::proxy:
        return std::make_unique<zul_player>(o, w, h, index);
    case mode::websockify:
        return std::make_unique<relay_ws_player>(o, w, h, index);
    case mode::direct:
    case mode::tcp_relay:
        return std::make_unique<tcp_player>(o, w, h, index);
    }
    // Reached only for a mode value outside the enum; callers then get null.
    return nullptr;
}

}  // namespace bench
