// The plug-in host: where libraries are looked for, what is logged, what is
// cached, and how create and destroy of a library are used.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/backend.hpp"
#include "core/registry.hpp"
#include "platform/api.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using zul::plugin::registry;

namespace {

const std::string library = "zul_hosttest_p";

// A library's file name on this platform.
std::string lib(const std::string& name) { return name + ZUL_LIBRARY_SUFFIX; }

// A relative path written with "/" and in UTF-8, in the platform's form.
fs::path native(const std::string& relative) { return fs::u8path(relative).make_preferred(); }

// Converts through the native string so the registry gets the same path, with no change of
// encoding, in the boost form it takes.
std::vector<boost::filesystem::path> folders_of(const std::vector<fs::path>& folders) {
    std::vector<boost::filesystem::path> result;
    for (auto& folder : folders)
        result.emplace_back(folder.native());
    return result;
}

// The line the host logs for each file it tries, with the name in quotes; the host's escaping of &
// and double quotes is not done here, so callers pass names already escaped.
std::string loading(const std::string& shown) { return "loading \"" + shown + "\""; }

// The lines that logging this text gives (system texts may end in a line end).
std::vector<std::string> logged(const std::string& text) { return zul_test::lines_of(text + "\n"); }

// Joins two lists of expected lines, so that sequences such as initializing + found_in_f +
// error_lines read in the order they are logged.
std::vector<std::string> operator+(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Each test gets a fresh temporary root for its folders and plug-in files, and a capture of the
// debugger output; tests call capture.clear() just before the step whose lines they compare.
class registry_test : public ::testing::Test {
protected:
    // Makes the folder and its parents under the root even when nothing is put in it, so that the
    // host has a real, empty folder to search.
    fs::path folder(const std::string& name) {
        fs::path path = root.path() / native(name);
        fs::create_directories(path);
        return path;
    }
    // A file that is the given test plug-in (the same file, so loading any
    // of its names gives the one library). Where the file system ignores
    // case, a name that differs only in case is there already.
    void put_plugin(const std::string& file, const std::string& stem = "zul_test_timer") {
        fs::path path = root.path() / native(file);
        fs::create_directories(path.parent_path());
        // A file already there is left as it is, so the second name of a case pair on a
        // case-ignoring file system does not touch the file the first call made.
        if (!fs::exists(path))
            zul_test::another_name(zul_test::test_plugin(stem), path);
    }
    // The absolute path in UTF-8, as the host writes it in its "loading" lines.
    std::string shown(const std::string& relative) { return (root.path() / native(relative)).u8string(); }

    zul_test::temp_folder root;
    zul_test::debug_capture capture;
};

struct search_case {
    const char* name;
    std::vector<std::string> folders;  // under the root; "<empty>" is the empty path
    std::vector<std::string> plugins;  // files that load, without the library suffix
    std::vector<std::string> garbage;  // files that exist but do not load
    // Each entry gets the library suffix appended by the test; the "{root}/" prefix is replaced by
    // the case's own root.
    std::vector<std::string> shown;    // the logged candidates; "{root}/" stands for the root
    bool loads;
};

// Within each folder the name with "lib" in front is tried before the plain name; folders go in
// the order given; the bare names for the system's search come only after every folder has failed,
// and a successful load stops the list.
TEST_F(registry_test, candidates_are_tried_in_order_until_one_loads) {
    const std::vector<search_case> cases = {
        {"lib name in the first folder", {"F", "W"}, {"F/libzul_hosttest_p"}, {}, {"{root}/F/libzul_hosttest_p"}, true},
        {"lib name before the plain name", {"F", "W"}, {"F/libzul_hosttest_p", "F/zul_hosttest_p"}, {},
         {"{root}/F/libzul_hosttest_p"}, true},
        {"plain name in the first folder", {"F", "W"}, {"F/zul_hosttest_p"}, {},
         {"{root}/F/libzul_hosttest_p", "{root}/F/zul_hosttest_p"}, true},
        {"second folder", {"F", "W"}, {"W/libzul_hosttest_p"}, {},
         {"{root}/F/libzul_hosttest_p", "{root}/F/zul_hosttest_p", "{root}/W/libzul_hosttest_p"}, true},
        {"a file that does not load is passed over", {"F", "W"}, {"F/zul_hosttest_p"}, {"F/libzul_hosttest_p"},
         {"{root}/F/libzul_hosttest_p", "{root}/F/zul_hosttest_p"}, true},
        {"nowhere: both folders, then the system's search", {"F", "W"}, {}, {},
         {"{root}/F/libzul_hosttest_p", "{root}/F/zul_hosttest_p", "{root}/W/libzul_hosttest_p",
          "{root}/W/zul_hosttest_p", "libzul_hosttest_p", "zul_hosttest_p"},
         false},
        {"a folder with a trailing separator gets no second one", {"F/"}, {"F/zul_hosttest_p"}, {},
         {"{root}/F/libzul_hosttest_p", "{root}/F/zul_hosttest_p"}, true},
        {"an empty folder gives the bare names", {"<empty>"}, {}, {},
         {"libzul_hosttest_p", "zul_hosttest_p", "libzul_hosttest_p", "zul_hosttest_p"}, false},
        {"& is escaped with &", {"a&b"}, {"a&b/zul_hosttest_p"}, {},
         {"{root}/a&&b/libzul_hosttest_p", "{root}/a&&b/zul_hosttest_p"}, true},
        // Windows takes no double quote in a file name: nothing loads there.
        {"a double quote is escaped with & too", {"a\"b&c"}, {}, {},
         {"{root}/a&\"b&&c/libzul_hosttest_p", "{root}/a&\"b&&c/zul_hosttest_p", "libzul_hosttest_p",
          "zul_hosttest_p"},
         false},
        {"a folder with non-ASCII letters", {"plug-ins \xC3\xA9t\xC3\xA9"}, {"plug-ins \xC3\xA9t\xC3\xA9/libzul_hosttest_p"},
         {}, {"{root}/plug-ins \xC3\xA9t\xC3\xA9/libzul_hosttest_p"}, true},
    };
    // A separate root per case keeps files made for one case from being found in the next; a new
    // registry per case keeps nothing cached.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zul_test::temp_folder case_root;
        auto at = [&](const std::string& relative) { return case_root.path() / native(relative); };
        std::vector<fs::path> folders;
        for (auto& f : c.folders) {
            // A default-constructed path is the empty folder; the "an empty folder" case expects
            // the bare names twice, once from that folder and once from the system's search.
            if (f == "<empty>") {
                folders.emplace_back();
            } else {
                // A name that the file system refuses is simply not there.
                std::error_code refused;
                // The error_code form keeps a refused name, such as one with a double quote on
                // Windows, from throwing; the folder is still handed to the registry, so its
                // candidates are still logged.
                fs::create_directories(at(f), refused);
                folders.push_back(at(f));
            }
        }
        for (auto& file : c.plugins)
            zul_test::another_name(zul_test::test_plugin("zul_test_timer"), at(lib(file)));
        // A file with text in it has a library's name but is not one, so the loader refuses it and
        // the search goes on to the next candidate.
        for (auto& file : c.garbage)
            std::ofstream(at(lib(file))) << "not a library\n";
        std::vector<std::string> expected;
        for (auto& s : c.shown) {
            std::string path = lib(s);
            // rfind at position 0 is a prefix test; substr(7) drops the seven characters of
            // "{root}/", so "{root}/F/libzul_hosttest_p" plus the suffix becomes the case root's
            // F/libzul_hosttest_p plus the suffix.
            if (path.rfind("{root}/", 0) == 0)
                path = at(path.substr(7)).u8string();
            expected.push_back(loading(path));
        }

        capture.clear();
        registry r(folders_of(folders));
        auto found = r.get(library);
        // Comparing the whole list checks the order and the count of attempts, not only that the
        // right file was reached.
        EXPECT_EQ(capture.lines(), expected);
        EXPECT_EQ(found != nullptr, c.loads);
    }
}

// A registry made with no folders goes straight to the two bare names.
TEST_F(registry_test, without_folders_only_the_system_search_is_used) {
    registry r;
    EXPECT_EQ(r.get(library), nullptr);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{loading(lib("libzul_hosttest_p")), loading(lib("zul_hosttest_p"))}));
}

