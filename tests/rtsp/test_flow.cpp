// Streams of frames: a player that stops reading costs a bounded amount of
// memory, and a fast stream arrives whole and in order on a loop run by
// several threads.
#include "core/session.hpp"
#include "raw_ws_client.hpp"
#include "rtsp_fixture.hpp"

using namespace test;

namespace {

// A frame whose payload starts with its number, big-endian.
std::string numbered_frame(std::uint32_t number, std::size_t size) {
    std::string payload = pattern(size, number);
    for (int i = 0; i < 4; ++i)
        payload[i] = static_cast<char>(number >> (24 - 8 * i));
    return interleaved(0, payload);
}

std::uint32_t number_of(const std::string& frame) {
    std::uint32_t number = 0;
    for (int i = 4; i < 8; ++i)
        number = number << 8 | static_cast<unsigned char>(frame[i]);
    return number;
}

// The counts of every "N frames dropped" line.
std::uint64_t total_dropped(const std::string& log) {
    const std::string marker = ": data connection caught up, ";
    std::uint64_t total = 0;
    for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
        total += std::stoull(log.substr(at + marker.size()));
    return total;
}

TEST_F(rtsp_session, a_player_that_stops_reading_makes_the_proxy_drop_frames_not_grow) {
    open_session(false);
    raw_ws_client stalled(proxy.port(), "data", 4096);
    ASSERT_TRUE(stalled.is_open());
    stalled.send_text(zul_request("JOIN", 2, {{"channel", channel}}));
    auto joined = stalled.receive(10s);
    ASSERT_TRUE(joined && !joined->binary);
    ASSERT_EQ(joined->payload, "ZUL/1.1 200 OK\r\nseq: 2\r\n\r\n");
    int play = wrap_delivered(rtsp_request("PLAY", 1));

    const std::size_t payload = 65535;
    const std::string dropping = channel + ": data connection is behind, dropping frames\n";
    std::uint32_t sent = 0;
    // Far more than the bound and every socket buffer between the two;
    // without the bound the proxy would queue all of it.
    const std::uint32_t limit = 3 * zul::session::max_data_backlog / payload + 2000;
    while (sent < limit && proxy.log().text().find(dropping) == std::string::npos) {
        std::string batch;
        for (int i = 0; i < 16; ++i)
            batch += numbered_frame(sent++, payload);
        camera->write(batch);
    }
    ASSERT_NE(proxy.log().text().find(dropping), std::string::npos) << sent << " frames sent";

    // Answers on the control connection are never dropped.
    camera->write("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n" + numbered_frame(sent++, payload));
    EXPECT_EQ(control->receive_text(10s), answer_to(play, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"));

    // The player reads again: each frame that arrives is whole and newer
    // than the one before.
    std::vector<std::uint32_t> received;
    auto take = [&](std::chrono::milliseconds wait) {
        auto message = stalled.receive(wait);
        if (!message)
            return false;
        EXPECT_TRUE(message->binary);
        EXPECT_EQ(message->payload.size(), 4 + payload);
        if (message->payload.size() != 4 + payload)
            return true;
        std::uint32_t number = number_of(message->payload);
        EXPECT_TRUE(same_bytes(message->payload, numbered_frame(number, payload)));
        if (!received.empty()) {
            EXPECT_GT(number, received.back());
        }
        received.push_back(number);
        return true;
    };
    const std::string caught_up = channel + ": data connection caught up, ";
    for (int round = 0; round < 20000 && proxy.log().text().find(caught_up) == std::string::npos; ++round) {
        camera->write(numbered_frame(sent++, payload));
        while (take(1ms)) {
        }
    }
    ASSERT_NE(proxy.log().text().find(caught_up), std::string::npos);

    // Drain the rest, then a last frame goes out on an empty queue.
    while (take(500ms)) {
    }
    camera->write(numbered_frame(sent++, payload));
    while (received.empty() || received.back() != sent - 1)
        ASSERT_TRUE(take(10s)) << "the last frame did not arrive";

    // Every frame was either delivered or counted as dropped.
    std::string log = proxy.log().text();
    EXPECT_EQ(proxy.log().count(dropping), proxy.log().count(caught_up));
    EXPECT_GT(total_dropped(log), 0u);
    EXPECT_EQ(received.size() + total_dropped(log), sent) << log.substr(log.find(dropping));
}

TEST_F(rtsp_session, many_frames_arrive_whole_and_in_order_with_answers_between) {
    open_session();
    const std::string response = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    std::vector<int> seqs;
    std::string requests;
    for (int i = 0; i < 10; ++i) {
        seqs.push_back(wrap(rtsp_request("GET_PARAMETER", i)));
        requests += rtsp_request("GET_PARAMETER", i);
    }
    ASSERT_EQ(camera->read_exactly(requests.size(), 10s), requests);

    const std::uint32_t frames = 20000;
    std::string batch;
    for (std::uint32_t n = 0; n < frames; ++n) {
        batch += numbered_frame(n, 4 + n % 61);
        if (n % 2000 == 1999)
            batch += response;  // answers ride between the frames
        if (batch.size() > 16384) {
            camera->write(batch);
            batch.clear();
        }
    }
    camera->write(batch);

    for (std::uint32_t n = 0; n < frames; ++n) {
        std::string frame = next_frame();
        ASSERT_TRUE(same_bytes(frame, numbered_frame(n, 4 + n % 61))) << "frame " << n;
    }
    for (int seq : seqs)
        EXPECT_EQ(control->receive_text(10s), answer_to(seq, response));
}

}  // namespace
