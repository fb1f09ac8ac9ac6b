// What only the POSIX build shows: the platform layer's stand-in for the
// debugger output, which without a hook is the process's standard error, and
// flushes that fail for want of memory. (Windows has no such stand-in, and
// there the C++ runtime is a DLL whose allocations the program's replacement
// of operator new does not reach.)
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "core/output_debug_string_buf.hpp"
#include "support.hpp"

// Makes the calling thread's next allocation fail (allocation_failure.cpp).
void fail_next_allocation(bool fail);

namespace {

using zul::win_utilities::OutputDebugStringBuf;
using zul::win_utilities::stream_redirector;

class debug_output_flush_failure : public ::testing::Test {
protected:
    zul_test::debug_capture capture;
    stream_redirector redirector;
};

// Without a hook the debugger output is the process's standard error.
TEST(debug_output_sink, chunks_are_written_to_standard_error) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(::fileno(file), 2), 2);
    {
        stream_redirector redirector;
        std::cout << "narrow" << std::endl;
        std::wcout << L"wide \u00e9" << std::flush;
    }
    ::dup2(saved, 2);
    ::close(saved);

    std::string written;
    std::rewind(file);
    char block[256];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        written.append(block, got);
    std::fclose(file);
    EXPECT_EQ(written, "narrow\nwide \xC3\xA9");
}

TEST_F(debug_output_flush_failure, a_failed_flush_keeps_the_pending_text) {
    const std::string pending(40, 'p');
    std::cout << pending;
    fail_next_allocation(true);
    std::cout << std::flush;
    fail_next_allocation(false);
    EXPECT_TRUE(std::cout.bad());
    EXPECT_TRUE(capture.chunks().empty());

    redirector.redirect();
    EXPECT_TRUE(std::cout.good()) << "redirect clears the stream's state";
    std::cout << std::flush;
    EXPECT_EQ(capture.chunks(), (std::vector<std::string>{pending}));
}

TEST_F(debug_output_flush_failure, a_character_that_finds_the_area_full_starts_over_when_the_flush_fails) {
    for (bool by_character : {true, false}) {
        SCOPED_TRACE(by_character ? "put" : "insertion");
        capture.clear();
        std::cout << std::string(256, 'y');
        fail_next_allocation(true);
        zul_test::write_text(std::cout, std::string("Z"), by_character);
        fail_next_allocation(false);
        EXPECT_TRUE(std::cout.bad());
        EXPECT_TRUE(capture.chunks().empty());

        redirector.redirect();
        std::cout << std::flush;
        EXPECT_EQ(capture.chunks(), (std::vector<std::string>{"Z"})) << "the full area is dropped";
    }
}

// overflow with end-of-file is a plain flush.
struct exposed_buffer : OutputDebugStringBuf<char> {
    using OutputDebugStringBuf<char>::overflow;
};

TEST(debug_output_buffer, overflow_with_end_of_file_is_a_flush_that_keeps_the_text_when_it_fails) {
    zul_test::debug_capture capture;
    exposed_buffer buffer;
    std::ostream out(&buffer);
    const std::string pending(40, 'q');
    out << pending;
    fail_next_allocation(true);
    EXPECT_EQ(buffer.overflow(std::char_traits<char>::eof()), std::char_traits<char>::eof());
    fail_next_allocation(false);
    EXPECT_TRUE(capture.chunks().empty());
    EXPECT_NE(buffer.overflow(std::char_traits<char>::eof()), std::char_traits<char>::eof());
    EXPECT_EQ(capture.chunks(), (std::vector<std::string>{pending}));
}

}  // namespace
