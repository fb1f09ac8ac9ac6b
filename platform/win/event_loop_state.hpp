// Asio's per-thread state lives in the thread-local-storage slot held by
// the static member top_ of its call_stack template here. zul_loop.dll
// exports the two that the event loop and the strands use (zul_loop.def:
// the compiler takes no export attribute on an explicit instantiation);
// every other module declares them without defining them, and the linker
// imports them from there.
#pragma once

#include <asio/detail/config.hpp>
#include <asio/detail/call_stack.hpp>
#include <asio/detail/strand_service.hpp>
#include <asio/detail/thread_context.hpp>

#if defined(ZUL_BUILDING_LOOP)
#define ZUL_LOOP_API __declspec(dllexport)
#else
#define ZUL_LOOP_API __declspec(dllimport)
#endif

namespace asio::detail {
using zul_thread_stack = call_stack<thread_context, thread_info_base>;
using zul_strand_stack = call_stack<strand_service::strand_impl, unsigned char>;
#if !defined(ZUL_BUILDING_LOOP)
extern template tss_ptr<zul_thread_stack::context> zul_thread_stack::top_;
extern template tss_ptr<zul_strand_stack::context> zul_strand_stack::top_;
#endif
}  // namespace asio::detail
