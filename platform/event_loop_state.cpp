// What the event loop's shared state holds beside Asio's (each platform
// half defines Asio's part).
#include "platform/event_loop_state.hpp"

namespace zul {
namespace {
thread_local bool completing = false;
}  // namespace

bool& completing_write() { return completing; }
}  // namespace zul
