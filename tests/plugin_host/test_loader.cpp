// The platform's loader calls: error codes and the loader's own texts, kept
// per thread.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/registry.hpp"
#include "platform/api.hpp"
#include "platform/text.hpp"
#include "platform/win32.hpp"
#include "support.hpp"

namespace {

// The folder does not exist, so loading fails without finding a file. The suffix is the platform's
// own.
const std::string missing_file = "/nonexistent-zul-folder/libzul_nothing" ZUL_LIBRARY_SUFFIX;

TEST(platform_loader, a_missing_library_gives_126_with_the_loader_text) {
    // last_error_message must give exactly the system's text for the same failure.
    EXPECT_EQ(LoadLibraryW(zul::platform::widen(missing_file).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(zul::last_error_message(), zul_test::missing_library_text(missing_file));
}

TEST(platform_loader, a_missing_export_gives_127_with_the_loader_text) {
    // The test plug-in exports destroy but not create. Finding destroy shows the library loaded
    // and its exports resolve.
    const std::string file = zul_test::test_plugin("zul_test_nocreate").u8string();
    HMODULE module = LoadLibraryW(zul::platform::widen(file).c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_NE(GetProcAddress(module, "destroy"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "create"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(zul::last_error_message(), zul_test::missing_symbol_text(file, "create"));
    EXPECT_EQ(FreeLibrary(module), TRUE);
}

// Each thread reads its error after the other one set a different one. The
// hand-overs only spin: any other system call may set the caller's error.
TEST(platform_loader, the_last_error_and_its_text_belong_to_the_thread) {
    const std::string file = zul_test::test_plugin("zul_test_nocreate").u8string();
    // step hands control back and forth. The other thread sets its error (1), the main thread sets
    // a different one (2), the other thread reads its own and repeats its failure (3), and then
    // the main thread reads (4).
    std::atomic<int> step{0};
    auto wait_for = [&](int wanted) {
        while (step.load() != wanted)
            std::this_thread::yield();
    };

    DWORD other_before = 99;
    DWORD other_after = 0;
    std::string other_text;
    std::thread other([&] {
        other_before = GetLastError();
        HMODULE module = LoadLibraryW(zul::platform::widen(file).c_str());
        GetProcAddress(module, "create");
        step = 1;
        wait_for(2);
        other_after = GetLastError();
        other_text = zul::last_error_message();
        // Sets the other thread's error again before the main thread reads, so the main thread's
        // read comes after another thread's change.
        GetProcAddress(module, "create");
        step = 3;
        wait_for(4);
        // Freed only after the main thread has read, so this call cannot touch the errors under
        // test.
        FreeLibrary(module);
    });
    wait_for(1);
    HMODULE missing = LoadLibraryW(zul::platform::widen(missing_file).c_str());
    step = 2;
    wait_for(3);
    DWORD main_error = GetLastError();
    std::string main_text = zul::last_error_message();
    step = 4;
    other.join();

    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(main_error, ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(main_text, zul_test::missing_library_text(missing_file));
    EXPECT_EQ(other_before, ERROR_SUCCESS) << "a new thread starts without an error";
    EXPECT_EQ(other_after, ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(other_text, zul_test::missing_symbol_text(file, "create"));
}

TEST(platform_loader, a_code_without_text_gives_an_empty_message) {
    // A code for which last_error_message must give an empty string.
    SetLastError(0x7fff0001);
    EXPECT_EQ(zul::last_error_message(), "");
}

}  // namespace
