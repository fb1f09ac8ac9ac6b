// Request hooks that INIT and WRAP run before their own work.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/custom_config.hpp"
#include "core/request.hpp"
#include "core/response.hpp"

namespace zul {

class hook {
public:
    virtual std::shared_ptr<response> on_init(std::shared_ptr<request> req) = 0;
    virtual std::shared_ptr<response> on_wrap(std::shared_ptr<request> req) = 0;
    virtual ~hook() = default;
};

// Raised when a hook answers a request itself; the text is the hook's name.
class hook_error : public std::runtime_error {
public:
    explicit hook_error(const std::string& name) : std::runtime_error(name) {}
};

struct hook_entry {
    std::string name;
    std::shared_ptr<zul::hook> hook;
};

class hook_list {
public:
    void add(const std::string& name, std::shared_ptr<zul::hook> h) { entries.push_back({name, std::move(h)}); }

    void run_init(const connection_ptr& connection, std::shared_ptr<request> req);
    void run_wrap(const connection_ptr& connection, std::shared_ptr<request> req);

private:
    template <class Call>
    void run(const connection_ptr& connection, std::shared_ptr<request> req, Call call);

    std::vector<hook_entry> entries;
};

}  // namespace zul
