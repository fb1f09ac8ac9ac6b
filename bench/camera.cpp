/*
 * Serves a fake camera over TCP. An acceptor on the first worker hands each new socket,
 * round-robin, to one of the workers, each an io_context run by its own thread. On its worker, a
 * connection reads one request header and answers 200 OK with the request's CSeq. It then either
 * streams paced frames from a 1 ms tick, using due_frames, or, unpaced, keeps write_max's chain of
 * writes going until end_ns. A connection's fields are touched only on its worker's thread, while
 * start_ns, end_ns and stopping are atomics read by all threads; per-worker counters are summed by
 * total.
 */
#include "camera.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>

#include "common.hpp"

namespace bench {

// Per-socket state, held by the worker's list and by every pending handler, so it lives until the
// last of them lets go. writing marks a write in flight on out, which must not be refilled until
// that write returns. closed means a socket error was seen, and finished means no more frames will
// be sent. counted_busy records that busy was incremented, so that it is given back only once.
struct camera::connection {
    connection(worker& owner) : w(owner), socket(owner.context) {}

    worker& w;
    asio::ip::tcp::socket socket;
    asio::streambuf request{64 * 1024};
    // Session number parsed from the request URL; it sets the burst phase and goes into each
    // frame's stamp.
    std::uint32_t index = 0;
    bool answered = false;
    bool writing = false;
    bool closed = false;
    bool finished = false;
    bool counted_busy = false;
    // Next sequence number for a frame's stamp, counting up across every write of this connection.
    std::uint64_t seq = 0;
    // Frames of the paced stream already handed out, whether sent or counted as stalled; tick
    // compares this with due_frames.
    std::uint64_t scheduled = 0;
    std::vector<char> out;
    // Sink for bytes the player writes after its request.
    char discard[4096];
};

namespace {

// "PLAY rtsp://host:port/s17 RTSP/1.0": the player's session number is the
// digits after the last "/s" of the URL.
std::uint32_t session_from_request(const std::string& text) {
    std::size_t line_end = text.find('\n');
    std::string line = text.substr(0, line_end);
    std::size_t first = line.find(' ');
    std::size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
    // With no space in the line the URL is empty and 0 comes back; with only one space, second is
    // npos and substr takes the rest of the line.
    std::string url = first == std::string::npos ? "" : line.substr(first + 1, second - first - 1);
    std::size_t at = url.rfind("/s");
    if (at == std::string::npos)
        return 0;
    // strtoul stops at the first non-digit, so "/s17?x" gives 17 and "/sx" gives 0.
    return static_cast<std::uint32_t>(std::strtoul(url.c_str() + at + 2, nullptr, 10));
}

// Finds the header name case-insensitively in a lowered copy, whose offsets match the original,
// then cuts the value from the original text so its case is kept. Spaces and tabs around the value
// are trimmed. A missing or blank header gives "0"; for example, "\r\ncseq:  5 \r\n" gives "5".
std::string cseq_of(const std::string& text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::size_t at = lower.find("\ncseq:");
    if (at == std::string::npos)
        return "0";
    // 6 is the length of "\ncseq:".
    std::size_t start = at + 6;
    std::size_t end = text.find_first_of("\r\n", start);
    std::string value = text.substr(start, end - start);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    return value.empty() ? "0" : value;
}

}  // namespace

// frame_total is the 4-byte interleaved header ('$', channel, 16-bit length) plus the payload, so
// 1404 bytes for a 1400-byte payload. At least one worker is made even when threads is 0 or
// negative. With port 0 the system picks a port, which bound_port then records.
camera::camera(const options& o) : opts(o), frame_total(4 + o.payload) {
    for (int i = 0; i < std::max(1, o.threads); ++i)
        workers.push_back(std::make_unique<worker>());
    // The acceptor and all its accept handlers run on the first worker's context.
    acceptor = std::make_unique<asio::ip::tcp::acceptor>(workers[0]->context);
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(o.host), o.port);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(asio::socket_base::max_listen_connections);
    bound_port = acceptor->local_endpoint().port();
}

camera::~camera() { stop(); }

