// Unit tests of the ZUL messages: request::parse,
// response::to_string, reply, the protocol constants and to_lower.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/protocol.hpp"
#include "core/request.hpp"
#include "core/response.hpp"

namespace {

using header_map = std::unordered_map<std::string, std::string>;

// A shorthand so the tests read as plain calls; a refused text gives nullptr.
std::shared_ptr<zul::request> parse(const std::string& text) { return zul::request::parse(text); }

// A request with the given seq, as the parser would make it.
std::shared_ptr<zul::request> request_with_seq(const std::string& seq) {
    // EXPECT_NE only records the failure, so a caller can still receive nullptr here.
    auto req = parse("ZUL/1.1 WRAP\r\nseq: " + seq + "\r\n\r\n");
    EXPECT_NE(req, nullptr) << "seq '" << seq << "'";
    return req;
}

// ---------------------------------------------------------------------------
// Protocol constants and to_lower

TEST(Protocol, Constants) {
    EXPECT_STREQ(zul::protocol_version, "1.1");
    EXPECT_STREQ(zul::command_init, "INIT");
    EXPECT_STREQ(zul::command_wrap, "WRAP");
    EXPECT_STREQ(zul::command_join, "JOIN");
}

TEST(ToLower, AsciiCapitalsOnly) {
    // Only A to Z change; every other byte is copied as is.
    EXPECT_EQ(zul::to_lower(""), "");
    EXPECT_EQ(zul::to_lower("ABCXYZ abcxyz"), "abcxyz abcxyz");
    EXPECT_EQ(zul::to_lower("Content-Length: 12"), "content-length: 12");
    // The neighbours of the letters stay.
    EXPECT_EQ(zul::to_lower("@[`{09_-"), "@[`{09_-");
    // Bytes 128 to 255 are copied unchanged (here: UTF-8 of capital umlauts, Latin-1 bytes).
    EXPECT_EQ(zul::to_lower("\xC3\x84\xC3\x96\xC3\x9C"), "\xC3\x84\xC3\x96\xC3\x9C");
    EXPECT_EQ(zul::to_lower("\xC4\xD6\xDC\xFF\x80"), "\xC4\xD6\xDC\xFF\x80");
    // Built with an explicit length so the NUL byte is part of the string and must survive.
    std::string with_nul("A\0B", 3);
    EXPECT_EQ(zul::to_lower(with_nul), std::string("a\0b", 3));
}

TEST(ToLower, EveryByte) {
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    std::string lower = zul::to_lower(all);
    ASSERT_EQ(lower.size(), 256u);
    for (int c = 0; c < 256; ++c) {
        // Capitals move by 32, e.g. 'A' (65) becomes 'a' (97).
        char expected = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
        EXPECT_EQ(lower[c], expected) << "byte " << c;
    }
}

// ---------------------------------------------------------------------------
// request::parse: accepted messages

TEST(RequestParse, InitWithCarriageReturnLineFeeds) {
    auto req = parse("ZUL/1.1 INIT\r\nseq: 1\r\nproto: rtsp\r\nhost: 10.0.0.1\r\nport: 554\r\n\r\n");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->version, "1.1");
    EXPECT_EQ(req->command, "INIT");
    EXPECT_EQ(req->seq, 1u);
    // The seq line is also kept in the map, under its lower-case name.
    EXPECT_EQ(req->headers, (header_map{{"seq", "1"}, {"proto", "rtsp"}, {"host", "10.0.0.1"}, {"port", "554"}}));
    EXPECT_EQ(req->body, "");
}

TEST(RequestParse, LineFeedsAlone) {
    // Line feeds alone work, and a value keeps its inner blanks.
    auto req = parse("ZUL/1.0 JOIN\nseq: 2\nchannel: abc-1 2\n\n");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->version, "1.0");
    EXPECT_EQ(req->command, "JOIN");
    EXPECT_EQ(req->seq, 2u);
    EXPECT_EQ(req->headers, (header_map{{"seq", "2"}, {"channel", "abc-1 2"}}));
    EXPECT_EQ(req->body, "");
}

