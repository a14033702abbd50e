/*
 * Decides which sample file each round-robin cell of a drum kit plays, without touching the disk.
 * The keys are put in note order and handed one by one to a single planner, whose used names and
 * index of earlier plans carry over from key to key. A cell whose source and trim were met before
 * takes the earlier file; any other gets a new name. The order therefore settles which cell keeps
 * the plain name and which gets a longer one.
 */
#include "formats/tx16wx/txperf_sample_plan.hpp"

#include <algorithm>
#include <set>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/tx16wx/tx_drum_vocabulary.hpp"
#include "model/decode_probe.hpp"
#include "model/record_fields.hpp"

namespace qm::formats::tx16wx {

namespace {

const Json& list_at(const Json& record, std::string_view key) {
  // The result is a reference, so the empty list has to be static to outlive the call.
  static const Json EMPTY = Json::array();
  const Json& value = model::entry(record, key);
  return truthy(value) && value.is_array() ? value : EMPTY;
}

std::string source_text(const Json& value) {
  if (!truthy(value)) return {};
  return value.is_string() ? value.get<std::string>() : value_text(value);
}

// The source's file stem: its last "/" component without the extension
// (leading dots open no extension).
std::string source_stem(const std::string& source) {
  const auto slash = source.rfind('/');
  const std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  return model::path_stem(name);
}

struct Planner {
  std::set<std::string> used_names;
  std::map<PlanKey, std::size_t> index;
  SamplePlanResult result;

  // Compared in lower case, since names differing only in case are one file on some file systems;
  // new_name therefore stores them lowered.
  bool taken(const std::string& candidate) const { return used_names.count(to_lower(candidate)) > 0; }

  std::string new_name(const Json& family_token, const Json& instrument, const Json& velocity, const Json& rr_index,
                       const std::string& source, std::int64_t note) {
    if (rr_index.is_null()) throw ValueError("a round-robin cell of key " + std::to_string(note) + " has no rrIndex");
    const Json stem = build_drum_wav_stem(family_token, instrument, velocity, rr_index);
    const std::string base = truthy(stem) ? stem.get<std::string>()
                                          : sanitize_tx_name(Json(source_stem(source)), "sample");
    std::string candidate = base + ".wav";
    if (taken(candidate)) {
      const std::string velocity_part = velocity.is_null() ? std::string()
                                                           : "_V" + std::to_string(strict_int(velocity));
      // If BD_Kick_V127_RR1.wav is taken, key 36 at velocity 127 tries
      // BD_Kick_V127_RR1_N36_V127_RR1.wav, then the same with _2, _3 and so on.
      const std::string clash = base + "_N" + std::to_string(note) + velocity_part + "_RR" + value_text(rr_index);
      candidate = clash + ".wav";
      for (std::int64_t suffix = 2; taken(candidate); ++suffix)
        candidate = clash + "_" + std::to_string(suffix) + ".wav";
    }
    used_names.insert(to_lower(candidate));
    return "Samples/" + candidate;
  }

  void plan_key(const Json& key, const std::string& prefix) {
    const std::int64_t note = model::entry(key, "midiNote").get<std::int64_t>();
    const Json family_token = drum_wav_family_token(model::entry(key, "iconId"));
    const Json& instrument = model::entry(key, "name");
    CellPaths cells;
    const Json& layers = list_at(key, "velocityLayers");
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const Json& round_robins = list_at(layers[i], "roundRobins");
      for (std::size_t j = 0; j < round_robins.size(); ++j) {
        const Json& cell = round_robins[j];
        const std::string source = source_text(model::entry(cell, "sourcePath"));
        const Json& capture = model::entry(cell, "captureVelocity");
        const Json& velocity = capture.is_null() ? model::entry(layers[i], "highVelocity") : capture;
        const std::optional<CellTrim> trim = rr_trim(cell);
        PlanKey plan_key{source, false, std::nullopt, std::nullopt};
        if (!source.empty() && trim) plan_key = PlanKey{source, true, trim->first, trim->second};
        std::string target;
        // A cell without a source is never looked up or indexed: two such cells get separate
        // names, and neither enters sample_plan.
        const auto found = source.empty() ? index.end() : index.find(plan_key);
        if (found != index.end()) {
          target = result.sample_plan[found->second].second;
        } else {
          target = new_name(family_token, instrument, velocity, model::entry(cell, "rrIndex"), source, note);
          if (!source.empty()) {
            // The index keeps a position, read before the append, so entries must never be moved
            // or removed.
            index.emplace(plan_key, result.sample_plan.size());
            result.sample_plan.emplace_back(plan_key, target);
          }
        }
        cells[{i, j}] = prefix + target;
      }
    }
    // Should two keys have the same note, the later one's cells replace the earlier's here, while
    // files planned for both stay in sample_plan.
    result.wave_paths_by_note[note] = std::move(cells);
  }
};

}  // namespace

// The pointers lead into the given model, which must outlive them. The integer filter is what lets
// plan_key read midiNote without a check.
std::vector<const Json*> keys_by_note(const Json& model) {
  std::vector<const Json*> keys;
  for (const Json& key : list_at(model, "keys"))
    if (model::entry(key, "midiNote").is_number_integer()) keys.push_back(&key);
  std::stable_sort(keys.begin(), keys.end(), [](const Json* a, const Json* b) {
    return model::entry(*a, "midiNote").get<std::int64_t>() < model::entry(*b, "midiNote").get<std::int64_t>();
  });
  return keys;
}

SamplePlanResult plan_sample_files(const Json& model, const MatrixNames& /*matrix_names*/, bool matrices_subdir) {
  Planner planner;
  const std::string prefix = matrices_subdir ? "../" : "";
  for (const Json* key : keys_by_note(model)) planner.plan_key(*key, prefix);
  return std::move(planner.result);
}

}  // namespace qm::formats::tx16wx
