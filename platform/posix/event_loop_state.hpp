// Asio's per-thread state lives in the thread-local member of its
// keyword_tss_ptr template here.
#pragma once

#include <asio/detail/config.hpp>
#include <asio/detail/strand_service.hpp>
#include <asio/detail/thread_context.hpp>

#define ZUL_LOOP_API __attribute__((visibility("default")))

namespace asio::detail {
extern template class keyword_tss_ptr<call_stack<thread_context, thread_info_base>::context>;
extern template class keyword_tss_ptr<call_stack<strand_service::strand_impl, unsigned char>::context>;
}  // namespace asio::detail
