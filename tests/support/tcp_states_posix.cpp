// The kernel's table of TCP sockets, from /proc.
#include <fstream>
#include <sstream>
#include <string>

#include "tcp_peer.hpp"

namespace test {

std::size_t close_wait_sockets(unsigned short remote_port) {
    // Lines of "sl local_address rem_address st ...", addresses as hex
    // "address:port", the state 08 being CLOSE-WAIT.
    std::size_t count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            auto colon = remote.rfind(':');
            if (colon != std::string::npos && state == "08" &&
                std::stoul(remote.substr(colon + 1), nullptr, 16) == remote_port)
                ++count;
        }
    }
    return count;
}

}  // namespace test
