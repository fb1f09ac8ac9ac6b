/*
 * Runs each registered hook in the order it was added and stops at the first that answers the
 * request itself. That answer goes to the client as one text message, and a hook_error carrying
 * the hook's name ends the caller's work.
 */
#include "core/hook_list.hpp"

namespace zul {

template <class Call>
void hook_list::run(const connection_ptr& connection, std::shared_ptr<request> req, Call call) {
    for (const auto& entry : entries) {
        std::shared_ptr<response> answer = call(*entry.hook, req);
        if (!answer)
            continue;
        connection->send(answer->to_string(), websocketpp::frame::opcode::text);
        throw hook_error(entry.name);
    }
}

void hook_list::run_init(const connection_ptr& connection, std::shared_ptr<request> req) {
    run(connection, std::move(req), [](zul::hook& h, std::shared_ptr<request> r) { return h.on_init(r); });
}

void hook_list::run_wrap(const connection_ptr& connection, std::shared_ptr<request> req) {
    run(connection, std::move(req), [](zul::hook& h, std::shared_ptr<request> r) { return h.on_wrap(r); });
}

}  // namespace zul