TEST(RequestParse, MixedLineEndsDoNotLeaveCarriageReturns) {
    // A carriage return before each line feed is dropped, and "\n\r\n" closes the block with a
    // blank "\r" line.
    auto req = parse("ZUL/1.1 WRAP\r\nseq: 3\nchannel: x\r\nother: y\n\r\nbody");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->command, "WRAP");
    EXPECT_EQ(req->seq, 3u);
    EXPECT_EQ(req->headers, (header_map{{"seq", "3"}, {"channel", "x"}, {"other", "y"}}));
    EXPECT_EQ(req->body, "body");

    // Here the blank line is a bare line feed after a "\r\n" line.
    auto lf_blank = parse("ZUL/1.1 WRAP\nseq: 3\r\n\nbody");
    ASSERT_NE(lf_blank, nullptr);
    EXPECT_EQ(lf_blank->command, "WRAP");
    EXPECT_EQ(lf_blank->headers, (header_map{{"seq", "3"}}));
    EXPECT_EQ(lf_blank->body, "body");
}

TEST(RequestParse, AnyVersionIsAccepted) {
    // The version is whatever follows "ZUL/" in the first word, unchecked, so "ZUL/ZUL/1" gives
    // "ZUL/1".
    for (const std::string version : {"1.1", "1.0", "2.0", "abc", "1.1/x", "ZUL/1"}) {
        auto req = parse("ZUL/" + version + " INIT\r\nseq: 1\r\n\r\n");
        ASSERT_NE(req, nullptr) << version;
        EXPECT_EQ(req->version, version);
    }
}

TEST(RequestParse, ZulSlashAloneGivesEmptyVersion) {
    auto req = parse("ZUL/ INIT\r\nseq: 1\r\n\r\n");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->version, "");
    EXPECT_EQ(req->command, "INIT");
}

TEST(RequestParse, LeadingBlanksSeveralBlanksAndExtraWords) {
    // The first line is split at runs of any white space; words after the second are ignored.
    auto req = parse("   ZUL/1.1    INIT   extra words here\r\nseq: 1\r\n\r\n");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->version, "1.1");
    EXPECT_EQ(req->command, "INIT");

    auto tabs = parse("\t \v\fZUL/1.1\t\v\fJOIN\f\tthird\r\nseq: 1\r\n\r\n");
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->version, "1.1");
    EXPECT_EQ(tabs->command, "JOIN");
}

TEST(RequestParse, OneWordGivesEmptyCommand) {
    // Trailing blanks and a carriage return do not form a command.
    for (const std::string first : {"ZUL/1.1", "ZUL/1.1   ", "ZUL/1.1\r", "  ZUL/1.1 \t\r"}) {
        auto req = parse(first + "\nseq: 1\r\n\r\n");
        ASSERT_NE(req, nullptr) << "'" << first << "'";
        EXPECT_EQ(req->version, "1.1");
        EXPECT_EQ(req->command, "");
    }
}

TEST(RequestParse, CommandKeepsItsCase) {
    auto req = parse("ZUL/1.1 init\r\nseq: 1\r\n\r\n");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->command, "init");
    auto other = parse("ZUL/1.1 BOGUS\r\nseq: 1\r\n\r\n");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->command, "BOGUS");
}

TEST(RequestParse, HeaderNamesAreLowerCasedAndTrimmedValuesKeepCase) {
    // Names are trimmed and lower-cased; values are trimmed but keep their case. The line is split
    // at its first colon followed by a blank, so "a: b: c" stays whole as the value.
    auto req = parse(
        "ZUL/1.1 INIT\r\n"
        "  SeQ  : 5\r\n"
        "Proto : RTSP\r\n"
        "\tHOST\t: \t Camera.Local \t\r\n"
        "X-Info: a: b: c \r\n"
        "Port:  554\r\n"
        "\r\n");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->seq, 5u);
    EXPECT_EQ(req->headers, (header_map{{"seq", "5"},
                                        {"proto", "RTSP"},
                                        {"host", "Camera.Local"},
                                        {"x-info", "a: b: c"},
                                        {"port", "554"}}));
}

TEST(RequestParse, EmptyHeaderValue) {
    // A value of only blanks trims to an empty string, and the header still counts as present.
    auto req = parse("ZUL/1.1 INIT\r\nseq: 1\r\nsocket: \r\nhost:    \r\n\r\n");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->headers, (header_map{{"seq", "1"}, {"socket", ""}, {"host", ""}}));
}