// Arms the first accept before any thread runs; its handler runs once the first worker's thread
// has started. The guard keeps each run from returning while nothing is queued. With idle, no tick
// is scheduled, so answered connections never stream and never count as busy.
void camera::start() {
    accept_next();
    for (auto& w : workers) {
        w->guard = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
            w->context.get_executor());
        if (!opts.idle)
            schedule_tick(*w);
        w->thread = std::thread([ctx = &w->context] { ctx->run(); });
    }
}

// end is stored before start because tick and due_frames treat a zero start as not yet begun: a
// thread that sees the new start therefore also sees the new end.
void camera::begin_stream(std::uint64_t start, std::uint64_t end) {
    end_ns = end;
    start_ns = start;
}

// Takes effect once; later calls, including the destructor's, return at once. The closes are
// posted so each runs on the thread that owns the acceptor or socket. Dropping the guard lets run
// return once queued work is done; after two seconds the context is stopped anyway, and handlers
// still queued never run.
void camera::stop() {
    if (stopping.exchange(true))
        return;
    asio::post(workers[0]->context, [this] {
        std::error_code ec;
        acceptor->close(ec);
    });
    for (auto& w : workers) {
        asio::post(w->context, [w = w.get()] {
            w->pacer.cancel();
            for (auto& c : w->connections) {
                std::error_code ec;
                c->socket.close(ec);
            }
        });
    }
    for (auto& w : workers) {
        w->guard.reset();
        if (w->thread.joinable()) {
            // Whatever is still queued after a short grace is abandoned.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!w->context.stopped() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            w->context.stop();
            w->thread.join();
        }
    }
}

// Only one accept is outstanding at a time: each completion arms the next, so connection n goes to
// worker n % workers.size(). Once stopping is set, no further accept is armed and the unused
// connection is dropped.
void camera::accept_next() {
    worker& target = *workers[next_worker++ % workers.size()];
    auto c = std::make_shared<connection>(target);
    acceptor->async_accept(c->socket, [this, c](const std::error_code& ec) {
        if (stopping)
            return;
        if (ec) {
            // Out of descriptors, most likely: keep accepting, the player times out.
            std::cerr << "camera: accept: " << ec.message() << "\n";
            accept_next();
            return;
        }
        ++accepted;
        // Moving the connection onto its worker's thread keeps every later use of the worker's
        // list and of the connection's flags on the thread where tick also runs.
        asio::post(c->w.context, [this, c] {
            worker& w = c->w;
            w.connections.push_back(c);
            std::error_code ignored;
            c->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            // Only the first request, up to its blank line, is read. The streambuf's 64 KiB limit
            // turns a longer header into an error, which just marks the connection closed.
            asio::async_read_until(c->socket, c->request, "\r\n\r\n", [this, c](const std::error_code& ec, std::size_t n) {
                if (ec) {
                    c->closed = true;
                    return;
                }
                // n counts up to and including the delimiter; any bytes read past it stay in the
                // buffer.
                std::string text(asio::buffers_begin(c->request.data()), asio::buffers_begin(c->request.data()) + n);
                c->request.consume(n);
                c->index = session_from_request(text);
                std::string answer = "RTSP/1.0 200 OK\r\nCSeq: " + cseq_of(text) + "\r\n\r\n";
                c->out.assign(answer.begin(), answer.end());
                c->writing = true;
                asio::async_write(c->socket, asio::buffer(c->out), [this, c](const std::error_code& ec, std::size_t) {
                    c->writing = false;
                    if (ec) {
                        c->closed = true;
                        return;
                    }
                    c->answered = true;
                    ++c->w.answered;
                    // One that joins a running stream gets what falls due from
                    // now on, not the backlog since the stream began.
                    if (opts.bytes_per_second > 0)
                        c->scheduled = due_frames(*c, now_ns(), start_ns.load(), end_ns.load());
                    // Only connections counted as busy hold up all_done; with idle, none are.
                    if (!opts.idle) {
                        c->counted_busy = true;
                        ++c->w.busy;
                    }
                    // Anything more the player writes is read and ignored, so
                    // that a close is noticed.
                    auto drain = std::make_shared<std::function<void()>>();
                    *drain = [c, drain] {
                        // The function holds a shared_ptr to itself and each read handler holds
                        // another, so the chain keeps the connection alive until a read fails.
                        c->socket.async_read_some(asio::buffer(c->discard), [c, drain](const std::error_code& ec, std::size_t) {
                            if (ec) {
                                c->closed = true;
                                *drain = nullptr;  // breaks the cycle
                                return;
                            }
                            (*drain)();
                        });
                    };
                    (*drain)();
                });
            });
        });
        accept_next();
    });
}

