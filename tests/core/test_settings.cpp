// Unit tests of the settings store: zul::settings,
// zul::to_int and zul::utf8_to_wide.
//
// settings::instance() is a process-wide store that can be filled only once,
// so every test below works on its own zul::settings object.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/settings.hpp"
#include "platform/text.hpp"

namespace {

namespace fs = std::filesystem;

// Redirects std::cout into a string for the lifetime of the object.
class cout_capture {
public:
    // The constructor swaps std::cout's buffer for the stringstream's and keeps the previous one.
    // This works because buffer is declared before old, so it is already constructed when its
    // rdbuf() is taken in the initialiser.
    cout_capture() : old(std::cout.rdbuf(buffer.rdbuf())) {}
    // Putting the saved buffer back before buffer is destroyed keeps std::cout from writing into a
    // destroyed stringstream once the capture ends.
    ~cout_capture() { std::cout.rdbuf(old); }
    // Copies are deleted so that only one object ever hands the saved buffer back to std::cout.
    cout_capture(const cout_capture&) = delete;
    cout_capture& operator=(const cout_capture&) = delete;
    // Returns a copy of everything written so far. It can therefore be read while the capture is
    // still active, which is how init reads it before the destructor runs.
    std::string text() const { return buffer.str(); }

private:
    std::stringstream buffer;
    // This is std::cout's buffer from before construction. It is not owned here and is only handed
    // back in the destructor.
    std::streambuf* old;
};

// The exact what() text expected from every getter of a store that holds no values.
const char* const not_initialized = "settings is not initialized";

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter is shared by every test of the fixture. Together with the process id it
        // gives each test its own directory, for example zul_core_settings_1234_0 and then
        // zul_core_settings_1234_1, so tests never share files.
        static std::atomic<int> counter{0};
        dir = fs::temp_directory_path() /
              ("zul_core_settings_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        // create_directories throws on failure, which fails the test during SetUp.
        fs::create_directories(dir);
    }
    void TearDown() override {
        // The error_code overload of remove_all is used so that a failed delete cannot throw out
        // of TearDown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Writes bytes exactly as given and returns the path as narrow text.
    std::string write(const std::string& name, const std::string& bytes) {
        // string() gives the narrow path, which init later receives in widened form.
        std::string path = (dir / name).string();
        // Binary mode writes "\r\n" and any other bytes unchanged, so the line-ending tests really
        // see carriage returns. trunc lets a test rewrite the same file between two inits.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // out is destroyed on return, which closes and flushes the file before the caller hands
        // the path to init.
        return path;
    }

    // Runs init on the file and returns what it wrote to standard output.
    static std::string init(zul::settings& store, const std::string& path) {
        // capture is created before the call, so whatever init prints lands in the string.
        // std::cout is restored when this function returns.
        cout_capture capture;
        // init takes a wide path, so the narrow test path is widened first.
        store.init(zul::platform::widen(path));
        return capture.text();
    }

    // Reads the given file content into a fresh store; expects no output.
    std::shared_ptr<zul::settings> load(const std::string& bytes) {
        // Each call makes a new store, so the process-wide instance() is never filled by these
        // tests.
        auto store = std::make_shared<zul::settings>();
        // EXPECT is used rather than ASSERT because gtest's fatal assertions need a void function.
        // A printed message is reported as a failure, but the store is still returned.
        EXPECT_EQ(init(*store, write("test.ini", bytes)), "");
        return store;
    }

    // dir is set anew in SetUp for each test and removed in TearDown.
    fs::path dir;
};

// Every getter of an empty store throws "settings is not initialized",
// whatever default is passed.
void expect_uninitialized(const zul::settings& store) {
    // check passes only if call throws a std::runtime_error whose message equals not_initialized.
    // Returning normally, or throwing any other type, is reported as a failure.
    auto check = [](auto&& call, const char* what) {
        // The trace adds what to any failure message, so the failing getter is named.
        SCOPED_TRACE(what);
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), not_initialized);
        } catch (...) {
            ADD_FAILURE() << "an exception of an unexpected type";
        }
    };
    // Each getter is called once with a real default and once with an empty or zero one. This
    // shows that no default is returned in place of the exception.
    check([&] { store.get_string("General.port", "8080"); }, "get_string");
    check([&] { store.get_string("x", ""); }, "get_string empty default");
    check([&] { store.get_wstring("General.plugin_path", L"C:\\plugins"); }, "get_wstring");
    check([&] { store.get_wstring("x", L""); }, "get_wstring empty default");
    check([&] { store.get_list("ACL.allow", {"127.0.0.1"}); }, "get_list");
    check([&] { store.get_list("x", {}); }, "get_list empty default");
    check([&] { store.get_int("General.port", 8080); }, "get_int");
    check([&] { store.get_int("x", 0); }, "get_int zero default");
}

