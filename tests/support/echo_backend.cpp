// A test backend for the protocol "echo": writes each WRAP body to the remote
// host and answers the oldest open WRAP with whatever the host sends next,
// which also goes out on the data connection.
#include <deque>
#include <iostream>

#include "core/backend.hpp"
#include "core/log.hpp"
#include "core/session.hpp"
#include "platform/api.hpp"

namespace {

class echo : public zul::backend {
public:
    ~echo() override {
        try {
            disconnect();
        } catch (...) {
        }
    }

    void send_request(std::shared_ptr<zul::request> req) override {
        auto payload = std::make_shared<std::string>(req->body);
        auto self = std::static_pointer_cast<echo>(shared_from_this());
        {
            std::lock_guard<std::mutex> lock(pending_mutex);
            pending.push_back(req);
        }
        std::lock_guard<std::mutex> lock(socket_mutex);
        asio::async_write(*socket, asio::buffer(*payload), [self, payload](const std::error_code& ec, std::size_t) {
            if (ec) {
                self->close_quietly(1011, "Remote write error");
                return;
            }
            if (!self->reading.exchange(true))
                self->read();
        });
    }

    std::string protocol_name() override { return "echo"; }

private:
    // backend::close_session is the program's code, not a plug-in's.
    void close_quietly(std::uint16_t code, const std::string& reason) {
        auto s = session.lock();
        if (!s)
            return;
        try {
            s->close(code, reason);
        } catch (const std::exception&) {
            // The connection left the open state on another thread meanwhile.
        }
    }

    void read() {
        auto self = std::static_pointer_cast<echo>(shared_from_this());
        std::lock_guard<std::mutex> lock(socket_mutex);
        socket->async_read_some(asio::buffer(buffer), [self](const std::error_code& ec, std::size_t n) {
            if (ec) {
                zul::log_line(std::cout, "echo read: " + ec.message());
                return;
            }
            std::string chunk(self->buffer, n);
            std::shared_ptr<zul::request> oldest;
            {
                std::lock_guard<std::mutex> lock(self->pending_mutex);
                if (!self->pending.empty()) {
                    oldest = self->pending.front();
                    self->pending.pop_front();
                }
            }
            if (oldest) {
                zul::reply answer(oldest);
                answer.get()->body = chunk;
                self->send_response(answer.get());
            }
            if (auto s = self->session.lock())
                s->send_data(chunk);
            self->read();
        });
    }

    std::mutex pending_mutex;
    std::deque<std::shared_ptr<zul::request>> pending;
    std::atomic<bool> reading{false};
    char buffer[4096];
};

}  // namespace

ZUL_PLUGIN_EXPORT zul::backend* create() { return new echo(); }

ZUL_PLUGIN_EXPORT void destroy(zul::backend* object) { delete object; }
