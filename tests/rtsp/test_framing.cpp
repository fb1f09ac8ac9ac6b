// How the camera's byte stream is cut into answers and frames: whatever the
// segments, each response answers the oldest open WRAP whole, each frame
// goes out whole as one binary message, and nothing is left over.
#include <thread>

#include "rtsp_fixture.hpp"

using namespace test;

namespace {

// Answers the first OPTIONS WRAP; next_response is used as a second answer and as the probe answer
// at the end of each case.
const std::string ok_response = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: DESCRIBE, SETUP, PLAY\r\n\r\n";
const std::string next_response = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: 12345678\r\n\r\n";

// Splits text into one-byte strings, so each byte becomes its own camera write.
std::vector<std::string> bytewise(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text)
        out.emplace_back(1, c);
    return out;
}

// at holds ascending offsets into text, and the rest of the text becomes the last piece:
// cut("abcdef", {2, 4}) gives "ab", "cd", "ef".
std::vector<std::string> cut(const std::string& text, std::vector<std::size_t> at) {
    std::vector<std::string> out;
    std::size_t from = 0;
    at.push_back(text.size());
    for (std::size_t to : at) {
        out.push_back(text.substr(from, to - from));
        from = to;
    }
    return out;
}

// Builds a response whose length header line is given verbatim, so cases can vary the spelling and
// spacing of the name.
std::string with_body(const std::string& length_line, const std::string& body) {
    return "RTSP/1.0 200 OK\r\nCSeq: 3\r\n" + length_line + "\r\nContent-Type: application/sdp\r\n\r\n" + body;
}

// 300 frames on channels 0 to 3 with payloads of 0 to 36 bytes, written back to back in one
// segment.
std::vector<std::string> many_small_frames() {
    std::vector<std::string> out;
    for (unsigned i = 0; i < 300; ++i)
        out.push_back(interleaved(static_cast<unsigned char>(i % 4), pattern(i % 37, i)));
    return out;
}

// Payload lengths on both sides of each width of the WebSocket length field
// (7 bits, 16 bits, 64 bits): frames read together go out framed together.
std::vector<std::string> frames_of_every_header_width() {
    std::vector<std::string> out;
    unsigned char channel = 0;
    // Sizes come in neighbouring pairs (121/122, 65531/65532), so each boundary is crossed from
    // both sides. Each frame gets the next channel number, starting at 0.
    for (std::size_t size : {0, 121, 122, 65531, 65532, 65535, 1, 500, 65535})
        out.push_back(interleaved(channel++, pattern(size, static_cast<unsigned>(size))));
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const auto& part : parts)
        all += part;
    return all;
}

// One camera byte stream, with the answers and frames it must produce, checked in order.
struct stream_case {
    std::string name;
    std::vector<std::string> segments;  // one camera write each
    std::vector<std::string> answers;   // bodies, oldest WRAP first
    std::vector<std::string> frames;
};

// Holds a '$' and a blank line, which must stay inside the body because Content-Length covers
// them.
const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=RTSP$\r\n\r\nm=video 0 RTP/AVP 96\r\n";
const std::string frame_a = interleaved(0, pattern(300, 1));
const std::string frame_b = interleaved(1, "abc");