// ---------------------------------------------------------------------------
// The store object itself

TEST(SettingsStore, CanBeConstructedDirectly) {
    // A store on the stack and one on the heap both start without values.
    zul::settings plain;
    expect_uninitialized(plain);
    auto shared = std::make_shared<zul::settings>();
    expect_uninitialized(*shared);
}

TEST(SettingsStore, InstanceIsOneSharedObject) {
    // Two calls are compared by raw pointer to show they share one object. No init is done on it
    // here, so the process-wide store stays unfilled.
    auto first = zul::settings::instance();
    auto second = zul::settings::instance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first.get(), second.get());
}

// ---------------------------------------------------------------------------
// Files that fill nothing

TEST_F(SettingsTest, MissingFileWritesCannotOpenAndStaysEmpty) {
    zul::settings store;
    std::string path = (dir / "missing.ini").string();
    // The message quotes the path as given and ends with a newline. The failed open leaves the
    // store without values.
    EXPECT_EQ(init(store, path), "settings::init, error: cannot open INI file " + path + "\n");
    expect_uninitialized(store);
}

TEST_F(SettingsTest, MissingFileMessageCarriesNarrowedNonAsciiPath) {
    zul::settings store;
    // The suffix holds ü and €. The expected message below shows init narrowing them to UTF-8
    // bytes when it reports the path.
    std::wstring wide = zul::platform::widen(dir.string()) + L"/f\u00fcr-\u20ac.ini";
    // Capture is set up by hand here because the init helper only takes a narrow path.
    cout_capture capture;
    store.init(wide);
    // The narrow path of the file functions: UTF-8 on this platform.
    EXPECT_EQ(capture.text(),
              "settings::init, error: cannot open INI file " + dir.string() + "/f\xC3\xBCr-\xE2\x82\xAC.ini\n");
    expect_uninitialized(store);
}

TEST_F(SettingsTest, NonAsciiPathOpens) {
    // The file name holds the UTF-8 bytes of ü. init receives the widened form and must reach
    // these same bytes again for the file to open.
    std::string path = write("f\xC3\xBCr.ini", "[General]\nport=1\n");
    zul::settings store;
    EXPECT_EQ(init(store, path), "");
    // get_int returns an unsigned 32-bit value, hence the u suffix on every expected number.
    EXPECT_EQ(store.get_int("General.port", 0), 1u);
}

TEST_F(SettingsTest, EmptyFileStaysEmptyWithoutMessage) {
    // An empty file prints nothing yet leaves the store unfilled, so getters keep throwing instead
    // of giving defaults.
    auto store = load("");
    expect_uninitialized(*store);
}

TEST_F(SettingsTest, CommentsAndBlankLinesOnlyStayEmptyWithoutMessage) {
    // Blank lines of spaces, tabs or CR are skipped, and so are lines whose first non-blank is #.
    // This holds even when such a line holds an = or looks like a section header.
    auto store = load("# a comment\n\n   \n\t\t\n  # indented comment = with equals\r\n#[General]\n#port=1\n\r\n");
    expect_uninitialized(*store);
}

TEST_F(SettingsTest, SectionLinesOnlyStayEmptyWithoutMessage) {
    // Section headers alone add no key, so the store stays unfilled.
    auto store = load("[General]\n[ACL]\n");
    expect_uninitialized(*store);
}

TEST_F(SettingsTest, ByteOrderMarkRejectsWholeFile) {
    zul::settings store;
    // The file starts with a UTF-8 byte order mark, which is not stripped. The first line is
    // therefore not read as a section header, and the whole file is rejected with those three
    // bytes quoted.
    std::string path = write("bom.ini", "\xEF\xBB\xBF[General]\nport=9000\nplugin_path=C:\\p\n");
    EXPECT_EQ(init(store, path),
              "settings::init, error: the options configuration file contains an invalid line "
              "'\xEF\xBB\xBF[General]'\n");
    expect_uninitialized(store);
}

