// Log lines are composed whole and written in one operation, so a line of
// one thread never mixes with another thread's.
#pragma once

#include <ostream>
#include <string>

namespace zul {

void log_line(std::ostream& out, const std::string& text);

}  // namespace zul