TEST(RequestParse, FirstOfRepeatedHeadersWins) {
    // Names are compared after lower-casing, so SEQ repeats seq; the first value is kept and later
    // ones are dropped.
    auto req = parse("ZUL/1.1 INIT\r\nseq: 5\r\nSEQ: 6\r\nHost: a\r\nhost: b\r\n\r\n");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->seq, 5u);
    EXPECT_EQ(req->headers, (header_map{{"seq", "5"}, {"host", "a"}}));
}

TEST(RequestParse, InvalidSecondSeqDoesNotMatter) {
    // Only the first seq line is read: a bad second one is ignored, a bad first one refuses the
    // request.
    auto req = parse("ZUL/1.1 INIT\r\nseq: 5\r\nseq: abc\r\n\r\n");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->seq, 5u);
    EXPECT_EQ(parse("ZUL/1.1 INIT\r\nseq: abc\r\nseq: 5\r\n\r\n"), nullptr);
}

TEST(RequestParse, LineOfBlanksDoesNotEndTheHeaderBlock) {
    // A line of only blanks is skipped; only an empty line, or one holding a lone carriage return,
    // ends the block.
    auto req = parse("ZUL/1.1 WRAP\r\nseq: 1\r\n   \r\nchannel: c\r\n \t\n\r\nbody");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->headers, (header_map{{"seq", "1"}, {"channel", "c"}}));
    EXPECT_EQ(req->body, "body");

    // Without a real blank line later the header block never closes.
    EXPECT_EQ(parse("ZUL/1.1 WRAP\r\nseq: 1\r\n   \r\n"), nullptr);
    EXPECT_EQ(parse("ZUL/1.1 WRAP\r\nseq: 1\r\n\t\n"), nullptr);
    EXPECT_EQ(parse("ZUL/1.1 WRAP\r\nseq: 1\r\n \r\nbody"), nullptr);
}

TEST(RequestParse, HeaderLineWithoutColonBlankContributesNothing) {
    // A line without a colon followed by a blank, such as "host:camera" or "proto :rtsp", adds no
    // header.
    auto req = parse(
        "ZUL/1.1 INIT\r\n"
        "seq: 1\r\n"
        "socket\r\n"
        "host:camera\r\n"
        "port:\r\n"
        "proto :rtsp\r\n"
        "\r\n");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->headers, (header_map{{"seq", "1"}}));
    EXPECT_FALSE(req->has_header("socket"));
    EXPECT_FALSE(req->has_header("host"));

    // "seq:1" carries no seq.
    EXPECT_EQ(parse("ZUL/1.1 INIT\r\nseq:1\r\n\r\n"), nullptr);
    EXPECT_EQ(parse("ZUL/1.1 INIT\r\nseq:\r\n\r\n"), nullptr);
}

TEST(RequestParse, HasHeader) {
    // has_header looks up the stored lower-case name exactly, so "Socket" misses.
    auto req = parse("ZUL/1.1 INIT\r\nseq: 1\r\nSocket: \r\n\r\n");
    ASSERT_NE(req, nullptr);
    EXPECT_TRUE(req->has_header("seq"));
    EXPECT_TRUE(req->has_header("socket"));
    EXPECT_FALSE(req->has_header("Socket"));
    EXPECT_FALSE(req->has_header("host"));
}

// ---------------------------------------------------------------------------
// request::parse: the seq readings

struct seq_case {
    std::string value;
    bool valid;
    std::uint32_t seq;
};

void PrintTo(const seq_case& c, std::ostream* os) { *os << "seq '" << c.value << "'"; }

class SeqTable : public ::testing::TestWithParam<seq_case> {};

TEST_P(SeqTable, Reads) {
    const auto& c = GetParam();
    auto req = parse("ZUL/1.1 INIT\r\nseq: " + c.value + "\r\n\r\n");
    // A refused seq refuses the whole request.
    if (!c.valid) {
        EXPECT_EQ(req, nullptr);
        return;
    }
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->seq, c.seq);
    // The response echoes the 32-bit unsigned form.
    EXPECT_EQ(zul::reply(req).get()->to_string(),
              "ZUL/1.1 200 OK\r\nseq: " + std::to_string(c.seq) + "\r\n\r\n");
}

