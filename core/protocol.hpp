// Constants of the ZUL request/response protocol.
#pragma once

#include <string>

namespace zul {

extern const char* const protocol_version;
extern const char* const command_init;
extern const char* const command_wrap;
extern const char* const command_join;

// ASCII capitals to small letters; every other byte unchanged.
std::string to_lower(const std::string& text);

}  // namespace zul
