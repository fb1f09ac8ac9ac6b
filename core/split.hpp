#pragma once

#include <string>
#include <vector>

namespace zul {

// Cuts text into fields at every match of pattern (Perl syntax); a separator
// at the very end gives no empty last field, the empty text gives no field.
std::vector<std::string> split(const std::string& text, const std::string& pattern);

}  // namespace zul
