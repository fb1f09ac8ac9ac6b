// The debug-output stream buffers and the redirector: what reaches the
// debugger output, in which pieces, and which buffer each stream uses.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/output_debug_string_buf.hpp"
#include "platform/text.hpp"
#include "platform/win32.hpp"
#include "support.hpp"

namespace {

using zul::win_utilities::stream_redirector;

// The chunking cases compare these sizes.
std::vector<std::size_t> sizes(const std::vector<std::string>& chunks) {
    std::vector<std::size_t> result;
    for (auto& chunk : chunks)
        result.push_back(chunk.size());
    return result;
}

std::string joined(const std::vector<std::string>& chunks) {
    std::string result;
    for (auto& chunk : chunks)
        result += chunk;
    return result;
}

// Members are built in declaration order, so the capture exists before the redirector sends the
// standard streams to the debugger output, and outlives it.
class debug_output_test : public ::testing::Test {
protected:
    zul_test::debug_capture capture;
    stream_redirector redirector;
};

struct chunk_case {
    const char* name;
    std::size_t length;
    bool end_line;                         // std::endl, else std::flush
    std::vector<std::size_t> before_flush;  // chunks before the flush or line end
    std::vector<std::size_t> after_flush;   // all chunks after it
};

// The area holds 256 characters. The next character after a full area sends it. With 600
// characters, two areas go out while writing and the flush sends the last 88 (600 − 512). With
// 512, the second full area waits, because no further character arrives. A flush with nothing
// pending still sends one empty chunk.
const std::vector<chunk_case> chunk_cases = {
    {"a short line", 10, true, {}, {11}},
    {"a line that fills the area with its line end", 255, true, {}, {256}},
    {"a full area, then the line end alone", 256, true, {}, {256, 1}},
    {"600 characters without a flush", 600, false, {256, 256}, {256, 256, 88}},
    {"two full areas: the second waits for the flush", 512, false, {256}, {256, 256}},
    {"a flush with nothing pending", 0, false, {}, {0}},
};

// Each case runs twice, once as one insertion and once character by character, and both must chunk
// the same way.
template <class Stream, class Char>
void check_chunking(zul_test::debug_capture& capture, Stream& stream, Char letter) {
    for (bool by_character : {false, true}) {
        for (const auto& c : chunk_cases) {
            SCOPED_TRACE(std::string(c.name) + (by_character ? ", by character" : ", in one insertion"));
            // Each case's flush emptied the buffer, so clearing here leaves before_flush showing
            // only this case's writes.
            capture.clear();
            std::basic_string<Char> text(c.length, letter);
            zul_test::write_text(stream, text, by_character);
            EXPECT_EQ(sizes(capture.chunks()), c.before_flush);
            if (c.end_line)
                stream << std::endl;
            else
                stream << std::flush;
            EXPECT_EQ(sizes(capture.chunks()), c.after_flush);
            // The expected text is narrow, so the wide run also checks the conversion of L'x'.
            EXPECT_EQ(capture.text(), std::string(c.length, 'x') + (c.end_line ? "\n" : ""));
        }
    }
}

TEST_F(debug_output_test, narrow_text_goes_out_in_chunks_of_at_most_256) {
    check_chunking(capture, std::cout, 'x');
}

TEST_F(debug_output_test, wide_text_goes_out_in_chunks_of_at_most_256_characters) {
    check_chunking(capture, std::wcout, L'x');
}

TEST_F(debug_output_test, wide_text_reaches_the_output_as_utf8) {
    // The three characters arrive in one chunk, each as its UTF-8 bytes.
    std::wcout << L"\u00e9\u20ac\U0001F600" << std::flush;
    EXPECT_EQ(capture.chunks(), (std::vector<std::string>{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}));

    // The area counts characters, not bytes.
    capture.clear();
    // 300 two-byte characters split as 256 and 44 characters, so the first chunk holds 512 bytes.
    std::wcout << std::wstring(300, L'\u00e9') << std::flush;
    std::string e_acute = "\xC3\xA9";
    std::string full;
    for (int i = 0; i < 256; ++i)
        full += e_acute;
    std::string rest;
    for (int i = 0; i < 44; ++i)
        rest += e_acute;
    EXPECT_EQ(capture.chunks(), (std::vector<std::string>{full, rest}));
}

TEST_F(debug_output_test, a_zero_character_ends_what_a_chunk_shows) {
    // All five characters enter the buffer, but the chunk shows only what comes before the zero.
    // The next flush starts again with "ef".
    std::cout.write("ab\0cd", 5);
    std::cout << std::flush;
    std::cout << "ef" << std::flush;
    EXPECT_EQ(capture.chunks(), (std::vector<std::string>{"ab", "ef"}));
}

TEST_F(debug_output_test, a_multibyte_sequence_may_be_cut_between_chunks) {
    // Narrow text counts bytes. 255 letters plus the first byte fill the area, the second byte
    // overflows it, and the flush sends that byte alone.
    std::cout << std::string(255, 'a') << "\xC3\xA9" << std::flush;
    EXPECT_EQ(capture.chunks(), (std::vector<std::string>{std::string(255, 'a') + "\xC3", "\xA9"}));
}

TEST_F(debug_output_test, the_narrow_streams_share_one_buffer) {
    // Untied, so that only the shared buffer can put the two texts together.
    std::ostream* tie = std::clog.tie(nullptr);
    std::cout << "out ";
    std::clog << "log";
    // Neither stream was flushed, so nothing has gone out yet.
    EXPECT_TRUE(capture.chunks().empty());
    std::cout << std::flush;
    EXPECT_EQ(capture.chunks(), (std::vector<std::string>{"out log"}));
    std::clog.tie(tie);

    // The error stream flushes after every output: what the output stream
    // left pending goes out first, in writing order.
    capture.clear();
    std::cout << "first ";
    // The error stream flushes after each insertion and shares the output stream's buffer, so its
    // flush also sends "first ". nonempty_chunks skips the empty chunks that extra flushes give.
    std::cerr << "second";
    EXPECT_EQ(joined(capture.nonempty_chunks()), "first second");
    capture.clear();
    std::cout << std::flush;
    EXPECT_TRUE(capture.nonempty_chunks().empty()) << "nothing was left pending";

    capture.clear();
    std::wostream* wide_tie = std::wclog.tie(nullptr);
    std::wcout << L"wide ";
    std::wclog << L"log";
    // The wide streams share a buffer too: flushing the wide error stream sends what the other two
    // left.
    std::wcerr.flush();
    EXPECT_EQ(capture.nonempty_chunks(), (std::vector<std::string>{"wide log"}));
    std::wclog.tie(wide_tie);
}

// Narrow and wide text have separate buffers, so the order follows the flushes, not the writes.
TEST_F(debug_output_test, narrow_and_wide_text_leave_in_the_order_of_their_flushes) {
    std::wcout << L"written first";
    std::cout << "written second";
    std::cout << std::flush;
    std::wcout << std::flush;
    EXPECT_EQ(capture.chunks(), (std::vector<std::string>{"written second", "written first"}));
}

// Stand-ins for the console: one buffer per standard stream.
class console_buffers {
public:
    // The stringbufs are declared before the saved pointers, so they are already built when these
    // initializers hand them to the streams. rdbuf returns the buffer it replaces.
    console_buffers()
        : saved_out(std::cout.rdbuf(&out)),
          saved_err(std::cerr.rdbuf(&err)),
          saved_log(std::clog.rdbuf(&log)),
          saved_wout(std::wcout.rdbuf(&wout)),
          saved_werr(std::wcerr.rdbuf(&werr)),
          saved_wlog(std::wclog.rdbuf(&wlog)) {}
    // Puts back the buffers that were there before construction. Tests declare this object before
    // their redirectors, so it is restored last.
    ~console_buffers() {
        std::cout.rdbuf(saved_out);
        std::cerr.rdbuf(saved_err);
        std::clog.rdbuf(saved_log);
        std::wcout.rdbuf(saved_wout);
        std::wcerr.rdbuf(saved_werr);
        std::wclog.rdbuf(saved_wlog);
    }
    bool all_in_place() const {
        return std::cout.rdbuf() == &out && std::cerr.rdbuf() == &err && std::clog.rdbuf() == &log &&
               std::wcout.rdbuf() == &wout && std::wcerr.rdbuf() == &werr && std::wclog.rdbuf() == &wlog;
    }

