// CPU time and memory of a relay process and of the children it forked
// (a relay may fork one process per connection), read from /proc.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace bench {

struct proc_sample {
    bool ok = false;
    double cpu_seconds = 0;   // user + system, reaped children included
    std::uint64_t rss_kb = 0;  // VmRSS summed over the processes
    int processes = 0;
};

class proc_probe {
public:
    explicit proc_probe(pid_t pid) : root(pid) {}
    ~proc_probe() { stop_sampling(); }

    proc_sample sample() const;
    // Proportional set size summed over the processes: shared pages of forked
    // children are counted once, unlike RSS. The anonymous part leaves out
    // shared libraries, whose share moves with whatever else runs.
    struct pss {
        std::uint64_t total_kb = 0;
        std::uint64_t anon_kb = 0;
    };
    pss pss_kb() const;

    // Entries of /proc/PID/fd and /proc/PID/task of the process itself
    // (not its children); -1 when they cannot be read.
    int descriptors() const;
    int threads() const;

    // Samples RSS in the background to find its peak.
    void start_sampling(int interval_ms);
    void stop_sampling();
    std::uint64_t peak_rss_kb() const { return peak.load(); }

private:
    std::vector<pid_t> tree() const;

    pid_t root;
    std::atomic<std::uint64_t> peak{0};
    std::atomic<bool> sampling{false};
    std::thread sampler;
};

}  // namespace bench
