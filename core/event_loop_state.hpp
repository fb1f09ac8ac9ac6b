// Asio keeps what a thread is running (which event loop, which strand) in
// per-thread variables of its header-only templates. Every module would get
// its own copy of them, and a plug-in could then never see that its handler
// runs inside the program's event loop or strand: each post would take the
// slow, cross-thread path. Here those variables are only declared; the one
// library zul_loop defines them for the program and every plug-in.
//
// Included first in every source file that uses Asio (a compile option).
#pragma once

#include <asio/detail/config.hpp>
#include <asio/detail/strand_service.hpp>
#include <asio/detail/thread_context.hpp>

namespace asio::detail {
extern template class keyword_tss_ptr<call_stack<thread_context, thread_info_base>::context>;
extern template class keyword_tss_ptr<call_stack<strand_service::strand_impl, unsigned char>::context>;
}  // namespace asio::detail

namespace zul {
// True while a write's completion runs inside the call that started it
// (custom_config.hpp); one flag for the program and every plug-in.
extern __attribute__((visibility("default"))) thread_local bool completing_write;
}  // namespace zul
