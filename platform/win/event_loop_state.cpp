// The one definition of the event loop's per-thread state.
#include "platform/event_loop_state.hpp"

namespace asio::detail {
template tss_ptr<zul_thread_stack::context> zul_thread_stack::top_;
template tss_ptr<zul_strand_stack::context> zul_strand_stack::top_;
}  // namespace asio::detail
