// The WebSocket library configuration of the program and every plug-in.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace zul {

// The transport of the program's connections; its own type so that the
// changes below apply to them alone.
struct transport_config : websocketpp::config::asio::transport_config {};

}  // namespace zul

namespace websocketpp::transport::asio {

// The library posts every write it starts, so a frame handed over on the
// connection's own strand (a camera read completes there) would wait in the
// event loop's queue, behind other connections' work, for a write it could
// start at once. On the strand it now runs at once; elsewhere it is posted
// to the strand as before. What dispatch runs (write_frame and the like)
// takes only the write lock, which no caller of dispatch holds.
template <>
inline lib::error_code connection<zul::transport_config>::dispatch(dispatch_handler handler) {
    if (m_strand->running_in_this_thread()) {
        handler();
        return lib::error_code();
    }
    m_io_service->post(m_strand->wrap(handler));
    return lib::error_code();
}

// A write started on the connection's strand is first tried at once,
// without waiting. When the socket takes it all, which is the rule, its
// completion runs here instead of being queued for another thread to wake up
// for. The library's own path takes the rest: a write that the socket takes
// only in part or refuses, a close frame (its completion may end the
// connection, which must not happen inside the call that sent it, under the
// caller's locks) and a write started from such a completion, so that a
// queue refilled meanwhile cannot make the stack grow.
template <>
inline void connection<zul::transport_config>::async_write(std::vector<buffer> const& bufs, write_handler handler) {
    bool& completing = zul::completing_write();
    bool now = !completing && m_strand->running_in_this_thread();
    for (const auto& b : bufs) {
        m_bufs.push_back(lib::asio::buffer(b.buf, b.len));
        // A close frame: 0x88, or 0xff on the draft-76 protocol.
        if (b.len != 0 && (b.buf[0] == '\x88' || b.buf[0] == '\xff'))
            now = false;
    }
    auto& socket = socket_con_type::get_socket();
    if (now) {
        lib::asio::error_code ec;
        if (!socket.non_blocking())
            socket.non_blocking(true, ec);
        std::size_t total = lib::asio::buffer_size(m_bufs);
        std::size_t written = ec ? 0 : socket.write_some(m_bufs, ec);
        if (!ec && written == total) {
            completing = true;
            struct reset {
                bool& flag;
                ~reset() { flag = false; }
            } on_exit{completing};
            handle_async_write(std::move(handler), ec, written);
            return;
        }
        // What the socket took is dropped from the front; an error is left
        // to the write below, which reports it as usual.
        auto first = m_bufs.begin();
        while (written != 0 && written >= first->size())
            written -= (first++)->size();
        m_bufs.erase(m_bufs.begin(), first);
        if (written != 0)
            m_bufs.front() += written;
    }
    lib::asio::async_write(socket, m_bufs,
                           m_strand->wrap(make_custom_alloc_handler(
                               m_write_handler_allocator, lib::bind(&type::handle_async_write, get_shared(), handler,
                                                                    lib::placeholders::_1, lib::placeholders::_2))));
}

// The server starts the next accept as soon as one fails. Out of descriptors
// (or kernel memory) the listening socket stays readable and each accept
// fails at once, so the loop would spin on one thread and fill the log for
// as long as the shortage lasts. Such a failure is reported, and the next
// accept started, only after a pause; waiting clients stay in the backlog.
template <>
inline void endpoint<zul::transport_config>::async_accept(transport_con_ptr tcon, accept_handler callback,
                                                          lib::error_code& ec) {
    if (m_state != LISTENING || !m_acceptor) {
        ec = websocketpp::error::make_error_code(websocketpp::error::async_accept_not_listening);
        return;
    }
    auto strand = tcon->get_strand();
    m_acceptor->async_accept(
        tcon->get_raw_socket(), strand->wrap([this, callback, strand](lib::asio::error_code const& accept_ec) {
            bool shortage = accept_ec == lib::asio::error::no_descriptors ||
                            accept_ec == std::errc::too_many_files_open_in_system ||
                            accept_ec == lib::asio::error::no_buffer_space ||
                            accept_ec == lib::asio::error::no_memory;
            if (!shortage) {
                handle_accept(callback, accept_ec);
                return;
            }
            auto pause = lib::make_shared<lib::asio::steady_timer>(*m_io_service, std::chrono::milliseconds(250));
            pause->async_wait(strand->wrap([this, callback, accept_ec, pause](lib::asio::error_code const&) {
                handle_accept(callback, accept_ec);
            }));
        }));
}

}  // namespace websocketpp::transport::asio

