// Where the platforms' sockets differ for the listening server.
#pragma once

namespace zul::platform {

// SO_REUSEADDR lets a restarted server listen again while connections of its
// last run linger in TIME_WAIT. On Windows it means more: a second socket may
// bind a port that is in use, so a server started on a busy port would share
// it instead of failing. There the option stays off.
#if defined(_WIN32)
constexpr bool reuse_listening_address = false;
#else
constexpr bool reuse_listening_address = true;
#endif

}  // namespace zul::platform
