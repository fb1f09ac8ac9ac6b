// Helpers shared by the plug-in host and debug-output tests.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace zul_test {

// The lines of a text; a last line needs no line end.
std::vector<std::string> lines_of(const std::string& text);

// Takes the debugger output while it lives: one entry per OutputDebugString
// call, in the order of the calls. One at a time.
class debug_capture {
public:
    debug_capture();
    ~debug_capture();
    debug_capture(const debug_capture&) = delete;
    debug_capture& operator=(const debug_capture&) = delete;

    std::vector<std::string> chunks() const;
    // Without the empty calls that every flush of an empty area makes.
    std::vector<std::string> nonempty_chunks() const;
    std::string text() const;
    // The text cut at line ends; a last unfinished line is kept as it is.
    std::vector<std::string> lines() const;
    void clear();

private:
    static void on_chunk(const char* chunk, std::size_t size);
};

// A fresh folder under the system's temporary folder, removed with its contents.
class temp_folder {
public:
    temp_folder();
    ~temp_folder();
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    const std::filesystem::path& path() const { return root; }

private:
    std::filesystem::path root;
};

// The folder of the test plug-ins, as an absolute path in the platform's form.
std::filesystem::path test_plugin_folder();

// A test plug-in built for these tests, by its file stem. It is loaded once
// here and never unloaded: each plug-in's redirector then stays until the
// process ends (in a program that redirected its streams first, it leaves
// them alone).
std::filesystem::path test_plugin(const std::string& stem);

// Gives an existing file another name: loading either name gives the one
// library (a symbolic link, or where those need privileges a hard link).
void another_name(const std::filesystem::path& file, const std::filesystem::path& name);

// The environment entry that makes the system's search for a library by
// bare name look in the given folder (for run_child).
std::string library_search_entry(const std::filesystem::path& folder);

// A special folder by another route than the lookups of the program: the
// folder the platform's shell reports for the CSIDL value, empty if none.
std::wstring special_folder_elsewhere(int csidl);

// The loader's own texts, asked of the loader directly: for a library that
// does not load, and for an export missing from a loaded library.
std::string missing_library_text(const std::string& file);
std::string missing_symbol_text(const std::string& file, const char* symbol);

// Writes text to a stream in one insertion, or one character at a time.
template <class Stream, class Char>
void write_text(Stream& stream, const std::basic_string<Char>& text, bool by_character) {
    if (by_character) {
        for (Char c : text)
            stream.put(c);
    } else {
        stream << text;
    }
}

// Events the test plug-ins reported through their probe, oldest first.
class plugin_events {
public:
    // Hands the plug-in the recording probe.
    static void connect(const std::string& stem);
    static std::vector<std::string> take();
    // Runs after each recorded event, on the plug-in's thread; null: none.
    static void set_observer(void (*observer)(const std::string& event));

private:
    static void record(const char* event);
};

// This program run again with one test and extra environment variables
// (each replaces an inherited one of that name); the child sees
// ZUL_TEST_CHILD set. Gives the exit status (-1 when the child did not exit
// normally) and what it wrote to stdout and stderr. With debug_output its
// debugger output is added too where that is not its standard error; then
// neither this process nor the child may hold a debug_capture meanwhile.
struct child_result {
    int status;
    std::string output;
};
child_result run_child(const std::string& test_name, const std::vector<std::string>& extra_environment,
                       bool debug_output = false);
bool is_child();

}  // namespace zul_test
