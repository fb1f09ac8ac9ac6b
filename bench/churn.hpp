// The churn mode of zul_bench: N sessions through the proxy at once, each
// set up (INIT, JOIN, WRAP), held while frames arrive, closed on both
// connections and replaced by a new one, for the whole run; meanwhile the
// proxy's memory, descriptors and threads are sampled, to show whether
// anything stays behind when sessions come and go.
#pragma once

#include <string>

#include <sys/types.h>

#include "camera.hpp"
#include "players.hpp"

namespace bench {

struct churn_options {
    player_options player;
    int sessions = 200;          // kept open at once
    int threads = 4;             // player threads
    double duration = 60;        // seconds new sessions are started
    double hold = 1;             // seconds a session streams before it closes
    int min_frames = 1;          // frames a session must have received by then
    double frame_timeout = 5;    // seconds it may wait beyond the hold for them
    double setup_timeout = 10;   // seconds a session may take to be set up
    double sample_interval = 10; // seconds between samples of the proxy
    double warmup = 60;          // seconds of samples the trends leave out
    pid_t pid = 0;
    std::string label = "churn";
    bool check = false;
};

// Runs the churn against a started camera; prints the report and gives the
// exit code: 0, 1 when the check failed, 3 when no session could be set up.
int run_churn(const churn_options& o, camera& cam);

}  // namespace bench
