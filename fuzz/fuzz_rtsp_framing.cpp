// The camera's byte stream, cut into reads of fuzzed sizes, must give the
// same frames, responses and ending as the stream read whole, and every
// message must be whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/rtsp/framing_recorder.hpp"

namespace {

void require(bool holds) {
    if (!holds)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4)
        return 0;
    // The first byte: requests awaiting an answer; the next three: read sizes.
    std::size_t requests = data[0];
    std::vector<std::size_t> cut = {data[1] + 1u, data[2] * 37u + 1u, data[3] * 257u + 1u};
    std::string bytes(reinterpret_cast<const char*>(data) + 4, size - 4);

    auto whole = test::feed(bytes, requests, {});
    auto pieces = test::feed(bytes, requests, cut);
    require(whole.events == pieces.events);
    require(whole.end == pieces.end);

    for (const auto& event : whole.events) {
        if (event[0] == 'F') {
            require(event.size() >= 6 && event[2] == '$');
            auto length = static_cast<std::size_t>(static_cast<unsigned char>(event[4])) << 8 |
                          static_cast<unsigned char>(event[5]);
            require(event.size() == 2 + 4 + length);
        } else {
            require(event.compare(0, 6, "R:RTSP") == 0);
            require(event.find("\r\n\r\n") != std::string::npos);
        }
    }
    return 0;
}
