// zul_bench: streams from a fake camera to N players, through the proxy or
// through a plain relay for comparison, and reports throughput, losses,
// latency and the relay's CPU and memory.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "camera.hpp"
#include "churn.hpp"
#include "common.hpp"
#include "players.hpp"
#include "proc_probe.hpp"
#include "report.hpp"

namespace {

using namespace bench;

// The *_given flags record whether an option was set explicitly, so that parse can change the
// defaults for churn (sessions, rate, setup timeout) only where the user gave none.
struct settings {
    player_options player;
    std::string mode_name = "proxy";
    bool mode_given = false;
    int sessions = 1;
    double duration = 5;
    std::size_t payload = 1400;
    // 0 reaches the camera as 0 bytes per second and is written to the report as "max".
    double rate_mbit = 4;  // 0: as fast as possible
    std::string camera_bind = "127.0.0.1";
    std::uint16_t camera_port = 0;
    int camera_threads = 2;
    int threads = 4;
    int burst_ms = 40;
    bool aligned = false;
    int parallel = 64;
    double setup_timeout = 30;
    double drain = 2;
    pid_t pid = 0;
    std::string label;
    bool check = false;
    bool churn = false;
    bool sessions_given = false;
    bool rate_given = false;
    bool setup_timeout_given = false;
    churn_options churning;
};

const char* usage_text =
    "usage: zul_bench MODE [options]\n"
    "modes (one):\n"
    "  --proxy HOST:PORT        through the proxy (control + data WebSockets)\n"
    "  --direct                 the player reads the camera's TCP stream itself\n"
    "  --tcp-relay HOST:PORT    through a plain TCP relay that forwards to the camera\n"
    "  --websockify HOST:PORT   through a WebSocket-to-TCP relay (subprotocol \"binary\")\n"
    "options:\n"
    "  --sessions N             streams (default 1)\n"
    "  --duration S             seconds the camera streams, or holds idle sessions (default 5)\n"
    "  --frame-size B           payload bytes of each \"$\" frame, 24..65535 (default 1400)\n"
    "  --rate-mbit R            Mbit/s of frame bytes per stream (default 4)\n"
    "  --rate max|R             same; \"max\" sends as fast as the socket takes it\n"
    "  --idle                   set sessions up and hold them, the camera silent: through the\n"
    "                           proxy INIT and JOIN only; otherwise the RTSP request and answer\n"
    "  --camera-port P          port of the fake camera (default: any free one)\n"
    "  --camera-host A          address it listens on and the proxy is told (default 127.0.0.1)\n"
    "  --camera-threads N       camera threads (default 2)\n"
    "  --threads N              player threads (default 4)\n"
    "  --burst-ms N             a paced stream sends its frames in bursts N ms apart, as a\n"
    "                           camera sends a picture's packets together (default 40)\n"
    "  --aligned                every stream bursts at the same instant (default: spread\n"
    "                           evenly over the interval)\n"
    "  --parallel N             session setups in flight at once (default 64)\n"
    "  --connect-timeout S      TCP connect and WebSocket handshake time-out (default 5)\n"
    "  --setup-timeout S        time allowed to set all sessions up (default 30)\n"
    "  --drain S                time allowed after the stream for the last frames (default 2)\n"
    "  --pid P                  relay process (and its children) to measure CPU and memory of\n"
    "  --label TEXT             name of the run in the report\n"
    "  --check                  exit 1 unless every session streamed with no loss\n"
    "  --free-port              print a free TCP port of 127.0.0.1 and exit\n"
    "churn (with --proxy): sessions come and go for the whole --duration (up to 3600 s)\n"
    "  --churn                  keep --sessions (default 200) sessions open, each: INIT, JOIN,\n"
    "                           WRAP, frames for --hold seconds, both connections closed, a new\n"
    "                           one in its place; the stream rate defaults to 1 Mbit/s, and\n"
    "                           --setup-timeout (default 10) is allowed to each session\n"
    "  --hold S                 seconds a session streams before it closes (default 1)\n"
    "  --min-frames N           frames a session must have had by then (default 1); it waits\n"
    "                           up to 5 s more for them\n"
    "  --sample-interval S      seconds between samples of --pid: RSS, descriptors, threads\n"
    "                           (default 10)\n"
    "  --warmup S               seconds of samples the trends leave out (default 60)\n"
    "  --check (churn)          exit 1 unless every session came and went cleanly and, given\n"
    "                           3 samples after the warm-up, the fitted RSS rose by at most 5%,\n"
    "                           descriptors by at most max(10, 2% of their mean), threads by\n"
    "                           at most 1\n";

// Prints the error and the full usage text, then exits with status 2.
[[noreturn]] void usage(const std::string& error) {
    std::cerr << "zul_bench: " << error << "\n" << usage_text;
    std::exit(2);
}

// Splits at the last colon, so "[::1]:8080" gives host "::1" and port 8080; brackets are stripped
// only around a host longer than two characters. A missing colon, an empty host, or a port that
// atoi turns into 0 (such as "x") ends the program with the usage text.
void split_host_port(const std::string& text, std::string& host, std::uint16_t& port) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        usage("expected HOST:PORT, got " + text);
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    port = static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1));
    if (host.empty() || port == 0)
        usage("expected HOST:PORT, got " + text);
}

