/*
 * Decides which sample files a planned drum kit's bundle holds and turns the kit into SFZ
 * sections. Omitted takes can be dropped first; the sample planner then yields a map from take id
 * to bundle path, which the document or text builder reads. Both builders run one shared walk over
 * the groups and differ in where a finished section goes. Planner and builder need the same
 * profile and policy, because these decide whether a take points at a plain or a reversed file and
 * whether its trims are mirrored. The walk repeats the omission test itself, so it does not depend
 * on the groups having been filtered.
 */
#include "formats/sfz/drum_document.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/sfz/drum_values.hpp"
#include "model/record_fields.hpp"

namespace qm::formats::sfz {
namespace {

// Has static lifetime so that a lookup returning a reference can answer "not found" without
// pointing at a temporary.
const Json NULL_JSON = nullptr;

// A field the caller must supply: its absence is a fault of the caller's
// records, not something to paper over with a default.
const Json& required(const Json& record, std::string_view key, std::string_view what) {
  // The result refers into `record`, so the record has to outlive it.
  const Json* v = find_key(record, key);
  if (!v) throw KeyError(std::string(what) + " has no '" + std::string(key) + "'");
  return *v;
}

// A value that is no string compares as false instead of throwing, so callers can pass nulls and
// numbers straight in.
bool is_text(const Json& v, std::string_view text) { return v.is_string() && v.get_ref<const std::string&>() == text; }

bool policy_says(const Json& policy, std::string_view capability, std::string_view action) {
  return is_text(model::entry(policy, capability), action);
}

// The take is rendered reversed into its own file (never under SFZ_V2,
// which plays the source backwards itself).
bool renders_reverse(const Json& rr, std::string_view profile, const Json& policy) {
  // Shares the reverse and profile tests with omitted_region but asks for a different action. The
  // policy holds one action per capability, so a reversed take is never both rendered and left out
  // for its reversal.
  return truthy(model::entry(rr, "reverse")) && profile != SFZ_V2 &&
         policy_says(policy, CAPABILITY_REVERSE, CAPABILITY_RENDER);
}

// The distinct take indexes in ascending order; their rank is the take's
// round-robin position, so gaps left by omissions close up.
std::set<Json> distinct_indexes(const Json& takes) {
  // Takes with equal indexes, such as several microphones of one hit, collapse into one entry.
  // Indexes 0, 2, 2, 5 give {0, 2, 5}: a cycle of three, with ranks 0, 1 and 2.
  std::set<Json> indexes;
  for (const auto& rr : takes) indexes.insert(required(rr, "index", "round-robin take"));
  return indexes;
}

// The lower-cased extension with its dot, or empty when there is none. Dots that merely lead the
// name do not count: "Kick.WAV" gives ".wav", while "kits/.wav" gives "" because no other
// character stands before the last dot.
std::string extension_of(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return "";
  return to_lower(name.substr(dot));
}

// A key/value record keeps its keys in order and finds them by a linear
// search, which turns tens of thousands of take ids quadratic; these keep a
// hash index beside it.
class PathMapWriter {
 public:
  // Setting an id again overwrites its target in place, so the id keeps its first position in the
  // output. Entries must be added through here, since the append does no duplicate check of its
  // own and relies on `index_`.
  void set(const std::string& id, const std::string& target) {
    auto& entries = map.get_ref<Json::object_t&>();
    const auto [at, added] = index_.emplace(id, entries.size());
    if (added) entries.emplace_back(id, target);
    else (entries.begin() + static_cast<std::ptrdiff_t>(at->second))->second = target;
  }
  // Starts as an empty object, not null, so a kit without sourced takes still yields a map. It is
  // moved out when planning ends, after which the index no longer matches it and `set` must not be
  // called.
  Json map = Json::object();

 private:
  // Holds positions, not pointers, because appending can reallocate the entries.
  std::unordered_map<std::string, std::size_t> index_;
};

// Keeps pointers into the map it was built from, so that map must outlive the reader and stay
// unchanged. A map that is no object leaves the index empty and each lookup answers null.
class PathMapReader {
 public:
  explicit PathMapReader(const Json& map) {
    if (!map.is_object()) return;
    // The first of equal keys wins, as a search from the front would find it.
    for (const auto& [k, v] : map.items()) index_.emplace(k, &v);
  }
  const Json& get(const std::string& id) const {
    const auto at = index_.find(id);
    return at == index_.end() ? NULL_JSON : *at->second;
  }