    std::stringbuf out, err, log;
    std::wstringbuf wout, werr, wlog;

private:
    std::streambuf *saved_out, *saved_err, *saved_log;
    std::wstreambuf *saved_wout, *saved_werr, *saved_wlog;
};

TEST(stream_redirector, restore_and_redirect_switch_the_six_streams_and_keep_pending_text) {
    zul_test::debug_capture capture;
    console_buffers console;
    {
        stream_redirector redirector;
        std::streambuf* narrow = std::cout.rdbuf();
        std::wstreambuf* wide = std::wcout.rdbuf();
        // At least one stream now points away from the console.
        EXPECT_FALSE(console.all_in_place());
        // All three narrow streams share one buffer, and all three wide streams another.
        EXPECT_EQ(std::cerr.rdbuf(), narrow);
        EXPECT_EQ(std::clog.rdbuf(), narrow);
        EXPECT_EQ(std::wcerr.rdbuf(), wide);
        EXPECT_EQ(std::wclog.rdbuf(), wide);

        std::cout << "pending narrow";
        std::wcout << L"pending wide";
        std::cout.setstate(std::ios::badbit);
        redirector.restore();
        EXPECT_TRUE(console.all_in_place());
        EXPECT_TRUE(std::cout.good()) << "replacing the buffer clears the state";

        std::cout << "o";
        std::cerr << "e";
        std::clog << "l";
        std::wcout << L"wo";
        std::wcerr << L"we";
        std::wclog << L"wl";
        // Each letter landed in its own console buffer, which the fixed order of joining checks.
        EXPECT_EQ(console.out.str() + console.err.str() + console.log.str(), "oel");
        EXPECT_EQ(console.wout.str() + console.werr.str() + console.wlog.str(), L"wowewl");
        // While restored, the pending text stays in the redirector's buffers unsent.
        EXPECT_TRUE(capture.chunks().empty());

        std::wcout.setstate(std::ios::failbit);
        // redirect puts back the same buffer objects with their pending text, which the following
        // flushes send.
        redirector.redirect();
        EXPECT_EQ(std::cout.rdbuf(), narrow);
        EXPECT_EQ(std::wclog.rdbuf(), wide);
        EXPECT_TRUE(std::wcout.good());
        std::cout << std::flush;
        std::wcout << std::flush;
        EXPECT_EQ(capture.chunks(), (std::vector<std::string>{"pending narrow", "pending wide"}));
    }
    // Leaving the scope puts the console buffers back.
    EXPECT_TRUE(console.all_in_place());
}

// A second redirector (a plug-in's, in a program that redirected) takes over
// only the streams that do not go to the debugger output yet, and its
// restore and end put back only those.
TEST(stream_redirector, a_second_redirector_takes_over_only_the_streams_not_redirected_yet) {
    zul_test::debug_capture capture;
    console_buffers console;
    {
        stream_redirector outer;
        std::streambuf* outer_narrow = std::cout.rdbuf();
        std::wstreambuf* outer_wide = std::wcout.rdbuf();
        std::wcerr.rdbuf(&console.werr);  // the one stream left on the console
        auto only_wcerr_differs = [&](std::wstreambuf* wcerr_buffer) {
            for (std::ostream* s : {&std::cout, &std::cerr, &std::clog})
                EXPECT_EQ(s->rdbuf(), outer_narrow);
            EXPECT_EQ(std::wcout.rdbuf(), outer_wide);
            EXPECT_EQ(std::wclog.rdbuf(), outer_wide);
            EXPECT_EQ(std::wcerr.rdbuf(), wcerr_buffer);
        };
        {
            // Only the wide error stream is taken over, with a buffer of its own.
            stream_redirector inner;
            std::wstreambuf* inner_wide = std::wcerr.rdbuf();
            EXPECT_NE(inner_wide, &console.werr);
            EXPECT_NE(inner_wide, outer_wide);
            only_wcerr_differs(inner_wide);
            std::cout << "through the outer buffer" << std::flush;
            std::wcerr << L"through the inner buffer" << std::flush;

            // The inner restore returns only that stream to the console and leaves the outer
            // redirector's streams alone.
            inner.restore();
            only_wcerr_differs(&console.werr);
            inner.redirect();
            only_wcerr_differs(inner_wide);
        }
        only_wcerr_differs(&console.werr);
        std::cout << "still through the outer buffer" << std::flush;
    }
    EXPECT_TRUE(console.all_in_place());
    // Nothing reached the console, because the inner buffer was flushed before its restore.
    EXPECT_EQ(console.werr.str(), L"");
    EXPECT_EQ(capture.nonempty_chunks(),
              (std::vector<std::string>{"through the outer buffer", "through the inner buffer",
                                        "still through the outer buffer"}));
}

TEST(stream_redirector, text_pending_when_the_redirector_goes_is_lost) {
    zul_test::debug_capture capture;
    console_buffers console;
    {
        // Text still pending when a redirector is destroyed is not sent. The next redirector
        // starts with empty buffers.
        stream_redirector redirector;
        std::cout << "lost narrow";
        std::wcout << L"lost wide";
    }
    {
        stream_redirector redirector;
        std::cout << "kept" << std::flush;
        std::wcout << std::flush;
    }
    EXPECT_EQ(capture.nonempty_chunks(), (std::vector<std::string>{"kept"}));
    // The lost text does not fall back to the console either.
    EXPECT_EQ(console.out.str(), "");
}

TEST_F(debug_output_test, lines_logged_by_many_threads_at_once_arrive_whole) {
    constexpr int thread_count = 8;
    constexpr int lines_each = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        // The output and error streams share one buffer, and odd and even lines alternate between
        // them. The longest line is 219 characters (19 of prefix, 199 dots, the newline), which
        // fits within one 256-character area.
        threads.emplace_back([t] {
            for (int i = 0; i < lines_each; ++i)
                zul::log_line(i % 2 ? std::cerr : std::cout,
                              "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                  std::string(static_cast<std::size_t>(i % 200), '.'));
        });
    }
    for (auto& thread : threads)
        thread.join();

    std::vector<int> next(thread_count, 0);
    std::size_t count = 0;
    for (const auto& chunk : capture.nonempty_chunks()) {
        int t = -1;
        int i = -1;
        char space = 0;
        ASSERT_EQ(std::sscanf(chunk.c_str(), "thread %d line %d%c", &t, &i, &space), 3) << chunk;
        ASSERT_TRUE(t >= 0 && t < thread_count) << chunk;
        // next holds each thread's expected line number, so a line that is missing, repeated or
        // out of order stops the test.
        ASSERT_EQ(i, next[t]) << "lines of one thread arrive in order, each once";
        ASSERT_EQ(chunk, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                             std::string(static_cast<std::size_t>(i % 200), '.') + "\n");
        ++next[t];
        ++count;
    }
    // With order checked per thread, a matching count means every line arrived once.
    EXPECT_EQ(count, static_cast<std::size_t>(thread_count * lines_each));
}

// A static object's destructor may log when the process ends: by then the
// thread's own objects are gone, and the line must still go out.
struct logs_at_exit {
    // Logs while static objects are being destroyed.
    ~logs_at_exit() { zul::log_line(std::cout, "logged at exit"); }
};

TEST(debug_output_at_exit, a_line_logged_by_a_static_destructor_still_goes_out) {
    // In the child, the redirector is built before the logger. Statics are destroyed in reverse
    // order, so the logger logs while the redirector still exists.
    if (zul_test::is_child()) {
        static stream_redirector redirector;
        static logs_at_exit logger;
        zul::log_line(std::cout, "logged in the test");
        return;
    }
    auto result =
        zul_test::run_child("debug_output_at_exit.a_line_logged_by_a_static_destructor_still_goes_out", {}, true);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test."), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("logged in the test\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("logged at exit\n"), std::string::npos) << result.output;
}

// The two routes may differ in a trailing separator (wine's shell ends the
// user's documents folder with one in the item list's path).
std::wstring without_trailing_separator(std::wstring folder) {
    // A lone separator stays, since size must exceed 1.
    if (folder.size() > 1 && (folder.back() == L'\\' || folder.back() == L'/'))
        folder.pop_back();
    return folder;
}

// Special folders: what the platform's shell gives for them, else nothing.
TEST(special_folders, the_shell_folders_and_an_unknown_one) {
    // The named functions must equal the direct shell query exactly, trailing separator included.
    EXPECT_EQ(zul::win_utilities::get_program_files_path(), zul_test::special_folder_elsewhere(38));
    EXPECT_EQ(zul::win_utilities::get_common_documents_path(), zul_test::special_folder_elsewhere(46));
    // -1 is the unknown id; both routes must agree for it as well.
    for (int csidl : {38, 46, 5, -1}) {
        SCOPED_TRACE(csidl);
        EXPECT_EQ(without_trailing_separator(zul::win_utilities::get_special_folder_path(csidl)),
                  without_trailing_separator(zul_test::special_folder_elsewhere(csidl)));
    }
    EXPECT_EQ(zul::win_utilities::get_special_folder_path(-1), L"");
}

}  // namespace