// Binding to port 0 lets the system pick a free loopback port. The acceptor is closed when the
// function returns, so the printed port is free for the caller to use.
int free_port() {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::cout << acceptor.local_endpoint().port() << "\n";
    return 0;
}

// Options are read left to right, and the checks and derived values come after the loop, so
// options may appear in any order; a later copy of an option overrides an earlier one.
settings parse(int argc, char** argv) {
    settings s;
    // Moves i onto the value, so the loop skips it; an option given last with no value ends the
    // program.
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc)
            usage(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    // A second mode option is rejected, even when it names the same mode.
    auto set_mode = [&](mode m, const char* name) {
        if (s.mode_given)
            usage("give one mode only");
        s.mode_given = true;
        s.player.mode = m;
        s.mode_name = name;
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--proxy") {
            set_mode(mode::proxy, "proxy");
            split_host_port(value(i), s.player.host, s.player.port);
        } else if (a == "--direct") {
            set_mode(mode::direct, "direct");
        } else if (a == "--tcp-relay") {
            set_mode(mode::tcp_relay, "tcp-relay");
            split_host_port(value(i), s.player.host, s.player.port);
        } else if (a == "--websockify") {
            set_mode(mode::websockify, "websockify");
            split_host_port(value(i), s.player.host, s.player.port);
        } else if (a == "--sessions") {
            s.sessions = std::atoi(value(i).c_str());
            s.sessions_given = true;
        } else if (a == "--duration") {
            s.duration = std::atof(value(i).c_str());
        } else if (a == "--frame-size") {
            s.payload = static_cast<std::size_t>(std::atol(value(i).c_str()));
        } else if (a == "--rate-mbit" || a == "--rate") {
            std::string v = value(i);
            // "max" is stored as 0, and any other text must parse to a positive number: "0" or
            // "abc" is rejected.
            s.rate_mbit = v == "max" ? 0 : std::atof(v.c_str());
            if (v != "max" && s.rate_mbit <= 0)
                usage("rate must be positive or \"max\"");
            s.rate_given = true;
        } else if (a == "--idle") {
            s.player.idle = true;
        } else if (a == "--camera-port") {
            s.camera_port = static_cast<std::uint16_t>(std::atoi(value(i).c_str()));
        } else if (a == "--camera-host") {
            s.camera_bind = value(i);
        } else if (a == "--camera-threads") {
            s.camera_threads = std::atoi(value(i).c_str());
        } else if (a == "--threads") {
            s.threads = std::atoi(value(i).c_str());
        } else if (a == "--burst-ms") {
            s.burst_ms = std::atoi(value(i).c_str());
        } else if (a == "--aligned") {
            s.aligned = true;
        } else if (a == "--parallel") {
            s.parallel = std::atoi(value(i).c_str());
        } else if (a == "--connect-timeout") {
            // Seconds to milliseconds: 2.5 becomes 2500.
            s.player.connect_timeout_ms = static_cast<int>(std::atof(value(i).c_str()) * 1000);
        } else if (a == "--setup-timeout") {
            s.setup_timeout = std::atof(value(i).c_str());
            s.setup_timeout_given = true;
        } else if (a == "--drain") {
            s.drain = std::atof(value(i).c_str());
        } else if (a == "--pid") {
            s.pid = static_cast<pid_t>(std::atoi(value(i).c_str()));
        } else if (a == "--label") {
            s.label = value(i);
        } else if (a == "--check") {
            s.check = true;
        } else if (a == "--churn") {
            s.churn = true;
        } else if (a == "--hold") {
            s.churning.hold = std::atof(value(i).c_str());
        } else if (a == "--min-frames") {
            s.churning.min_frames = std::atoi(value(i).c_str());
        } else if (a == "--sample-interval") {
            s.churning.sample_interval = std::atof(value(i).c_str());
        } else if (a == "--warmup") {
            s.churning.warmup = std::atof(value(i).c_str());
        } else if (a == "--free-port") {
            // Exits at once, so options after --free-port are ignored and no mode is needed.
            std::exit(free_port());
        } else if (a == "--help" || a == "-h") {
            std::cout << usage_text;
            std::exit(0);
        } else {
            usage("unknown option " + a);
        }
    }
    // Without --proxy, --churn gets a more specific message than a plain missing mode.
    if (!s.mode_given)
        usage(s.churn ? "--churn runs sessions through the proxy: give --proxy HOST:PORT" : "no mode given");
    if (s.sessions < 1 || s.duration <= 0 || s.duration > 3600)
        usage("sessions must be at least 1 and duration within 0..3600 s");
    if (s.payload < min_payload || s.payload > max_payload)
        usage("frame size must be within 24..65535");
    if (s.threads < 1 || s.camera_threads < 1 || s.parallel < 1 || s.burst_ms < 1)
        usage("threads, camera threads, parallel and burst interval must be at least 1");
    if (s.setup_timeout <= 0 || s.setup_timeout > 600 || s.drain < 0 || s.drain > 60)
        usage("setup timeout within 0..600 s, drain within 0..60 s");
    s.player.camera_host = s.camera_bind;
    // Churn copies the shared settings into its own options. The camera port is not known yet;
    // main sets it once the camera is listening.
    if (s.churn) {
        if (s.player.mode != mode::proxy || s.player.idle)
            usage("--churn runs sessions through the proxy: give --proxy HOST:PORT, without --idle");
        churn_options& c = s.churning;
        if (c.hold <= 0 || c.hold > 600 || c.min_frames < 0 || c.sample_interval <= 0 || c.warmup < 0)
            usage("hold within 0..600 s, sample interval positive, min frames and warm-up not negative");
        // Churn defaults apply only when the option was absent: 200 sessions and 1 Mbit/s instead
        // of 1 and 4.
        if (!s.sessions_given)
            s.sessions = 200;
        if (!s.rate_given)
            s.rate_mbit = 1;
        c.player = s.player;
        c.sessions = s.sessions;
        c.threads = s.threads;
        c.duration = s.duration;
        // Otherwise churn keeps the setup timeout default of its own options.
        if (s.setup_timeout_given)
            c.setup_timeout = s.setup_timeout;
        c.pid = s.pid;
        // The churn report is named "churn" by default, not after the mode.
        c.label = s.label.empty() ? "churn" : s.label;
        c.check = s.check;
    }
    if (s.label.empty())
        s.label = s.mode_name;
    return s;
}

