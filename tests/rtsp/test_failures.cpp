// What ends the read loop, and what ends the session with it.
#include "rtsp_fixture.hpp"

using namespace test;

namespace {

const std::string response = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";

// Messages after which the loop stops for good but the session stays.
struct stop_case {
    std::string name;
    std::string camera_bytes;  // written after the first WRAP
    std::size_t answers;       // of them, answered before the stop
    std::size_t frames;        // and delivered before the stop
};

void PrintTo(const stop_case& c, std::ostream* out) { *out << c.name; }

class loop_stop : public rtsp_session, public ::testing::WithParamInterface<stop_case> {};

TEST_P(loop_stop, later_wraps_are_written_and_never_answered) {
    const auto& c = GetParam();
    open_session();
    int first = wrap_delivered(rtsp_request("OPTIONS", 1));
    camera->write(c.camera_bytes + interleaved(0, "after the stop"));
    for (std::size_t i = 0; i < c.answers; ++i)
        EXPECT_EQ(control->receive_text(10s), answer_to(first, response));
    for (std::size_t i = 0; i < c.frames; ++i)
        EXPECT_EQ(next_frame(), interleaved(0, "x"));
    // Once the frame behind the stop has not come, the loop has stopped.
    EXPECT_TRUE(stays_quiet());

    const std::string later = rtsp_request("DESCRIBE", 2);
    wrap_delivered(later);
    camera->write(response + interleaved(0, "frame"));
    EXPECT_TRUE(stays_quiet());
    EXPECT_TRUE(control->is_open());
    EXPECT_TRUE(data->is_open());
}

INSTANTIATE_TEST_SUITE_P(
    framing, loop_stop,
    ::testing::Values(stop_case{"response_with_nothing_pending", response + response, 1, 0},
                      stop_case{"request_of_the_camera", "GET_PARAMETER rtsp://player/ RTSP/1.0\r\nCSeq: 1\r\n\r\n", 0, 0},
                      stop_case{"status_line_in_small_letters", "rtsp/1.0 200 OK\r\nCSeq: 1\r\n\r\n", 0, 0},
                      stop_case{"unknown_start_after_a_frame", interleaved(0, "x") + "HTTP/1.1 200 OK\r\n\r\n", 0, 1}),
    [](const auto& info) { return info.param.name; });

// Streams after which the proxy gives the session up.
struct read_error_case {
    std::string name;
    std::string camera_bytes;
    bool camera_closes;
    // A line that must be in the log; "" when no "read rtsp" line may be
    // there; null when the log is not checked.
    const char* logged;
};

void PrintTo(const read_error_case& c, std::ostream* out) { *out << c.name; }

class read_error : public rtsp_session, public ::testing::WithParamInterface<read_error_case> {};

TEST_P(read_error, closes_both_connections_with_remote_read_error) {
    const auto& c = GetParam();
    open_session();
    wrap_delivered(rtsp_request("DESCRIBE", 1));
    camera->write(c.camera_bytes);
    if (c.camera_closes)
        camera->close();
    expect_both_closed(1011, "Remote read error");
    if (c.logged && *c.logged) {
        EXPECT_NE(proxy.log().text().find("\n" + std::string(c.logged) + "\n"), std::string::npos)
            << proxy.log().text();
    } else if (c.logged) {
        EXPECT_EQ(proxy.log().count("read rtsp"), 0u) << proxy.log().text();
    }
    EXPECT_EQ(proxy.log().count("read headers: "), 0u);
}

std::string with_length(const std::string& value) {
    return "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: " + value + "\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    framing, read_error,
    ::testing::Values(
        read_error_case{"length_of_letters", with_length("abc"), false, ""},
        read_error_case{"length_beyond_32_bits", with_length("4294967296"), false, ""},
        read_error_case{"length_over_the_bound", with_length("32000001"), false, nullptr},
        read_error_case{"negative_length_wraps_over_the_bound", with_length("-5"), false, nullptr},
        read_error_case{"header_block_over_64_KiB_without_end",
                        "RTSP/1.0 200 OK\r\nX-Filler: " + std::string(70000, 'a'), false, nullptr},
        read_error_case{"header_block_cut_short", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", true,
                        "read rtsp: End of file"},
        read_error_case{"body_cut_short", with_length("10") + "abc", true, "read rtsp data: End of file (0 of 10)"},
        read_error_case{"length_at_the_bound_is_accepted", with_length("32000000"), true,
                        "read rtsp data: End of file (0 of 32000000)"}),
    [](const auto& info) { return info.param.name; });

// The camera hangs up while the proxy waits for its next message (or in the
// middle of a frame): the loop ends, the socket goes at once, and the
// WebSocket connections stay until a WRAP finds no open connection.
struct hang_up_case {
    std::string name;
    std::string camera_bytes;  // written before it hangs up
    bool reset;                // a reset rather than an orderly close
    std::string logged;
};

void PrintTo(const hang_up_case& c, std::ostream* out) { *out << c.name; }

class camera_hang_up : public rtsp_session, public ::testing::WithParamInterface<hang_up_case> {};

TEST_P(camera_hang_up, releases_the_socket_and_a_later_wrap_ends_the_session_with_3000) {
    const auto& c = GetParam();
    open_session();
    int seq = wrap_delivered(rtsp_request("OPTIONS", 1));
    camera->write(response);
    EXPECT_EQ(control->receive_text(10s), answer_to(seq, response));

    camera->write(c.camera_bytes);
    if (c.reset)
        camera->reset();
    else
        camera->close();
    ASSERT_TRUE(proxy.log().wait_for("\n" + c.logged + "\n", 10s)) << proxy.log().text();
    EXPECT_EQ(close_wait_sockets(camera_listener.port()), 0u) << "the proxy still holds the camera's socket";
    EXPECT_TRUE(stays_quiet());
    EXPECT_TRUE(control->is_open());
    EXPECT_TRUE(data->is_open());

    wrap(rtsp_request("OPTIONS", 2));
    expect_both_closed(3000, "Remote disconnected");
    EXPECT_EQ(proxy.log().count("rtsp send: "), 0u) << proxy.log().text();
}

INSTANTIATE_TEST_SUITE_P(
    cameras, camera_hang_up,
    ::testing::Values(hang_up_case{"close_between_messages", "", false, "read headers: End of file"},
                      hang_up_case{"reset_between_messages", "", true,
                                   "read headers: " + std::error_code(asio::error::connection_reset).message()},
                      hang_up_case{"close_inside_a_frame", interleaved(0, "cut").substr(0, 5), false,
                                   "read rtp: End of file"}),
    [](const auto& info) { return info.param.name; });

// After the loop stopped on a message it does not know, the socket stays
// open: a camera that then goes makes a real write fail.
TEST_F(rtsp_session, a_write_that_fails_ends_the_session_with_remote_write_error) {
    open_session();
    wrap_delivered(rtsp_request("OPTIONS", 1));
    camera->write("GET_PARAMETER rtsp://player/ RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_TRUE(stays_quiet());
    camera->reset();

    // The first write after the reset may still be taken; a later one fails.
    for (int i = 0; i < 50 && !control->wait_closed(200ms); ++i)
        wrap(rtsp_request("OPTIONS", i + 2));
    expect_both_closed(1011, "Remote write error");
    EXPECT_NE(proxy.log().text().find("rtsp send: "), std::string::npos);
}

}  // namespace
