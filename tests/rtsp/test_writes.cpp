// Requests reach the camera whole and in the order in which they were sent,
// also when the camera is slower than the player.
#include <thread>

#include "rtsp_fixture.hpp"

using namespace test;

namespace {

TEST_F(rtsp_session, back_to_back_wraps_reach_the_camera_contiguous_and_in_order) {
    open_session();
    // Large bodies between small ones: the socket's buffers fill up, so
    // writes complete in parts while later requests are already waiting.
    // Each message stays within the proxy's bound on one message.
    std::string expected;
    for (int i = 0; i < 24; ++i) {
        std::string body = "SET_PARAMETER rtsp://camera.local/ RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n";
        std::size_t size = i % 2 == 0 ? 1000 * 1024 : 10;
        body += "Content-Length: " + std::to_string(size) + "\r\n\r\n" + text_pattern(size, static_cast<unsigned>(i));
        expected += body;
        wrap(body);
    }
    std::this_thread::sleep_for(300ms);  // let the requests pile up before the camera reads
    std::string received = camera->read_exactly(expected.size(), 60s);
    EXPECT_TRUE(same_bytes(received, expected)) << "the requests' bytes are interleaved or out of order";
}

TEST_F(rtsp_session, answers_pair_with_requests_by_arrival_order) {
    open_session();
    std::vector<int> seqs;
    for (int i = 0; i < 20; ++i)
        seqs.push_back(wrap(rtsp_request("OPTIONS", i)));
    std::string all;
    for (int i = 0; i < 20; ++i)
        all += rtsp_request("OPTIONS", i);
    ASSERT_EQ(camera->read_exactly(all.size(), 10s), all);
    // The camera's CSeq values are not looked at: reversed, they still pair
    // with the requests in arrival order.
    for (int i = 19; i >= 0; --i)
        camera->write("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(i) + "\r\n\r\n");
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(control->receive_text(10s),
                  answer_to(seqs[i], "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(19 - i) + "\r\n\r\n"));
}

}  // namespace
