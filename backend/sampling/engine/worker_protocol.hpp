#pragma once
// The lines a worker process answers on standard output and the way it
// names a failure: shared by every worker entry of sampling (batch, shard,
// legato, live, hardware), so that each speaks the protocol the same way.
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::sampling {

inline constexpr int WORKER_EXIT_OK = 0;
inline constexpr int WORKER_EXIT_FAILED = 1;
inline constexpr int WORKER_EXIT_BAD_INPUT = 2;

// Receives one protocol record ("progress", "log", "complete", ...).
using EmitFn = std::function<void(const Json&)>;

// Writes one record as one protocol line on standard output, flushed; lines
// of concurrent callers never mix. Once nobody reads the output any more the
// run is cleaned up and the process ends as failed.
void emit(const Json& message);
// The same for a record already in its text form (without the newline).
void emit_line(std::string_view line);

// The kind name of a failure ("ValueError", "PluginLoadError", ...).
std::string failure_kind(const std::exception& e);
// "<kind>: <message>" (the kind alone for an empty message), trimmed.
std::string failure_summary_line(const std::exception& e);
// The error a run ends with: a run's own refusal of all its work ("All <n>
// ... failed. First error: ...", a RuntimeError) reads as the sentence it
// is, as the real-time road words it; any other failure is its summary line.
std::string run_failure_line(const std::exception& e);
// A summary line as a person reads it: its message without the leading
// "<kind>: " (a word ending in "Error" or "Exception"); any other text as
// it is.
std::string failure_message(std::string_view summary_line);
// The kind, the message and the chain of nested causes, one per line.
std::string failure_report(const std::exception& e);

// A worker outlives nothing: once the process that started it is gone, no
// one reads its lines or promotes its files. Starts a thread that ends the
// process (after clean_up_run) when the parent goes away.
void watch_parent();

}  // namespace qm::sampling
