// Pieces shared by the fake camera and the players of zul_bench.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace bench {

inline std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// What every interleaved frame from the camera carries at the start of its
// payload; the rest of the payload is filler.
struct frame_stamp {
    std::uint32_t session;
    std::uint32_t reserved;
    std::uint64_t seq;
    std::uint64_t sent_ns;
};
constexpr std::size_t min_payload = sizeof(frame_stamp);
constexpr std::size_t max_payload = 65535;

// Latency histogram: exact below 128 ns, then 64 buckets per power of two
// (about 1.5 % resolution), so millions of samples cost a fixed 30 KB.
class histogram {
public:
    static constexpr int buckets = 3840;

    histogram() : counts(buckets, 0) {}

    void add(std::uint64_t v) {
        ++counts[index(v)];
        ++total;
        if (v > max_value)
            max_value = v;
    }
    void merge(const histogram& other) {
        for (int i = 0; i < buckets; ++i)
            counts[i] += other.counts[i];
        total += other.total;
        if (other.max_value > max_value)
            max_value = other.max_value;
    }
    std::uint64_t count() const { return total; }
    std::uint64_t max() const { return max_value; }
    // Value at quantile q (0..1): the middle of the bucket that holds it.
    std::uint64_t quantile(double q) const {
        if (total == 0)
            return 0;
        std::uint64_t rank = static_cast<std::uint64_t>(q * static_cast<double>(total - 1)) + 1;
        std::uint64_t seen = 0;
        for (int i = 0; i < buckets; ++i) {
            seen += counts[i];
            if (seen >= rank) {
                std::uint64_t low = lower(i), high = lower(i + 1);
                std::uint64_t mid = low + (high - low) / 2;
                return mid < max_value ? mid : max_value;
            }
        }
        return max_value;
    }

private:
    static int index(std::uint64_t v) {
        if (v < 128)
            return static_cast<int>(v);
        int e = 63 - __builtin_clzll(v);
        return (e - 6) * 64 + static_cast<int>(v >> (e - 6));
    }
    static std::uint64_t lower(int i) {
        if (i < 128)
            return static_cast<std::uint64_t>(i);
        int e = i / 64 + 5;
        std::uint64_t m = static_cast<std::uint64_t>(i % 64 + 64);
        return m << (e - 6);
    }

    std::vector<std::uint64_t> counts;
    std::uint64_t total = 0;
    std::uint64_t max_value = 0;
};

// Counters of one player thread. The totals are read by the main thread
// while the run goes on, hence relaxed atomics; the histogram only after
// the thread has stopped.
struct thread_stats {
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> lost{0};
    std::atomic<std::uint64_t> out_of_order{0};
    std::atomic<std::uint64_t> bad_frames{0};
    std::atomic<std::uint64_t> last_rx_ns{0};
    histogram latency;
};

// Per-session receive state; touched only by the session's own thread.
struct receive_state {
    std::uint32_t index = 0;
    std::uint64_t next_seq = 0;
    std::uint64_t frames = 0;
};

// Checks one whole interleaved frame ("$", channel, length, payload) and
// accounts for it.
inline void account_frame(const unsigned char* frame, std::size_t size, receive_state& rs, thread_stats& ts) {
    std::uint64_t now = now_ns();
    if (size < 4 || frame[0] != '$' || size != 4 + (static_cast<std::size_t>(frame[2]) << 8 | frame[3]) ||
        size < 4 + min_payload) {
        ts.bad_frames.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    frame_stamp stamp;
    std::memcpy(&stamp, frame + 4, sizeof stamp);
    if (stamp.session != rs.index) {
        ts.bad_frames.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (stamp.seq > rs.next_seq)
        ts.lost.fetch_add(stamp.seq - rs.next_seq, std::memory_order_relaxed);
    if (stamp.seq < rs.next_seq)
        ts.out_of_order.fetch_add(1, std::memory_order_relaxed);
    else
        rs.next_seq = stamp.seq + 1;
    ++rs.frames;
    ts.latency.add(now > stamp.sent_ns ? now - stamp.sent_ns : 0);
    ts.frames.fetch_add(1, std::memory_order_relaxed);
    ts.bytes.fetch_add(size, std::memory_order_relaxed);
    ts.last_rx_ns.store(now, std::memory_order_relaxed);
}

// Splits a byte stream (a TCP stream, or binary messages that do not keep
// frame boundaries) into the RTSP answer and the "$" frames that follow.
class stream_parser {
public:
    enum class result { more, answered, error };

    // Feeds bytes; calls on_frame for each whole frame. Returns answered once
    // the RTSP answer's header block has been seen (only on that call), error
    // on bytes that are neither.
    template <typename OnFrame>
    result feed(const char* data, std::size_t size, OnFrame&& on_frame) {
        result r = result::more;
        if (pending.empty()) {
            std::size_t used = parse(data, size, on_frame, r);
            if (r != result::error)
                pending.assign(data + used, size - used);
            return r;
        }
        pending.append(data, size);
        std::size_t used = parse(pending.data(), pending.size(), on_frame, r);
        pending.erase(0, used);
        return r;
    }
    bool has_answer() const { return answered; }
    const std::string& answer_text() const { return answer; }

private:
    template <typename OnFrame>
    std::size_t parse(const char* data, std::size_t size, OnFrame& on_frame, result& r) {
        std::size_t at = 0;
        if (!answered) {
            static const char end[] = "\r\n\r\n";
            const char* found = std::search(data, data + size, end, end + 4);
            if (found == data + size)
                return 0;
            answer.assign(data, static_cast<std::size_t>(found - data) + 4);
            at = answer.size();
            answered = true;
            r = result::answered;
        }
        while (size - at >= 4) {
            const auto* p = reinterpret_cast<const unsigned char*>(data + at);
            if (p[0] != '$') {
                r = result::error;
                return at;
            }
            std::size_t frame = 4 + (static_cast<std::size_t>(p[2]) << 8 | p[3]);
            if (size - at < frame)
                break;
            on_frame(p, frame);
            at += frame;
        }
        return at;
    }

    std::string pending;
    std::string answer;
    bool answered = false;
};

}  // namespace bench
