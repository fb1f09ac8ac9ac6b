/*
 * Appends the newline before writing so the whole line leaves in a single write, then flushes it.
 */
#include "core/log.hpp"

namespace zul {

void log_line(std::ostream& out, const std::string& text) {
    std::string line;
    line.reserve(text.size() + 1);
    line += text;
    line += '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
}

}  // namespace zul
