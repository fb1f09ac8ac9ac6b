// The special folders are the shell's own: Program Files as the system names
// it to every program, and the public documents folder.
#include <gtest/gtest.h>

#include "core/output_debug_string_buf.hpp"
#include "platform/win32.hpp"

namespace {

std::wstring variable(const wchar_t* name) {
    wchar_t value[MAX_PATH + 1] = {};
    DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH + 1);
    return length > 0 && length <= MAX_PATH ? std::wstring(value, length) : std::wstring();
}

TEST(special_folders_of_the_system, are_the_folders_every_program_is_told_of) {
    ASSERT_NE(variable(L"ProgramFiles"), L"");
    ASSERT_NE(variable(L"PUBLIC"), L"");
    EXPECT_EQ(zul::win_utilities::get_program_files_path(), variable(L"ProgramFiles"));
    EXPECT_EQ(zul::win_utilities::get_common_documents_path(), variable(L"PUBLIC") + L"\\Documents");
}

}  // namespace
