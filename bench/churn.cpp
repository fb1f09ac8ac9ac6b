/*
 * Runs the churn mode with a fixed number of session slots spread over player worker threads. Each
 * slot holds one churn_session, and when that session ends it is replaced on the same thread until
 * the run's duration is over. The calling thread paces the first starts, samples the proxy process
 * through proc_probe at each interval, closes what is left and waits for the proxy's descriptors
 * to settle. It then stops the camera and the workers. The workers' stats and the tally are
 * summed, trends after the warm-up give the growth verdict, and a JSON line plus a summary line go
 * to stdout.
 */
#include "churn.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "churn_session.hpp"
#include "proc_probe.hpp"
#include "report.hpp"
#include "trend.hpp"

namespace bench {
namespace {

// Tolerances of the check: RSS may rise by 5% of where it stood after the
// warm-up; descriptors and threads must stay flat, which allows the noise
// of the sessions in flight at the instant of a sample (descriptors: 10 or
// 2% of their mean, whichever is more; threads: 1).
constexpr double rss_growth_limit_pct = 5;
constexpr double descriptor_rise_floor = 10;
constexpr double descriptor_rise_pct = 2;
constexpr double thread_rise_limit = 1;

// One reading of the proxy process, together with the player's progress at that instant.
struct sample {
    double t = 0;  // seconds since the first session was started
    double rss_kb = 0;
    double descriptors = 0;
    double threads = 0;
    int sessions = 0;  // sessions of the player open at the instant
    std::uint64_t completed = 0;
};

sample take(const proc_probe& probe, double t, int sessions, std::uint64_t completed) {
    sample s;
    s.t = t;
    s.rss_kb = static_cast<double>(probe.sample().rss_kb);
    s.descriptors = probe.descriptors();
    s.threads = probe.threads();
    s.sessions = sessions;
    s.completed = completed;
    return s;
}

// start must be an earlier now_ns reading.
double seconds_since(std::uint64_t start) { return static_cast<double>(now_ns() - start) / 1e9; }

// A trend of one figure over the samples after the warm-up.
template <typename Field>
trend trend_of(const std::vector<sample>& samples, double warmup, Field field) {
    // field points to a double member of sample, so one template fits RSS, descriptors or threads.
    // Samples before warmup seconds are left out; if none remain, fit_trend gets empty vectors.
    std::vector<double> t, v;
    for (const auto& s : samples)
        if (s.t >= warmup) {
            t.push_back(s.t);
            v.push_back(s.*field);
        }
    return fit_trend(t, v);
}

}  // namespace

int run_churn(const churn_options& o, camera& cam) {
    // Seconds are turned into whole nanoseconds, truncated; a hold of 1.5 gives 1,500,000,000.
    churn_timing timing{static_cast<std::uint64_t>(o.hold * 1e9), static_cast<std::uint64_t>(o.frame_timeout * 1e9),
                        static_cast<std::uint64_t>(o.setup_timeout * 1e9), o.min_frames};

    std::unique_ptr<proc_probe> probe;
    sample idle_before;
    // Without a pid nothing is sampled and growth is not judged. A pid that cannot be read ends
    // the run with code 3 before any session starts.
    if (o.pid > 0) {
        probe = std::make_unique<proc_probe>(o.pid);
        if (!probe->sample().ok) {
            std::cerr << "zul_bench: no process " << o.pid << "\n";
            return 3;
        }
        idle_before = take(*probe, 0, 0, 0);
    }

    // Never more workers than sessions and never fewer than one: 200 sessions on 4 threads give 4
    // workers, while 2 sessions give 2.
    int nworkers = std::max(1, std::min(o.threads, o.sessions));
    auto workers = start_workers(nworkers, o.player);

    // Slot i is used only on the thread of worker i % nworkers: a session
    // that ends is replaced there, after the handler that ended it returned.
    churn_tally tally;
    std::vector<std::unique_ptr<churn_session>> slots(static_cast<std::size_t>(o.sessions));
    std::atomic<bool> running{true};
    std::atomic<int> live{0};
    // launch is a std::function so that the posted replacement can call it again. Everything is
    // captured by reference, which holds because the workers are joined before run_churn returns.
    // live counts the slots holding a session. The ended callback only posts, so reset never
    // destroys a session from inside its own handler.
    std::function<void(int)> launch = [&](int i) {
        worker& w = *workers[static_cast<std::size_t>(i % nworkers)];
        ++live;
        slots[static_cast<std::size_t>(i)] = std::make_unique<churn_session>(
            o.player, timing, w, tally, static_cast<std::uint32_t>(i), [&, i, wp = &w] {
                asio::post(wp->context, [&, i] {
                    slots[static_cast<std::size_t>(i)].reset();
                    --live;
                    if (running)
                        launch(i);
                });
            });
        slots[static_cast<std::size_t>(i)]->start();
    };

    // The first sessions start spread over one hold, so that sessions end,
    // and are replaced, evenly rather than in waves.
    std::uint64_t start = now_ns();
    std::uint64_t end = start + static_cast<std::uint64_t>(o.duration * 1e9);
    for (int i = 0; i < o.sessions; ++i) {
        // Example: with a hold of 1 s and 200 sessions, one session starts every 5 ms, and session
        // 100 starts at 0.5 s. Each start is posted to the slot's own worker.
        std::uint64_t at = start + static_cast<std::uint64_t>(o.hold * 1e9 * i / o.sessions);
        while (now_ns() < at)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        asio::post(workers[static_cast<std::size_t>(i % nworkers)]->context, [&launch, i] { launch(i); });
    }

    std::vector<sample> samples;
    auto interval_ns = static_cast<std::uint64_t>(o.sample_interval * 1e9);
    // The first sample falls one interval after start. The loop wakes every 10 ms until the next
    // sample time or the end.
    std::uint64_t next_sample = start + interval_ns;
    while (now_ns() < end) {
        std::uint64_t wake = std::min(end, next_sample);
        while (now_ns() < wake)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (probe && now_ns() >= next_sample) {
            // Each set-up session holds two connections, control and data, so half the open
            // connections gives the session count.
            samples.push_back(take(*probe, seconds_since(start), tally.open_connections.load() / 2,
                                   tally.completed.load()));
            const sample& s = samples.back();
            std::cerr << "zul_bench: " << o.label << ": t=" << static_cast<long>(s.t) << " s, rss "
                      << human_bytes_kb(s.rss_kb) << ", " << s.descriptors << " descriptors, " << s.threads
                      << " threads, " << s.completed << " sessions done\n";
            next_sample += interval_ns;
        }
    }
    double run_s = seconds_since(start);

    // No more new sessions; those still open are closed and waited for.
    running = false;
    // Each close is posted to the slot's own thread. An empty slot is skipped; with running now
    // false, no replacement refills it.
    for (int i = 0; i < o.sessions; ++i)
        asio::post(workers[static_cast<std::size_t>(i % nworkers)]->context, [&slots, i] {
            if (slots[static_cast<std::size_t>(i)])
                slots[static_cast<std::size_t>(i)]->close();
        });
    // Sessions get up to 15 s to end; any still live after that are reported as left_open.
    std::uint64_t close_deadline = now_ns() + 15'000'000'000ull;
    while (live > 0 && now_ns() < close_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int left_open = live.load();

    // The proxy lets go of a session's descriptors as its connections end:
    // give it a moment to come back to where it was.
    sample idle_after;
    if (probe) {
        // Samples every 100 ms, for at most 5 s, until the descriptor count is back at or below
        // the one taken before the run.
        std::uint64_t settle_deadline = now_ns() + 5'000'000'000ull;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            idle_after = take(*probe, seconds_since(start), 0, tally.completed.load());
        } while (idle_after.descriptors > idle_before.descriptors && now_ns() < settle_deadline);
    }
    // The camera is stopped first. Each worker's context is then stopped outright, dropping any
    // handlers still queued, before its thread is joined.
    cam.stop();
    for (auto& w : workers) {
        w->guard.reset();
        w->context.stop();
        w->thread.join();
    }

    // Latency and frame counts are merged only after the joins, when no thread still writes them.
    histogram latency;
    std::uint64_t frames = 0, lost = 0, reordered = 0, bad = 0;
    for (auto& w : workers) {
        latency.merge(w->stats.latency);
        frames += w->stats.frames.load();
        lost += w->stats.lost.load();
        reordered += w->stats.out_of_order.load();
        bad += w->stats.bad_frames.load();
    }

    trend rss = trend_of(samples, o.warmup, &sample::rss_kb);
    trend fds = trend_of(samples, o.warmup, &sample::descriptors);
    trend threads = trend_of(samples, o.warmup, &sample::threads);
    // Growth is judged only with a probe, at least 3 samples after the warm-up and a finite RSS
    // rise. RSS growth is the rise as a percentage of the fitted start: 100000 kB rising by 6000
    // kB is 6%, over the 5% limit. The descriptor limit is the larger of 10 and 2% of the mean: a
    // mean of 300 allows 10, a mean of 1000 allows 20.
    bool judged = probe && rss.samples >= 3 && std::isfinite(rss.rise);
    double rss_growth_pct = judged && rss.start > 0 ? rss.rise / rss.start * 100 : NAN;
    double fds_limit = std::max(descriptor_rise_floor, fds.mean * descriptor_rise_pct / 100);
    std::vector<std::string> growth;
    if (judged) {
        if (rss_growth_pct > rss_growth_limit_pct)
            growth.push_back("RSS");
        if (fds.rise > fds_limit)
            growth.push_back("descriptors");
        if (threads.rise > thread_rise_limit)
            growth.push_back("threads");
    }
    std::string verdict = !judged ? "not judged" : growth.empty() ? "flat" : "grows";
    std::string grows_list;
    for (const auto& g : growth)
        grows_list += (grows_list.empty() ? "" : ", ") + g;

    std::uint64_t completed = tally.completed.load();
    // Sessions completed per second of the timed run; the closing and settling phases are not
    // counted.
    double per_s = run_s > 0 ? static_cast<double>(completed) / run_s : 0;
    auto reasons = tally.reasons();

    std::ostringstream series;
    // Each sample becomes [t, rss_kb, descriptors, threads, sessions], with t to one decimal and
    // the other values whole.
    series << '[';
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const sample& s = samples[i];
        series << (i ? "," : "") << '[' << std::fixed << std::setprecision(1) << s.t << ',' << std::setprecision(0)
               << s.rss_kb << ',' << s.descriptors << ',' << s.threads << ',' << s.sessions << ']';
    }
    series << ']';

