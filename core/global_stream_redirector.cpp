// Every deliverable sends its standard streams to the debugger output from
// the moment it is loaded until it goes. A program's redirector is made at
// static initialisation, before any thread runs. A plug-in shares the
// program's stream objects: when they go to the debugger output already, its
// redirector leaves them alone. A host that never redirected them gets the
// plug-in's redirect at load, so it must load plug-ins before its threads
// write to the streams.
#include "core/output_debug_string_buf.hpp"

namespace zul::win_utilities {

stream_redirector global_stream_redirector;

}  // namespace zul::win_utilities
