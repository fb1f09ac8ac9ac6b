// The framing on its own, without a socket: one stream gives the same frames,
// responses and ending however it is cut into reads.
#include <gtest/gtest.h>

#include "framing_recorder.hpp"
#include "rtsp_fixture.hpp"

using zul::backends::rtsp_framing;
using outcome = rtsp_framing::outcome;

namespace {

using test::interleaved;

// extra must end in its own CRLF; the CRLF added here is the blank line that ends the header
// block.
std::string response(const std::string& extra = "", const std::string& body = "") {
    return "RTSP/1.0 200 OK\r\nCSeq: 1\r\n" + extra + "\r\n" + body;
}

// A response whose header block, blank line included, is exactly size bytes.
std::string header_block_of(std::size_t size) {
    std::string head = "RTSP/1.0 200 OK\r\nX-Filler: ";
    // head is 27 bytes and the closing CRLF CRLF 4 more, so size 40 gives 9 filler bytes; size
    // must be at least 31.
    return head + std::string(size - head.size() - 4, 'f') + "\r\n\r\n";
}

// requests is how many open requests responses can pair with; events lists messages as "F:" for
// frames and "R:" for responses, in order; end is the outcome after the last byte.
struct chunk_case {
    std::string name;
    std::string bytes;
    std::size_t requests;
    std::vector<std::string> events;
    outcome end;
};

void PrintTo(const chunk_case& c, std::ostream* out) { *out << c.name; }

const std::string sdp = "v=0\r\ns=RTSP $ in a body\r\n";
// 65535 bytes, the largest payload a 16-bit interleaved length can give.
const std::string big_payload(65535, 'p');

std::vector<chunk_case> chunk_cases() {
    const std::string with_body = response("Content-Length: " + std::to_string(sdp.size()) + "\r\n", sdp);
    const std::string at_limit = header_block_of(rtsp_framing::max_header_block);
    // An ending other than need_more stops parsing, so events list only the messages before the
    // failure.
    return {
        {"frames_and_responses_in_order",
         interleaved(0, "ab") + response() + interleaved(1, "") + with_body + interleaved(2, big_payload),
         2,
         {"F:" + interleaved(0, "ab"), "R:" + response(), "F:" + interleaved(1, ""), "R:" + with_body,
          "F:" + interleaved(2, big_payload)},
         outcome::need_more},
        {"unfinished_frame_waits", interleaved(0, "abc").substr(0, 6), 0, {}, outcome::need_more},
        {"unfinished_body_waits", response("Content-Length: 10\r\n", "12345"), 1, {}, outcome::need_more},
        {"response_nobody_asked_for", interleaved(0, "x") + response(), 0, {"F:" + interleaved(0, "x")},
         outcome::unsolicited_response},
        {"unknown_start", response() + "HTTP/1.1 200 OK\r\n\r\n", 1, {"R:" + response()}, outcome::unknown_start},
        {"content_length_not_a_number", response("Content-Length: lots\r\n"), 1, {}, outcome::bad_content_length},
        {"content_length_beyond_32_bits", response("Content-Length: 4294967296\r\n"), 1, {}, outcome::bad_content_length},
        {"content_length_beyond_the_bound", response("Content-Length: 32000001\r\n"), 1, {}, outcome::content_too_large},
        {"header_block_at_the_bound", at_limit + interleaved(0, "y"), 1, {"R:" + at_limit, "F:" + interleaved(0, "y")},
         outcome::need_more},
        {"header_block_past_the_bound", header_block_of(rtsp_framing::max_header_block + 1), 1, {},
         outcome::header_block_too_large},
        {"header_block_that_never_ends", "RTSP/1.0 200 OK\r\n" + std::string(rtsp_framing::max_header_block, 'h'), 1,
         {}, outcome::header_block_too_large},
    };
}

class framing_chunks : public ::testing::TestWithParam<chunk_case> {};

TEST_P(framing_chunks, every_cut_gives_the_same_messages_and_ending) {
    const auto& c = GetParam();
    // Each entry lists read sizes; {2, 5, 3} is not ascending, so these are chunk sizes and not
    // offsets. Cuts at read_chunk and one byte before it test splits around the framing's own read
    // size.
    const std::vector<std::vector<std::size_t>> cuts = {
        {}, {1}, {2, 5, 3}, {4093}, {rtsp_framing::read_chunk}, {rtsp_framing::read_chunk - 1, 1}};
    for (const auto& cut : cuts) {
        auto record = test::feed(c.bytes, c.requests, cut);
        // An empty cut is traced as first chunk 0.
        SCOPED_TRACE("first chunk " + std::to_string(cut.empty() ? 0 : cut[0]));
        ASSERT_EQ(record.events.size(), c.events.size());
        for (std::size_t i = 0; i < c.events.size(); ++i)
            EXPECT_EQ(record.events[i], c.events[i]) << "message " << i;
        EXPECT_EQ(record.end, c.end);
    }
}

INSTANTIATE_TEST_SUITE_P(framing, framing_chunks, ::testing::ValuesIn(chunk_cases()),
                         [](const auto& info) { return info.param.name; });

// Names are trimmed and lowercased, values are trimmed and lowercased too ("AbC" becomes "abc"),
// the first of two equal names wins, a line without a colon is both name and value, and nothing
// after the blank line is read.
TEST(framing_headers, names_and_values_trimmed_and_in_small_letters_first_one_counts) {
    auto headers = rtsp_framing::parse_headers(
        "RTSP/1.0 200 OK\r\n  Content-LENGTH :  12 \r\nSession: AbC\r\nsession: second\r\nno colon\r\n\r\nBody: x\r\n");
    EXPECT_EQ(headers.at("content-length"), "12");
    EXPECT_EQ(headers.at("session"), "abc");
    EXPECT_EQ(headers.at("no colon"), "no colon");
    EXPECT_EQ(headers.count("body"), 0u);
}

}  // namespace
