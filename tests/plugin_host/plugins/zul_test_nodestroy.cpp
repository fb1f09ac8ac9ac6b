// A library that makes backends but cannot release them.
#include "plugins/probe.hpp"

namespace {

class kept_backend final : public zul::backend {
public:
    ~kept_backend() override { zul_test_plugin::report("destroyed"); }
    void send_request(std::shared_ptr<zul::request>) override {}
    std::string protocol_name() override { return "nodestroy"; }

    kept_backend* next = nullptr;
};

// The host cannot hand the objects back; they stay reachable from here.
kept_backend* last_made = nullptr;

}  // namespace

ZUL_TEST_EXPORT zul::backend* create() {
    zul_test_plugin::report("created");
    auto* made = new kept_backend;
    made->next = last_made;
    last_made = made;
    return made;
}