// The seq reads as a signed 32-bit decimal number: leading blanks and one sign are allowed, digits
// are read up to the first non-digit, and "0x10" stops at the x, giving 0. The range is
// -2147483648 to 2147483647, stored as its unsigned bit pattern, so "-1" gives 4294967295, yet the
// text "4294967295" is out of range and refused.
INSTANTIATE_TEST_SUITE_P(Values, SeqTable,
                         ::testing::Values(seq_case{"0", true, 0},
                                           seq_case{"1", true, 1},
                                           seq_case{"12abc", true, 12},
                                           seq_case{"12 13", true, 12},
                                           seq_case{"1e3", true, 1},
                                           seq_case{"0x10", true, 0},
                                           seq_case{"007", true, 7},
                                           seq_case{"+3", true, 3},
                                           seq_case{"-1", true, 4294967295u},
                                           seq_case{"-0", true, 0},
                                           seq_case{"2147483647", true, 2147483647u},
                                           seq_case{"-2147483648", true, 2147483648u},
                                           seq_case{"00000000002147483647", true, 2147483647u},
                                           seq_case{"   42   ", true, 42},  // the value is trimmed
                                           seq_case{"", false, 0},
                                           seq_case{"abc", false, 0},
                                           seq_case{"a1", false, 0},
                                           seq_case{"+", false, 0},
                                           seq_case{"-", false, 0},
                                           seq_case{"+-3", false, 0},
                                           seq_case{"--3", false, 0},
                                           seq_case{"2147483648", false, 0},
                                           seq_case{"-2147483649", false, 0},
                                           seq_case{"4294967295", false, 0},
                                           seq_case{"99999999999999999999999", false, 0},
                                           seq_case{"-99999999999999999999999", false, 0}));

// ---------------------------------------------------------------------------
// request::parse: refused messages and the blank line

TEST(RequestParse, FirstWordMustBeginWithUpperCaseZulSlash) {
    // The first line must start, after blanks, with exactly "ZUL/"; an empty first line is refused
    // rather than skipped.
    EXPECT_EQ(parse(""), nullptr);
    EXPECT_EQ(parse("zul/1.1 INIT\r\nseq: 1\r\n\r\n"), nullptr);
    EXPECT_EQ(parse("Zul/1.1 INIT\r\nseq: 1\r\n\r\n"), nullptr);
    EXPECT_EQ(parse("ZUL 1.1 INIT\r\nseq: 1\r\n\r\n"), nullptr);
    EXPECT_EQ(parse("ZUL1.1 INIT\r\nseq: 1\r\n\r\n"), nullptr);
    EXPECT_EQ(parse("ZUL\r\nseq: 1\r\n\r\n"), nullptr);
    EXPECT_EQ(parse("XZUL/1.1 INIT\r\nseq: 1\r\n\r\n"), nullptr);
    EXPECT_EQ(parse("INIT ZUL/1.1\r\nseq: 1\r\n\r\n"), nullptr);
    EXPECT_EQ(parse("\r\nZUL/1.1 INIT\r\nseq: 1\r\n\r\n"), nullptr);
    EXPECT_EQ(parse("\nseq: 1\n\n"), nullptr);
}

TEST(RequestParse, HeaderBlockMustEndWithBlankLineAndItsLineFeed) {
    // No line after the first one.
    EXPECT_EQ(parse("ZUL/1.1 INIT"), nullptr);
    EXPECT_EQ(parse("ZUL/1.1 INIT\r\n"), nullptr);
    // Ends right after the line feed of the last header line.
    EXPECT_EQ(parse("ZUL/1.1 INIT\r\nseq: 1\r\n"), nullptr);
    EXPECT_EQ(parse("ZUL/1.1 INIT\nseq: 1\n"), nullptr);
    EXPECT_EQ(parse("ZUL/1.1 INIT\r\nseq: 1"), nullptr);
    // The blank line "\r" at the very end without its line feed.
    EXPECT_EQ(parse("ZUL/1.1 INIT\r\nseq: 1\r\n\r"), nullptr);

    // One more line feed makes either of them parse, with an empty body.
    for (const std::string text : {"ZUL/1.1 INIT\r\nseq: 1\r\n\n", "ZUL/1.1 INIT\nseq: 1\n\n",
                                   "ZUL/1.1 INIT\r\nseq: 1\r\n\r\n"}) {
        auto req = parse(text);
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(req->seq, 1u);
        EXPECT_EQ(req->body, "");
    }
}

