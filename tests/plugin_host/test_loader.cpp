// The platform's loader calls: error codes and the loader's own texts, kept
// per thread.
#include <thread>

#include <gtest/gtest.h>

#include "core/registry.hpp"
#include "platform/text.hpp"
#include "platform/win32.hpp"
#include "support.hpp"

namespace {

const std::string missing_file = "/nonexistent-zul-folder/libzul_nothing.so";

TEST(platform_loader, a_missing_library_gives_126_with_the_loader_text) {
    EXPECT_EQ(LoadLibraryW(zul::platform::widen(missing_file).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(zul::last_error_message(), zul_test::missing_library_text(missing_file));
}

TEST(platform_loader, a_missing_export_gives_127_with_the_loader_text) {
    const std::string file = zul_test::test_plugin("zul_test_nocreate").string();
    HMODULE module = LoadLibraryW(zul::platform::widen(file).c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_NE(GetProcAddress(module, "destroy"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "create"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(zul::last_error_message(), zul_test::missing_symbol_text(file, "create"));
    EXPECT_EQ(FreeLibrary(module), TRUE);
}

TEST(platform_loader, the_last_error_and_its_text_belong_to_the_thread) {
    const std::string file = zul_test::test_plugin("zul_test_nocreate").string();
    ASSERT_EQ(LoadLibraryW(zul::platform::widen(missing_file).c_str()), nullptr);
    const std::string main_text = zul::last_error_message();

    DWORD other_before = 99;
    DWORD other_after = 0;
    std::string other_text;
    std::thread other([&] {
        other_before = GetLastError();
        HMODULE module = LoadLibraryW(zul::platform::widen(file).c_str());
        GetProcAddress(module, "create");
        other_after = GetLastError();
        other_text = zul::last_error_message();
        FreeLibrary(module);
    });
    other.join();

    EXPECT_EQ(other_before, ERROR_SUCCESS) << "a new thread starts without an error";
    EXPECT_EQ(other_after, ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(other_text, zul_test::missing_symbol_text(file, "create"));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(zul::last_error_message(), main_text);
}

TEST(platform_loader, a_code_without_text_gives_an_empty_message) {
    SetLastError(0x7fff0001);
    EXPECT_EQ(zul::last_error_message(), "");
}

}  // namespace