// The first two lookups fail with the same four lines each. Once the file is in F, the search
// stops at the plain name in F after two lines, and the fourth lookup is served from the cache
// with no lines.
TEST_F(registry_test, a_loaded_library_is_cached_and_a_failure_is_not) {
    registry r(folders_of({folder("F")}));
    const std::vector<std::string> full_search = {
        loading(shown(lib("F/libzul_hosttest_p"))), loading(shown(lib("F/zul_hosttest_p"))),
        loading(lib("libzul_hosttest_p")), loading(lib("zul_hosttest_p"))};

    EXPECT_EQ(r.get(library), nullptr);
    EXPECT_EQ(capture.lines(), full_search);

    capture.clear();
    EXPECT_EQ(r.get(library), nullptr);
    EXPECT_EQ(capture.lines(), full_search) << "a failed search is made again";

    put_plugin(lib("F/zul_hosttest_p"));
    capture.clear();
    auto first = r.get(library);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{loading(shown(lib("F/libzul_hosttest_p"))), loading(shown(lib("F/zul_hosttest_p")))}));

    capture.clear();
    EXPECT_EQ(r.get(library), first);
    EXPECT_TRUE(capture.lines().empty()) << "a cached library is neither loaded nor logged";
}

// The library loaded from F stays cached after set_paths drops F, so looking it up again logs
// nothing; only the new name is searched for, and only in W.
TEST_F(registry_test, set_paths_replaces_the_folders_and_keeps_what_is_loaded) {
    put_plugin(lib("F/zul_hosttest_p"));
    put_plugin(lib("W/zul_hosttest_q"), "zul_test_nullcreate");
    registry r(folders_of({folder("F")}));
    auto p = r.get("zul_hosttest_p");
    ASSERT_NE(p, nullptr);

    r.set_paths(folders_of({folder("W")}));
    capture.clear();
    EXPECT_EQ(r.get("zul_hosttest_p"), p);
    EXPECT_NE(r.get("zul_hosttest_q"), nullptr);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{loading(shown(lib("W/libzul_hosttest_q"))), loading(shown(lib("W/zul_hosttest_q")))}));
}

