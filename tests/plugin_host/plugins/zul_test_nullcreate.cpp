// A library whose create makes nothing.
#include "plugins/probe.hpp"

ZUL_TEST_EXPORT zul::backend* create() {
    zul_test_plugin::report("created");
    return nullptr;
}

ZUL_TEST_EXPORT void destroy(zul::backend* object) {
    zul_test_plugin::report(object ? "destroy" : "destroy null");
    delete object;
}
