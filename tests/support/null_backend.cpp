// A test plug-in for the protocol "null": its create makes no backend, and
// its destroy reports every call. It installs no stream redirect of its own,
// so a capture in the test process sees its line.
#include <iostream>

#include "platform/api.hpp"

namespace zul {
class backend;
}

ZUL_PLUGIN_EXPORT zul::backend* create() { return nullptr; }

ZUL_PLUGIN_EXPORT void destroy(zul::backend* object) {
    std::cout << (object ? "null plugin: destroy\n" : "null plugin: destroy of nothing\n") << std::flush;
}
