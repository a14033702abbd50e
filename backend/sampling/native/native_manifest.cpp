// The check of an outside renderer's manifest: every item and file, no
// capture twice, silent renders set aside or refused, and the delivered
// captures against the plan.
#include <set>
#include <vector>

#include "sampling/native/native_render_plan.hpp"

namespace qm::sampling {

namespace {

// How many keys a plan-comparison message names.
constexpr std::size_t MANIFEST_MESSAGE_KEYS = 6;

using LegatoRenderKey = std::array<std::int64_t, 4>;  // source, note, velocity, rr

// Stops at the limit without saying so; a caller that wants the remainder mentioned adds it.
std::string listed_keys(const std::vector<ItemKey>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size() && i < MANIFEST_MESSAGE_KEYS; ++i) {
    if (i > 0) out += ", ";
    out += "note " + std::to_string(keys[i][0]) + " velocity " + std::to_string(keys[i][1]) + " rr " +
           std::to_string(keys[i][2]);
  }
  return out;
}

// Note and velocity are required, while a missing round robin means 0. A field that is present but
// does not convert to an integer is refused, the round robin included, and the conversion error is
// rethrown as a manifest error.
ItemKey manifest_key(const Json& item) {
  std::int64_t values[3] = {0, 0, 0};
  const char* names[3] = {"note", "velocity", "round_robin"};
  for (int i = 0; i < 3; ++i) {
    const Json* raw = find_key(item, names[i]);
    if (raw == nullptr) {
      if (i == 2) break;  // no round robin: 0
      throw SamplingSessionError(std::string("Malformed sampling manifest item: '") + names[i] + "'");
    }
    try {
      values[i] = strict_int(*raw);
    } catch (const Error& e) {
      throw SamplingSessionError(std::string("Malformed sampling manifest item: ") + e.what());
    }
  }
  return {values[0], values[1], values[2]};
}

void check_ranges(const ItemKey& key) {
  if (key[0] < 0 || key[0] > 127) throw SamplingSessionError("Note out of range: " + std::to_string(key[0]));
  // Velocity starts at 1 because a MIDI note-on with velocity 0 is a note-off.
  if (key[1] < 1 || key[1] > 127) throw SamplingSessionError("Velocity out of range: " + std::to_string(key[1]));
  if (key[2] < 0) throw SamplingSessionError("Round robin out of range: " + std::to_string(key[2]));
}

// The manifest item's own fields with the integers in place, then its
// resolved path; a renderer's own `ambience_path` never survives.
Json validated_item(const Json& item, const ItemKey& key, const std::string& path) {
  // Starts from a copy, so fields this check does not know pass through to the result.
  Json out = item;
  out["note"] = key[0];
  out["velocity"] = key[1];
  out["round_robin"] = key[2];
  out["path"] = path;
  out.erase("ambience_path");
  return out;
}

// Repeated plan entries collapse into one, so the comparison asks whether a capture is there and
// not how often it was planned.
std::set<ItemKey> expected_set(const Json& expected_keys) {
  std::set<ItemKey> out;
  for (const Json& entry : expected_keys) {
    if (!entry.is_array() || entry.size() != 3) throw ValueError("an expected key is not three integers");
    out.insert({strict_int(entry[0]), strict_int(entry[1]), strict_int(entry[2])});
  }
  return out;
}

// Compares in both directions. When captures are both missing and extra, only the missing ones are
// reported; 8 missing keys give 6 names and " (and 2 more)".
void compare_with_plan(const std::set<ItemKey>& seen, const Json& expected_keys) {
  const std::set<ItemKey> expected = expected_set(expected_keys);
  std::vector<ItemKey> missing, extra;
  for (const auto& k : expected) {
    if (!seen.count(k)) missing.push_back(k);
  }
  for (const auto& k : seen) {
    if (!expected.count(k)) extra.push_back(k);
  }
  if (!missing.empty()) {
    std::string more;
    if (missing.size() > MANIFEST_MESSAGE_KEYS) {
      more = " (and " + std::to_string(missing.size() - MANIFEST_MESSAGE_KEYS) + " more)";
    }
    throw SamplingSessionError("The sampling plan was not fully rendered: " + listed_keys(missing) + more + ".");
  }
  if (!extra.empty()) {
    throw SamplingSessionError("The manifest contains renders the plan did not ask for: " + listed_keys(extra) + ".");
  }
}

}  // namespace

