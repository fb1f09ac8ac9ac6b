// The RTSP plug-in's own stream redirector, loaded through the plug-in host:
// into a program whose streams already go to the debugger output it must
// not touch them (event-loop threads write to them while it loads), and
// into one that never redirected it sends them there until it is unloaded.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/backend.hpp"
#include "core/output_debug_string_buf.hpp"
#include "core/registry.hpp"
#include "support.hpp"
#include "support_platform.hpp"

namespace {

using zul::win_utilities::stream_redirector;

const std::filesystem::path rtsp_file = std::filesystem::u8path(ZUL_RTSP_PLUGIN).make_preferred();

// The buffers of the six standard streams.
struct six_buffers {
    std::streambuf *out, *err, *log;
    std::wstreambuf *wout, *werr, *wlog;

    static six_buffers now() {
        return {std::cout.rdbuf(),  std::cerr.rdbuf(),  std::clog.rdbuf(),
                std::wcout.rdbuf(), std::wcerr.rdbuf(), std::wclog.rdbuf()};
    }
    bool operator==(const six_buffers& o) const {
        return out == o.out && err == o.err && log == o.log && wout == o.wout && werr == o.werr && wlog == o.wlog;
    }
    // Which streams hold a buffer that is not the one given here.
    std::string changed_from(const six_buffers& o) const {
        std::string names;
        const std::pair<bool, const char*> streams[] = {{out != o.out, "cout "},    {err != o.err, "cerr "},
                                                        {log != o.log, "clog "},    {wout != o.wout, "wcout "},
                                                        {werr != o.werr, "wcerr "}, {wlog != o.wlog, "wclog "}};
        for (const auto& s : streams)
            if (s.first)
                names += s.second;
        return names;
    }
};

// Stand-ins for the console, so that what would reach it can be read.
class console_buffers {
public:
    console_buffers() : saved(six_buffers::now()) {
        std::cout.rdbuf(&out);
        std::cerr.rdbuf(&err);
        std::clog.rdbuf(&err);
        std::wcout.rdbuf(&wout);
        std::wcerr.rdbuf(&werr);
        std::wclog.rdbuf(&werr);
    }
    ~console_buffers() {
        std::cout.rdbuf(saved.out);
        std::cerr.rdbuf(saved.err);
        std::clog.rdbuf(saved.log);
        std::wcout.rdbuf(saved.wout);
        std::wcerr.rdbuf(saved.werr);
        std::wclog.rdbuf(saved.wlog);
    }
    six_buffers buffers() { return {&out, &err, &err, &wout, &werr, &werr}; }
    std::string text() const { return out.str() + err.str(); }
    std::wstring wide_text() const { return wout.str() + werr.str(); }

    std::stringbuf out, err;
    std::wstringbuf wout, werr;

private:
    six_buffers saved;
};

bool rtsp_loaded() { return zul_test::platform_half::loaded_export(rtsp_file, "create") != nullptr; }

// Loads the plug-in through the host, has it log by making and freeing a
// backend, and calls checks while it is loaded; unloads it on return.
template <class While_loaded>
void load_use_and_unload(While_loaded while_loaded) {
    ASSERT_FALSE(rtsp_loaded()) << "the plug-in must be loaded by this test only";
    {
        zul::plugin::registry host({boost::filesystem::path(rtsp_file.parent_path().native())});
        auto plugin = host.get("zul_rtsp");
        ASSERT_NE(plugin, nullptr);
        ASSERT_TRUE(rtsp_loaded());
        plugin->create().reset();
        std::wclog << L"wide text while loaded" << std::endl;
        while_loaded();
    }
    ASSERT_FALSE(rtsp_loaded()) << "the host unloads what it loaded when it goes";
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(plugin_stream_redirect, a_program_that_redirected_keeps_its_buffers_and_the_plugin_text_still_arrives) {
    zul_test::debug_capture capture;
    console_buffers console;
    stream_redirector program;  // as the program's own, made before any thread
    const six_buffers before = six_buffers::now();
    ASSERT_EQ(before.changed_from(console.buffers()), "cout cerr clog wcout wcerr wclog ");

    load_use_and_unload([&] {
        EXPECT_EQ(six_buffers::now().changed_from(before), "") << "loading swapped these streams' buffers";
    });
    EXPECT_EQ(six_buffers::now().changed_from(before), "") << "unloading swapped these streams' buffers";

    std::cout << "after the unload" << std::endl;
    auto lines = capture.lines();
    for (const char* line : {"create plugin", "destroy plugin", "wide text while loaded", "after the unload"})
        EXPECT_TRUE(has_line(lines, line)) << line << " is missing from:\n" << capture.text();
    EXPECT_EQ(console.text(), "");
    EXPECT_EQ(console.wide_text(), L"");
}

TEST(plugin_stream_redirect, a_program_that_never_redirected_gets_the_plugins_redirect_until_the_unload) {
    zul_test::debug_capture capture;
    console_buffers console;

    load_use_and_unload([&] {
        six_buffers now = six_buffers::now();
        EXPECT_EQ(now.changed_from(console.buffers()), "cout cerr clog wcout wcerr wclog ");
        EXPECT_TRUE(now.err == now.out && now.log == now.out) << "the narrow streams share one buffer";
        EXPECT_TRUE(now.werr == now.wout && now.wlog == now.wout) << "the wide streams share one buffer";
    });
    EXPECT_EQ(six_buffers::now().changed_from(console.buffers()), "") << "the unload did not put these back";

    std::cout << "on the console again" << std::endl;
    auto lines = capture.lines();
    for (const char* line : {"create plugin", "destroy plugin", "wide text while loaded"})
        EXPECT_TRUE(has_line(lines, line)) << line << " is missing from:\n" << capture.text();
    EXPECT_FALSE(has_line(lines, "on the console again"));
    // The host's lines before the load, and after the unload, went to the console.
    auto console_lines = zul_test::lines_of(console.text());
    ASSERT_FALSE(console_lines.empty());
    EXPECT_EQ(console_lines.front().rfind("loading ", 0), 0u) << console.text();
    EXPECT_EQ(console_lines.back(), "on the console again");
    EXPECT_FALSE(has_line(console_lines, "create plugin")) << console.text();
    EXPECT_EQ(console.wide_text(), L"");
}

}  // namespace
