#include "platform/random.hpp"

namespace zul::platform {

// One generator for the process, seeded when the server starts.
void seed_thread_random(unsigned) {}

}  // namespace zul::platform