void camera::schedule_tick(worker& w) {
    // Fine enough for the bursts' phases; a burst is sent at its first tick.
    w.pacer.expires_after(std::chrono::milliseconds(1));
    // Capturing &w holds because the camera owns each worker through a unique_ptr. stop's cancel
    // ends the chain by delivering an error.
    w.pacer.async_wait([this, &w](const std::error_code& ec) {
        if (ec || stopping)
            return;
        tick(w);
        schedule_tick(w);
    });
}

// Runs on the worker's thread every millisecond and does nothing until start_ns is set and
// reached.
void camera::tick(worker& w) {
    std::uint64_t now = now_ns();
    std::uint64_t start = start_ns.load();
    if (start == 0 || now < start)
        return;
    std::uint64_t end = end_ns.load();
    // Marks a connection done for good, giving back its busy count at most once.
    auto finish = [&w](connection& c) {
        if (c.finished)
            return;
        c.finished = true;
        if (c.counted_busy)
            --w.busy;
    };
    for (auto& c : w.connections) {
        if (c->finished)
            continue;
        if (!c->answered) {
            // Closed before its answer went out: nothing is due to it.
            if (c->closed && !c->writing)
                c->finished = true;
            continue;
        }
        // A closed connection is finished only after its outstanding write has returned, since
        // that write's handler still uses out.
        if (c->closed) {
            if (!c->writing)
                finish(*c);
            continue;
        }
        if (c->writing)
            continue;
        // Unpaced: the first tick after start launches write_max, which then chains on its own.
        // writing stays set between its writes, so later ticks skip the connection.
        if (opts.bytes_per_second <= 0) {
            if (now >= end)
                finish(*c);
            else
                write_max(w, c);
            continue;
        }
        std::uint64_t due = due_frames(*c, now, start, end);
        // Nothing new is due. Past the end, this is where a paced stream is finished, once its
        // last burst has gone out.
        if (due <= c->scheduled) {
            if (now >= end)
                finish(*c);
            continue;
        }
        // A connection that fell behind (its writes block) does not get a
        // burst larger than this; the rest is counted as stalled.
        std::uint64_t cap = std::max<std::uint64_t>(1, 256 * 1024 / frame_total);
        std::uint64_t wanted = due - c->scheduled;
        // With 1404-byte frames the cap is 262144 / 1404 = 186. If 500 frames are due, 186 are
        // sent and 314 are added to stalled, and scheduled still jumps to due.
        std::uint64_t n = std::min(wanted, cap);
        w.stalled += wanted - n;
        c->scheduled = due;
        fill(*c, n);
        c->writing = true;
        // Counters are updated only on success: n frames, plus the bytes actually written.
        asio::async_write(c->socket, asio::buffer(c->out), [&w, c, n](const std::error_code& ec, std::size_t bytes) {
            c->writing = false;
            if (ec) {
                c->closed = true;
                return;
            }
            w.sent_frames += n;
            w.sent_bytes += bytes;
        });
    }
    // Closed connections leave the list once nothing refers to them.
    w.connections.erase(std::remove_if(w.connections.begin(), w.connections.end(),
                                       [](const std::shared_ptr<connection>& c) { return c->finished && c->closed; }),
                        w.connections.end());
}

