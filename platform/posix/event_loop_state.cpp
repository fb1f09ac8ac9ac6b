// The one definition of the event loop's per-thread state.
#include "platform/event_loop_state.hpp"

namespace asio::detail {
template class keyword_tss_ptr<call_stack<thread_context, thread_info_base>::context>;
template class keyword_tss_ptr<call_stack<strand_service::strand_impl, unsigned char>::context>;
}  // namespace asio::detail
