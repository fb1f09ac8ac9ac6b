// Every deliverable sends its standard streams to the debugger output from
// the moment it is loaded until it goes.
#include "core/output_debug_string_buf.hpp"

namespace zul::win_utilities {

stream_redirector global_stream_redirector;

}  // namespace zul::win_utilities