    json_line j;
    // The process figures are added only when a probe ran. first_error is the first reason the
    // tally kept, or empty when there is none.
    j.text("label", o.label).text("mode", "churn").add("sessions", o.sessions).num("duration_s", o.duration, 1);
    j.num("hold_s", o.hold, 3).add("sessions_started", tally.started.load()).add("sessions_set_up", tally.ready.load());
    j.add("sessions_completed", completed).add("failed", tally.failed.load()).add("dropped", tally.dropped.load());
    j.add("starved", tally.starved.load()).add("unclean_closes", tally.unclean.load()).add("cut_at_end", tally.cut.load());
    j.add("left_open", left_open).num("sessions_per_s", per_s, 1).add("frames_received", frames);
    j.add("frames_lost", lost).add("frames_out_of_order", reordered).add("bad_frames", bad);
    j.num("latency_p50_us", latency.quantile(0.5) / 1e3, 1).num("latency_p99_us", latency.quantile(0.99) / 1e3, 1);
    if (probe) {
        j.add("relay_pid", o.pid).num("sample_interval_s", o.sample_interval, 1).num("warmup_s", o.warmup, 1);
        j.add("samples_t_rss_kb_fds_threads_sessions", series.str());
        j.num("idle_before_rss_kb", idle_before.rss_kb, 0).num("idle_before_fds", idle_before.descriptors, 0);
        j.num("idle_before_threads", idle_before.threads, 0).num("idle_after_rss_kb", idle_after.rss_kb, 0);
        j.num("idle_after_fds", idle_after.descriptors, 0).num("idle_after_threads", idle_after.threads, 0);
        j.num("rss_slope_kb_per_min", rss.slope_per_min, 1).num("rss_growth_pct", rss_growth_pct, 2);
        j.num("fds_slope_per_min", fds.slope_per_min, 2).num("fds_rise", fds.rise, 1);
        j.num("threads_slope_per_min", threads.slope_per_min, 3).num("threads_rise", threads.rise, 2);
        j.text("growth", verdict).text("growing", grows_list);
    }
    j.text("first_error", reasons.empty() ? "" : reasons.front());
    std::cout << j.str() << "\n";

