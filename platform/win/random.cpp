#include <cstdlib>

#include "platform/random.hpp"

namespace zul::platform {

void seed_thread_random(unsigned seed) { std::srand(seed); }

}  // namespace zul::platform
