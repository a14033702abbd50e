// The capture keys of a native sampling run and the names and keys the
// render plan hands out: what the outside renderer must deliver.
#include <cstdio>
#include <set>
#include <vector>

#include <openssl/rand.h>

#include "common/hash.hpp"
#include "sampling/native/native_render_plan.hpp"
#include "sampling/engine/sampling_jobs.hpp"

namespace qm::sampling {

namespace {

// How many refused keys a plan message names.
constexpr std::size_t PLAN_MESSAGE_KEYS = 4;

// Lists the first PLAN_MESSAGE_KEYS keys and silently drops the rest, so a plan with hundreds of
// refused keys still gives a short message. The range check leaves the round robin out because it
// judges only note and velocity.
std::string joined_keys(const std::vector<ItemKey>& keys, bool with_rr) {
  std::string out;
  for (std::size_t i = 0; i < keys.size() && i < PLAN_MESSAGE_KEYS; ++i) {
    if (i > 0) out += ", ";
    out += "note " + std::to_string(keys[i][0]) + " velocity " + std::to_string(keys[i][1]);
    if (with_rr) out += " rr " + std::to_string(keys[i][2]);
  }
  return out;
}

// Gives no key when the job is not an object, lacks a note or velocity, or holds a value
// strict_int refuses; expected_plan_keys then skips that job instead of failing. A missing "rr"
// counts as 0.
std::optional<ItemKey> job_key(const Json& job) {
  if (!job.is_object()) return std::nullopt;
  const Json* note = find_key(job, "note");
  const Json* velocity = find_key(job, "velocity");
  if (note == nullptr || velocity == nullptr) return std::nullopt;
  const Json* rr = find_key(job, "rr");
  try {
    return ItemKey{strict_int(*note), strict_int(*velocity), rr == nullptr ? 0 : strict_int(*rr)};
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

// The answer refers to the argument itself or to a static object, so it must not outlive the
// payload passed in.
const Json& payload_or_empty(const Json& payload) {
  static const Json empty = Json::object();
  return (payload.is_object() && !payload.empty()) ? payload : empty;
}

// Index 12 gives "r00012_", 16 random hex digits and ".wav". A second call with the same index
// gives another name, so the caller has to keep the first.
std::string render_file_name(std::int64_t index) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeError("No secure random source for a render file name.");
  char head[32];
  std::snprintf(head, sizeof head, "r%05lld_", static_cast<long long>(index));
  return head + hex_lower(bytes, sizeof bytes) + ".wav";
}

Json expected_plan_keys(const Json& payload) {
  const std::vector<Json> jobs = build_sampling_jobs(payload_or_empty(payload));
  std::vector<ItemKey> keys;
  for (const Json& job : jobs) {
    if (auto key = job_key(job)) keys.push_back(*key);
  }
  std::vector<ItemKey> outside;
  for (const auto& k : keys) {
    // Velocity 0 is refused because MIDI reads a note-on with velocity 0 as a note-off.
    if (k[0] < 0 || k[0] > 127 || k[1] < 1 || k[1] > 127) outside.push_back(k);
  }
  if (!outside.empty()) {
    throw SamplingSessionError("The sampling plan asks for values MIDI cannot carry (" + joined_keys(outside, false) +
                               ").");
  }
  std::set<ItemKey> seen;
  std::vector<ItemKey> repeated;
  for (const auto& k : keys) {
    // Each further occurrence is reported: a key present three times is listed twice.
    if (!seen.insert(k).second) repeated.push_back(k);
  }
  if (!repeated.empty()) {
    throw SamplingSessionError("The sampling plan captures the same note twice (" + joined_keys(repeated, true) +
                               "). Native Create Samples needs one capture per note, velocity and round robin.");
  }
  Json out = Json::array();
  // Job order is kept, and build_render_plan numbers its items by it.
  for (const auto& k : keys) out.push_back(key_json(k));
  return out;
}

Json legato_key(const Json& item) {
  // Checked up front because operator[] on a const object has no defined result for an absent key.
  for (const char* key : {"source_note", "note", "velocity"}) {
    if (find_key(item, key) == nullptr) throw KeyError(std::string("'") + key + "'");
  }
  return Json::array({"L", strict_int(item["source_note"]), strict_int(item["note"]), strict_int(item["velocity"])});
}

}  // namespace qm::sampling
