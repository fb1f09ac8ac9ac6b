// A service whose every operation can be told to fail, run through the real
// dispatcher: its program arguments (part of the registered command line)
// choose the name, the controls it accepts and the failures.
//   null-name | name=TEXT      the service name (default "Probe Service")
//   pause                      accepts pause and continue
//   no-stop | no-shutdown      does not accept stop or shutdown
//   OP=dword:N | OP=other      OP (start, stop, pause, continue, shutdown)
//                              fails once: throws the DWORD N, or a runtime_error
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "platform/text.hpp"
#include "service/service_base.hpp"

namespace {

class probe_service : public CServiceBase {
public:
    probe_service(LPCWSTR name, bool can_stop, bool can_shutdown, bool can_pause, std::map<std::string, std::string> f)
        : CServiceBase(name, can_stop, can_shutdown, can_pause), failures(std::move(f)) {}

protected:
    void OnStart(DWORD argc, LPWSTR* argv) override {
        for (DWORD i = 0; i < argc; ++i)
            std::printf("OnStart %u. %s\n", i + 1, zul::platform::narrow(argv[i]).c_str());
        std::fflush(stdout);
        act("start");
    }
    void OnStop() override { act("stop"); }
    void OnPause() override { act("pause"); }
    void OnContinue() override { act("continue"); }
    void OnShutdown() override { act("shutdown"); }

private:
    void act(const std::string& operation) {
        std::printf("On %s\n", operation.c_str());
        std::fflush(stdout);
        auto found = failures.find(operation);
        if (found == failures.end())
            return;
        std::string how = found->second;
        failures.erase(found);
        if (how.compare(0, 6, "dword:") == 0)
            throw static_cast<DWORD>(std::strtoul(how.c_str() + 6, nullptr, 10));
        throw std::runtime_error(operation + " failed");
    }

    std::map<std::string, std::string> failures;
};

}  // namespace

int main(int argc, char* argv[]) {
    std::wstring name = L"Probe Service";
    bool null_name = false, can_stop = true, can_shutdown = true, can_pause = false;
    std::map<std::string, std::string> failures;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        std::size_t equals = word.find('=');
        if (word == "null-name") null_name = true;
        else if (word == "pause") can_pause = true;
        else if (word == "no-stop") can_stop = false;
        else if (word == "no-shutdown") can_shutdown = false;
        else if (word.compare(0, 5, "name=") == 0) name = zul::platform::widen(word.substr(5));
        else if (equals != std::string::npos) failures[word.substr(0, equals)] = word.substr(equals + 1);
    }
    probe_service service(null_name ? nullptr : name.c_str(), can_stop, can_shutdown, can_pause, failures);
    BOOL ran = CServiceBase::Run(service);
    std::printf("Run %d, last error %u\n", ran, GetLastError());
    return ran ? 0 : 2;
}
