#include "app/storage/export_progress.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <string>

#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::app::export_progress {

namespace {

struct Record {
  bool active = false;
  std::string format;
  std::int64_t current = 0;
  std::int64_t total = 0;
  std::string label;
  double started_at = 0.0;
  bool cancel_requested = false;
  std::vector<std::string> warnings;
  std::uint64_t owner = 0;   // the export the record shows
  double finished_at = 0.0;  // 0 while it runs
  int refused_status = 0;    // 0 unless it ended refused or failed
  std::string refused_reason;
};

std::mutex g_mutex;
Record g_record;
// The steps an export of a format counts for its regions, where that is not
// one a region (set once by its route, read at every start).
std::map<std::string, std::function<std::int64_t(std::int64_t)>, std::less<>> g_total_rules;
std::uint64_t g_next_id = 0;
// The exports asked to stop, by id, until each finishes.
std::set<std::uint64_t> g_cancelled;
// The exports this thread runs, innermost last: several exports may run at
// once on their own request threads, and each hears only its own cancel.
thread_local std::vector<std::uint64_t> t_exports;

// Whether progress reported on this thread belongs on the record: the
// export it shows, or a helper thread of no export of its own.
bool shown_here() { return t_exports.empty() || t_exports.back() == g_record.owner; }
std::function<double()> g_clock;

double now() {
  if (g_clock) return g_clock();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// int() of a count: null, false and "" count 0; fractions cut toward zero; a
// text must spell a whole decimal number.
std::int64_t count_value(const Json& value) {
  if (value.is_null()) return 0;
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return 0;
  return qm::strict_int(value);
}

}  // namespace

void start(const Json& fmt, const Json& total) {
  std::int64_t new_total = std::max<std::int64_t>(0, count_value(total));
  std::string new_format = qm::truthy(fmt) ? qm::value_text(fmt) : std::string();
  std::lock_guard lock(g_mutex);
  const std::uint64_t id = ++g_next_id;
  // A new start on this thread drops what was asked of its earlier ones.
  for (std::uint64_t earlier : t_exports) g_cancelled.erase(earlier);
  if (const auto rule = g_total_rules.find(new_format); rule != g_total_rules.end())
    new_total = rule->second(new_total);
  g_record = Record{true, std::move(new_format), 0, new_total, "", now(), false, {}, id, 0.0, 0, ""};
  t_exports.push_back(id);
}

void tick(const Json& current, std::string_view label) {
  std::optional<std::int64_t> value;
  if (!current.is_null()) value = qm::strict_int(current);
  std::lock_guard lock(g_mutex);
  if (!g_record.active || !shown_here()) return;
  g_record.current = value ? *value : g_record.current + 1;
  if (!label.empty()) g_record.label = std::string(label);
}

void set_total(std::int64_t total) {
  std::lock_guard lock(g_mutex);
  if (g_record.active && shown_here()) g_record.total = std::max<std::int64_t>(0, total);
}

void set_warnings(std::vector<std::string> lines) {
  std::lock_guard lock(g_mutex);
  if (g_record.active && shown_here()) g_record.warnings = std::move(lines);
}

void set_total_rule(std::string fmt, std::function<std::int64_t(std::int64_t)> rule) {
  std::lock_guard lock(g_mutex);
  g_total_rules[std::move(fmt)] = std::move(rule);
}

void refuse(int status, std::string reason) {
  std::lock_guard lock(g_mutex);
  if (!g_record.active || !shown_here()) return;
  g_record.refused_status = status;
  g_record.refused_reason = std::move(reason);
}

void finish() {
  std::lock_guard lock(g_mutex);
  const std::uint64_t id = t_exports.empty() ? 0 : t_exports.back();
  if (!t_exports.empty()) t_exports.pop_back();
  g_cancelled.erase(id);
  // Another export started since shows on the record until it ends.
  if (id != 0 && id != g_record.owner) return;
  g_record.active = false;
  g_record.cancel_requested = false;
  g_record.label.clear();
  g_record.finished_at = now();
}

bool request_cancel() {
  std::lock_guard lock(g_mutex);
  if (!g_record.active) return false;
  // The cancel is meant for the export the user sees running.
  g_record.cancel_requested = true;
  g_cancelled.insert(g_record.owner);
  return true;
}

bool cancelled() {
  std::lock_guard lock(g_mutex);
  if (t_exports.empty()) return g_record.active && g_record.cancel_requested;
  return std::any_of(t_exports.begin(), t_exports.end(), [](std::uint64_t id) { return g_cancelled.count(id) > 0; });
}

void raise_if_cancelled() {
  if (cancelled()) throw ExportCancelled();
}

Json snapshot() {
  // The record is copied under the lock and the answer built outside it:
  // the page polls this while exports run on other threads, and building
  // the JSON (an allocation per key) under the lock made every poller and
  // every tick of an export wait on the others' answers.
  Record record;
  double now_s = 0.0;
  {
    std::lock_guard lock(g_mutex);
    record = g_record;
    // The time of the job: it stops when the job ends.
    now_s = record.active || record.finished_at == 0.0 ? now() : record.finished_at;
  }
  std::int64_t percent = 0;
  if (record.total > 0) {
    double raw = 100.0 * static_cast<double>(record.current) / static_cast<double>(record.total);
    percent = std::clamp<std::int64_t>(qm::round_to_int(raw), 0, 100);
  }
  double elapsed = record.started_at != 0.0 ? qm::round_to(now_s - record.started_at, 1) : 0.0;
  Json out = Json::object();
  out["active"] = record.active;
  out["format"] = std::move(record.format);
  out["current"] = record.current;
  out["total"] = record.total;
  out["percent"] = percent;
  out["label"] = std::move(record.label);
  out["elapsed_seconds"] = elapsed;
  out["cancel_requested"] = record.cancel_requested;
  if (!record.warnings.empty()) {
    Json lines = Json::array();
    for (std::string& line : record.warnings) lines.push_back(std::move(line));
    out["warnings"] = std::move(lines);
  }
  if (record.refused_status != 0) {
    out["refused"] = true;
    out["status"] = record.refused_status;
    out["error"] = std::move(record.refused_reason);
  }
  return out;
}

void set_clock(std::function<double()> clock) {
  std::lock_guard lock(g_mutex);
  g_clock = std::move(clock);
}

}  // namespace qm::app::export_progress
