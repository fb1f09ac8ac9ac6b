/*
 * Wraps one shared WebSocket++ client endpoint, run by a single background thread, in a blocking
 * client for tests. Each ws_client owns a state that it shares by reference count with its
 * connection's handlers. The open, fail, close and message handlers run on the endpoint thread,
 * write into that state under its mutex and notify its condition variable. The test thread's calls
 * wait on that variable with time-outs. Sends and closes reach the connection through the handle
 * stored at construction, and two free helpers build and parse ZUL request texts.
 */
#include "ws_client.hpp"

#include <thread>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

namespace test {

namespace {

typedef websocketpp::client<websocketpp::config::asio_client> client_type;

// One client endpoint, run by one thread, serves every test connection.
struct endpoint {
    client_type client;
    std::thread runner;
    // Holding this work object keeps run() from returning while no connection is active.
    std::shared_ptr<asio::io_service::work> work;
    // The endpoint makes its one resolver on the first connect, unguarded:
    // clients made on several threads at once connect one at a time.
    std::mutex connect_mutex;

    // Turns off all logging; init_asio must come before get_io_service and run.
    endpoint() {
        client.clear_access_channels(websocketpp::log::alevel::all);
        client.clear_error_channels(websocketpp::log::elevel::all);
        client.init_asio();
        work = std::make_shared<asio::io_service::work>(client.get_io_service());
        runner = std::thread([this] { client.run(); });
    }
    // Dropping the work and stopping the client makes run() return, so join does not block.
    ~endpoint() {
        work.reset();
        client.stop();
        runner.join();
    }
    // A function-local static, made on first use and destroyed at program exit.
    static endpoint& get() {
        static endpoint the_endpoint;
        return the_endpoint;
    }
};

}  // namespace

struct ws_client::state {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<ws_message> messages;
    // ended is set on a failed handshake as well as on a close, so "opened and not ended" means
    // open.
    bool opened = false;
    bool ended = false;
    int status = 0;
    std::string selected;
    int remote_code = 0;
    std::string remote_reason;
    websocketpp::connection_hdl hdl;
};

ws_client::ws_client(const std::string& host, unsigned short port, options opts)
    : shared(std::make_shared<state>()) {
    auto& ep = endpoint::get();
    std::error_code ec;
    std::string uri = "ws://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(port) + "/";
    auto con = ep.client.get_connection(uri, ec);
    if (ec)
        throw std::runtime_error("bad uri " + uri + ": " + ec.message());
    for (const auto& p : opts.subprotocols)
        con->add_subprotocol(p);
    if (opts.origin)
        con->replace_header("Origin", *opts.origin);
    // The handlers capture s rather than this, so the state stays alive for a callback that runs
    // after the ws_client is gone.
    auto s = shared;
    // Records the status in both cases; the subprotocol on open, the server's close code and
    // reason on a failure or close.
    auto finish = [s](client_type::connection_ptr c, bool opened) {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->status = c->get_response_code();
        if (opened) {
            s->opened = true;
            s->selected = c->get_response_header("Sec-WebSocket-Protocol");
        } else {
            s->ended = true;
            s->remote_code = c->get_remote_close_code();
            s->remote_reason = c->get_remote_close_reason();
        }
        s->changed.notify_all();
    };
    con->set_open_handler([finish, &ep](websocketpp::connection_hdl h) { finish(ep.client.get_con_from_hdl(h), true); });
    con->set_fail_handler([finish, &ep](websocketpp::connection_hdl h) { finish(ep.client.get_con_from_hdl(h), false); });
    con->set_close_handler([finish, &ep](websocketpp::connection_hdl h) { finish(ep.client.get_con_from_hdl(h), false); });
    con->set_message_handler([s](websocketpp::connection_hdl, client_type::message_ptr m) {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->messages.push_back({m->get_opcode() == websocketpp::frame::opcode::binary, m->get_payload()});
        s->changed.notify_all();
    });
    shared->hdl = con->get_handle();
    {
        std::lock_guard<std::mutex> lock(ep.connect_mutex);
        ep.client.connect(con);
    }
    std::unique_lock<std::mutex> lock(shared->mutex);
    // After 10 s with neither flag set, the constructor returns without throwing and is_open is
    // false.
    shared->changed.wait_for(lock, 10s, [&] { return shared->opened || shared->ended; });
}

// When the handshake failed, ended is already set and the wait returns at once; when it neither
// opened nor ended, this waits the full 5 s.
ws_client::~ws_client() {
    if (is_open())
        close();
    wait_closed(5s);
}

bool ws_client::is_open() const {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->opened && !shared->ended;
}

int ws_client::http_status() const {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->status;
}

std::string ws_client::subprotocol() const {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->selected;
}

void ws_client::send_text(const std::string& text) {
    std::error_code ec;
    // Errors, such as on an ended connection, land in ec and are not reported, so a send never
    // throws.
    endpoint::get().client.send(shared->hdl, text, websocketpp::frame::opcode::text, ec);
}

void ws_client::send_binary(const std::string& data) {
    std::error_code ec;
    endpoint::get().client.send(shared->hdl, data, websocketpp::frame::opcode::binary, ec);
}

std::optional<ws_message> ws_client::receive(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    // Queued messages are still returned after the end; nullopt comes only when the queue is empty
    // at the timeout or at the end.
    if (!shared->changed.wait_for(lock, timeout, [&] { return !shared->messages.empty() || shared->ended; }) ||
        shared->messages.empty())
        return std::nullopt;
    ws_message m = std::move(shared->messages.front());
    shared->messages.pop_front();
    return m;
}

std::string ws_client::receive_text(std::chrono::milliseconds timeout) {
    auto m = receive(timeout);
    // A binary message is taken off the queue and yields "", the same as a timeout.
    return m && !m->binary ? m->payload : std::string();
}

void ws_client::close(int code, const std::string& reason) {
    std::error_code ec;
    endpoint::get().client.close(shared->hdl, static_cast<websocketpp::close::status::value>(code), reason, ec);
}

bool ws_client::wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    return shared->changed.wait_for(lock, timeout, [&] { return shared->ended; });
}

int ws_client::close_code() const {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->remote_code;
}

std::string ws_client::close_reason() const {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->remote_reason;
}

std::string zul_request(const std::string& command, int seq,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    // zul_request("PING", 3, {{"a", "b"}}, "x") gives "ZUL/1.1 PING\r\nseq: 3\r\na: b\r\n\r\nx".
    std::string text = "ZUL/1.1 " + command + "\r\nseq: " + std::to_string(seq) + "\r\n";
    for (const auto& h : headers)
        text += h.first + ": " + h.second + "\r\n";
    return text + "\r\n" + body;
}

std::string header_value(const std::string& message, const std::string& name) {
    // The leading CRLF makes the first line never match and a name match only from the start of a
    // line; the first match wins.
    std::string key = "\r\n" + name + ": ";
    auto at = message.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    // Without a CRLF after the value, find gives npos and the rest of the message is returned, so
    // "x\r\nseq: 7" with "seq" gives "7".
    return message.substr(at, message.find("\r\n", at) - at);
}

}  // namespace test
