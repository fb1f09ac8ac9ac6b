// Asio keeps what a thread is running (which event loop, which strand) in
// per-thread state of its header-only templates. Every module would get its
// own copy of it, and a plug-in could then never see that its handler runs
// inside the program's event loop or strand: each post would take the slow,
// cross-thread path. Each platform half declares that state here without
// defining it; the one library zul_loop defines it for the program and
// every plug-in.
//
// Included first in every source file that uses Asio (a compile option).
#pragma once

#if defined(_WIN32)
#include "platform/win/event_loop_state.hpp"
#else
#include "platform/posix/event_loop_state.hpp"
#endif

namespace zul {
// True while a write's completion runs inside the call that started it
// (custom_config.hpp); one flag per thread for the program and every plug-in.
ZUL_LOOP_API bool& completing_write();
}  // namespace zul
