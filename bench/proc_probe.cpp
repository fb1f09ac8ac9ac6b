/*
 * Measures a process and all its descendants through Linux /proc files: descriptor and thread
 * counts of the root, summed CPU time, RSS and PSS of the tree, and, on a background thread, the
 * peak RSS. tree() reads every process's parent once, then collects descendants breadth-first from
 * the root. Sample and PSS readings walk that list and skip processes that vanish between the scan
 * and the read.
 */
#include "proc_probe.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <dirent.h>
#include <unistd.h>

namespace bench {
namespace {

// The fields of /proc/PID/stat after the command name, which may itself
// hold blanks and parentheses.
bool read_stat(pid_t pid, std::vector<std::string>& fields) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text))
        return false;
    // The command name can hold ')' itself, so the last ')' marks its end; the two characters
    // skipped are ')' and the blank after it. For "123 (a b) S 1 ...", fields[0] is "S" and
    // fields[1] is the parent pid "1".
    std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(text.substr(close + 2));
    fields.clear();
    std::string f;
    while (rest >> f)
        fields.push_back(f);
    // Requiring more than 15 fields guarantees that the indices 11 to 14 read in sample exist.
    return fields.size() > 15;
}

std::uint64_t status_kb(const std::string& file, const char* key) {
    std::ifstream in(file);
    std::string line;
    std::size_t len = std::strlen(key);
    // Uses the first line that starts with key; strtoull skips the blanks, so "VmRSS:   1234 kB"
    // gives 1234. If the key is absent or the file cannot be read, the result is 0.
    while (std::getline(in, line))
        if (line.compare(0, len, key) == 0)
            return std::strtoull(line.c_str() + len, nullptr, 10);
    return 0;
}

// Entries of a folder other than "." and "..", -1 when it cannot be read.
int count_entries(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++count;
    closedir(dir);
    return count;
}

}  // namespace

// Counts only the root's own descriptors and threads, not those of its descendants.
int proc_probe::descriptors() const { return count_entries("/proc/" + std::to_string(root) + "/fd"); }

int proc_probe::threads() const { return count_entries("/proc/" + std::to_string(root) + "/task"); }

std::vector<pid_t> proc_probe::tree() const {
    std::vector<pid_t> result{root};
    std::multimap<pid_t, pid_t> children;
    DIR* dir = opendir("/proc");
    if (!dir)
        return result;
    std::vector<std::string> fields;
    while (dirent* entry = readdir(dir)) {
        // Only entries named with a digit are processes; other entries in /proc are skipped.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid != root && read_stat(pid, fields))
            children.emplace(static_cast<pid_t>(std::atoi(fields[1].c_str())), pid);
    }
    closedir(dir);
    // An index loop is needed because push_back can invalidate iterators. Each process appended is
    // visited in turn, so descendants at any depth are found.
    for (std::size_t i = 0; i < result.size(); ++i) {
        auto range = children.equal_range(result[i]);
        for (auto it = range.first; it != range.second; ++it)
            result.push_back(it->second);
    }
    return result;
}

proc_sample proc_probe::sample() const {
    proc_sample s;
    // The clock tick rate is read once and reused by every call.
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::vector<std::string> fields;
    for (pid_t pid : tree()) {
        // If the root is gone, the sample keeps ok false; a vanished child is just left out.
        if (!read_stat(pid, fields)) {
            if (pid == root)
                return s;
            continue;
        }
        // utime, stime, cutime, cstime: fields 14 to 17 of the whole line.
        double t = 0;
        // fields[0] is field 3 of the line, so fields 14 to 17 are indices 11 to 14.
        for (int i = 11; i <= 14; ++i)
            t += std::strtod(fields[i].c_str(), nullptr);
        s.cpu_seconds += t / ticks;
        s.rss_kb += status_kb("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
        ++s.processes;
    }
    s.ok = true;
    return s;
}

proc_probe::pss proc_probe::pss_kb() const {
    pss sum;
    for (pid_t pid : tree()) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(in, line)) {
            // "Pss_Anon:" does not match "Pss:" because its fourth character is '_', so the two
            // sums stay apart. A missing smaps_rollup adds nothing.
            if (line.compare(0, 4, "Pss:") == 0)
                sum.total_kb += std::strtoull(line.c_str() + 4, nullptr, 10);
            else if (line.compare(0, 9, "Pss_Anon:") == 0)
                sum.anon_kb += std::strtoull(line.c_str() + 9, nullptr, 10);
        }
    }
    return sum;
}

void proc_probe::start_sampling(int interval_ms) {
    sampling = true;
    sampler = std::thread([this, interval_ms] {
        while (sampling) {
            proc_sample s = sample();
            // Only successful samples count, and peak only ever rises.
            if (s.ok && s.rss_kb > peak)
                peak = s.rss_kb;
            // Sleeps in 10 ms steps so that stop_sampling waits at most one sample plus about 10
            // ms.
            for (int waited = 0; sampling && waited < interval_ms; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

void proc_probe::stop_sampling() {
    // Clearing the flag lets the loop end; joining then waits for its last sample.
    sampling = false;
    if (sampler.joinable())
        sampler.join();
}

}  // namespace bench
