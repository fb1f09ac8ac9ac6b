#include "tcp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test {

tcp_peer::~tcp_peer() { close(); }

void tcp_peer::close() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void tcp_peer::reset() {
    if (fd < 0)
        return;
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

bool tcp_peer::fill(std::chrono::steady_clock::time_point deadline) {
    // Past the deadline, what has already arrived is still taken.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0)
        left = 0ms;
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string tcp_peer::read_until(const std::string& marker, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto at = pending.find(marker);
        if (at != std::string::npos) {
            std::string out = pending.substr(0, at + marker.size());
            pending.erase(0, at + marker.size());
            return out;
        }
        if (!fill(deadline))
            return "";
    }
}

std::string tcp_peer::read_exactly(std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending.size() < n && fill(deadline)) {
    }
    std::string out = pending.substr(0, n);
    pending.erase(0, out.size());
    return out;
}

const std::string* tcp_peer::peek(std::size_t n, std::chrono::steady_clock::time_point deadline) {
    while (pending.size() < n)
        if (!fill(deadline))
            return nullptr;
    return &pending;
}

void tcp_peer::write(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        }
        sent += static_cast<std::size_t>(n);
    }
}

bool tcp_peer::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd < 0)
            return fd < 0;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

tcp_listener::tcp_listener(bool ipv6) {
    fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 64) != 0)
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    bound_port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

tcp_listener::~tcp_listener() {
    if (fd >= 0)
        ::close(fd);
}

std::unique_ptr<tcp_peer> tcp_listener::accept(std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return nullptr;
    int peer = ::accept(fd, nullptr, nullptr);
    if (peer < 0)
        return nullptr;
    int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<tcp_peer>(peer);
}

std::unique_ptr<tcp_peer> connect_to(unsigned short port, int receive_buffer) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    auto peer = std::make_unique<tcp_peer>(fd);
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return nullptr;
    return peer;
}

bool accepts_now(unsigned short port) { return connect_to(port) != nullptr; }

unsigned short free_port() {
    tcp_listener probe;
    return probe.port();
}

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
