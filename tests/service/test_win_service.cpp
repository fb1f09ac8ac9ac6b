// The start-up options and the proxy's service object, in this process. The
// settings store is filled once per process, so every test here reads the
// same configuration file.
#include <iostream>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/program_options/errors.hpp>

#include "core/registry.hpp"
#include "platform/text.hpp"
#include "service/startup_options.hpp"
#include "service/win_service.hpp"
#include "service_harness.hpp"

namespace service_test {
namespace {

// A control request with sequence number 5, answered with the 404 below.
const std::string wrap_request = "ZUL/1.1 WRAP\r\nseq: 5\r\n\r\nOPTIONS rtsp://camera/ RTSP/1.0\r\nCSeq: 1\r\n\r\n";
const std::string not_found = "ZUL/1.1 404 Control connection not found\r\nseq: 5\r\n\r\n";

// The configuration this process reads, in a folder of its own.
struct process_config {
    std::string folder;
    std::string file;
    std::string plugins;
    // The free port written into the file, which every test in this process then expects.
    int port;

    // mkdtemp gives each test process its own folder, so parallel runs do not share a file.
    process_config() {
        // A writable array, because mkdtemp fills in the X's in place.
        char name[] = "/tmp/zul-config-XXXXXX";
        folder = ::mkdtemp(name);
        file = folder + "/tarnis.ini";
        plugins = folder + "/plugins";
        port = free_port();
        write_file(file, "[General]\nport=" + std::to_string(port) + "\nplugin_path=" + plugins + "\n");
    }
    // The folder is removed when the process ends and the static instance is destroyed.
    ~process_config() { boost::filesystem::remove_all(folder); }
};

const process_config& config() {
    // Built on the first call and shared by every later one, matching a settings store that is
    // filled once per process.
    static process_config shared;
    return shared;
}

// Everything written to standard output while it lives.
class output_capture {
public:
    // text is declared before saved, so it exists when its buffer is handed to cout in this
    // initializer; the destructor puts the old buffer back.
    output_capture() : saved(std::cout.rdbuf(text.rdbuf())) {}
    ~output_capture() { std::cout.rdbuf(saved); }
    std::string str() const { return text.str(); }

private:
    std::ostringstream text;
    std::streambuf* saved;
};

// Argument arrays as the manager hands them on.
class arguments {
public:
    // The pointers point into the strings of words, so words must not change size afterwards, and
    // a copy of the object would still point into the original. A null entry ends the array as
    // argv does, and count leaves it out.
    arguments(std::initializer_list<std::wstring> words) : words(words) {
        for (auto& word : this->words)
            pointers.push_back(&word[0]);
        pointers.push_back(nullptr);
    }
    int count() const { return static_cast<int>(words.size()); }
    wchar_t** get() { return pointers.data(); }

private:
    std::vector<std::wstring> words;
    std::vector<wchar_t*> pointers;
};

using startup = service_fixture;

TEST_F(startup, defaults_lie_under_the_special_folders) {
    zul::startup_options defaults = zul::make_default_options();
    // The plugin folder keeps a trailing slash.
    EXPECT_EQ(defaults.plugin_dir.string(), program_files() + "/Quellix/Halvetra/");
    EXPECT_EQ(defaults.config_file.string(), documents() + "/Quellix/Halvetra/tarnis.ini");
    EXPECT_EQ(defaults.port, 8080u);

    // A folder that cannot be found leaves its path empty.
    ::setenv("ZUL_PROGRAM_FILES_DIR", "", 1);
    ::setenv("ZUL_COMMON_DOCUMENTS_DIR", (root + "/nowhere").c_str(), 1);
    // An empty program-files setting and a documents folder that does not exist both give empty
    // paths; the port keeps its default of 8080.
    zul::startup_options without = zul::make_default_options();
    EXPECT_TRUE(without.plugin_dir.empty());
    EXPECT_TRUE(without.config_file.empty());
    EXPECT_EQ(without.port, 8080u);
}

TEST_F(startup, config_sets_the_file_and_port_and_the_plugin_folder_goes_to_the_registry) {
    zul::startup_options defaults = zul::make_default_options();
    std::wstring file = zul::platform::widen(config().file);
    arguments first{L"Quellix Proxy Service", L"--help", L"--config", file};
    zul::startup_options options;
    {
        output_capture out;
        // The final true asks for the notice about a default file, which is why a named file
        // prints nothing here.
        options = zul::parse_options(first.count(), first.get(), defaults, true);
        EXPECT_EQ(out.str(), "");  // nothing to say when the file is named
    }
    EXPECT_EQ(options.config_file.string(), config().file);
    EXPECT_EQ(options.port, static_cast<std::uint32_t>(config().port));
    // The plugin path from the file goes to the registry, and the options keep the default plugin
    // folder.
    EXPECT_EQ(options.plugin_dir, defaults.plugin_dir);

    // The registry searches the configured folder, then the current directory.
    {
        output_capture out;
        // The lookup of a module that does not exist logs every path it tries, so the positions in
        // the log give the search order.
        EXPECT_EQ(zul::plugin::registry::instance()->get("zul_absent"), nullptr);
        std::string log = out.str();
        std::size_t configured = log.find("\"" + config().plugins + "/libzul_absent");
        std::size_t current = log.find("\"" + boost::filesystem::current_path().string() + "/libzul_absent");
        EXPECT_NE(configured, std::string::npos) << log;
        EXPECT_NE(current, std::string::npos) << log;
        EXPECT_LT(configured, current) << log;
    }

    // A later start keeps what the store read first, but names its own file.
    std::string other = write_config("other.ini", 9100);
    arguments second{L"Quellix Proxy Service", L"--config", zul::platform::widen(other)};
    zul::startup_options again = zul::parse_options(second.count(), second.get(), defaults, true);
    EXPECT_EQ(again.config_file.string(), other);
    // The 9100 in the other file is ignored; the port is still the one read the first time.
    EXPECT_EQ(again.port, static_cast<std::uint32_t>(config().port));
}

TEST_F(startup, without_config_the_default_file_is_named_and_used) {
    // Gives the default file the contents of the shared file.
    write_file(default_config(), read_file(config().file));
    arguments none{L"Quellix Proxy Service"};
    output_capture out;
    zul::startup_options options = zul::parse_options(none.count(), none.get(), zul::make_default_options(), true);
    EXPECT_EQ(out.str(), "Config file is not specified. Using \"" + default_config() + "\" by default\n");
    EXPECT_EQ(options.config_file.string(), default_config());

    output_capture quiet;
    // With false the same parse prints nothing.
    zul::parse_options(none.count(), none.get(), zul::make_default_options(), false);
    EXPECT_EQ(quiet.str(), "");
}

TEST_F(startup, parameters_that_the_parser_rejects_leave_parse_options) {
    // Both options need a value, and without one the parser throws before anything is printed.
    for (auto rejected : {std::wstring(L"--port"), std::wstring(L"--config")}) {
        arguments words{L"Quellix Proxy Service", rejected};
        output_capture out;
        EXPECT_THROW(zul::parse_options(words.count(), words.get(), zul::make_default_options(), true),
                     boost::program_options::error);
        EXPECT_EQ(out.str(), "");
    }
}

// Reaches the requests that the dispatcher would make.
class proxy_probe : public zul::win_service {
public:
    using CServiceBase::Shutdown;
    using CServiceBase::Start;
    using CServiceBase::Stop;
};

// Same text as messages_from, but over entries passed in.
std::vector<std::string> messages(const std::vector<event_entry>& entries) {
    std::vector<std::string> texts;
    for (const auto& entry : entries)
        texts.push_back(entry.type + ": " + entry.strings.back());
    return texts;
}

using service_object = service_fixture;

TEST_F(service_object, every_start_in_one_process_leaves_a_listening_server) {
    int port = config().port;
    arguments start{L"Quellix Proxy Service", L"--config", zul::platform::widen(config().file)};
    auto service = std::make_unique<proxy_probe>();

    service->Start(start.count(), start.get());
    EXPECT_EQ(control_request(port, wrap_request).reply, not_found);
    service->Stop();
    // Started again after a stop, and again while running.
    service->Start(start.count(), start.get());
    EXPECT_EQ(control_request(port, wrap_request).reply, not_found);
    // A second start while the server runs still leaves one answering on the same port.
    service->Start(start.count(), start.get());
    EXPECT_EQ(control_request(port, wrap_request).reply, not_found);

    service->Shutdown();
    EXPECT_TRUE(refuses_connections(port));
    // The object is destroyed before the events are read.
    service.reset();

    EXPECT_EQ(messages(events()), (std::vector<std::string>{
                                      "information: Quellix Proxy Service in OnStart",
                                      "information: Quellix Proxy Service in OnStop",
                                      "information: Quellix Proxy Service in OnStart",
                                      "information: Quellix Proxy Service in OnStart",
                                      "information: Quellix Proxy Service in OnShutdown",
                                  }));
}

// Without a start there is no server; stop and shutdown only log their events.
TEST_F(service_object, stop_and_shutdown_before_any_start_only_write_their_events) {
    proxy_probe service;
    service.Stop();
    service.Shutdown();
    EXPECT_EQ(messages(events()), (std::vector<std::string>{"information: Quellix Proxy Service in OnStop",
                                                            "information: Quellix Proxy Service in OnShutdown"}));
}

TEST_F(service_object, a_rejected_parameter_creates_no_server_and_reports_the_failure) {
    int port = config().port;
    // --port is not an accepted option, so parsing fails inside Start.
    arguments start{L"Quellix Proxy Service", L"--port", L"9000"};
    proxy_probe service;
    service.Start(start.count(), start.get());
    // The port from the file stays free, because no server was created.
    EXPECT_TRUE(refuses_connections(port));
    EXPECT_EQ(messages(events()), (std::vector<std::string>{"information: Quellix Proxy Service in OnStart",
                                                            "error: Service failed to start."}));
}

}  // namespace
}  // namespace service_test
