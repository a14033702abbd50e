#pragma once
// The hardware preflight: opens the rig, plays a few test notes and judges
// the rig in named checks with one verdict, before a long hardware run.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::sampling {

// {"status", "message", "details"}; `details` is an object.
Json _check(const std::string& status, const std::string& message, Json details = Json::object());

// Checks are kept in an insertion-ordered record: setting a key again
// replaces its check in place.
void set_check(Json& checks, const std::string& key, Json check);

// "Not Ready" / "Ready with Warnings" / "Ready to Sample".
std::string preflight_verdict(const Json& checks);

// What the test notes decide, from their measurements (as measure_note
// gives them): `midi_signal`, `levels` and `latency` from the loud takes,
// then `low_velocity` when a softest take was played, then `decay_tail`.
void judge_loud_takes(Json& checks, const std::vector<Json>& loud);
void judge_softest_take(Json& checks, std::int64_t velocity, const Json& softest);
void judge_decay_tail(Json& checks, const std::vector<Json>& loud);

// `config`: how long the planned run takes; nothing when there are no jobs.
void judge_run_estimate(Json& checks, const Json& cfg, std::int64_t total_jobs);

// `output`: whether `output_dir` takes files (its Samples folder is made on
// the way); nothing when no folder is configured.
void check_output_folder(Json& checks, const Json& output_dir);

// The mode: one result line, exit status 0. A plan value that is no whole
// number escapes before any device is opened.
int mode_preflight(const Json& cfg);

}  // namespace qm::sampling