TEST_F(SettingsTest, InvalidLineRejectsWholeFileAndNamesTheTrimmedLine) {
    zul::settings store;
    // The quoted line is trimmed of blanks and tabs and cut at its #. The = inside the comment
    // does not turn the line into a setting.
    std::string path = write("bad.ini", "[General]\nport=9000\n   not a setting \t # comment = here\nother=1\n");
    EXPECT_EQ(init(store, path),
              "settings::init, error: the options configuration file contains an invalid line "
              "'not a setting'\n");
    // Nothing of the file is stored, not even the lines before the bad one.
    expect_uninitialized(store);
}

// Boost fills its message by replacing "%name%" placeholders until none is
// left; a line holding one must be named as written, and must not hang init.
TEST_F(SettingsTest, InvalidLineIsNamedVerbatimWhateverPercentSignsItHolds) {
    // Pairs the file's content with the exact line the error message must quote.
    struct row {
        const char* file;
        const char* named;
    };
    const row rows[] = {
        {"%prefix%\n", "%prefix%"},
        {"%canonical_option% %option%\n", "%canonical_option% %option%"},
        {"50% done\n", "50% done"},
        // the fuzzer's input, minimised, then one that grows the message on each pass
        {"%invalid_line%\n", "%invalid_line%"},
        {"[General]\nport=1\nx %invalid_line% y\n", "x %invalid_line% y"},
    };
    // Every row uses a fresh store and rewrites percent.ini, so one row's file never leaks into
    // the next.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        zul::settings store;
        EXPECT_EQ(init(store, write("percent.ini", r.file)),
                  std::string("settings::init, error: the options configuration file contains an invalid line '") +
                      r.named + "'\n");
        expect_uninitialized(store);
    }
}

TEST_F(SettingsTest, InvalidLineWithCarriageReturnLineEnds) {
    zul::settings store;
    // The quoted line is 'junk' without its trailing carriage return.
    std::string path = write("bad.ini", "[General]\r\nport=9000\r\njunk\r\n");
    EXPECT_EQ(init(store, path),
              "settings::init, error: the options configuration file contains an invalid line 'junk'\n");
    expect_uninitialized(store);
}

// ---------------------------------------------------------------------------
// Keys and values

