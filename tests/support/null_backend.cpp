// A test plug-in for the protocol "null": its create makes no backend, and
// its destroy reports every call. It installs no stream redirect of its own,
// so a capture in the test process sees its line.
#include <iostream>

namespace zul {
class backend;
}

extern "C" __attribute__((visibility("default"))) zul::backend* create() { return nullptr; }

extern "C" __attribute__((visibility("default"))) void destroy(zul::backend* object) {
    std::cout << (object ? "null plugin: destroy\n" : "null plugin: destroy of nothing\n") << std::flush;
}
