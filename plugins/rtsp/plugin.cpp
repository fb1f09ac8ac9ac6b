// The library's two exports.
#include <iostream>

#include "core/log.hpp"
#include "platform/api.hpp"
#include "plugins/rtsp/rtsp.hpp"

ZUL_PLUGIN_EXPORT zul::backend* create() {
    zul::log_line(std::cout, "create plugin");
    return new zul::backends::rtsp();
}

ZUL_PLUGIN_EXPORT void destroy(zul::backend* object) {
    zul::log_line(std::cout, "destroy plugin");
    // Only what this library made as an RTSP backend is freed here.
    if (auto* made = dynamic_cast<zul::backends::rtsp*>(object))
        delete made;
}