namespace zul {

struct custom_config : websocketpp::config::asio {
    typedef custom_config type;
    typedef websocketpp::config::asio core;

    typedef core::concurrency_type concurrency_type;
    typedef core::request_type request_type;
    typedef core::response_type response_type;
    typedef core::message_type message_type;
    typedef core::con_msg_manager_type con_msg_manager_type;
    typedef core::endpoint_msg_manager_type endpoint_msg_manager_type;
    typedef core::alog_type alog_type;
    typedef core::elog_type elog_type;
    typedef core::rng_type rng_type;
    typedef websocketpp::transport::asio::endpoint<zul::transport_config> transport_type;
    typedef core::endpoint_base endpoint_base;

    // Per connection: the identifier of the session it belongs to.
    struct connection_base {
        std::string channel;
        // A control connection's every stored session, oldest first: each
        // INIT makes a new one, and its end ends them all.
        std::vector<std::string> opened;
    };
};

}  // namespace zul

namespace websocketpp::processor {

// Draft-76 messages carry no length, and the library's processor for them
// appends to a message until its end marker without the bound that the
// other versions' processors keep. This one keeps it: a larger message ends
// the connection as it does there.
template <>
inline size_t hybi00<zul::custom_config>::consume(uint8_t* buf, size_t len, lib::error_code& ec) {
    size_t p = 0;
    ec = lib::error_code();
    while (p < len) {
        if (m_state == HEADER) {
            if (buf[p] != msg_hdr) {
                ec = make_error_code(error::protocol_violation);
                m_state = FATAL_ERROR;
                break;
            }
            ++p;
            m_msg_ptr = m_msg_manager->get_message(frame::opcode::text, 1);
            if (!m_msg_ptr) {
                ec = make_error_code(websocketpp::error::no_incoming_buffers);
                m_state = FATAL_ERROR;
                break;
            }
            m_state = PAYLOAD;
        } else if (m_state == PAYLOAD) {
            uint8_t* end = std::find(buf + p, buf + len, msg_ftr);
            size_t l = static_cast<size_t>(end - (buf + p));
            if (m_msg_ptr->get_payload().size() + l > base::m_max_message_size) {
                ec = make_error_code(error::message_too_big);
                m_state = FATAL_ERROR;
                break;
            }
            m_msg_ptr->append_payload(buf + p, l);
            p += l;
            if (end != buf + len) {
                ++p;  // the end marker
                m_state = READY;
            }
        } else {
            break;
        }
    }
    return p;
}

// A data frame that announces more than the largest message is refused as
// too big (1009) before anything else looks at its length. The library
// checks that bound only after it has taken the length as a size_t, and on a
// 32-bit build it refuses a length past 32 bits before that, as an internal
// error (1011): the same frame would close differently on each platform.
// Control frames never get here with a long length (the basic header's
// check refuses them).
template <>
inline lib::error_code hybi13<zul::custom_config>::validate_incoming_extended_header(frame::basic_header h,
                                                                                     frame::extended_header e) const {
    uint8_t basic_size = frame::get_basic_size(h);
    uint64_t payload_size = frame::get_payload_size(h, e);

    if (basic_size == frame::payload_size_code_16bit && payload_size <= frame::limits::payload_size_basic)
        return make_error_code(error::non_minimal_encoding);
    if (basic_size == frame::payload_size_code_64bit && payload_size <= frame::limits::payload_size_extended)
        return make_error_code(error::non_minimal_encoding);
    if (payload_size > base::m_max_message_size)
        return make_error_code(error::message_too_big);
    if (sizeof(size_t) == 4 && (payload_size >> 32))
        return make_error_code(error::requires_64bit);
    return lib::error_code();
}

}  // namespace websocketpp::processor

namespace zul {

typedef websocketpp::server<custom_config> server_type;
typedef websocketpp::connection<custom_config> connection_type;
typedef std::shared_ptr<connection_type> connection_ptr;
typedef server_type::message_ptr message_ptr;

}  // namespace zul
