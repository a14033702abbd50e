#pragma once
// The one process-wide record of the export that runs now: started, advanced,
// finished, cancelled and read by the export routes and their progress poll.
// Exports may overlap on their own request threads: the record shows the one
// started last, a cancel stops that one only, and each export hears only its
// own cancel (a thread running no export hears the shown one's).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"

namespace qm::app {

// Stops an export that the user asked to cancel.
class ExportCancelled : public qm::RuntimeError {
 public:
  ExportCancelled() : qm::RuntimeError("Export cancelled.") {}
};

namespace export_progress {

// Restarts the record: active, format `fmt` ("" for null/empty/0/false),
// current 0, total max(0, int(total)), empty label, started now, no cancel
// request. A total that is no integer fails with the conversion error and
// leaves the record as it was.
void start(const Json& fmt, const Json& total);
// Advances a running export: `current` when given (not null), else +1; a
// non-empty label replaces the stored one. Nothing on an idle record.
void tick(const Json& current = nullptr, std::string_view label = "");
// The total of a running export whose count is known only once its request
// is read (a drum kit counts the regions of its layers); a cancel request
// already made stands. Nothing on an idle record.
void set_total(std::int64_t total);
// The losses a running export names in its answer, one line each; they stay
// in the record's last state until the next start. Nothing on an idle record.
void set_warnings(std::vector<std::string> lines);
// How many steps an export of format `fmt` counts for its regions, where a
// region is not one step: its total is known from its start, so the
// percentage never falls back.
void set_total_rule(std::string fmt, std::function<std::int64_t(std::int64_t)> rule);
// The running export (the one this thread runs, when it is the one shown)
// ended refused or failed: `status` and `reason` stay on the record, as
// "refused" / "status" / "error", until the next start.
void refuse(int status, std::string reason);
// Idle again; format, current, total, the start time, the warnings and a
// refusal stay visible, and the elapsed time stops.
void finish();
// True (and the request noted) when an export runs; false otherwise.
bool request_cancel();
bool cancelled();
// Throws ExportCancelled when the running export was asked to stop.
void raise_if_cancelled();
// {"active", "format", "current", "total", "percent", "label",
//  "elapsed_seconds", "cancel_requested"} as of now, and "warnings" (a list
// of lines) after them when the export named any.
Json snapshot();

// Test seam: the wall clock in seconds since the epoch (nullptr restores it).
void set_clock(std::function<double()> clock);

}  // namespace export_progress
}  // namespace qm::app
