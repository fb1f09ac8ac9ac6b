/*
 * Defines the protocol's version and command names, plus a lowercasing that changes only ASCII
 * capitals and does not depend on the locale.
 */
#include "core/protocol.hpp"

namespace zul {

const char* const protocol_version = "1.1";
const char* const command_init = "INIT";
const char* const command_wrap = "WRAP";
const char* const command_join = "JOIN";

std::string to_lower(const std::string& text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace zul
