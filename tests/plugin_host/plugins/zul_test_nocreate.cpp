// A library that offers destroy but no create.
#include "plugins/probe.hpp"

ZUL_TEST_EXPORT void destroy(zul::backend* object) {
    zul_test_plugin::report(object ? "destroy" : "destroy null");
    delete object;
}