// On a file system that ignores case, both names reach one file; the registry still keys its cache
// by the exact name, so each name gets its own instance object and its own single search line.
TEST_F(registry_test, names_that_differ_in_case_are_separate_entries) {
    // Two names of one file: the loader gives the same library for both.
    put_plugin(lib("F/libzul_hosttest_p"));
    put_plugin(lib("F/libZUL_HOSTTEST_P"));
    registry r(folders_of({folder("F")}));
    auto lower = r.get("zul_hosttest_p");
    auto upper = r.get("ZUL_HOSTTEST_P");
    ASSERT_NE(lower, nullptr);
    ASSERT_NE(upper, nullptr);
    EXPECT_NE(lower, upper);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{loading(shown(lib("F/libzul_hosttest_p"))),
                                                         loading(shown(lib("F/libZUL_HOSTTEST_P")))}));
    capture.clear();
    EXPECT_EQ(r.get("zul_hosttest_p"), lower);
    EXPECT_EQ(r.get("ZUL_HOSTTEST_P"), upper);
    EXPECT_TRUE(capture.lines().empty());
}

// Twenty rounds, each with a new registry, give the eight threads many chances to race on the
// first lookup of one name; every thread must get the same instance, and exactly one search must
// be logged.
TEST_F(registry_test, concurrent_first_lookups_load_once) {
    put_plugin(lib("F/zul_hosttest_p"));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        registry r(folders_of({folder("F")}));
        capture.clear();
        constexpr int thread_count = 8;
        std::vector<std::shared_ptr<zul::plugin::instance>> found(thread_count);
        std::mutex mutex;
        std::condition_variable start;
        bool go = false;
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t) {
            // Every thread shares the locals by reference; only its slot index t is copied.
            threads.emplace_back([&, t] {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    // The predicate covers a thread that starts waiting after notify_all has
                    // already run, and also covers spurious wake-ups.
                    start.wait(lock, [&] { return go; });
                }
                found[t] = r.get(library);
            });
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // go is set under the lock, so a thread cannot test it and then miss the notification.
            go = true;
        }
        start.notify_all();
        for (auto& thread : threads)
            thread.join();
        ASSERT_NE(found[0], nullptr);
        for (auto& each : found)
            EXPECT_EQ(each, found[0]);
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{loading(shown(lib("F/libzul_hosttest_p"))),
                                                             loading(shown(lib("F/zul_hosttest_p")))}));
        // After the race, the winner's instance is what the cache gives to a later lookup.
        EXPECT_EQ(r.get(library), found[0]);
    }
}

