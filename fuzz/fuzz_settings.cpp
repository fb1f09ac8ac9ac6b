// The settings store filled from any file text, and to_int and utf8_to_wide
// on the same bytes. The store reads only files: each input is written to a
// file of this process first.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "core/text.hpp"
#include "fuzz/support.hpp"
#include "platform/text.hpp"
#include "platform/utf.hpp"

namespace {

using fuzz::check;
// Made once per process; every input overwrites this one file, so each run reads only its own
// bytes.
const std::string ini_path = fuzz::scratch_file("fuzz.ini");

// Swallows what init writes about rejected files.
class null_buffer : public std::streambuf {
protected:
    // Takes every character without storing it and never returns eof, so std::cout stays in a good
    // state while init writes.
    int overflow(int c) override { return traits_type::not_eof(c); }
    // Reports all n characters as written, which the stream takes as success.
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void init_quietly(zul::settings& store, const std::string& path) {
    null_buffer sink;
    std::streambuf* old = std::cout.rdbuf(&sink);
    store.init(zul::platform::widen(path));
    std::cout.rdbuf(old);
}

// Every getter of a store without options throws that it is not initialized.
template <typename Call>
void expect_uninitialized(Call&& call) {
    try {
        call();
        check(false, "a getter of an empty store returned");
    } catch (const std::runtime_error& e) {
        check(std::strcmp(e.what(), "settings is not initialized") == 0, "an empty store threw another error");
    }
}

// Keys with and without a section, a bare name and the empty key; each is read from every store,
// whether or not the file holds it.
const char* const keys[] = {"General.port", "General.plugin_path", "ACL.allow", "ACL.deny",
                            "ACL.default",  "CAMERAS.url",         "x",         ""};

void check_store(const zul::settings& store) {
    for (const char* key : keys) {
        // An empty store, where init took no options, must refuse every getter with the same error
        // instead of returning the default.
        if (store.is_empty()) {
            expect_uninitialized([&] { store.get_string(key, "d"); });
            expect_uninitialized([&] { store.get_wstring(key, L"d"); });
            expect_uninitialized([&] { store.get_list(key, {}); });
            expect_uninitialized([&] { store.get_int(key, 1); });
            continue;
        }
        auto list = store.get_list(key, {});
        // The "\x01" default tells a missing value apart from an empty first value.
        std::string first = store.get_string(key, "\x01");
        check(list.empty() ? first == "\x01" : first == list.front(), "get_string is not the list's first value");
        // With default 7, get_int must equal to_int of the first value, so a value that does not
        // read as a number also gives 7.
        check(store.get_int(key, 7) == (list.empty() ? 7u : zul::to_int(list.front(), 7)),
              "get_int is not to_int of the first value");
        try {
            std::wstring wide = store.get_wstring(key, L"\x01");
            // An empty first value counts as no value for get_wstring, which then returns the
            // default.
            if (list.empty() || list.front().empty())
                check(wide == L"\x01", "get_wstring without a value is not the default");
            else
                check(zul::platform::encode_utf8(wide) == list.front(), "get_wstring does not give the value back");
        } catch (const std::range_error&) {
            // get_wstring may throw range_error only for a first value that is not valid UTF-8,
            // which decode_utf8 must confirm by refusing it.
            std::wstring ignored;
            check(!list.empty() && !zul::platform::decode_utf8(list.front(), ignored),
                  "get_wstring refused valid text");
        }
    }
}

}  // namespace


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        // Binary and trunc write the bytes unchanged and drop a longer previous input; the closing
        // brace flushes and closes the file before init reads it.
        std::ofstream out(ini_path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        check(static_cast<bool>(out), "cannot write the file");
    }
    zul::settings store;
    init_quietly(store, ini_path);
    check_store(store);
    if (!store.is_empty()) {
        // A filled store reads no other file.
        auto before = store.get_list("General.port", {"\x01"});
        // This path does not exist; a filled store must keep its options rather than be emptied or
        // reloaded.
        init_quietly(store, ini_path + ".missing");
        check(!store.is_empty() && store.get_list("General.port", {"\x01"}) == before, "a second init changed the store");
    }

    // The settings' numbers read as the ZUL messages' numbers do.
    std::uint32_t seven = zul::to_int(text, 7), eight = zul::to_int(text, 8);
    std::uint32_t number = 0;
    // Two defaults show whether to_int fell back: text "12" gives 12 for both, text "x" gives 7
    // and 8, so each result must match read_unsigned32's answer.
    if (zul::read_unsigned32(text, number))
        check(seven == number && eight == number, "to_int and read_unsigned32 read different numbers");
    else
        check(seven == 7 && eight == 8, "to_int reads what read_unsigned32 refuses");

    try {
        // Valid text must encode back to the same bytes; invalid text throws range_error.
        std::wstring wide = zul::utf8_to_wide(text);
        check(zul::platform::encode_utf8(wide) == text, "utf8_to_wide does not round-trip");
    } catch (const std::range_error&) {
        // The sentinel shows that decode_utf8 leaves its output untouched when it refuses the
        // text.
        std::wstring out = L"unchanged";
        check(!zul::platform::decode_utf8(text, out) && out == L"unchanged", "utf8_to_wide refused valid text");
    }
    return 0;
}