    std::ostringstream human;
    human << std::fixed << std::setprecision(1);
    human << "# " << o.label << ": " << o.sessions << " sessions at once for " << run_s << " s: " << completed
          << " completed (" << per_s << "/s), " << tally.failed << " failed, " << tally.dropped << " dropped, "
          << tally.starved << " without frames, " << tally.unclean << " unclean closes; " << frames
          << " frames, lost " << lost;
    if (probe) {
        human << "; proxy idle before: " << human_bytes_kb(idle_before.rss_kb) << ", " << idle_before.descriptors
              << " fds, " << idle_before.threads << " threads; after: " << human_bytes_kb(idle_after.rss_kb) << ", "
              << idle_after.descriptors << " fds, " << idle_after.threads << " threads";
        if (judged)
            human << "; after " << o.warmup << " s of warm-up (" << rss.samples << " samples): RSS "
                  << human_bytes_kb(rss.start) << " " << std::showpos << std::setprecision(1) << rss.slope_per_min
                  << " kB/min (" << std::setprecision(2) << rss_growth_pct << "%), descriptors "
                  << fds.slope_per_min << "/min, threads " << threads.slope_per_min << "/min" << std::noshowpos
                  << ": " << verdict << (grows_list.empty() ? "" : " (" + grows_list + ")");
        else
            human << "; growth not judged: fewer than 3 samples after the warm-up";
    }
    std::cout << human.str() << "\n";
    for (const auto& r : reasons)
        std::cerr << "zul_bench: " << r << "\n";

    // If no session ever reached streaming, the code is 3, even when the check was requested.
    if (tally.ready == 0)
        return 3;
    if (o.check) {
        // The check passes only if at least one session completed and nothing grew. Failed,
        // dropped, starved, unclean, left-open, lost, out-of-order and bad-frame counts must all
        // be zero; anything else gives code 1.
        bool clean = completed > 0 && tally.failed == 0 && tally.dropped == 0 && tally.starved == 0 &&
                     tally.unclean == 0 && left_open == 0 && lost == 0 && reordered == 0 && bad == 0;
        if (!clean || !growth.empty()) {
            std::cerr << "zul_bench: check failed" << (clean ? "" : ": sessions did not all come and go cleanly")
                      << (growth.empty() ? "" : ": " + grows_list + " grew") << "\n";
            return 1;
        }
    }
    return 0;
}

}  // namespace bench