 private:
  std::unordered_map<std::string, const Json*> index_;
};

// False counts as zero and so does -0.0, but a text such as "0" does not: a caller that skips
// zeros will still write that one.
bool is_zero(const Json& v) { return (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0); }

// "As an integer": truncated toward zero, integer texts accepted.
Json opcode_int(const Json& value, std::string_view opcode) {
  // A null from as_int marks a value that does not read as an integer; naming the opcode in the
  // error tells the user which setting to look at.
  Json n = as_int(value);
  if (n.is_null())
    throw ValueError("cannot write SFZ opcode '" + std::string(opcode) + "': " + value_repr(value) +
                     " is not an integer");
  return n;
}

std::int64_t opcode_int64(const Json& value, std::string_view opcode) {
  return opcode_int(value, opcode).get<std::int64_t>();
}

// "As a floating-point number", written through format_float.
double opcode_real(const Json& value, std::string_view opcode) {
  // Null is passed as the fallback so that an unreadable value can be told from a real 0.0.
  const Json n = as_float(value, nullptr);
  if (n.is_null())
    throw ValueError("cannot write SFZ opcode '" + std::string(opcode) + "': " + value_repr(value) +
                     " is not a number");
  return n.get<double>();
}

// The take's trims and loop as they fall in the reversed rendering of its
// source: frame i of the source is frame F - 1 - i of the rendering.
Json mirrored_take(const Json& rr) {
  // With 1000 source frames, a trim of 100 to 799 becomes 200 to 899: the last frame played
  // forwards is the first one played in the rendering.
  const Json& start = model::entry(rr, "sampleStart");
  const Json& end = model::entry(rr, "sampleEnd");
  const Json& loop = model::entry(rr, "loop");
  const bool has_offset = !start.is_null() && !is_zero(start);
  const bool has_end = !end.is_null();
  // With nothing to mirror, the take passes through as it is and `sourceFrames` is not needed. A
  // start of zero counts as no trim.
  if (!has_offset && !has_end && loop.is_null()) return rr;
  const Json frames_value = as_int(model::entry(rr, "sourceFrames"));
  if (!frames_value.is_number_integer() || frames_value.get<std::int64_t>() < 1)
    throw ValueError("cannot place the trim or loop of the reversed rendering of " +
                     value_repr(model::entry(rr, "samplePath")) + ": the length of its source is unknown");
  const std::int64_t frames = frames_value.get<std::int64_t>();
  Json out = rr;
  // One given trim produces both mirrored ones, the missing side standing for the edge of the
  // file. With 1000 frames and only a start of 100, `last` is 999 and `first` is 100, giving a
  // start of 0 and an end of 899.
  if (has_offset || has_end) {
    const std::int64_t last = has_end ? opcode_int64(end, "end") : frames - 1;
    const std::int64_t first = has_offset ? opcode_int64(start, "offset") : 0;
    out["sampleStart"] = frames - 1 - last;
    out["sampleEnd"] = frames - 1 - first;
  }
  // The loop's end is exclusive, unlike `sampleEnd`, so there is no "- 1" here. In 1000 frames a
  // loop from 300 to 500 covers frames 300 to 499, which land on 500 to 699, hence start 500 and
  // end 700.
  if (!loop.is_null()) {
    const std::int64_t loop_start = opcode_int64(required(loop, "start", "loop"), "loop_start");
    const std::int64_t loop_end = opcode_int64(required(loop, "end", "loop"), "loop_end");
    out["loop"] = {{"start", frames - loop_end}, {"end", frames - loop_start}};
  }
  return out;
}

// Writes what all regions of the group share, since SFZ regions inherit the opcodes of the group
// header above them. `choke_numbers` must hold a number for each active choke id met here, and
// `seq_length` counts the distinct indexes among the kept takes.
void add_group_opcodes(SfzSection& s, const PlannedGroup& group, const Json& assignment, std::string_view profile,
                       const Json& choke_numbers, const Json& velocity_to_volume, std::int64_t seq_length) {
  const Json& key_low = model::entry(assignment, "keyLow");
  const Json& key_high = model::entry(assignment, "keyHigh");
  const Json* center = find_key(assignment, "pitchKeyCenter");
  // `key` makes the key its own root: a drum pitched from another root (a
  // General MIDI kit's tom played from its sample's note) names all three.
  if (key_low == key_high && (center == nullptr || center->is_null() || *center == key_low)) {
    s.set("key", key_low);
  } else {
    // Without a root of its own, the lowest key becomes the root: keys 36 to 40 get
    // pitch_keycenter 36. A single key 45 with root 50 also comes here and gets lokey 45, hikey 45
    // and pitch_keycenter 50.
    s.set("lokey", key_low);
    s.set("hikey", key_high);
    s.set("pitch_keycenter", center != nullptr && !center->is_null() ? *center : key_low);
  }

  // The zero is written out because SFZ's default is 100, which would transpose the sample along
  // the keys.
  const Json& tracking = model::entry(assignment, "pitchTracking");
  s.set("pitch_keytrack", tracking.is_null() || is_zero(tracking) ? Json(0) : int_or_float(tracking));

  // A missing, empty or non-text mode is taken as one-shot, and a mode the table does not know
  // also ends as "one_shot". A take's own unknown mode, by contrast, throws in add_region_opcodes
  // when the take has a loop.
  const Json& playback = model::entry(assignment, "playbackMode");
  const std::string mode = truthy(playback) && playback.is_string() ? playback.get<std::string>()
                                                                    : std::string(PLAYBACK_ONE_SHOT);
  s.set("loop_mode", std::string(lookup(LOOP_MODE_OPCODE, mode).value_or("one_shot")));

  s.set("lovel", group.velocity_low);
  s.set("hivel", group.velocity_high);

  // The portable profile has no separate release-key trigger here, so it is written with the word
  // for a plain release. Attack gets no opcode because it is SFZ's default, and an unknown trigger
  // throws, as guessing one would change when the drum sounds.
  if (is_text(group.trigger, TRIGGER_RELEASE_KEY) && profile == SFZ_V1_PORTABLE) {
    s.set("trigger", std::string(*lookup(TRIGGER_OPCODE, TRIGGER_RELEASE)));
  } else if (!is_text(group.trigger, TRIGGER_ATTACK)) {
    const auto opcode = group.trigger.is_string() ? lookup(TRIGGER_OPCODE, group.trigger.get<std::string>())
                                                  : std::nullopt;
    if (!opcode)
      throw ValueError("cannot write SFZ opcode 'trigger': unknown trigger mode " + value_repr(group.trigger));
    s.set("trigger", std::string(*opcode));
  }

  // `group` says which choke group this drum belongs to and `off_by` which one silences it. Both
  // numbers come from the same table, which is what makes one drum's `off_by` meet another's
  // `group`.
  const Json& own = model::entry(assignment, "chokeGroupId");
  if (is_active_choke(own)) s.set("group", model::entry(choke_numbers, value_text(own)));
  const Json sources = ordered_choked_by(assignment);
  // `off_by` holds a single number, so just the first of the ordered sources is written.
  if (!sources.empty()) {
    s.set("off_by", model::entry(choke_numbers, value_text(sources[0])));
    const Json& choke_mode = model::entry(assignment, "chokeMode");
    const Json& release = model::entry(assignment, "chokeReleaseSeconds");
    // An explicit mode wins. Otherwise a release time implies a normal release, since a fast
    // cut-off would ignore it: 0.05 seconds with no mode gives off_mode normal and ampeg_release
    // 0.05.
    const Json off_mode = truthy(choke_mode)  ? choke_mode
                          : release.is_null() ? Json(std::string(CHOKE_MODE_FAST))
                                              : Json(std::string(CHOKE_MODE_NORMAL));
    s.set("off_mode", off_mode);
    if (is_text(off_mode, CHOKE_MODE_NORMAL) && !release.is_null())
      s.set("ampeg_release", opcode_real(release, "ampeg_release"));
  }

  if (!velocity_to_volume.is_null()) s.set("amp_veltrack", int_or_float(velocity_to_volume));

  // A release already set by the choke stays, because a stage is written here only while the
  // section has no value for it. This loop must therefore run after the choke block.
  const Json& envelope = model::entry(assignment, "envelope");
  for (std::string_view name :
       {"ampeg_delay", "ampeg_attack", "ampeg_hold", "ampeg_decay", "ampeg_sustain", "ampeg_release"}) {
    const Json& v = model::entry(envelope, name);
    if (!v.is_null() && s.get(name).is_null()) s.set(name, opcode_real(v, name));
  }

  // Random round robins need no cycle length, as each of their regions carries its own range
  // instead.
  if (seq_length > 1 && is_text(group.round_robin_mode, ROUND_ROBIN_SEQUENTIAL)) s.set("seq_length", seq_length);
}

void add_region_opcodes(SfzSection& s, const PlannedGroup& group, const Json& rr, const PathMapReader& paths_by_region,
                        std::string_view profile, const std::string& path_prefix, std::int64_t position,
                        std::int64_t seq_length) {
  const Json& id = required(rr, "id", "round-robin take");
  // An id the map does not know leaves the sample path empty and throws nothing. Ids that are not
  // strings are looked up by their text, the same form plan_sample_files stored them under.
  const Json& planned = paths_by_region.get(id.is_string() ? id.get<std::string>() : value_text(id));
  std::string sample = planned.is_string() ? planned.get<std::string>() : "";
  // The control section's default_path already supplies this prefix, and the player joins the two:
  // "Samples/Kick/a.wav" is written as "Kick/a.wav". Leaving it in would double the folder.
  if (!path_prefix.empty() && sample.compare(0, path_prefix.size(), path_prefix) == 0)
    sample.erase(0, path_prefix.size());
  s.set("sample", sample);

  // Takes with the same index share a position and so a range or sequence step, which makes them
  // sound together. `position` counts from 0 while SFZ's seq_position counts from 1.
  if (seq_length > 1) {
    if (is_text(group.round_robin_mode, ROUND_ROBIN_RANDOM)) {
      const auto [lo, hi] = random_bounds(position, seq_length);
      s.set("lorand", format_float(lo));
      s.set("hirand", format_float(hi));
    } else {
      s.set("seq_position", position + 1);
    }
  }

  // An offset of zero is SFZ's default and stays out; an end is written whenever one is given,
  // zero included.
  const Json& start = model::entry(rr, "sampleStart");
  if (!start.is_null() && !is_zero(start)) s.set("offset", opcode_int(start, "offset"));
  const Json& end = model::entry(rr, "sampleEnd");
  if (!end.is_null()) s.set("end", opcode_int(end, "end"));
  if (truthy(model::entry(rr, "reverse")) && profile == SFZ_V2) s.set("direction", "reverse");

  // The test falls back to 0.0, so a gain or pan that does not read as a number is skipped like a
  // zero, where an unreadable trim or tuning throws.
  const Json& gain = model::entry(rr, "gainDb");
  if (as_float(gain, 0.0).get<double>() != 0.0) s.set("volume", opcode_real(gain, "volume"));
  const Json& pan = model::entry(rr, "pan");
  if (as_float(pan, 0.0).get<double>() != 0.0) s.set("pan", opcode_real(pan, "pan"));
  // Tunings are cut to whole numbers after the zero test, so a fine tune of 0.4 is not skipped but
  // written as 0.
  const Json& coarse = model::entry(rr, "coarseTune");
  if (!coarse.is_null() && !is_zero(coarse)) s.set("transpose", opcode_int(coarse, "transpose"));
  const Json& fine = model::entry(rr, "fineTune");
  if (!fine.is_null() && !is_zero(fine)) s.set("tune", opcode_int(fine, "tune"));

  // The take's own envelope, stage by stage where it differs from the
  // drum's; a drum released by its choke keeps that release.
  const Json& drum = model::entry(*group.assignment, "envelope");
  // A region opcode overrides the group's, so a stage that is null or equal to the drum's can be
  // left to inheritance. With a drum decay of 0.3, a take decay of 0.3 writes nothing and one of
  // 0.5 writes ampeg_decay 0.5.
  const Json& own = model::entry(rr, "envelope");
  const bool choke_release = !model::entry(*group.assignment, "chokeReleaseSeconds").is_null();
  for (std::string_view name :
       {"ampeg_delay", "ampeg_attack", "ampeg_hold", "ampeg_decay", "ampeg_sustain", "ampeg_release"}) {
    const Json& v = model::entry(own, name);
    if (v.is_null() || v == model::entry(drum, name) || (name == "ampeg_release" && choke_release)) continue;
    s.set(name, opcode_real(v, name));
  }

  // Loop points are written whenever the take has a loop, but its playback mode replaces the
  // group's loop_mode only when that mode is neither one-shot nor gated without loop.
  const Json& loop = model::entry(rr, "loop");
  if (!loop.is_null()) {
    const Json& mode = model::entry(rr, "playbackMode");
    if (!mode.is_null() && !is_text(mode, PLAYBACK_ONE_SHOT) && !is_text(mode, PLAYBACK_GATED_NO_LOOP)) {
      const auto opcode = mode.is_string() ? lookup(LOOP_MODE_OPCODE, mode.get<std::string>()) : std::nullopt;
      if (!opcode) throw ValueError("cannot write SFZ opcode 'loop_mode': unknown playback mode " + value_repr(mode));
      s.set("loop_mode", std::string(*opcode));
    }
    const std::int64_t loop_start = opcode_int64(required(loop, "start", "loop"), "loop_start");
    const std::int64_t loop_end = opcode_int64(required(loop, "end", "loop"), "loop_end");
    // The kit's loop end is exclusive and SFZ's inclusive, so 500 to 700 is written as 500 and
    // 699. The maximum keeps an empty loop, 500 to 500, from ending before its start.
    s.set("loop_start", loop_start);
    s.set("loop_end", std::max(loop_start, loop_end - 1));
  }
}

}  // namespace

// A take's own trigger mode wins over the drum's unless it is null or empty. The planner's filter
// and the section walk both ask this one function, which keeps them agreed on what is left out.
bool omitted_region(const Json& rr, const Json& assignment, std::string_view profile, const Json& policy) {
  const Json& own = model::entry(rr, "triggerMode");
  const Json& trigger = truthy(own) ? own : model::entry(assignment, "triggerMode");
  if (is_text(trigger, TRIGGER_RELEASE_KEY) && profile == SFZ_V1_PORTABLE &&
      policy_says(policy, CAPABILITY_RELEASE_KEY, CAPABILITY_WARN_AND_OMIT))
    return true;
  return truthy(model::entry(rr, "reverse")) && profile != SFZ_V2 &&
         policy_says(policy, CAPABILITY_REVERSE, CAPABILITY_WARN_AND_OMIT);
}

std::vector<PlannedGroup> apply_capability_omissions(const std::vector<PlannedGroup>& groups, std::string_view profile,
                                                     const Json& capability_policy) {
  // The overload below moves takes out of the groups it is given, so it gets a copy and the
  // caller's groups stay whole.
  std::vector<PlannedGroup> copies = groups;
  return apply_capability_omissions(std::move(copies), profile, capability_policy);
}

std::vector<PlannedGroup> apply_capability_omissions(std::vector<PlannedGroup>&& groups, std::string_view profile,
                                                     const Json& capability_policy) {
  const Json policy = capability_policy_in_force(capability_policy);
  std::vector<PlannedGroup> kept_groups;
  for (auto& group : groups) {
    // A throw here can leave earlier groups of the input already emptied, since their takes have
    // been moved; the input must not be used after the call.
    if (!group.assignment) throw KeyError("region group has no 'assignment'");
    const Json& assignment = *group.assignment;
    Json kept = Json::array();
    for (auto& rr : group.round_robins)
      if (!omitted_region(rr, assignment, profile, policy)) kept.push_back(std::move(rr));
    if (kept.empty()) continue;
    // Counted before `kept` is moved away. Takes 0, 1 and 2 with take 1 omitted give a length of
    // 2; keeping 3 would leave a silent step in the cycle.
    group.seq_length = static_cast<std::int64_t>(distinct_indexes(kept).size());
    group.round_robins = std::move(kept);
    kept_groups.push_back(std::move(group));
  }
  return kept_groups;
}

std::pair<Json, Json> plan_sample_files(const Json& /*kit*/, const std::vector<PlannedGroup>& groups,
                                        const Json& capability_policy, std::string_view profile) {
  const Json policy = capability_policy_in_force(capability_policy);
  Json plan = Json::array();
  PathMapWriter paths;
  // The key includes the reversal because one source may be played both ways and then needs two
  // files. Sources are compared as exact text, so two spellings of one path are planned as two
  // files.
  std::map<std::pair<std::string, bool>, std::string> by_source;
  // Holds lower-cased "category/name" entries, so names differing just in case do not overwrite
  // each other on a file system that ignores case.
  std::unordered_set<std::string> used_names;
  for (const auto& group : groups) {
    if (!group.assignment) throw KeyError("region group has no 'assignment'");
    const Json& assignment = *group.assignment;
    const std::string category = category_for_assignment(assignment);
    // Checked per group before its takes, so a missing bound throws even when no take has a
    // source.
    if (group.velocity_low.is_null()) throw KeyError("region group has no 'velocityLow'");
    if (group.velocity_high.is_null()) throw KeyError("region group has no 'velocityHigh'");
    for (const auto& rr : group.round_robins) {
      const Json& source_value = model::entry(rr, "samplePath");
      if (!truthy(source_value)) continue;
      const std::string source = value_text(source_value);
      const Json& id = required(rr, "id", "round-robin take");
      const Json& index = required(rr, "index", "round-robin take");
      const std::string id_text = id.is_string() ? id.get<std::string>() : value_text(id);
      const bool render_reverse = renders_reverse(rr, profile, policy);
      const bool convert = extension_of(source) != ".wav";

      const auto known = by_source.find({source, render_reverse});
      // A later take reuses the file planned first, along with that take's name and category
      // folder, even if it belongs to another drum. It adds a path entry but no plan entry.
      if (known != by_source.end()) {
        paths.set(id_text, known->second);
        continue;
      }

      // The stem spells out where the take sits. If the sanitizer leaves the names as they are,
      // drum "Kick" on key 36, velocities 1 to 127, index 0, stack "OH", reversed, gives
      // "Kick_k36_v1-127_rr0_OH_rev_" and then the id.
      std::string stem = value_text(sanitize_filename_component(model::entry(assignment, "name"), "Drum"));
      stem += "_k" + value_text(model::entry(assignment, "midiKey"));
      stem += "_v" + value_text(group.velocity_low) + "-" + value_text(group.velocity_high);
      stem += "_rr" + value_text(index);
      const Json& stack = model::entry(rr, "stackName");
      if (truthy(stack)) stem += "_" + value_text(sanitize_filename_component(stack, "mic"));
      if (render_reverse) stem += "_rev";
      const Json& sample_id = model::entry(rr, "sampleId");
      // The id is derived from the sample id, or from the source path when there is none, so it
      // does not depend on the order of the takes.
      stem += "_" + short_stable_id({truthy(sample_id) ? sample_id : Json(source)});

      std::string candidate = stem + ".wav";
      // The first clash gets "_2", the next "_3", and so on until the name is free. The category
      // is part of the key, so equal names in different folders do not clash.
      for (std::int64_t suffix = 2; used_names.count(to_lower(category + "/" + candidate)); ++suffix)
        candidate = stem + "_" + std::to_string(suffix) + ".wav";
      used_names.insert(to_lower(category + "/" + candidate));
      const std::string target = "Samples/" + category + "/" + candidate;

      by_source.emplace(std::make_pair(source, render_reverse), target);
      paths.set(id_text, target);
      plan.push_back({{"source", source},
                      {"target", target},
                      {"reverse", render_reverse},
                      {"convert", convert},
                      {"sampleId", sample_id}});
    }
  }
  return {std::move(plan), std::move(paths.map)};
}

namespace {

std::vector<std::string> kit_comments(const Json& kit) {
  const Json& name = model::entry(kit, "name");
  return {"Generated by Quillmere",
          "Instrument: " + (name.is_null() || is_text(name, "") ? std::string("Drum Kit") : value_text(name))};
}

// The document's sections in order, each handed to `add` once it is whole.
void each_kit_section(const Json& kit, const std::vector<PlannedGroup>& groups, const Json& paths_by_region,
                      std::string_view profile, const Json& capability_policy, const Json& choke_numbers,
                      const std::function<void(SfzSection&&)>& add) {
  // Resolved once here, since omitted_region and renders_reverse expect the policy already laid
  // over the defaults.
  const Json policy = capability_policy_in_force(capability_policy);
  // A caller that also writes a manifest should pass the same numbers to both, so that the table
  // shows the groups the SFZ uses.
  const Json numbers = choke_numbers.is_null() ? assign_choke_group_numbers(all_choke_ids(kit)) : choke_numbers;

  const PathMapReader paths(paths_by_region);
  std::string path_prefix;
  // The control section has to come first, because default_path applies to the regions after it.
  if (profile == SFZ_V2) {
    SfzSection control("control");
    control.set("default_path", "Samples/");
    add(std::move(control));
    path_prefix = "Samples/";
  }
  const Json& velocity_to_volume = model::entry(model::entry(kit, "metadata"), "velocityToVolume");

  for (const auto& group : groups) {
    if (!group.assignment) throw KeyError("region group has no 'assignment'");
    const Json& assignment = *group.assignment;
    // `members` holds copies with any mirroring done, so the group and region writers need not
    // know that a take is rendered reversed.
    Json members = Json::array();
    for (const auto& rr : group.round_robins) {
      if (omitted_region(rr, assignment, profile, policy)) continue;
      members.push_back(renders_reverse(rr, profile, policy) ? mirrored_take(rr) : rr);
    }
    if (members.empty()) continue;

    const std::set<Json> indexes = distinct_indexes(members);
    const auto seq_length = static_cast<std::int64_t>(indexes.size());
    std::map<Json, std::int64_t> positions;
    // The set is in ascending order and the size is read before the insertion, so indexes 0, 2 and
    // 5 get positions 0, 1 and 2. This count, not the group's stored seq_length, drives the round
    // robin.
    for (const auto& index : indexes) positions.emplace(index, static_cast<std::int64_t>(positions.size()));

    // Both kinds of section are built whole before being added, so a value
    // that cannot be written leaves no half-built group behind.
    SfzSection group_section("group");
    add_group_opcodes(group_section, group, assignment, profile, numbers, velocity_to_volume, seq_length);
    std::vector<SfzSection> regions;
    for (const auto& rr : members) {
      SfzSection region("region");
      add_region_opcodes(region, group, rr, paths, profile, path_prefix, positions.at(rr.at("index")), seq_length);
      regions.push_back(std::move(region));
    }
    // The group goes out before its regions because an SFZ region belongs to the last group header
    // above it.
    add(std::move(group_section));
    for (auto& region : regions) add(std::move(region));
  }
}

}  // namespace

SfzDocument build_sfz_document(const Json& kit, const std::vector<PlannedGroup>& groups, const Json& paths_by_region,
                               std::string_view profile, const Json& capability_policy, const Json& choke_numbers) {
  // The document is local until it is returned, so a group that throws halfway through the kit
  // leaves the caller with nothing partial.
  SfzDocument doc(kit_comments(kit));
  each_kit_section(kit, groups, paths_by_region, profile, capability_policy, choke_numbers,
                   [&doc](SfzSection&& section) { doc.add(std::move(section)); });
  return doc;
}

std::string build_sfz_text(const Json& kit, const std::vector<PlannedGroup>& groups, const Json& paths_by_region,
                           std::string_view profile, const Json& capability_policy, const Json& choke_numbers,
                           const std::function<void(const SfzSection&)>& seen) {
  SfzTextWriter writer(kit_comments(kit));
  each_kit_section(kit, groups, paths_by_region, profile, capability_policy, choke_numbers, [&](SfzSection&& section) {
    // The section dies after this call, so `seen` must copy whatever it wants to keep.
    if (seen) seen(section);
    writer.add(section);
  });
  return writer.finish();
}

// The ids are gathered from both sides of a choke, so a group named just as a source still gets a
// number for `off_by`. A choked-by value that is no array is passed over, but the drum's own id
// still counts.
Json all_choke_ids(const Json& kit) {
  Json ids = Json::array();
  const Json& assignments = model::entry(kit, "drumAssignments");
  if (!assignments.is_array()) return ids;
  for (const auto& assignment : assignments) {
    const Json& own = model::entry(assignment, "chokeGroupId");
    if (is_active_choke(own)) ids.push_back(own);
    const Json& sources = model::entry(assignment, "chokedByGroupIds");
    if (!sources.is_array()) continue;
    for (const auto& id : sources)
      if (is_active_choke(id)) ids.push_back(id);
  }
  return ids;
}

Json int_or_float(const Json& value) {
  const double x = strict_real(value);
  if (!std::isfinite(x)) throw ValueError("cannot take the integer part of " + value_repr(value));
  // 73.5 stays a real, while 100.0 goes on to become the integer 100 and is written without a
  // fraction.
  if (x != std::trunc(x)) return x;
  // Whole numbers beyond 64 bits keep their digits through format_float.
  if (std::fabs(x) >= 9.2e18) return x;
  // The cast is defined because the magnitude is below 9.2e18 here, just under the 64-bit limit of
  // about 9.223e18.
  return static_cast<std::int64_t>(x);
}

}  // namespace qm::formats::sfz