// The operating system's search by bare name reads the library path when the
// process starts, so this runs in a child started with one.
TEST(registry_system_search, bare_names_are_found_through_the_library_path) {
    // In the child, the library path set by the parent is in force from the start: the
    // lib-prefixed file is found at the first bare name, and the plain file only at the second.
    if (zul_test::is_child()) {
        zul_test::debug_capture capture;
        registry r;
        EXPECT_NE(r.get("zul_hosttest_lib"), nullptr);
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{loading(lib("libzul_hosttest_lib"))}))
            << "the name with lib in front is found at the first attempt";
        capture.clear();
        EXPECT_NE(r.get("zul_hosttest_plain"), nullptr);
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{loading(lib("libzul_hosttest_plain")),
                                                             loading(lib("zul_hosttest_plain"))}))
            << "the name without lib is found at the last";
        return;
    }
    // The parent makes one library under each form of name in a temporary folder, then runs this
    // same test in a child whose library search path holds that folder.
    zul_test::temp_folder path;
    zul_test::another_name(zul_test::test_plugin("zul_test_timer"), path.path() / lib("libzul_hosttest_lib"));
    zul_test::another_name(zul_test::test_plugin("zul_test_nullcreate"), path.path() / lib("zul_hosttest_plain"));
    auto result = zul_test::run_child("registry_system_search.bare_names_are_found_through_the_library_path",
                                      {zul_test::library_search_entry(path.path())});
    EXPECT_EQ(result.status, 0) << result.output;
    // A zero status alone would also come from a run whose filter matched no test, so the output
    // must show that one test ran and passed.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test."), std::string::npos) << result.output;
}

// create and destroy of a library, through the process's registry as an INIT
// uses it. Each test gives its libraries names of their own, so that nothing
// is cached from before.
class create_backend_test : public registry_test {
protected:
    void SetUp() override {
        // The process-wide registry caches across tests, so a counter shared by every test gives
        // each test's protocol names a suffix of their own.
        static std::atomic<int> counter{0};
        suffix = std::to_string(counter++);
        registry::instance()->set_paths(folders_of({folder("F"), folder("W")}));
        // Events left over from earlier tests are drained, so that take() in a test returns only
        // that test's events.
        zul_test::plugin_events::take();
    }
    void TearDown() override { zul_test::plugin_events::take(); }

    // A protocol served by the given test plug-in, found as F/zul_<protocol> with the library suffix.
    std::string protocol_of(const std::string& stem) {
        // With stem "zul_test_timer" and suffix "3" the protocol is "timer_3", and the file is
        // F/zul_timer_3 with the library suffix.
        std::string protocol = stem.substr(std::string("zul_test_").size()) + "_" + suffix;
        put_plugin(lib("F/zul_" + protocol), stem);
        zul_test::plugin_events::connect(stem);
        return protocol;
    }
    // The two lines logged when the plain name in F is the one that loads.
    std::vector<std::string> found_in_f(const std::string& protocol) {
        return {loading(shown(lib("F/libzul_" + protocol))), loading(shown(lib("F/zul_" + protocol)))};
    }

