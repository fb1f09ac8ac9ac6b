// The camera's byte stream, cut into reads of fuzzed sizes, must give the
// same frames, responses and ending as the stream read whole, and every
// message must be whole.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support.hpp"
#include "tests/rtsp/framing_recorder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4)
        return 0;
    // The first byte: requests awaiting an answer; the next three: read sizes.
    std::size_t requests = data[0];
    std::vector<std::size_t> cut = {data[1] + 1u, data[2] * 37u + 1u, data[3] * 257u + 1u};
    std::string bytes(reinterpret_cast<const char*>(data) + 4, size - 4);

    auto whole = test::feed(bytes, requests, {});
    auto pieces = test::feed(bytes, requests, cut);
    fuzz::check(whole.events == pieces.events, "the cut stream gave other messages");
    fuzz::check(whole.end == pieces.end, "the cut stream ended otherwise");

    for (const auto& event : whole.events) {
        if (event[0] == 'F') {
            fuzz::check(event.size() >= 6 && event[2] == '$', "a frame without its header");
            auto length = static_cast<std::size_t>(static_cast<unsigned char>(event[4])) << 8 |
                          static_cast<unsigned char>(event[5]);
            fuzz::check(event.size() == 2 + 4 + length, "a frame of another length than announced");
        } else {
            fuzz::check(event.compare(0, 6, "R:RTSP") == 0, "a response that does not start with RTSP");
            fuzz::check(event.find("\r\n\r\n") != std::string::npos, "a response without its blank line");
        }
    }
    return 0;
}
