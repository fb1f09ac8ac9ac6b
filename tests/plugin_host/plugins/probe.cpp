/*
 * Keeps one probe function, set through the exported set_probe, and passes each reported event to
 * it when one is set.
 */
#include "plugins/probe.hpp"

#include <atomic>

namespace zul_test_plugin {
namespace {

std::atomic<probe_function> current{nullptr};

}  // namespace

void report(const char* event) {
    if (probe_function probe = current.load())
        probe(event);
}

}  // namespace zul_test_plugin

void set_probe(zul_test_plugin::probe_function probe) { zul_test_plugin::current.store(probe); }