    std::string suffix;
    // Handed to create_backend only; nothing here runs it.
    std::shared_ptr<asio::io_service> loop = std::make_shared<asio::io_service>();
};

TEST_F(create_backend_test, a_library_found_nowhere_fails_and_is_searched_again) {
    const std::string protocol = "missing_" + suffix;
    const std::vector<std::string> expected = {
        "initializing " + protocol + " connection",
        loading(shown(lib("F/libzul_" + protocol))),
        loading(shown(lib("F/zul_" + protocol))),
        loading(shown(lib("W/libzul_" + protocol))),
        loading(shown(lib("W/zul_" + protocol))),
        loading(lib("libzul_" + protocol)),
        loading(lib("zul_" + protocol)),
        "failed to load plugin zul_" + protocol};
    // The lines are an initializing line, six load attempts over F, W and the bare names, and a
    // failure line; the second call logs them all again because nothing was cached.
    EXPECT_EQ(zul::create_backend(protocol, nullptr, loop), nullptr);
    EXPECT_EQ(capture.lines(), expected);
    capture.clear();
    EXPECT_EQ(zul::create_backend(protocol, nullptr, loop), nullptr);
    EXPECT_EQ(capture.lines(), expected);
}

TEST_F(create_backend_test, a_name_that_is_not_a_protocol_name_loads_nothing) {
    // Each name is empty, holds a separator, dot, space, colon, non-ASCII byte or zero byte, or is
    // 65 characters long.
    const std::vector<std::string> refused = {
        "",
        "../x",
        "/../../outside/x",
        "a/b",
        "a\\b",
        "a.b",
        "x y",
        "C:x",
        "caf\xC3\xA9",
        std::string("nul\0x", 5),
        std::string(65, 'a'),
    };
    for (const auto& protocol : refused) {
        SCOPED_TRACE(::testing::PrintToString(protocol));
        capture.clear();
        EXPECT_EQ(zul::create_backend(protocol, nullptr, loop), nullptr);
        // As for a protocol without a plug-in, less every "loading " attempt.
        // (The debugger output shows a text up to its first zero only.)
        if (protocol.find('\0') == std::string::npos)
            EXPECT_EQ(capture.lines(), (std::vector<std::string>{"initializing " + protocol + " connection",
                                                                 "failed to load plugin zul_" + protocol}));
        else
            EXPECT_EQ(capture.text().find("loading "), std::string::npos) << capture.text();
    }
}

TEST_F(create_backend_test, names_of_letters_digits_underscore_and_hyphen_up_to_64_are_looked_for) {
    for (const std::string protocol : {"a", "Z9", "rtsp-over_tcp"}) {
        SCOPED_TRACE(protocol);
        capture.clear();
        // Eight lines are expected: initializing, six attempts and a failure; lines[1] is the
        // first candidate, the lib-prefixed name in F.
        EXPECT_EQ(zul::create_backend(protocol + "_" + suffix, nullptr, loop), nullptr);
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 8u);
        EXPECT_EQ(lines[1], loading(shown(lib("F/libzul_" + protocol + "_" + suffix))));
    }
    // The name is cut to max_protocol_name characters, so the longest name that is still allowed
    // maps to a timer plug-in file and must load.
    const std::string longest = ("timer_" + suffix + std::string(64, '-')).substr(0, zul::max_protocol_name);
    put_plugin(lib("F/zul_" + longest));
    EXPECT_NE(zul::create_backend(longest, nullptr, loop), nullptr);
}

