/*
 * Splits text at every match of a Perl regular expression, which is compiled anew on each call.
 */
#include "core/split.hpp"

#include <boost/regex.hpp>

namespace zul {

std::vector<std::string> split(const std::string& text, const std::string& pattern) {
    boost::regex expression(pattern, boost::regex::perl);
    std::vector<std::string> fields;
    auto start = text.cbegin();
    for (boost::sregex_iterator it(text.cbegin(), text.cend(), expression), end; it != end; ++it) {
        fields.emplace_back(start, (*it)[0].first);
        start = (*it)[0].second;
    }
    // Only a non-empty rest becomes a field: "a,,b," split at "," gives "a", "", "b".
    if (start != text.cend())
        fields.emplace_back(start, text.cend());
    return fields;
}

}  // namespace zul
