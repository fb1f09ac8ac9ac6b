// How zul_bench writes its results: one JSON object on one line, and sizes for people.
#pragma once

#include <cmath>
#include <iomanip>
#include <sstream>
#include <string>

namespace bench {

inline std::string json_text(const std::string& text) {
    std::ostringstream out;
    out << '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\')
            out << '\\' << c;
        else if (c < 0x20)
            out << "\\u" << std::hex << std::setw(4) << std::setfill('0') << static_cast<int>(c) << std::dec;
        else
            out << c;
    }
    out << '"';
    return out.str();
}

// Writes "key": value pairs of one JSON object on one line.
class json_line {
public:
    template <typename T>
    json_line& add(const char* key, const T& value) {
        sep();
        // The value goes through operator<< as it stands and is not quoted, so a caller passing
        // the C string "true" gets a JSON boolean and a number gets a JSON number.
        out << '"' << key << "\":" << value;
        return *this;
    }
    json_line& num(const char* key, double value, int digits) {
        sep();
        out << '"' << key << "\":";
        // JSON has no NaN or infinity, so those become null.
        if (std::isfinite(value))
            out << std::fixed << std::setprecision(digits) << value;
        else
            out << "null";
        return *this;
    }
    json_line& text(const char* key, const std::string& value) {
        sep();
        out << '"' << key << "\":" << json_text(value);
        return *this;
    }
    std::string str() const { return "{" + out.str() + "}"; }

private:
    // Puts a comma before every pair but the first.
    void sep() {
        if (!first)
            out << ',';
        first = false;
    }
    std::ostringstream out;
    bool first = true;
};

inline std::string human_bytes_kb(double kb) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(1);
    // fabs makes negative sizes switch units too: 1536 gives "1.5 MB", -2048 gives "-2.0 MB".
    if (std::fabs(kb) >= 1024)
        out << kb / 1024 << " MB";
    else
        out << kb << " kB";
    return out.str();
}

}  // namespace bench