TEST_F(create_backend_test, no_library_outside_the_search_folders_is_reached_through_dot_dot) {
    // F/zul_/../../outside/x is the root's outside/x, a working plug-in.
    folder("F/zul_");
    folder("F/libzul_");
    put_plugin(lib("outside/x"));
    capture.clear();
    EXPECT_EQ(zul::create_backend("/../../outside/x", nullptr, loop), nullptr);
    // The name is refused before any file is tried, so only the initializing and failure lines
    // appear.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"initializing /../../outside/x connection",
                                                         "failed to load plugin zul_/../../outside/x"}));
}

TEST_F(create_backend_test, a_library_without_create_gives_no_backend_and_stays_loaded) {
    const std::string protocol = protocol_of("zul_test_nocreate");
    const std::string file = shown(lib("F/zul_" + protocol));
    const std::vector<std::string> initializing = {"initializing " + protocol + " connection"};
    const auto error_lines = logged("Cannot load symbol create: " + zul_test::missing_symbol_text(file, "create"));

    EXPECT_EQ(zul::create_backend(protocol, nullptr, loop), nullptr);
    // The library loads and is cached even though create is missing; the second call logs no
    // search, yet it reports the missing symbol again.
    EXPECT_EQ(capture.lines(), initializing + found_in_f(protocol) + error_lines);

    capture.clear();
    EXPECT_EQ(zul::create_backend(protocol, nullptr, loop), nullptr);
    EXPECT_EQ(capture.lines(), initializing + error_lines);
}

// The second call logs only its initializing line, so the library is cached, yet create runs again
// and gives a distinct backend.
TEST_F(create_backend_test, create_is_called_at_every_use_and_its_backend_released_through_destroy) {
    const std::string protocol = protocol_of("zul_test_timer");
    auto first = zul::create_backend(protocol, nullptr, loop);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->protocol_name(), "timer");
    EXPECT_EQ(first->shared_from_this(), first) << "the owner links the backend's reference to itself";
    capture.clear();
    auto second = zul::create_backend(protocol, nullptr, loop);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"initializing " + protocol + " connection"}));
    EXPECT_EQ(zul_test::plugin_events::take(), (std::vector<std::string>{"created", "created"}));

    capture.clear();
    first.reset();
    EXPECT_EQ(zul_test::plugin_events::take(), (std::vector<std::string>{"destroyed"}));
    // Dropping the last reference calls the library's destroy, and the host logs its own line.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{": backend destroyed"}));
    second.reset();
    EXPECT_EQ(zul_test::plugin_events::take(), (std::vector<std::string>{"destroyed"}));
}

TEST_F(create_backend_test, a_null_backend_is_handed_to_destroy_when_its_reference_goes) {
    const std::string protocol = protocol_of("zul_test_nullcreate");
    auto made = zul::create_backend(protocol, nullptr, loop);
    EXPECT_EQ(made, nullptr);
    std::vector<std::string> expected = {"initializing " + protocol + " connection"};
    for (auto& line : found_in_f(protocol))
        expected.push_back(line);
    EXPECT_EQ(capture.lines(), expected) << "no message from the host";
    EXPECT_EQ(zul_test::plugin_events::take(), (std::vector<std::string>{"created"}));
    made.reset();
    // The pointer is null but it owns a deleter, so releasing it still calls destroy with the null
    // backend.
    EXPECT_EQ(zul_test::plugin_events::take(), (std::vector<std::string>{"destroy null"}));
}

TEST_F(create_backend_test, a_library_without_destroy_logs_and_keeps_the_backend) {
    const std::string protocol = protocol_of("zul_test_nodestroy");
    auto made = zul::create_backend(protocol, nullptr, loop);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->protocol_name(), "nodestroy");
    capture.clear();
    made.reset();
    // With no destroy in the library, releasing the backend only logs the missing symbol; no
    // "destroyed" event follows.
    EXPECT_EQ(capture.lines(), logged("Cannot load symbol destroy: " +
                                      zul_test::missing_symbol_text(shown(lib("F/zul_" + protocol)), "destroy")));
    EXPECT_EQ(zul_test::plugin_events::take(), (std::vector<std::string>{"created"})) << "not released";
}

}  // namespace