// Returns the audible items in manifest order, with their paths resolved. A null `silent` makes
// any silent render an error; otherwise its key is added there and the item left out of the
// result. A null `expected_keys` skips the comparison with the plan. The first violation throws,
// so a caller gets either a fully checked list or none.
Json validate_manifest(const SamplingSession& session, const Json& items, std::int64_t sample_rate,
                       std::int64_t channels, const Json* expected_keys, Json* silent, Json* silent_ambience) {
  if (!items.is_array() || items.empty()) throw SamplingSessionError("The sampling manifest is empty.");
  std::set<ItemKey> seen;
  // Legato renders have their own set because their identity includes the source note: 60->64 and
  // 62->64 at one velocity and round robin are different renders, not duplicates.
  std::set<LegatoRenderKey> seen_legato;
  Json result = Json::array();
  for (const Json& item : items) {
    if (!item.is_object()) throw SamplingSessionError("Malformed sampling manifest item.");
    // Legato items pass this check too, so they also need a note and velocity in range.
    const ItemKey key = manifest_key(item);
    check_ranges(key);
    const auto [note, velocity, rr] = key;
    const Json* kind = find_key(item, "kind");
    const Json* file = find_key(item, "file");
    const Json name = file == nullptr ? Json(nullptr) : *file;

    if (kind != nullptr && kind->is_string() && kind->get_ref<const std::string&>() == "legato") {
      Json lkey;
      try {
        lkey = legato_key(item);
      } catch (const Error& e) {
        throw SamplingSessionError(std::string("Malformed legato manifest item: ") + e.what());
      }
      const std::int64_t source = lkey[1].get<std::int64_t>();
      const std::string pair = std::to_string(source) + "->" + std::to_string(lkey[2].get<std::int64_t>()) +
                               " velocity " + std::to_string(lkey[3].get<std::int64_t>());
      if (!seen_legato.insert({source, lkey[2].get<std::int64_t>(), lkey[3].get<std::int64_t>(), rr}).second) {
        throw SamplingSessionError("Duplicate legato render " + pair + ".");
      }
      const double peak = open_checked_render(session, item, sample_rate, channels, note, velocity, rr).scan_peak();
      if (is_silent_peak(peak)) {
        if (silent == nullptr) throw SamplingSessionError("Legato render " + pair + " is silent.");
        // Silent legato renders are listed by their legato key and plain ones by their capture
        // key, so a reader of `silent` meets both forms.
        silent->push_back(std::move(lkey));
        continue;
      }
      result.push_back(validated_item(item, key, resolved_path(session, name)));
      // Legato renders skip the ambience step and never enter `seen`, so they take no part in the
      // comparison with the plan.
      continue;
    }

    const std::string key_text = "note " + std::to_string(note) + " velocity " + std::to_string(velocity) +
                                 " round robin " + std::to_string(rr);
    // Recorded before the silence test, so a silent render still counts as delivered and is not
    // reported as missing from the plan.
    if (!seen.insert(key).second) throw SamplingSessionError("Duplicate render for " + key_text + ".");
    const std::string path = resolved_path(session, name);
    // Only the peak and the length matter here: the samples are read again
    // when the run replays them.
    std::int64_t frames = 0;
    const double peak =
        open_checked_render(session, item, sample_rate, channels, note, velocity, rr).scan_peak(&frames);
    if (is_silent_peak(peak)) {
      if (silent == nullptr) throw SamplingSessionError("Render for " + key_text + " is silent.");
      silent->push_back(key_json(key));
      continue;
    }
    // This drops an ambience path supplied by the renderer, so one found in the result after the
    // merge below can only come from checked_ambience().
    Json checked = validated_item(item, key, path);
    if (session.ambience_bus > 0) {
      // Receives the frame count that scan_peak() filled in for the main render.
      const Json amb =
          checked_ambience(session, item, frames, sample_rate, channels, note, velocity, rr, silent_ambience);
      for (const auto& [k, v] : amb.items()) checked[k] = v;
    }
    result.push_back(std::move(checked));
  }
  // Runs before the check for an empty result, so an incomplete delivery is reported as such even
  // when everything delivered was silent.
  if (expected_keys != nullptr) compare_with_plan(seen, *expected_keys);
  // An empty manifest was refused at the start, so nothing left here means that each item was set
  // aside as silent.
  if (result.empty()) {
    throw SamplingSessionError("Every rendered note is silent - is the instrument producing sound?");
  }
  return result;
}

}  // namespace qm::sampling
