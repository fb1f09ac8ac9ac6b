// What the shared test support asks of its platform half (support_posix.cpp
// or support_win.cpp).
#pragma once

#include <cstddef>
#include <filesystem>

namespace zul_test::platform_half {

using chunk_handler = void (*)(const char* chunk, std::size_t size);

// From now on every debugger-output call of this process reaches the handler,
// once per call; throws when the output cannot be taken.
void start_capture(chunk_handler handler);
// Returns once every call made before it has reached the handler.
void settle_capture();
void stop_capture();

// A new, empty folder under the system's temporary folder.
std::filesystem::path make_temp_folder();

// Loads a library for the rest of the process; throws with the loader's
// text when it does not load.
void pin_library(const std::filesystem::path& file);
// An export of a library that this process has loaded; null if none.
void* loaded_export(const std::filesystem::path& file, const char* name);

}  // namespace zul_test::platform_half