TEST(RequestParse, BlankLineWithoutSeqIsRefused) {
    // A seq header in the header block is required; a seq after the blank line is body text.
    EXPECT_EQ(parse("ZUL/1.1 INIT\r\n\r\n"), nullptr);
    EXPECT_EQ(parse("ZUL/1.1 INIT\r\nhost: x\r\nport: 554\r\n\r\n"), nullptr);
    EXPECT_EQ(parse("ZUL/1.1 INIT\r\n\r\nseq: 1\r\n\r\n"), nullptr);  // seq in the body
    EXPECT_EQ(parse("ZUL/1.1 INIT\r\nsequence: 1\r\n\r\n"), nullptr);
    EXPECT_EQ(parse("ZUL/1.1 INIT\r\ns eq: 1\r\n\r\n"), nullptr);
}

TEST(RequestParse, BodyIsByteExact) {
    // The body is everything after the blank line, copied as is, including its own blank lines.
    const std::string body = "OPTIONS rtsp://cam/live RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: x\r\n\r\n";
    auto req = parse("ZUL/1.1 WRAP\r\nseq: 9\r\nchannel: c\r\n\r\n" + body);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->body, body);
    EXPECT_EQ(req->headers, (header_map{{"seq", "9"}, {"channel", "c"}}));

    static const char odd_bytes[] = "\r\n\r\n  \n\0\xFF\x01 ZUL/1.1 X\r\nseq: 2\r\n\r\n\n\n";
    // sizeof minus 1 keeps the embedded NUL byte and drops only the terminator of the array.
    const std::string odd(odd_bytes, sizeof odd_bytes - 1);
    auto odd_req = parse("ZUL/1.1 WRAP\nseq: 9\n\n" + odd);
    ASSERT_NE(odd_req, nullptr);
    EXPECT_EQ(odd_req->body, odd);
    EXPECT_EQ(odd_req->seq, 9u);

    // A carriage return after the closing "\r\n" is body, not part of the line end.
    auto one_byte = parse("ZUL/1.1 WRAP\r\nseq: 9\r\n\r\n\r");
    ASSERT_NE(one_byte, nullptr);
    EXPECT_EQ(one_byte->body, "\r");

    auto blanks = parse("ZUL/1.1 WRAP\r\nseq: 9\r\n\r\n   ");
    ASSERT_NE(blanks, nullptr);
    EXPECT_EQ(blanks->body, "   ");
}

TEST(RequestParse, NewRequestIsEmpty) {
    zul::request req;
    EXPECT_EQ(req.version, "");
    EXPECT_EQ(req.command, "");
    EXPECT_TRUE(req.headers.empty());
    EXPECT_EQ(req.body, "");
}

TEST(RequestParse, LongAndOddInputsNeverThrow) {
    // Long runs of line feeds, a huge version, a huge blank header line, NUL bytes and headers of
    // only colons must each give a result or nullptr without throwing.
    const std::string inputs[] = {std::string(100000, '\n'), "ZUL/" + std::string(100000, 'x'),
                                  "ZUL/1.1 X\r\n" + std::string(100000, ' '), std::string("\0\0\0", 3),
                                  "ZUL/1.1 X\r\n: \r\n\r\n", "ZUL/1.1 X\r\n: : : \r\n\r\n"};
    for (const auto& text : inputs)
        EXPECT_NO_THROW(parse(text));
    // A name of only blanks trims to the empty name and is kept.
    auto empty_name = parse("ZUL/1.1 X\r\nseq: 1\r\n  : v\r\n\r\n");
    ASSERT_NE(empty_name, nullptr);
    EXPECT_EQ(empty_name->headers, (header_map{{"seq", "1"}, {"", "v"}}));
}