std::vector<stream_case> stream_cases() {
    std::vector<stream_case> cases = {
        {"header_block_without_body", {ok_response}, {ok_response}, {}},
        {"content_length_in_capitals",
         {with_body("CONTENT-LENGTH: 5", "hello")},
         {with_body("CONTENT-LENGTH: 5", "hello")},
         {}},
        {"blanks_around_name_and_colon",
         {with_body("  Content-Length  :  5 ", "world")},
         {with_body("  Content-Length  :  5 ", "world")},
         {}},
        {"length_zero_answered_at_once",
         {with_body("Content-Length: 0", "")},
         {with_body("Content-Length: 0", "")},
         {}},
        {"body_followed_by_next_messages_in_one_segment",
         {with_body("Content-Length: 5", "abcde") + frame_b + next_response + frame_a},
         {with_body("Content-Length: 5", "abcde"), next_response},
         {frame_b, frame_a}},
        {"body_is_not_examined",
         {with_body("Content-Length: " + std::to_string(sdp.size()), sdp)},
         {with_body("Content-Length: " + std::to_string(sdp.size()), sdp)},
         {}},
        {"first_of_two_lengths_counts",
         {"RTSP/1.0 200 OK\r\nContent-Length: 3\r\ncontent-length: 9\r\n\r\nxyz" + next_response},
         {"RTSP/1.0 200 OK\r\nContent-Length: 3\r\ncontent-length: 9\r\n\r\nxyz", next_response},
         {}},
        {"two_responses_in_one_segment", {ok_response + next_response}, {ok_response, next_response}, {}},
        {"response_dribbled_byte_by_byte",
         bytewise(with_body("Content-Length: 11", "dribbled!!!")),
         {with_body("Content-Length: 11", "dribbled!!!")},
         {}},
        {"end_of_headers_split_between_segments",
         cut(with_body("Content-Length: 4", "body"), {10, 60, 61, 62, 63, 65}),
         {with_body("Content-Length: 4", "body")},
         {}},
        {"body_larger_than_one_read",
         cut(with_body("Content-Length: 200000", text_pattern(200000, 5)), {40, 100000}),
         {with_body("Content-Length: 200000", text_pattern(200000, 5))},
         {}},
        {"frame_of_length_zero", {interleaved(0, "")}, {}, {interleaved(0, "")}},
        {"frame_of_length_65535",
         {interleaved(2, pattern(65535, 2))},
         {},
         {interleaved(2, pattern(65535, 2))}},
        {"frame_split_over_segments",
         cut(interleaved(3, pattern(1000, 3)), {1, 3, 4, 500, 999}),
         {},
         {interleaved(3, pattern(1000, 3))}},
        {"frame_dribbled_byte_by_byte", bytewise(interleaved(0, "0123456789")), {}, {interleaved(0, "0123456789")}},
        {"many_small_frames_in_one_segment", {joined(many_small_frames())}, {}, many_small_frames()},
        {"frames_of_every_header_width_in_one_segment",
         {joined(frames_of_every_header_width())},
         {},
         frames_of_every_header_width()},
        {"frames_around_a_response",
         {frame_a + ok_response + frame_b},
         {ok_response},
         {frame_a, frame_b}},
    };
    // Cases with no answers still get one WRAP, which stays open until the probe at the end of the
    // test.
    return cases;
}

// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const stream_case& c, std::ostream* out) { *out << c.name; }

class camera_stream : public rtsp_session, public ::testing::WithParamInterface<stream_case> {};

// Opens WRAPs for the expected answers, and at least one, then writes the segments. Each answer
// must carry the seq of the oldest open WRAP and each frame must arrive whole, both in order.
TEST_P(camera_stream, is_cut_into_whole_answers_and_frames_in_order) {
    const auto& c = GetParam();
    open_session();
    std::vector<int> seqs;
    for (std::size_t i = 0; i < std::max<std::size_t>(c.answers.size(), 1); ++i)
        seqs.push_back(wrap_delivered(rtsp_request("OPTIONS", static_cast<int>(i + 1))));

    for (const auto& segment : c.segments) {
        camera->write(segment);
        if (c.segments.size() > 1)
            std::this_thread::sleep_for(1ms);  // let the proxy see the parts apart
    }
    for (std::size_t i = 0; i < c.answers.size(); ++i)
        EXPECT_TRUE(same_bytes(control->receive_text(10s), answer_to(seqs[i], c.answers[i]))) << "answer " << i;
    for (std::size_t i = 0; i < c.frames.size(); ++i)
        ASSERT_TRUE(same_bytes(next_frame(), c.frames[i])) << "frame " << i;

    // Nothing was left over or sent twice, and the loop goes on.
    int probe = wrap_delivered(rtsp_request("GET_PARAMETER", 99));
    // With no answers in the case, the first WRAP is still open and oldest, so it takes
    // next_response; otherwise every earlier WRAP is answered and the probe does.
    int answered = c.answers.empty() ? seqs[0] : probe;
    camera->write(next_response + frame_b);
    // A leftover byte from the case would shift this answer or the frame after it, so an exact
    // match shows the stream was consumed completely.
    EXPECT_EQ(control->receive_text(10s), answer_to(answered, next_response));
    EXPECT_EQ(next_frame(), frame_b);
}

