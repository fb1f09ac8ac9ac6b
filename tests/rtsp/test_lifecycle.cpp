// The end of a backend: the session's release, the library's destroy, and
// what destroy leaves alone.
#include "core/backend.hpp"
#include "log_capture.hpp"
#include "rtsp_fixture.hpp"

using namespace test;

namespace {

// Index of the first line at or after from that satisfies match; npos if none.
template <class Match>
std::size_t find_line(const std::vector<std::string>& lines, std::size_t from, Match match) {
    // Starting at npos runs no iteration and returns npos, so a missing line makes every later
    // search in a chain fail too.
    for (std::size_t i = from; i < lines.size(); ++i)
        if (match(lines[i]))
            return i;
    return std::string::npos;
}

std::size_t find_exact(const std::vector<std::string>& lines, std::size_t from, const std::string& exact) {
    // Matches the whole line exactly, so "disconnecting rtsp" does not match "disconnecting rtsp
    // remote".
    return find_line(lines, from, [&](const std::string& line) { return line == exact; });
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// After the player closes: release (disconnecting, disconnected), then destroy plugin, then the
// backend's own teardown (remote disconnect, disconnect, disconnected), then the destroyed line.
// Each search starts where the one before it matched.
TEST_F(rtsp_session, end_of_session_lines_come_in_order) {
    open_session();
    int seq = wrap_delivered(rtsp_request("OPTIONS", 1));
    camera->write("RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
    ASSERT_EQ(control->receive_text(10s), answer_to(seq, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"));

    // The read loop is waiting on the camera when the player leaves.
    control->close();
    ASSERT_TRUE(proxy.log().wait_for(": backend destroyed\n", 10s)) << proxy.log().text();
    auto lines = lines_of(proxy.log().text());

    std::size_t disconnecting = find_exact(lines, 0, "disconnecting rtsp");
    std::size_t disconnected = find_exact(lines, disconnecting, "disconnected rtsp");
    std::size_t destroy = find_exact(lines, disconnected, "destroy plugin");
    std::size_t remote = find_exact(lines, destroy, "disconnecting rtsp remote");
    std::size_t again = find_exact(lines, remote, "disconnecting rtsp");
    std::size_t again_done = find_exact(lines, again, "disconnected rtsp");
    std::size_t destroyed =
        find_line(lines, again_done, [](const std::string& line) { return ends_with(line, ": backend destroyed"); });
    for (std::size_t at : {disconnecting, disconnected, destroy, remote, again, again_done, destroyed})
        ASSERT_NE(at, std::string::npos) << proxy.log().text();

    // The aborted read completes on another thread: anywhere after the release.
    auto read_headers = [](const std::string& line) { return line.rfind("read headers: ", 0) == 0; };
    // The first read-headers line in the whole log is also the first one after disconnecting, so
    // none was logged before the release.
    EXPECT_EQ(find_line(lines, 0, read_headers), find_line(lines, disconnecting, read_headers));
    EXPECT_NE(find_line(lines, disconnecting, read_headers), std::string::npos) << proxy.log().text();
    // Exactly one destroy, even though release and teardown both disconnect.
    EXPECT_EQ(proxy.log().count("destroy plugin\n"), 1u);
    EXPECT_EQ(proxy.log().count(": backend destroyed\n"), 1u);
}

// A backend that the library did not make.
class foreign_backend : public zul::backend {
public:
    // destroyed is set by the destructor, so a test can see whether destroy deleted the object.
    explicit foreign_backend(bool& destroyed) : destroyed(destroyed) {}
    ~foreign_backend() override { destroyed = true; }
    void send_request(std::shared_ptr<zul::request>) override {}
    std::string protocol_name() override { return "foreign"; }

private:
    bool& destroyed;
};

using create_function = zul::backend* (*)();
using destroy_function = void (*)(zul::backend*);

class plugin_exports : public ::testing::Test {
protected:
    // Members are initialized in declaration order, so log is capturing before create or destroy
    // can run.
    HMODULE module = rtsp_plugin();
    log_capture log;
    // GetProcAddress gives null for a name the module does not export, which the asserts below
    // check first.
    create_function create = reinterpret_cast<create_function>(GetProcAddress(module, "create"));
    destroy_function destroy = reinterpret_cast<destroy_function>(GetProcAddress(module, "destroy"));
};

// A null backend only logs the call and deletes nothing.
TEST_F(plugin_exports, destroy_of_null_only_logs) {
    ASSERT_NE(destroy, nullptr);
    destroy(nullptr);
    EXPECT_EQ(log.text(), "destroy plugin\n");
}

TEST_F(plugin_exports, destroy_leaves_a_foreign_backend_alone) {
    ASSERT_NE(destroy, nullptr);
    bool destroyed = false;
    auto* object = new foreign_backend(destroyed);
    // destroy must not delete an object the library did not create; the test deletes it itself
    // below.
    destroy(object);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(log.text(), "destroy plugin\n");
    delete object;  // freed twice would show under the address sanitizer
    EXPECT_TRUE(destroyed);
}

TEST_F(plugin_exports, create_and_destroy_an_unattached_backend) {
    ASSERT_NE(create, nullptr);
    ASSERT_NE(destroy, nullptr);
    zul::backend* made = create();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->protocol_name(), "rtsp");
    destroy(made);
    // destroy of a backend that was never connected still runs the full teardown, and it logs no
    // read-headers line because no read loop was started.
    EXPECT_EQ(log.text(),
              "create plugin\ndestroy plugin\ndisconnecting rtsp remote\ndisconnecting rtsp\n"
              "disconnected rtsp\n: backend destroyed\n");
}

TEST_F(plugin_exports, only_create_and_destroy_are_exported) {
    EXPECT_NE(create, nullptr);
    EXPECT_NE(destroy, nullptr);
    // The library's own copies of the shared code stay private to it.
    for (const char* internal : {"_ZN3zul8backends4rtspD0Ev", "_ZN3zul7backendD2Ev",
                                 "_ZN3zul7session9send_dataERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"})
        EXPECT_EQ(GetProcAddress(module, internal), nullptr) << internal;
}

}  // namespace