// The header block holds at most max_header_lines lines, of any kind.
TEST(RequestParse, HeaderLinesAreBounded) {
    const std::size_t bound = zul::request::max_header_lines;
    ASSERT_EQ(bound, 1000u);
    // count header lines in all, the seq line plus count - 1 fillers; the first line and the
    // closing empty line are not counted, so 1000 parse and 1001 are refused.
    auto with_lines = [](std::size_t count, const std::string& filler) {
        std::string text = "ZUL/1.1 WRAP\r\nseq: 3\r\n";
        for (std::size_t i = 1; i < count; ++i)
            text += filler + std::to_string(i) + "\r\n";
        return text + "\r\nbody";
    };
    for (const std::string filler : {"x-header: ", "no colon and blank "}) {
        SCOPED_TRACE(filler);
        auto at_bound = parse(with_lines(bound, filler));
        ASSERT_NE(at_bound, nullptr);
        EXPECT_EQ(at_bound->seq, 3u);
        EXPECT_EQ(at_bound->body, "body");
        EXPECT_EQ(parse(with_lines(bound + 1, filler)), nullptr);
    }
    // Repeated names count as lines too, though the map keeps one.
    std::string repeated = "ZUL/1.1 WRAP\r\n";
    // bound + 1 seq lines, one over the limit, even though the map would hold a single entry.
    for (std::size_t i = 0; i <= bound; ++i)
        repeated += "seq: 1\r\n";
    EXPECT_EQ(parse(repeated + "\r\n"), nullptr);
}

// Requests are read from several threads once parsed; parsing itself is
// independent per call.
TEST(RequestParse, ConcurrentParsing) {
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 200; ++i) {
                auto req = zul::request::parse("ZUL/1.1 WRAP\r\nseq: " + std::to_string(i) + "\r\n\r\nX");
                // Each parse is checked for its own seq and body, so a mix-up between threads
                // shows as a failure.
                failures[t] += !req || req->seq != static_cast<std::uint32_t>(i) || req->body != "X";
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(failures[t], 0);
}

// ---------------------------------------------------------------------------
// response, reply

TEST(Response, DefaultReply) {
    auto req = request_with_seq("7");
    // A reply starts as 200 OK with no headers or body and holds the request it answers.
    zul::reply r(req);
    auto res = r.get();
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->request, req);
    EXPECT_EQ(res->code, 200u);
    EXPECT_EQ(res->version, "1.1");
    EXPECT_EQ(res->reason, "OK");
    EXPECT_TRUE(res->headers.empty());
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->to_string(), "ZUL/1.1 200 OK\r\nseq: 7\r\n\r\n");
}

TEST(Response, VersionIsAlwaysOneOne) {
    // The response version is 1.1 whatever the request carried, even none.
    auto req = parse("ZUL/9.9 INIT\r\nseq: 3\r\n\r\n");
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(zul::reply(req).get()->to_string(), "ZUL/1.1 200 OK\r\nseq: 3\r\n\r\n");
    auto no_version = parse("ZUL/ INIT\r\nseq: 3\r\n\r\n");
    ASSERT_NE(no_version, nullptr);
    EXPECT_EQ(zul::reply(no_version).get()->to_string(), "ZUL/1.1 200 OK\r\nseq: 3\r\n\r\n");
}

TEST(Response, SetStatusInOneChain) {
    auto req = request_with_seq("7");
    // set_status returns the reply, so status and get() chain in one expression.
    EXPECT_EQ(zul::reply(req).set_status(404, "Control connection not found").get()->to_string(),
              "ZUL/1.1 404 Control connection not found\r\nseq: 7\r\n\r\n");
    EXPECT_EQ(zul::reply(req).set_status(400, "Bad request").get()->to_string(),
              "ZUL/1.1 400 Bad request\r\nseq: 7\r\n\r\n");
    // Any code from 0 to 65535 is written as a number; an empty reason leaves the space after the
    // code.
    EXPECT_EQ(zul::reply(req).set_status(65535, "").get()->to_string(), "ZUL/1.1 65535 \r\nseq: 7\r\n\r\n");
    EXPECT_EQ(zul::reply(req).set_status(0, "zero").get()->to_string(), "ZUL/1.1 0 zero\r\nseq: 7\r\n\r\n");
}

TEST(Response, SetStatusReturnsTheSameReplyAndCopiesShare) {
    auto req = request_with_seq("1");
    zul::reply r(req);
    EXPECT_EQ(&r.set_status(500, "x"), &r);
    EXPECT_EQ(r.get()->code, 500u);
    EXPECT_EQ(r.get()->reason, "x");

    // Copies of a reply share one response, so a status set through the copy shows through the
    // original.
    zul::reply copy = r;
    EXPECT_EQ(copy.get(), r.get());
    copy.set_status(201, "Created");
    EXPECT_EQ(r.get()->code, 201u);
    EXPECT_EQ(r.get()->reason, "Created");
    // get() gives a further reference to the same response.
    EXPECT_EQ(r.get(), r.get());
}

