// A backend that answers each request from a timer on the program's event
// loop: the plug-in's own copy of the event-loop code must work on the loop
// that the program made and runs.
#include <chrono>
#include <memory>

#include "plugins/probe.hpp"

namespace {

using zul_test_plugin::report;

class timer_backend final : public zul::backend {
public:
    ~timer_backend() override { report("destroyed"); }

    void send_request(std::shared_ptr<zul::request> req) override {
        auto self = shared_from_this();
        auto timer = std::make_shared<asio::steady_timer>(*io_service, std::chrono::milliseconds(1));
        timer->async_wait([self, timer, req, loop = io_service](const std::error_code& ec) {
            // Seen from the plug-in's own code: the program's loop must be
            // the one this thread runs, or every post takes the slow path.
            report(loop->get_executor().running_in_this_thread() ? "inside the loop" : "outside the loop");
            zul::reply answer(req);
            self->send_response(answer.get());
            report(ec ? "cancelled" : "fired");
        });
    }

    std::string protocol_name() override { return "timer"; }
};

}  // namespace

ZUL_TEST_EXPORT zul::backend* create() {
    report("created");
    return new timer_backend;
}

ZUL_TEST_EXPORT void destroy(zul::backend* object) {
    if (auto* made = dynamic_cast<timer_backend*>(object))
        delete made;
}
