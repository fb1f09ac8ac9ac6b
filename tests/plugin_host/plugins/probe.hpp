// What the test plug-ins report to the test program: the test hands each
// plug-in a function of its own through the extra export set_probe.
#pragma once

#include "core/backend.hpp"
#include "platform/api.hpp"

#define ZUL_TEST_EXPORT ZUL_PLUGIN_EXPORT

namespace zul_test_plugin {

using probe_function = void (*)(const char* event);

// Calls the test's function, if it gave one.
void report(const char* event);

}  // namespace zul_test_plugin

ZUL_TEST_EXPORT void set_probe(zul_test_plugin::probe_function probe);