TEST(Response, SeqLineComesFromTheRequestNotFromHeaders) {
    // The seq line is written from the parsed number, so "0012abc" comes back as 12, not as the
    // header's text.
    auto req = request_with_seq("0012abc");
    auto res = zul::reply(req).get();
    EXPECT_EQ(res->to_string(), "ZUL/1.1 200 OK\r\nseq: 12\r\n\r\n");
}

TEST(Response, ChannelHeaderFollowsTheSeqLine) {
    auto req = parse("ZUL/1.1 INIT\r\nseq: 1\r\nproto: rtsp\r\nhost: cam\r\nport: 554\r\n\r\n");
    ASSERT_NE(req, nullptr);
    auto res = zul::reply(req).get();
    // Extra headers go after the seq line; the value is written unchanged.
    res->headers["channel"] = "example.com-1 1804289383";
    EXPECT_EQ(res->to_string(), "ZUL/1.1 200 OK\r\nseq: 1\r\nchannel: example.com-1 1804289383\r\n\r\n");
}

TEST(Response, BodyIsAppendedUnchanged) {
    auto req = request_with_seq("4");
    auto res = zul::reply(req).get();
    res->body = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE\r\n\r\n";
    EXPECT_EQ(res->to_string(),
              "ZUL/1.1 200 OK\r\nseq: 4\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE\r\n\r\n");

    res->body = std::string("\0\n\r", 3);
    static const char expected[] = "ZUL/1.1 200 OK\r\nseq: 4\r\n\r\n\0\n\r";
    EXPECT_EQ(res->to_string(), std::string(expected, sizeof expected - 1));
}

TEST(Response, HeaderAndBody) {
    auto req = request_with_seq("2");
    auto res = zul::reply(req).set_status(302, "Moved").get();
    res->headers["channel"] = "c";
    res->body = "b";
    EXPECT_EQ(res->to_string(), "ZUL/1.1 302 Moved\r\nseq: 2\r\nchannel: c\r\n\r\nb");
}

TEST(Response, SeveralHeadersInTheMapsOwnOrder) {
    auto req = request_with_seq("5");
    auto res = zul::reply(req).get();
    // The headers come out in the unordered map's iteration order, so the expected text is built
    // by walking the same map.
    res->headers = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
    std::string expected = "ZUL/1.1 200 OK\r\nseq: 5\r\n";
    for (const auto& header : res->headers)
        expected += header.first + ": " + header.second + "\r\n";
    expected += "\r\nbody";
    res->body = "body";
    EXPECT_EQ(res->to_string(), expected);
}

TEST(Response, ConstructorDefaultsAndArguments) {
    // "-2" is stored as 4294967294, and that is how the seq line shows it.
    auto req = request_with_seq("-2");
    zul::response plain(req);
    EXPECT_EQ(plain.version, "1.1");
    EXPECT_EQ(plain.code, 200u);
    EXPECT_EQ(plain.reason, "OK");
    EXPECT_EQ(plain.to_string(), "ZUL/1.1 200 OK\r\nseq: 4294967294\r\n\r\n");

    // The code is wider than 16 bits, so 4000000000 is written in full.
    zul::response custom(req, "2.0", 4000000000u, "Big");
    EXPECT_EQ(custom.to_string(), "ZUL/2.0 4000000000 Big\r\nseq: 4294967294\r\n\r\n");

    auto made = zul::make_response(req);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->request, req);
    EXPECT_EQ(made->to_string(), "ZUL/1.1 200 OK\r\nseq: 4294967294\r\n\r\n");
}

// to_string leaves the response and its request as they were, so calling it twice gives the same
// text.
TEST(Response, ToStringChangesNothing) {
    auto req = request_with_seq("8");
    auto res = zul::reply(req).get();
    res->headers["channel"] = "c";
    std::string first = res->to_string();
    EXPECT_EQ(res->to_string(), first);
    EXPECT_EQ(res->headers.size(), 1u);
    EXPECT_EQ(req->seq, 8u);
}

}  // namespace