TEST_F(SettingsTest, BasicFile) {
    // Each key is the section name, a dot and the setting name, as in General.port. get_wstring
    // converts the same stored bytes.
    auto store = load(
        "[General]\n"
        "port=8081\n"
        "plugin_path=C:\\Program Files\\zul\\plugins\n"
        "[ACL]\n"
        "allow=127.0.0.1\n"
        "default=deny\n");
    EXPECT_EQ(store->get_int("General.port", 8080), 8081u);
    EXPECT_EQ(store->get_string("General.plugin_path", ""), "C:\\Program Files\\zul\\plugins");
    EXPECT_EQ(store->get_wstring("General.plugin_path", L""), L"C:\\Program Files\\zul\\plugins");
    EXPECT_EQ(store->get_list("ACL.allow", {}), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(store->get_string("ACL.default", "x"), "deny");
}

TEST_F(SettingsTest, AbsentKeysGiveTheDefault) {
    auto store = load("[General]\nport=8081\n");
    EXPECT_EQ(store->get_string("General.missing", "dflt"), "dflt");
    EXPECT_EQ(store->get_wstring("General.missing", L"wide dflt"), L"wide dflt");
    // An absent key returns the default list exactly as passed, whether it holds entries or is
    // empty.
    EXPECT_EQ(store->get_list("ACL.allow", {"127.0.0.1"}), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(store->get_list("ACL.deny", {}), std::vector<std::string>{});
    EXPECT_EQ(store->get_int("General.other", 77), 77u);
    EXPECT_EQ(store->get_int("port", 5), 5u);  // the key is "General.port", not "port"
}

TEST_F(SettingsTest, KeysAreCaseSensitive) {
    // Only "general.port" is stored, so any lookup with different letter case falls back to its
    // default.
    auto store = load("[general]\nport=9000\n");
    EXPECT_EQ(store->get_int("General.port", 8080), 8080u);
    EXPECT_EQ(store->get_string("General.port", "d"), "d");
    EXPECT_EQ(store->get_int("general.port", 8080), 9000u);
    EXPECT_EQ(store->get_int("general.Port", 1), 1u);
}

TEST_F(SettingsTest, RepeatedNamesAcrossRepeatedSectionsKeepFileOrder) {
    auto store = load(
        "[ACL]\n"
        "allow=10.0.0.1\n"
        "allow=10.0.0.2\n"
        "[General]\n"
        "port=1\n"
        "[ACL]\n"
        "allow=10.0.0.3\n");
    // Values of a repeated name accumulate in file order, even when the section reappears after
    // another one. get_string returns only the first of them.
    EXPECT_EQ(store->get_list("ACL.allow", {}),
              (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(store->get_string("ACL.allow", ""), "10.0.0.1");
}

TEST_F(SettingsTest, DuplicateValuesStay) {
    // Equal values and an empty value are all kept, giving four entries.
    auto store = load("[ACL]\nallow=a\nallow=a\nallow=\nallow=a\n");
    EXPECT_EQ(store->get_list("ACL.allow", {}), (std::vector<std::string>{"a", "a", "", "a"}));
}

TEST_F(SettingsTest, CommentAfterValueIsRemovedAndValueTrimmed) {
    // The text from # on is dropped and the rest trimmed. The = and ? inside the URL stay part of
    // the value.
    auto store = load("[CAMERAS]\nurl = rtsp://cam/live?x=1 # main\n");
    EXPECT_EQ(store->get_string("CAMERAS.url", ""), "rtsp://cam/live?x=1");
    EXPECT_EQ(store->get_list("CAMERAS.url", {}), std::vector<std::string>{"rtsp://cam/live?x=1"});
}

TEST_F(SettingsTest, ValueMayHoldFurtherEqualsSigns) {
    // Only the first = separates the name from the value.
    auto store = load("[S]\nk = a=b = c\n");
    EXPECT_EQ(store->get_string("S.k", ""), "a=b = c");
}

TEST_F(SettingsTest, NamesAndValuesAreTrimmedOfBlanksTabsAndCarriageReturns) {
    // The section line is trimmed too: the leading tab and the trailing blanks and CR go, leaving
    // General.
    auto store = load("\t[General]  \r\n \t port \t=\t 8082 \t\r\n");
    EXPECT_EQ(store->get_string("General.port", ""), "8082");
    EXPECT_EQ(store->get_int("General.port", 0), 8082u);
}

TEST_F(SettingsTest, CarriageReturnLineFeedLineEnds) {
    auto store = load("[General]\r\nport=9000\r\nplugin_path=C:\\x\r\n");
    EXPECT_EQ(store->get_string("General.port", ""), "9000");
    EXPECT_EQ(store->get_string("General.plugin_path", ""), "C:\\x");
}

TEST_F(SettingsTest, LastLineWithoutLineFeed) {
    // A final line without a line feed is still read.
    auto store = load("[General]\nport=9000");
    EXPECT_EQ(store->get_int("General.port", 0), 9000u);
}

// An empty value behaves differently per getter. get_string gives "", get_list gives one empty
// entry, get_wstring falls back to its default, and get_int has no digit to read, so it gives 42.
TEST_F(SettingsTest, EmptyValueGetStringGivesEmptyGetWstringGivesDefault) {
    auto store = load("[General]\nplugin_path=\nport=1\n");
    EXPECT_EQ(store->get_string("General.plugin_path", "dflt"), "");
    EXPECT_EQ(store->get_wstring("General.plugin_path", L"C:\\plugins"), L"C:\\plugins");
    EXPECT_EQ(store->get_list("General.plugin_path", {"x"}), std::vector<std::string>{""});
    EXPECT_EQ(store->get_int("General.plugin_path", 42), 42u);
}

// One empty value is enough for the store to count as filled. Absent keys then give their defaults
// instead of throwing.
TEST_F(SettingsTest, FileWithOnlyAnEmptyValueIsFilled) {
    auto store = load("[General]\nplugin_path=\n");
    EXPECT_EQ(store->get_string("General.plugin_path", "dflt"), "");
    EXPECT_EQ(store->get_string("other", "dflt"), "dflt");
}

TEST_F(SettingsTest, SectionEndingInDotIsNotDoubled) {
    // For section "Main." the key becomes Main.x, so no second dot is added.
    auto store = load("[Main.]\nx=1\n");
    EXPECT_EQ(store->get_string("Main.x", ""), "1");
    EXPECT_EQ(store->get_string("Main..x", "absent"), "absent");
}

TEST_F(SettingsTest, NameBeforeAnySectionIsAKeyOfItsOwn) {
    // A name before any section becomes a key without a leading dot.
    auto store = load("x=1\n[General]\nx=2\n");
    EXPECT_EQ(store->get_string("x", ""), "1");
    EXPECT_EQ(store->get_string("General.x", ""), "2");
    EXPECT_EQ(store->get_string(".x", "absent"), "absent");
}

TEST_F(SettingsTest, SectionNameIsNotTrimmed) {
    // Blanks inside the brackets stay part of the section name.
    auto store = load("[ General ]\nport=1\n");
    EXPECT_EQ(store->get_string(" General .port", ""), "1");
    EXPECT_EQ(store->get_string("General.port", "absent"), "absent");
}

TEST_F(SettingsTest, ValuesAreStoredAsBytes) {
    // UTF-8 bytes stay as they are; get_wstring converts them.
    auto store = load("[CAMERAS]\nname=Kamera S\xC3\xBC" "d \xE2\x82\xAC\n");
    EXPECT_EQ(store->get_string("CAMERAS.name", ""), "Kamera S\xC3\xBC" "d \xE2\x82\xAC");
    EXPECT_EQ(store->get_wstring("CAMERAS.name", L""), L"Kamera S\u00fcd \u20ac");
}

TEST_F(SettingsTest, GetWstringOfInvalidUtf8Throws) {
    // Byte FF never occurs in UTF-8. get_string returns the bytes unchanged, while get_wstring
    // throws range_error "bad conversion" instead of returning its default.
    auto store = load("[General]\nplugin_path=C:\\\xFF\\x\n");
    EXPECT_EQ(store->get_string("General.plugin_path", ""), "C:\\\xFF\\x");
    try {
        store->get_wstring("General.plugin_path", L"dflt");
        ADD_FAILURE() << "no exception";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "bad conversion");
    }
}

TEST_F(SettingsTest, GetIntReadsTheFirstValue) {
    // get_int reads only the first value of a repeated name, and only the digits at its start, so
    // "8081x" gives 8081.
    auto store = load("[General]\nport=8081x\nport=1\n");
    EXPECT_EQ(store->get_int("General.port", 8080), 8081u);
}

TEST_F(SettingsTest, GetIntReadingsFromFile) {
    struct row {
        const char* value;
        std::uint32_t expected;
    };
    const std::uint32_t dflt = 8080;
    // Worked values: "-1" wraps to 4294967295, and "4294967296" exceeds 32 bits, so it gives the
    // default 8080.
    const row rows[] = {
        {"8081x", 8081},       {"abc", dflt},   {"", dflt},   {"-1", 4294967295u},
        {"4294967296", dflt},  {"4294967295", 4294967295u},  {"+5", 5},
        {"0", 0},
    };
    std::string file = "[T]\n";
    // Names k0, k1 and so on are built from the row index so the second loop looks up the matching
    // row.
    for (std::size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i)
        file += "k" + std::to_string(i) + "=" + rows[i].value + "\n";
    auto store = load(file);
    for (std::size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        SCOPED_TRACE(std::string("value '") + rows[i].value + "'");
        EXPECT_EQ(store->get_int("T.k" + std::to_string(i), dflt), rows[i].expected);
    }
}

// ---------------------------------------------------------------------------
// A second init

TEST_F(SettingsTest, SecondInitAfterSuccessDoesNothing) {
    zul::settings store;
    std::string path = write("a.ini", "[General]\nport=1\n");
    // The first successful init fills the store. The calls that follow check that every later init
    // is ignored.
    EXPECT_EQ(init(store, path), "");
    // Another file's content is not read...
    EXPECT_EQ(init(store, write("b.ini", "[General]\nport=2\nextra=3\n")), "");
    EXPECT_EQ(store.get_int("General.port", 0), 1u);
    EXPECT_EQ(store.get_string("General.extra", "absent"), "absent");
    // ...and a missing file is not even opened: no message.
    EXPECT_EQ(init(store, (dir / "missing.ini").string()), "");
    // Nor is an invalid one read.
    EXPECT_EQ(init(store, write("c.ini", "garbage\n")), "");
    // get_list still shows exactly one port value, so nothing from the other files was added.
    EXPECT_EQ(store.get_list("General.port", {}), std::vector<std::string>{"1"});
}

TEST_F(SettingsTest, SecondInitAfterFailedOpenReadsAgain) {
    zul::settings store;
    std::string path = (dir / "late.ini").string();
    // Only the failure message matters here; the store stays unfilled, so a later init counts as
    // the first.
    EXPECT_NE(init(store, path), "");
    expect_uninitialized(store);
    write("late.ini", "[General]\nport=3\n");
    EXPECT_EQ(init(store, path), "");
    EXPECT_EQ(store.get_int("General.port", 0), 3u);
}

TEST_F(SettingsTest, SecondInitAfterInvalidLineReadsAgain) {
    zul::settings store;
    std::string path = write("s.ini", "[General]\nport=3\nbad\n");
    // A file rejected for a bad line keeps none of its earlier lines, so rewriting it and calling
    // init again reads it afresh.
    EXPECT_NE(init(store, path), "");
    expect_uninitialized(store);
    write("s.ini", "[General]\nport=4\n");
    EXPECT_EQ(init(store, path), "");
    EXPECT_EQ(store.get_int("General.port", 0), 4u);
}

TEST_F(SettingsTest, SecondInitAfterEmptyFileReadsAgain) {
    zul::settings store;
    std::string path = write("e.ini", "# nothing yet\n");
    // A file holding only comments leaves the store unfilled, so the next init still reads.
    EXPECT_EQ(init(store, path), "");
    expect_uninitialized(store);
    write("e.ini", "[General]\nport=5\n");
    EXPECT_EQ(init(store, path), "");
    EXPECT_EQ(store.get_int("General.port", 0), 5u);
}

// ---------------------------------------------------------------------------
// to_int

struct to_int_case {
    // text is the input to to_int, dflt the value returned when no number can be read, and
    // expected the result.
    const char* text;
    std::uint32_t dflt;
    std::uint32_t expected;
};

class ToIntTable : public ::testing::TestWithParam<to_int_case> {};

TEST_P(ToIntTable, Reads) {
    const auto& c = GetParam();
    // The input text is added to the failure message, since the parameter itself prints as raw
    // bytes.
    EXPECT_EQ(zul::to_int(c.text, c.dflt), c.expected) << "text '" << c.text << "'";
}

// Trace of the rules these rows show. Leading digits are read and the rest ignored, so "0x10"
// gives 0. A sign without digits gives the default. A minus negates modulo 2^32: "-4294967295"
// gives 4294967296 - 4294967295 = 1. More than 32 bits of digits gives the default even after a
// minus. Leading white space is skipped before an optional sign, and leading zeros are harmless.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ToIntTable,
    ::testing::Values(
        to_int_case{"8081", 1, 8081},
        to_int_case{"8081x", 1, 8081},            // rest of the text ignored
        to_int_case{"12 34", 1, 12},
        to_int_case{"5.9", 1, 5},
        to_int_case{"0x10", 1, 0},
        to_int_case{"abc", 7, 7},                 // no digit: default
        to_int_case{"x12", 7, 7},
        to_int_case{"", 7, 7},
        to_int_case{"   ", 7, 7},
        to_int_case{"+", 7, 7},
        to_int_case{"-", 7, 7},
        to_int_case{"+-5", 7, 7},
        to_int_case{"-1", 7, 4294967295u},        // negation modulo 2^32
        to_int_case{"-2", 7, 4294967294u},
        to_int_case{"-0", 7, 0},
        to_int_case{"-4294967295", 7, 1},
        to_int_case{"-4294967296", 7, 7},         // digits exceed 32 bits
        to_int_case{"4294967295", 7, 4294967295u},
        to_int_case{"4294967296", 7, 7},
        to_int_case{"99999999999999999999", 7, 7},
        to_int_case{"  42", 7, 42},               // leading white space skipped
        to_int_case{"\t\r\n\v\f 42", 7, 42},
        to_int_case{"+5", 7, 5},
        to_int_case{" +5", 7, 5},
        to_int_case{"00012", 7, 12},
        to_int_case{"0", 7, 0},
        to_int_case{"abc", 0, 0},
        to_int_case{"abc", 4294967295u, 4294967295u}));

// ---------------------------------------------------------------------------
// utf8_to_wide

TEST(Utf8ToWide, ConvertsValidText) {
    // The last case builds strings with an explicit length of 3, so the embedded NUL is converted
    // instead of ending the text.
    EXPECT_EQ(zul::utf8_to_wide(""), L"");
    EXPECT_EQ(zul::utf8_to_wide("C:\\plugins"), L"C:\\plugins");
    EXPECT_EQ(zul::utf8_to_wide("S\xC3\xBC" "d"), L"S\u00fcd");
    EXPECT_EQ(zul::utf8_to_wide("\xE2\x82\xAC"), L"\u20ac");
    EXPECT_EQ(zul::utf8_to_wide(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
}

TEST(Utf8ToWide, ByteOrderMarkConvertsLikeAnyCharacter) {
    // U+FEFF converts like any other character here, whereas settings init rejects a line that
    // starts with it.
    EXPECT_EQ(zul::utf8_to_wide("\xEF\xBB\xBFx"), L"\ufeffx");
}

TEST(Utf8ToWide, CharactersBeyondTheBasicPlane) {
    // U+1F3A5 and U+10FFFF, the highest code point accepted. Wide text is
    // UTF-16 where wchar_t has 16 bits and UTF-32 where it has 32.
    std::wstring film = zul::utf8_to_wide("\xF0\x9F\x8E\xA5");
    std::wstring last = zul::utf8_to_wide("\xF4\x8F\xBF\xBF");
    // The branch is chosen by wchar_t's size. U+1F3A5 minus 0x10000 is 0xF3A5. Its top ten bits,
    // 0x3C, give 0xD800 + 0x3C = 0xD83C, and its low ten bits, 0x3A5, give 0xDC00 + 0x3A5 =
    // 0xDFA5.
    if (sizeof(wchar_t) == 2) {
        EXPECT_EQ(film, std::wstring({wchar_t(0xD83C), wchar_t(0xDFA5)}));
        EXPECT_EQ(last, std::wstring({wchar_t(0xDBFF), wchar_t(0xDFFF)}));
    } else {
        EXPECT_EQ(film, std::wstring(1, wchar_t(0x1F3A5)));
        EXPECT_EQ(last, std::wstring(1, wchar_t(0x10FFFF)));
    }
}

// Each parameter is a byte string that is not valid UTF-8.
class Utf8ToWideInvalid : public ::testing::TestWithParam<std::string> {};

TEST_P(Utf8ToWideInvalid, ThrowsBadConversion) {
    // A range_error with what() equal to "bad conversion" passes. No exception, or an exception of
    // another type, is reported.
    try {
        zul::utf8_to_wide(GetParam());
        ADD_FAILURE() << "no exception";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "bad conversion");
    } catch (...) {
        ADD_FAILURE() << "an exception of an unexpected type";
    }
}

// The bad bytes appear at the start, middle and end of these inputs. Every one must throw, so no
// partial wide text is ever returned.
INSTANTIATE_TEST_SUITE_P(Texts, Utf8ToWideInvalid,
                         ::testing::Values(std::string("\xFF"),              // never valid
                                           std::string("abc\xFE"),
                                           std::string("a\x80" "b"),         // stray continuation byte
                                           std::string("\xC3"),              // truncated sequence
                                           std::string("x\xE2\x82"),
                                           std::string("\xF0\x9F\x8E"),
                                           std::string("\xC3(x"),            // bad continuation
                                           std::string("\xC0\x80"),          // over-long form
                                           std::string("\xF4\x90\x80\x80"),  // above U+10FFFF
                                           std::string("\xED\xA0\x80"),      // a surrogate, U+D800
                                           std::string("a\xED\xBF\xBF" "b")  // a surrogate, U+DFFF
                                           ));

}  // namespace
