/*
 * Helpers and an rtsp_session fixture for RTSP plug-in tests. open_session sends INIT on a control
 * connection, accepts the proxy's connection at the fake camera, and takes the channel from the
 * answer. join then attaches a data connection with JOIN on that channel. wrap numbers each WRAP
 * from next_seq, and wrap_delivered also checks that the camera reads exactly the body. next_frame
 * and stays_quiet's data check rely on join having run.
 */
#include "rtsp_fixture.hpp"

#include <cstdio>

#include "platform/text.hpp"

namespace test {

HMODULE rtsp_plugin() {
    // A function-local static: the library is loaded on the first call, and every later call
    // returns the same handle, which is null if loading failed.
    static HMODULE module = LoadLibraryW(zul::platform::widen(ZUL_RTSP_PLUGIN).c_str());
    return module;
}

std::string interleaved(unsigned char channel, const std::string& payload) {
    std::string frame = "$";
    frame += static_cast<char>(channel);
    // Only the low 16 bits of the size are written, big-endian: a 300-byte payload gives 0x01,
    // 0x2C.
    frame += static_cast<char>((payload.size() >> 8) & 0xff);
    frame += static_cast<char>(payload.size() & 0xff);
    return frame + payload;
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 7 + seed * 13 + (i >> 8)) & 0xff);
    return out;
}

std::string text_pattern(std::size_t n, unsigned seed) {
    std::string out(n, ' ');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>('!' + (i * 7 + seed * 13 + (i >> 8)) % 94);
    return out;
}

std::string answer_to(int seq, const std::string& body) {
    return "ZUL/1.1 200 OK\r\nseq: " + std::to_string(seq) + "\r\n\r\n" + body;
}

std::string rtsp_request(const std::string& method, int cseq) {
    return method + " rtsp://camera.local/stream RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
           "\r\nUser-Agent: player\r\n\r\n";
}

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
    if (actual == expected)
        return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    // This shows up to 80 bytes starting 40 before the first difference. A difference at byte 100
    // shows bytes 60 to 139; one at byte 10 shows bytes 0 to 79.
    auto around = [at](const std::string& text) {
        std::size_t from = at < 40 ? 0 : at - 40;
        return ::testing::PrintToString(text.substr(from, 80));
    };
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected; they differ at byte " << at << ": " << around(actual)
                                         << " instead of " << around(expected);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits on '\n' only, so a '\r' before it stays in the line. Text ending in '\n' gives no
    // empty last line, and empty text gives no lines.
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// EXPECT rather than ASSERT, since a constructor cannot return early through ASSERT.
rtsp_session::rtsp_session() { EXPECT_NE(plugin, nullptr); }

void rtsp_session::TearDown() {
    if (!HasFailure())
        return;
    std::string log = proxy.log().text();
    // Only failed tests print the log, cut to its last 4000 characters.
    if (log.size() > 4000)
        log = "..." + log.substr(log.size() - 4000);
    std::fprintf(stdout, "proxy log:\n%s\n", log.c_str());
}

void rtsp_session::open_session(bool with_data) {
    control = std::make_unique<ws_client>("127.0.0.1", proxy.port(), ws_client::options{{"control"}, std::nullopt});
    ASSERT_TRUE(control->is_open());
    control->send_text(zul_request(
        "INIT", 1, {{"proto", "rtsp"}, {"host", "127.0.0.1"}, {"port", std::to_string(camera_listener.port())}}));
    // The camera side is accepted before the answer is awaited, and on failure the proxy log is
    // shown.
    camera = camera_listener.accept(10s);
    ASSERT_NE(camera, nullptr) << proxy.log().text();
    std::string answer = control->receive_text(10s);
    ASSERT_EQ(answer.rfind("ZUL/1.1 200 OK\r\nseq: 1\r\n", 0), 0u) << answer;
    channel = header_value(answer, "channel");
    ASSERT_FALSE(channel.empty());
    if (with_data)
        join();
}

void rtsp_session::join() {
    data = std::make_unique<ws_client>("127.0.0.1", proxy.port(), ws_client::options{{"data"}, std::nullopt});
    ASSERT_TRUE(data->is_open());
    data->send_text(zul_request("JOIN", 2, {{"channel", channel}}));
    ASSERT_EQ(data->receive_text(10s), "ZUL/1.1 200 OK\r\nseq: 2\r\n\r\n");
}

int rtsp_session::wrap(const std::string& body) {
    // Numbering starts at 10, leaving seq 1 for INIT and 2 for JOIN.
    int seq = next_seq++;
    control->send_text(zul_request("WRAP", seq, {}, body));
    return seq;
}

int rtsp_session::wrap_delivered(const std::string& body) {
    int seq = wrap(body);
    EXPECT_TRUE(same_bytes(camera->read_exactly(body.size(), 10s), body));
    return seq;
}

std::string rtsp_session::next_frame() {
    auto message = data->receive(10s);
    if (!message)
        return "<nothing>";
    EXPECT_TRUE(message->binary);
    return message->payload;
}

bool rtsp_session::stays_quiet(std::chrono::milliseconds how_long) {
    // Both receives always run, so this can take up to twice how_long. Any message received is
    // consumed, and a closed connection also counts as quiet.
    bool quiet = !control->receive(how_long);
    if (data)
        quiet = !data->receive(how_long) && quiet;
    return quiet;
}

void rtsp_session::expect_both_closed(int code, const std::string& reason) {
    for (ws_client* client : {control.get(), data.get()}) {
        // ASSERT returns from the whole function, so a missing client skips the check on the
        // other.
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(client->wait_closed(10s));
        EXPECT_EQ(client->close_code(), code);
        EXPECT_EQ(client->close_reason(), reason);
    }
}

}  // namespace test