// Raises the soft limit on open descriptors to the hard limit, since thousands of sessions each
// hold sockets. A failure of either call is ignored and the run goes on with the old limit.
void raise_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// User plus system CPU of this process in seconds: 1 s 500000 us user and 0 s 250000 us system
// give 1.75.
double cpu_self() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sleeps in slices of at most 10 ms and checks the clock again after each, so a wake-up comes at
// most about one slice late.
void sleep_until_ns(std::uint64_t t) {
    while (now_ns() < t)
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<std::uint64_t>(t - now_ns(), 10'000'000)));
}

}  // namespace

int main(int argc, char** argv) {
    settings s = parse(argc, argv);
    // Without this, a write to a socket the relay has closed would kill the process instead of
    // returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    raise_file_limit();

    // Whatever happens, the run ends on its own.
    double budget = s.churn ? s.churning.hold + s.duration + s.churning.setup_timeout + 60
                            : s.setup_timeout + s.duration + s.drain + 20;
    // Watchdog: by default the budget is 30 s setup + 5 s duration + 2 s drain + 20 = 57 s.
    // _Exit(4) ends the process without unwinding, whatever thread is stuck.
    std::thread([budget] {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(budget * 1000)));
        std::cerr << "zul_bench: run exceeded " << budget << " s, giving up\n";
        std::_Exit(4);
    }).detach();

    camera::options co;
    co.host = s.camera_bind;
    co.port = s.camera_port;
    co.threads = s.camera_threads;
    co.payload = s.payload;
    // Mbit/s to bytes per second: 4 Mbit/s gives 500000 bytes/s; max rate gives 0.
    co.bytes_per_second = s.rate_mbit * 1e6 / 8;
    co.idle = s.player.idle;
    co.burst_ms = s.burst_ms;
    co.aligned = s.aligned;
    co.streams = static_cast<std::uint32_t>(s.sessions);
    std::unique_ptr<camera> cam;
    // A camera that cannot be set up (for example, a port already in use) ends the run with code
    // 3.
    try {
        cam = std::make_unique<camera>(co);
    } catch (const std::exception& e) {
        std::cerr << "zul_bench: camera on " << s.camera_bind << ":" << s.camera_port << ": " << e.what() << "\n";
        return 3;
    }
    cam->start();
    // With --camera-port 0 the port is only known now, after the camera has started listening.
    s.player.camera_port = cam->port();
    // In direct mode the player connects to the camera itself, so the HOST:PORT it would have had
    // is replaced by the camera's address.
    if (s.player.mode == mode::direct) {
        s.player.host = s.camera_bind;
        s.player.port = cam->port();
    }
    std::cerr << "zul_bench: " << s.label << ": camera on " << s.camera_bind << ":" << cam->port() << ", "
              << s.sessions << " sessions\n";

    // Churn owns the rest of the run. The flushes come before _Exit because _Exit does not flush
    // the standard streams, and it skips the destructors of the camera and its threads.
    if (s.churn) {
        // The camera streams to every connection answered while the run lasts.
        s.churning.player.camera_port = cam->port();
        std::uint64_t from = now_ns();
        // The stream window spans the whole watchdog budget, so every session the churn opens gets
        // frames while the run lasts.
        cam->begin_stream(from, from + static_cast<std::uint64_t>(budget * 1e9));
        int code = run_churn(s.churning, *cam);
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(code);
    }

    std::unique_ptr<proc_probe> probe;
    proc_sample base;
    proc_probe::pss pss_base;
    // The baseline is sampled before any session exists, so later memory differences can be
    // divided among sessions. An unreadable process ends the run with code 3, and the 250 ms
    // background sampling catches the RSS peak between the two later samples.
    if (s.pid > 0) {
        probe = std::make_unique<proc_probe>(s.pid);
        base = probe->sample();
        if (!base.ok) {
            std::cerr << "zul_bench: no process " << s.pid << "\n";
            return 3;
        }
        pss_base = probe->pss_kb();
        probe->start_sampling(250);
    }

    // There are never more workers than sessions; player i always runs on worker i % nworkers,
    // both for its start and for its close.
    int nworkers = std::min(s.threads, s.sessions);
    auto workers = start_workers(nworkers, s.player);

    hub h;
    std::vector<std::unique_ptr<player>> players;
    for (int i = 0; i < s.sessions; ++i)
        players.push_back(make_player(s.player, *workers[i % nworkers], h, static_cast<std::uint32_t>(i)));
    std::atomic<int> next{0};
    // Each call takes the next index from the atomic counter, so each player starts exactly once
    // even when the call comes from several worker threads. The first batch is started here, and
    // each later call through on_settled starts one more: with --parallel 64 and 200 sessions,
    // calls that arrive after index 199 find i >= 200 and do nothing.
    auto launch = [&] {
        int i = next++;
        if (i < s.sessions)
            asio::post(workers[i % nworkers]->context, [p = players[i].get()] { p->start(); });
    };
    h.on_settled = launch;

    auto setup_start = now_ns();
    for (int i = 0; i < std::min(s.parallel, s.sessions); ++i)
        launch();
    auto setup_deadline = setup_start + static_cast<std::uint64_t>(s.setup_timeout * 1e9);
    // Polls every 10 ms until every session is ready or failed, or the setup deadline passes.
    while (h.ready + h.failed < s.sessions && now_ns() < setup_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A relay may take the player's connection before it has reached the
    // camera (idle sessions send nothing to wait for): wait for the camera.
    while (cam->connections() < static_cast<std::uint64_t>(h.ready - h.dropped) && now_ns() < setup_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The setup time includes the wait for the camera's connections.
    double setup_s = static_cast<double>(now_ns() - setup_start) / 1e9;
    int ready = h.ready;
    std::cerr << "zul_bench: " << ready << " of " << s.sessions << " sessions up in " << std::fixed
              << std::setprecision(2) << setup_s << " s" << (h.failed ? ", " + std::to_string(h.failed) + " failed" : "")
              << "\n";

    // Only when some session neither became ready nor failed. The map sorts the stages and counts
    // the players in each, and pop_back removes the trailing ';'.
    std::string stall;
    if (h.ready + h.failed < s.sessions) {
        // Who is stuck where: the stage texts are string literals.
        std::map<std::string, int> stages;
        for (auto& p : players) {
            std::string stage = p->stage.load();
            if (stage != "ready" && stage != "failed")
                ++stages[stage];
        }
        stall = "setup timed out:";
        for (auto& [stage, n] : stages)
            stall += " " + std::to_string(n) + " " + stage + ";";
        stall.pop_back();
        std::cerr << "zul_bench: " << stall << "\n";
    }

    // Sums one per-thread counter, given as a pointer to a thread_stats member, over all workers.
    // The loads are relaxed, so this is a live estimate while workers are still running.
    auto total = [&](std::atomic<std::uint64_t> thread_stats::*field) {
        std::uint64_t sum = 0;
        for (auto& w : workers)
            sum += (w->stats.*field).load(std::memory_order_relaxed);
        return sum;
    };

    proc_sample before, after;
    proc_probe::pss pss_loaded;
    double self_before = cpu_self();
    // The stream begins 20 ms from now, which leaves begin_stream time to schedule every stream
    // before its first frame is due.
    std::uint64_t t0 = now_ns() + 20'000'000;
    std::uint64_t t_end = t0 + static_cast<std::uint64_t>(s.duration * 1e9);
    // With no session up, nothing is streamed or sampled. before and after then keep ok false, so
    // the relay figures are left out of both reports.
    if (ready > 0) {
        if (probe)
            before = probe->sample();
        if (!s.player.idle)
            cam->begin_stream(t0, t_end);
        // An idle run only holds its sessions for the duration, with the camera silent.
        sleep_until_ns(t_end);
        if (!s.player.idle) {
            // Stops waiting early once the camera has finished and the players have counted at
            // least as many frames as it sent; otherwise it waits up to --drain seconds.
            std::uint64_t drain_deadline = t_end + static_cast<std::uint64_t>(s.drain * 1e9);
            while (now_ns() < drain_deadline) {
                if (cam->all_done() && total(&thread_stats::frames) >= cam->frames_sent())
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (probe) {
            after = probe->sample();
            pss_loaded = probe->pss_kb();
        }
    }
    // Covers this process's CPU over the streaming and drain phase, and over the whole phase even
    // when no session was ready.
    double self_cpu = cpu_self() - self_before;
    std::uint64_t rss_peak = 0;
    if (probe) {
        probe->stop_sampling();
        // The final sample counts toward the peak because the 250 ms sampler can miss the last
        // moments.
        rss_peak = std::max(probe->peak_rss_kb(), after.rss_kb);
    }

    // Orderly close, so the relay sees ordinary disconnects.
    h.closing = true;
    // Each close is posted to the worker that owns the player, so it runs on that event loop's
    // thread. The loop below waits at most 3 s for the connections to go.
    for (int i = 0; i < s.sessions; ++i)
        asio::post(workers[i % nworkers]->context, [p = players[i].get()] { p->close(); });
    auto close_deadline = now_ns() + 3'000'000'000ull;
    while (h.open_connections > 0 && now_ns() < close_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The camera's totals are read before stop.
    std::uint64_t frames_sent = cam->frames_sent();
    std::uint64_t bytes_sent = cam->bytes_sent();
    std::uint64_t stalled = cam->frames_stalled();
    std::uint64_t cam_connections = cam->connections();
    cam->stop();
    // Dropping the guard lets each event loop run out of work, stop ends it, and join waits for
    // the thread. The per-thread latency and last receive time are read only after this, when no
    // worker writes them.
    for (auto& w : workers) {
        w->guard.reset();
        w->context.stop();
        w->thread.join();
    }

    histogram latency;
    std::uint64_t last_rx = 0;
    for (auto& w : workers) {
        latency.merge(w->stats.latency);
        last_rx = std::max<std::uint64_t>(last_rx, w->stats.last_rx_ns);
    }
    std::uint64_t frames = total(&thread_stats::frames);
    std::uint64_t bytes = total(&thread_stats::bytes);
    std::uint64_t lost = total(&thread_stats::lost);
    std::uint64_t reordered = total(&thread_stats::out_of_order);
    std::uint64_t bad = total(&thread_stats::bad_frames);
    // The rate is measured from the stream start to the last frame received: a last frame 5.3 s
    // after t0 gives a 5.3 s window, and 10600 frames then give 2000 frames/s. If nothing arrived
    // after t0, the duration is used instead.
    double window = last_rx > t0 ? static_cast<double>(last_rx - t0) / 1e9 : s.duration;
    double fps = frames / window;
    double mbyte_s = static_cast<double>(bytes) / window / 1e6;
    // 0 when the camera sent no frames, rather than dividing by zero.
    double delivered = frames_sent ? static_cast<double>(frames) / static_cast<double>(frames_sent) : 0;
    auto reasons = h.reasons();

    json_line j;
    j.text("label", s.label).text("mode", s.mode_name).add("sessions", s.sessions).add("ready", ready);
    j.add("failed", h.failed.load()).add("dropped", h.dropped.load()).num("setup_s", setup_s, 3);
    // The strings "true" and "false" go through add unquoted, so they come out as JSON booleans.
    j.add("idle", s.player.idle ? "true" : "false").add("frame_payload", s.payload);
    // Burst spacing and alignment only shape paced streams, so they are reported only with a
    // numeric rate; the unpaced rate is written as the JSON string "max".
    if (s.rate_mbit > 0)
        j.num("rate_mbit_per_session", s.rate_mbit, 3).add("burst_ms", s.burst_ms).add("aligned", s.aligned ? "true" : "false");
    else
        j.text("rate_mbit_per_session", "max");
    j.num("duration_s", s.duration, 3).add("camera_connections", cam_connections);
    j.add("frames_sent", frames_sent).add("bytes_sent", bytes_sent).add("frames_stalled_at_camera", stalled);
    j.add("frames_received", frames).add("bytes_received", bytes).add("frames_lost", lost);
    j.add("frames_out_of_order", reordered).add("bad_frames", bad).num("delivered_ratio", delivered, 6);
    j.num("window_s", window, 3).num("frames_per_s", fps, 1).num("mbyte_per_s", mbyte_s, 3);
    j.num("mbit_per_s", mbyte_s * 8, 3);
    j.num("latency_p50_us", latency.quantile(0.5) / 1e3, 1).num("latency_p99_us", latency.quantile(0.99) / 1e3, 1);
    j.num("latency_max_us", latency.max() / 1e3, 1);
    // Sessions that the relay still held when its memory was read.
    int alive = std::max(1, ready - h.dropped.load());
    // Subtracting as doubles lets memory that shrank give a negative figure rather than a wrapped
    // unsigned one: 10000 kB to 9800 kB over 98 sessions gives about -2.04.
    auto per_session = [&](std::uint64_t from, std::uint64_t to) {
        return (static_cast<double>(to) - static_cast<double>(from)) / alive;
    };
    double cpu = 0;
    // The relay figures need both samples of the streaming phase; the base sample alone is not
    // enough.
    if (probe && before.ok && after.ok) {
        cpu = after.cpu_seconds - before.cpu_seconds;
        j.add("relay_pid", s.pid).add("relay_processes", after.processes).num("relay_cpu_s", cpu, 3);
        // Relay CPU per gigabyte the players received: 1.2 s over 3e9 bytes gives 0.4. With no
        // bytes it is NaN, which num writes as null.
        j.num("relay_cpu_s_per_gb", bytes ? cpu / (static_cast<double>(bytes) / 1e9) : NAN, 3);
        j.add("relay_rss_base_kb", base.rss_kb).add("relay_rss_loaded_kb", after.rss_kb);
        j.add("relay_rss_peak_kb", rss_peak).add("relay_pss_base_kb", pss_base.total_kb);
        j.add("relay_pss_loaded_kb", pss_loaded.total_kb).add("relay_anon_base_kb", pss_base.anon_kb);
        j.add("relay_anon_loaded_kb", pss_loaded.anon_kb);
        j.num("relay_rss_per_session_kb", per_session(base.rss_kb, after.rss_kb), 2);
        j.num("relay_pss_per_session_kb", per_session(pss_base.total_kb, pss_loaded.total_kb), 2);
        j.num("relay_anon_per_session_kb", per_session(pss_base.anon_kb, pss_loaded.anon_kb), 2);
    }
    j.num("bench_cpu_s", self_cpu, 3);
    // first_error is an empty string when no reason was recorded, so the key is always present.
    j.text("first_error", reasons.empty() ? "" : reasons.front()).text("setup_stall", stall);
    std::cout << j.str() << "\n";

    std::ostringstream human;
    human << std::fixed << std::setprecision(1);
    human << "# " << s.label << ": " << ready << "/" << s.sessions << " sessions";
    // Throughput, loss and latency mean nothing without a stream, so an idle run leaves them out.
    if (!s.player.idle) {
        human << ", " << fps << " frames/s, " << mbyte_s << " MB/s (" << mbyte_s * 8 << " Mbit/s)"
              << ", lost " << lost << ", delivered " << frames << "/" << frames_sent << " ("
              << std::setprecision(3) << delivered * 100 << "%)" << std::setprecision(1) << ", latency p50 "
              << latency.quantile(0.5) / 1e3 << " us p99 " << latency.quantile(0.99) / 1e3 << " us max "
              << latency.max() / 1e3 << " us";
        if (stalled)
            human << ", camera stalled " << stalled << " frames";
    }
    if (probe && before.ok && after.ok) {
        if (!s.player.idle)
            human << ", relay CPU " << std::setprecision(3) << cpu << " s (" << std::setprecision(2)
                  << (bytes ? cpu / (static_cast<double>(bytes) / 1e9) : 0.0) << " s/GB)" << std::setprecision(1);
        human << ", relay RSS " << human_bytes_kb(static_cast<double>(base.rss_kb)) << " -> "
              << human_bytes_kb(static_cast<double>(after.rss_kb)) << " (peak "
              << human_bytes_kb(static_cast<double>(rss_peak)) << "), per session: RSS "
              << per_session(base.rss_kb, after.rss_kb) << " kB, PSS "
              << per_session(pss_base.total_kb, pss_loaded.total_kb) << " kB, anonymous PSS "
              << per_session(pss_base.anon_kb, pss_loaded.anon_kb) << " kB (" << after.processes << " processes)";
    }
    if (h.failed || h.dropped)
        human << ", " << h.failed << " failed, " << h.dropped << " ended early";
    if (!stall.empty())
        human << ", " << stall;
    std::cout << human.str() << "\n";
    for (const auto& r : reasons)
        std::cerr << "zul_bench: " << r << "\n";

    // Exit codes: 3 when no session came up, 1 when --check fails, 0 otherwise. Usage errors exit
    // with 2 and the watchdog with 4.
    int code = 0;
    if (ready == 0)
        code = 3;
    else if (s.check) {
        // Every session must be up and none dropped, with no lost, bad or reordered frame. A
        // streaming run must also have received something, and exactly as many frames as the
        // camera sent.
        bool ok = ready == s.sessions && h.dropped == 0 && lost == 0 && bad == 0 && reordered == 0 &&
                  (s.player.idle || (frames > 0 && frames == frames_sent));
        if (!ok) {
            std::cerr << "zul_bench: check failed\n";
            code = 1;
        }
    }
    // _Exit does not flush the standard streams, so the reports are flushed first; the connections
    // and worker objects are not destroyed.
    std::cout.flush();
    std::cerr.flush();
    // Connections and event loops are left to the process's end.
    std::_Exit(code);
}