// Each instance is named after its case, so a failure shows which stream broke.
INSTANTIATE_TEST_SUITE_P(framing, camera_stream, ::testing::ValuesIn(stream_cases()),
                         [](const auto& info) { return info.param.name; });

// The answer is a header naming the WRAP's seq, followed by the camera's bytes unchanged, and the
// forwarded request text is logged with a newline after it.
TEST_F(rtsp_session, answer_carries_the_camera_bytes_and_the_request_is_logged) {
    open_session();
    const std::string request = rtsp_request("DESCRIBE", 7);
    // Makes the next WRAP get seq 7, which the check below confirms.
    next_seq = 7;
    EXPECT_EQ(wrap_delivered(request), 7);
    camera->write(ok_response);
    EXPECT_EQ(control->receive_text(10s), "ZUL/1.1 200 OK\r\nseq: 7\r\n\r\n" + ok_response);
    EXPECT_NE(proxy.log().text().find(request + "\n"), std::string::npos);
}

TEST_F(rtsp_session, frames_before_join_are_dropped_and_later_ones_delivered) {
    open_session(false);
    int seq = wrap_delivered(rtsp_request("PLAY", 1));
    // The answer comes after the frames in the stream, so once it is here
    // they have been read.
    camera->write(interleaved(0, "early-1") + interleaved(1, "early-2") + ok_response);
    // Only the answer is delivered; the two early frames were read before it and not passed on.
    EXPECT_EQ(control->receive_text(10s), answer_to(seq, ok_response));

    join();
    camera->write(interleaved(0, "late-1") + interleaved(0, "late-2"));
    // late-1 coming first shows that neither early frame was kept for delivery after join.
    EXPECT_EQ(next_frame(), interleaved(0, "late-1"));
    EXPECT_EQ(next_frame(), interleaved(0, "late-2"));
}

// Bytes the camera sends before any request wait unread until the first WRAP is written; then they
// arrive in stream order, with the frame before the answer.
TEST_F(rtsp_session, read_loop_starts_after_the_first_write_and_reads_earlier_bytes) {
    open_session();
    camera->write(interleaved(0, "sent-before-any-request") + ok_response);
    // Nothing reaches the player before a request has been written to the camera.
    EXPECT_TRUE(stays_quiet());

    int seq = wrap_delivered(rtsp_request("OPTIONS", 1));
    EXPECT_EQ(next_frame(), interleaved(0, "sent-before-any-request"));
    EXPECT_EQ(control->receive_text(10s), answer_to(seq, ok_response));
}

}  // namespace

// A text message must be UTF-8: an answer that is not still reaches the
// player whole, as a binary message, and the next one is text again.
TEST_F(rtsp_session, an_answer_that_is_not_utf8_arrives_whole_as_binary) {
    // The body of 12 bytes holds one byte above 0x7F that is not valid UTF-8 on its own.
    open_session();
    const std::string latin1 = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: 12\r\n\r\ns=Cam\xe9ra 1\r\n";
    int describe = wrap_delivered(rtsp_request("DESCRIBE", 1));
    camera->write(latin1);
    auto answer = control->receive(10s);
    ASSERT_TRUE(answer.has_value());
    // Sent as binary because a text message must be valid UTF-8, and the bytes still match the
    // camera's exactly.
    EXPECT_TRUE(answer->binary);
    EXPECT_TRUE(same_bytes(answer->payload, answer_to(describe, latin1)));

    int options = wrap_delivered(rtsp_request("OPTIONS", 2));
    const std::string plain = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n";
    camera->write(plain);
    // receive_text shows that the next valid answer goes out as text again.
    EXPECT_EQ(control->receive_text(10s), answer_to(options, plain));
}