// Counts whole bursts: each burst begun by now (or by end) brings burst_ms worth of frames, never
// more than the whole stream's share. Example: 1404-byte frames at 1,404,000 B/s are 1000
// frames/s. With burst_ms 40, streams 4 and index 1, the phase is 10 ms. At 55 ms after start, (55
// - 10) / 40 + 1 = 2 bursts have begun, so 80 frames are due. Before the phase, 0 are due.
std::uint64_t camera::due_frames(const connection& c, std::uint64_t now, std::uint64_t start,
                                 std::uint64_t end) const {
    if (start == 0 || now < start)
        return 0;
    std::uint64_t until = std::min(now, end);
    double per_ns = opts.bytes_per_second / static_cast<double>(frame_total) / 1e9;
    auto burst_ns = static_cast<std::uint64_t>(opts.burst_ms) * 1000000;
    std::uint32_t streams = std::max<std::uint32_t>(opts.streams, 1);
    // With aligned, or a single stream, every burst starts at offset 0; otherwise index % streams
    // spreads the phases over one burst interval.
    std::uint64_t phase = opts.aligned ? 0 : (c.index % streams) * burst_ns / streams;
    // Everything due up to the end of the burst that began last.
    if (until - start < phase)
        return 0;
    std::uint64_t bursts = (until - start - phase) / burst_ns + 1;
    double stream_end = static_cast<double>(end - start) * per_ns;
    return static_cast<std::uint64_t>(std::min(static_cast<double>(bursts * burst_ns) * per_ns, stream_end));
}

// Each completed write starts the next from its handler, so one write at a time is in flight per
// connection. writing is cleared and set again inside the same handler, so tick never sees a gap.
// The chain ends, and the connection is finished, once end is passed, the connection is closed or
// stopping is set.
void camera::write_max(worker& w, const std::shared_ptr<connection>& c) {
    if (now_ns() >= end_ns.load() || c->closed || stopping) {
        if (!c->finished) {
            c->finished = true;
            if (c->counted_busy)
                --w.busy;
        }
        return;
    }
    // With 1404-byte frames this gives 65536 / 1404 = 46 frames per write, and never fewer than
    // one.
    std::size_t n = std::max<std::size_t>(1, 64 * 1024 / frame_total);
    fill(*c, n);
    c->writing = true;
    asio::async_write(c->socket, asio::buffer(c->out), [this, &w, c, n](const std::error_code& ec, std::size_t bytes) {
        c->writing = false;
        if (ec) {
            c->closed = true;
        } else {
            w.sent_frames += n;
            w.sent_bytes += bytes;
        }
        write_max(w, c);
    });
}

// Rebuilds out as back-to-back records: '$', channel 0, the payload length big-endian, then a
// frame_stamp built from the session number, 0, the next seq and one clock reading shared by the
// whole batch. Only the stamp's bytes of each payload are written.
void camera::fill(connection& c, std::size_t frames) {
    c.out.resize(frames * frame_total);
    std::uint64_t stamp_time = now_ns();
    for (std::size_t i = 0; i < frames; ++i) {
        char* p = c.out.data() + i * frame_total;
        p[0] = '$';
        p[1] = 0;
        p[2] = static_cast<char>((opts.payload >> 8) & 0xFF);
        p[3] = static_cast<char>(opts.payload & 0xFF);
        frame_stamp stamp{c.index, 0, c.seq++, stamp_time};
        std::memcpy(p + 4, &stamp, sizeof stamp);
    }
}

// counter points to one atomic member of worker, so this one loop serves all four totals below.
std::uint64_t camera::total(std::atomic<std::uint64_t> worker::*counter) const {
    std::uint64_t sum = 0;
    for (auto& w : workers)
        sum += ((*w).*counter).load();
    return sum;
}

std::uint64_t camera::frames_sent() const { return total(&worker::sent_frames); }
std::uint64_t camera::bytes_sent() const { return total(&worker::sent_bytes); }
std::uint64_t camera::frames_stalled() const { return total(&worker::stalled); }
std::uint64_t camera::answered() const { return total(&worker::answered); }

// Before begin_stream, end_ns is 0, so only the busy counts decide.
bool camera::all_done() const {
    if (now_ns() < end_ns.load())
        return false;
    for (auto& w : workers)
        if (w->busy.load() != 0)
            return false;
    return true;
}

}  // namespace bench
