/*
 * Checks a drum kit record against what an SFZ profile can express and returns the findings as
 * lists of errors, warnings and capability records. validate_sfz_drum_kit walks the kit from drum
 * to velocity layer to take, and the helpers append to the same three lists, so one run reports
 * many findings together. A value of the wrong shape, such as a list where a record belongs,
 * throws ValueError instead and ends the run. Frame counts read from the sample files go through
 * one FrameCache per run, and the wording of the findings sits in the msg namespace, apart from
 * the checks.
 */
#include "formats/sfz/drum_validate.hpp"
#include "model/audio_io.hpp"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>
#include <tuple>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "formats/sfz/drum_values.hpp"
#include "model/record_fields.hpp"

namespace qm::formats::sfz {

namespace {

// Counts the attempts to open a sample file for its frame count; a cache hit in frame_count does
// not raise it, so it shows whether the cache is doing its work. It is one counter for the whole
// process and is not reset here, so a reader has to compare the values before and after a run.
std::atomic<std::int64_t> g_sample_file_opens{0};

// The library the frame counts and reversed renders come from, as the user
// knows it.
constexpr std::string_view AUDIO_LIBRARY = "libsndfile";

using Texts = std::vector<std::string>;

std::string plain(const Json& v) { return value_text(v); }
std::string repr(const Json& v) { return value_repr(v); }
std::string num(std::int64_t v) { return std::to_string(v); }

template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

std::string joined(const std::vector<std::int64_t>& values) {
  std::string out;
  for (auto v : values) {
    if (!out.empty()) out += ", ";
    out += num(v);
  }
  return out;
}

// Each entry's plain form between double quotes: "a", "b".
std::string quoted_sources(const Json& sources, std::size_t from = 0) {
  std::string out;
  // Starting past 0 leaves out the leading entries: m12 passes 1 to list just the dropped sources,
  // so for a, b, c it gives "b", "c" while the message names "a" separately.
  for (std::size_t i = from; i < sources.size(); ++i) {
    if (!out.empty()) out += ", ";
    out += '"';
    out += plain(sources[i]);
    out += '"';
  }
  return out;
}

// Every text the user reads, in one place, worded exactly as the export
// reports it.
namespace msg {

// --- kit and drum ---
std::string m1(std::string_view profile) {
  return "Unknown SFZ export profile " + quoted(profile) + " (expected one of " + joined(SFZ_PROFILES) + ").";
}
std::string m2() { return "Kit name is missing."; }
std::string m3() { return "The drum kit contains no drum assignments."; }
std::string m4() {
  return std::string(AUDIO_LIBRARY) +
         " is unavailable: sample offset/end/loop bounds could not be checked against the decoded frame count.";
}
// Shows the value with repr because its type is what is wrong, while m6 uses the plain form for a
// value already known to be an integer. The same split runs through the other messages: repr where
// the type may be the fault, plain where only the range or order is.
std::string m5(const std::string& label, std::string_view field, const Json& value) {
  return label + ": " + std::string(field) + " " + repr(value) + " is not a MIDI key (expected an integer " +
         num(MIN_MIDI_KEY) + "-" + num(MAX_MIDI_KEY) + ").";
}
std::string m6(const std::string& label, std::string_view field, const Json& value) {
  return label + ": " + std::string(field) + " " + plain(value) + " is outside the MIDI key range " +
         num(MIN_MIDI_KEY) + "-" + num(MAX_MIDI_KEY) + ".";
}
std::string m7(const std::string& label, const Json& low, const Json& high) {
  return label + ": keyLow " + plain(low) + " is above keyHigh " + plain(high) + ".";
}
std::string m8(const std::string& label, const Json& choke_group) {
  return label + ": active choke group \"" + plain(choke_group) +
         "\" is mapped to SFZ group 0, which means \"no exclusive group\".";
}
std::string m9(const std::string& label, const Json& mode) {
  return label + ": choke mode " + repr(mode) + " is not 'fast' or 'normal'.";
}
std::string m10(const std::string& label, const Json& sources) {
  return label + ": off_by can name only one group, but " + num(std::int64_t(sources.size())) + " were given (" +
         quoted_sources(sources) + ").";
}
// Needs at least one source, since it reads sources[0]; the caller asks for it only with two or
// more. The count left over is n - 1, so three sources read as "choked by 3 groups" and "the other
// 2".
std::string m11(const std::string& label, const Json& sources) {
  const auto n = std::int64_t(sources.size());
  return "SFZ export failed: " + label + " is choked by " + num(n) + " groups (" + quoted_sources(sources) +
         "), but the SFZ `off_by` opcode names exactly one. Reduce the drum to a single choke source, or export in "
         "permissive mode (strict=False) to use \"" +
         plain(sources[0]) + "\" and record the other " + num(n - 1) + " in the manifest.";
}
std::string m12(const std::string& label, const Json& sources) {
  return label + ": off_by uses \"" + plain(sources[0]) + "\"; " + quoted_sources(sources, 1) + " dropped.";
}
std::string m13(const std::string& label, const Json& sources) {
  const auto n = std::int64_t(sources.size());
  return label + ": choked by " + num(n) + " groups (" + quoted_sources(sources) +
         "), but SFZ `off_by` names only one. Exported with \"" + plain(sources[0]) +
         "\" \u2014 the lowest-numbered group \u2014 and the remaining " + num(n - 1) + " were dropped.";
}
std::string m14(const std::string& label, const Json& mode) {
  return label + ": trigger mode " + repr(mode) + " is not one of " + joined(TRIGGER_MODES) + ".";
}
std::string m15(const std::string& label, const Json& mode) {
  return label + ": playback mode " + repr(mode) + " is not one of " + joined(PLAYBACK_MODES) + ".";
}
std::string m16(const std::string& label, std::string_view field, const Json& value) {
  return label + ": " + std::string(field) + " " + repr(value) + " is not a finite number.";
}
std::string m17(const std::string& label) { return label + ": has no velocity layers."; }
std::string m18(const std::string& label, const Json& low, const Json& high) {
  return label + ", velocity " + plain(low) + "-" + plain(high) + ": velocity layer has no samples.";
}
std::string m19(std::size_t groups) {
  return num(std::int64_t(groups)) + " exclusive group(s) mapped from " + num(CHOKE_GROUP_BASE) + ".";
}

// --- velocity coverage ---
std::string v_pair(const std::string& label, const Json& low, const Json& high) {
  return label + ": velocity range " + repr(low) + "-" + repr(high) + " is not a pair of integers.";
}
std::string v_low(const std::string& label, std::int64_t low) {
  return label + ": velocity low " + num(low) + " is outside " + num(MIN_VELOCITY) + "-" + num(MAX_VELOCITY) +
         " (velocity 0 is a note-off, never a playable velocity).";
}
std::string v_high(const std::string& label, std::int64_t high) {
  return label + ": velocity high " + num(high) + " is outside " + num(MIN_VELOCITY) + "-" + num(MAX_VELOCITY) + ".";
}
std::string v_inverted(const std::string& label, std::int64_t low, std::int64_t high) {
  return label + ": velocityLow " + num(low) + " is above velocityHigh " + num(high) + ".";
}
std::string v_overlap(const std::string& label, std::int64_t la, std::int64_t ha, std::int64_t lb, std::int64_t hb) {
  return label + ": velocity layers " + num(la) + "-" + num(ha) + " and " + num(lb) + "-" + num(hb) +
         " overlap. Overlapping layers are only valid as intentional stacking, which must be expressed as extra "
         "samples inside one layer.";
}
// The silent velocities run from ha + 1 to lb - 1: layers 1-60 and 64-127 give 61-63. The caller
// reports a gap only when lb is above ha + 1, so the printed range holds at least one velocity.
std::string v_gap(const std::string& label, std::int64_t la, std::int64_t ha, std::int64_t lb, std::int64_t hb) {
  return label + ": velocity gap between " + num(la) + "-" + num(ha) + " and " + num(lb) + "-" + num(hb) +
         " (velocities " + num(ha + 1) + "-" + num(lb - 1) +
         " play nothing). Mark the mapping as intentionally sparse if this is deliberate.";
}
std::string v_starts(const std::string& label, std::int64_t low) {
  return label + ": the velocity stack starts at " + num(low) + ", not " + num(MIN_VELOCITY) +
         "; velocities below it play nothing.";
}
std::string v_ends(const std::string& label, std::int64_t high) {
  return label + ": the velocity stack ends at " + num(high) + ", not " + num(MAX_VELOCITY) +
         "; velocities above it play nothing.";
}
std::string v_sparse(const std::string& label) {
  return label + ": velocity mapping is marked intentionally sparse; velocities outside the declared layers play "
                 "nothing.";
}

// --- round-robin families ---
std::string r_start(const std::string& family, std::int64_t lowest) {
  return family + ": round robin positions start at 1, not 0 (got " + num(lowest) + ").";
}
std::string r_limit(const std::string& family, std::size_t count) {
  return family + ": " + num(std::int64_t(count)) + " sequential round robins, but SFZ supports at most " +
         num(MAX_SEQ_LENGTH) + ". No sample is dropped \u2014 reduce the count or split the drum.";
}
std::string r_hole(const std::string& family, std::size_t count, const std::vector<std::int64_t>& missing,
                   const std::vector<std::int64_t>& indexes) {
  return family + ": round robin positions must cover 1.." + num(std::int64_t(count)) + " with no hole; missing " +
         joined(missing) + " (got " + joined(indexes) + ").";
}
// The microphone part is left out for the unnamed stack, so a drum without stack names gets a
// message that does not mention microphones.
std::string r_duplicate(const std::string& family, const std::string& stack, const std::vector<std::int64_t>& dups) {
  const std::string stack_text = stack.empty() ? "" : " microphone \"" + stack + "\",";
  return family + ":" + stack_text + " duplicate round robin position(s) " + joined(dups) + ".";
}
std::string r_stack_missing(const std::string& family, const std::string& stack,
                            const std::vector<std::int64_t>& missing) {
  const std::string stack_text = stack.empty() ? "unnamed stack voice" : "microphone \"" + stack + "\"";
  return family + ": " + stack_text + " has no sample for round robin " + joined(missing) +
         ". Later positions are NOT shifted and no substitute is used \u2014 that round robin simply plays one voice "
         "fewer.";
}

// --- takes ---
std::string sample(const Json& path) { return " (sample: \"" + plain(path) + "\")."; }
std::string t1(const std::string& label, const Json& sample_id) {
  return "SFZ export failed: " + label + " has no sample (sample id: " + repr(sample_id) + ").";
}
std::string t2(const std::string& label, const Json& path) {
  return "SFZ export failed: " + label + " references missing sample: \"" + plain(path) + "\".";
}
std::string t3(const std::string& label, std::int64_t start, const Json& path) {
  // sample(path) closes the sentence with its own full stop, so a message that ends in it must not
  // add another.
  return label + ": sample offset " + num(start) + " is negative" + sample(path);
}
std::string t4(const std::string& label, std::int64_t start, std::int64_t frames, const Json& path) {
  return label + ": sample offset " + num(start) + " is past the end of the file (" + num(frames) + " frames)" +
         sample(path);
}
std::string t5(const std::string& label, std::int64_t end, std::int64_t start, const Json& path) {
  return label + ": sample end " + num(end) + " is before the offset " + num(start) + sample(path);
}
std::string t6(const std::string& label, std::int64_t end, const Json& path) {
  return label + ": sample end " + num(end) + " is negative" + sample(path);
}
std::string t7(const std::string& label, std::int64_t end, std::int64_t frames, const Json& path) {
  return label + ": sample end " + num(end) + " is outside the file (" + num(frames) + " frames; `end` is inclusive, " +
         num(frames) + " means the whole file)" + sample(path);
}
std::string t8(const std::string& label, const Json& start, const Json& end) {
  return label + ": loop is enabled but incomplete (start=" + repr(start) + ", end=" + repr(end) + ").";
}
std::string t9(const std::string& label, std::int64_t start) {
  return label + ": loop start " + num(start) + " is negative.";
}
std::string t10(const std::string& label, std::int64_t start, std::int64_t end) {
  return label + ": loop start " + num(start) + " is not below loop end " + num(end) + ".";
}
std::string t11(const std::string& label, std::int64_t end, std::int64_t limit, const Json& path) {
  return label + ": loop end " + num(end) + " is past the end of the playable region (" + num(limit) + " frames)" +
         sample(path);
}
std::string t12(const std::string& label, std::string_view field, const Json& value, const Json& path) {
  return label + ": " + std::string(field) + " " + repr(value) + " is not a finite number" + sample(path);
}
std::string t13(const std::string& label, const Json& pan, const Json& path) {
  return label + ": pan " + plain(pan) + " is outside the SFZ range -100..100" + sample(path);
}
// Most capability outcomes have two texts: a short detail for the capability record and a fuller
// one for the warning or error list. They pair up as t14 with t15, t16 with t17, t18 with t19, t24
// with t25 and t26 with t27. The preserved outcomes, t20 and t21, have a detail alone, so changing
// the wording of one outcome can mean changing two functions.
std::string t14(const std::string& label) {
  return label + ": exported as trigger=release (SFZ v1 has no release_key).";
}
std::string t15(const std::string& label) {
  return label + ": release_key was approximated as trigger=release for the portable SFZ v1 profile; the note-off "
                 "condition is not identical.";
}
std::string t16(const std::string& label) { return label + ": region omitted (SFZ v1 has no release_key)."; }
std::string t17(const std::string& label) {
  return label + ": release_key is not available in SFZ v1; this region was omitted from the export.";
}
std::string t18(const std::string& label) {
  return label + ": release_key requires the " + std::string(SFZ_V2) + " profile.";
}
std::string t19(const std::string& label, const Json& path) {
  return "SFZ export failed: " + label + " uses trigger release_key, which the " + std::string(SFZ_V1_PORTABLE) +
         " profile cannot express. Export with the " + std::string(SFZ_V2) +
         " profile, or set the release_key capability policy to " + std::string(CAPABILITY_APPROXIMATE) +
         " (becomes trigger=release) or " + std::string(CAPABILITY_WARN_AND_OMIT) + ". Sample: \"" + plain(path) +
         "\".";
}
std::string t20(const std::string& label) { return label + ": trigger=release_key (" + std::string(SFZ_V2) + ")."; }
std::string t21(const std::string& label) { return label + ": direction=reverse (" + std::string(SFZ_V2) + ")."; }
std::string t22(const std::string& label) {
  return label + ": rendered to a reversed WAV and exported as forward playback.";
}
std::string t23(const std::string& label) {
  return label + ": reverse playback must be rendered for the " + std::string(SFZ_V1_PORTABLE) + " profile, but " +
         std::string(AUDIO_LIBRARY) + " is unavailable.";
}
std::string t24(const std::string& label) { return label + ": region omitted (reverse is not available in SFZ v1)."; }
std::string t25(const std::string& label) {
  return label +
         ": reverse playback is not available in the portable SFZ v1 profile; this region was omitted rather than "
         "played forward.";
}
std::string t26(const std::string& label) {
  return label + ": direction=reverse requires " + std::string(SFZ_V2) + ".";
}
std::string t27(const std::string& label, const Json& path) {
  return "SFZ export failed: " + label + " plays in reverse, which the " + std::string(SFZ_V1_PORTABLE) +
         " profile cannot express. Export with the " + std::string(SFZ_V2) +
         " profile, or set the reverse capability policy to " + std::string(CAPABILITY_RENDER) +
         " (writes a reversed WAV) or " + std::string(CAPABILITY_WARN_AND_OMIT) + ". Sample: \"" + plain(path) + "\".";
}

}  // namespace msg

// A record where the model promises one; null/empty reads as {} when allowed.
void require_record(const Json& value, std::string_view what) {
  // Throws rather than adding to the error list, because the code after it reads fields by key and
  // has nothing sensible to report on a value that has none.
  if (!value.is_object()) throw ValueError(std::string(what) + " must be a key/value record, not " + repr(value));
}

// A list field: false reads as empty; anything else must be a list.
const Json& list_field(const Json& record, std::string_view key) {
  // Returned by reference, so the empty list has to outlive the call; a local one would leave the
  // caller with a dangling reference.
  static const Json empty = Json::array();
  const Json& v = model::entry(record, key);
  if (!truthy(v)) return empty;
  if (!v.is_array()) throw ValueError(std::string(key) + " must be a list, not " + repr(v));
  return v;
}

// An integer that is not a boolean (nlohmann keeps booleans apart already).
bool is_int(const Json& v) { return v.is_number_integer(); }
// Expects a value that has passed is_int. An unsigned number above the signed range is held at
// INT64_MAX, because a plain conversion would wrap it: 18446744073709551615 would become -1 and be
// reported as negative instead of too large.
std::int64_t as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > std::uint64_t(INT64_MAX) ? INT64_MAX : std::int64_t(u);
  }
  return v.get<std::int64_t>();
}

// A frame position of a built kit: null or an integer.
std::optional<std::int64_t> frame_field(const Json& value, std::string_view name) {
  if (value.is_null()) return std::nullopt;
  // A float is refused even when it is whole, so 100.0 throws. The one way a float sampleEnd gets
  // through is inclusive_sample_end, which runs first and replaces a value equal to the frame
  // count with an integer.
  if (!is_int(value)) throw ValueError(std::string(name) + " must be an integer frame position, not " + repr(value));
  return as_i64(value);
}

// Reads a value as a number the lenient way: true is 1, false is 0, and text counts if parse_real
// accepts it. Infinity, NaN, null, lists and records give nothing. Callers that allow an absent
// value must therefore test for null first, or it would be reported as not finite.
std::optional<double> finite_value(const Json& value) {
  double x = 0.0;
  if (value.is_boolean()) {
    x = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    x = value.get<double>();
  } else if (value.is_string()) {
    const auto parsed = parse_real(value.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    x = *parsed;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

// The error_code overload makes a path that cannot be examined read as false instead of throwing,
// so it ends up as a missing-sample error for that take and the run goes on.
bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

// The existence check and frame_count both build their path through this function, so they look at
// the same file, and the cache key is that same text.
std::string path_key(const Json& path) { return path.is_string() ? path.get<std::string>() : value_text(path); }

// Choke ids are kept as a set: ids equal as values (1, 1.0 and true; two
// equal texts) are one id, the first one seen staying.
bool same_choke_id(const Json& a, const Json& b) {
  const bool a_num = a.is_number() || a.is_boolean();
  const bool b_num = b.is_number() || b.is_boolean();
  if (a_num && b_num) {
    auto d = [](const Json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); };
    // Two integers are compared as integers because a double cannot tell large neighbours apart:
    // 9007199254740992 and 9007199254740993 would come out equal. Doubles are used only when a
    // float or a boolean is involved, which is how 1, 1.0 and true become one id. The number 1 and
    // the text "1" stay two ids, since they fall through to the plain comparison below.
    if (a.is_number_integer() && b.is_number_integer()) return as_i64(a) == as_i64(b);
    return d(a) == d(b);
  }
  return a == b;
}

// A linear search, since the ids may mix types that have no common order or hash. The list keeps
// the order in which ids were first seen, and that order is what assign_choke_group_numbers
// receives.
void add_choke_id(Json& seen, const Json& id) {
  for (const auto& s : seen)
    if (same_choke_id(s, id)) return;
  seen.push_back(id);
}

// The entries of chokedByGroupIds walked as a collection: list entries,
// record keys or the characters of a text.
void add_choked_by(Json& seen, const Json& assignment) {
  const Json& ids = model::entry(assignment, "chokedByGroupIds");
  if (!truthy(ids)) return;
  switch (ids.type()) {
    case Json::value_t::array:
      for (const auto& id : ids) add_choke_id(seen, id);
      break;
    case Json::value_t::object:
      for (const auto& [key, unused] : ids.items()) add_choke_id(seen, Json(key));
      break;
    case Json::value_t::string:
      // Splits by code point and not by byte, so an accented letter is one id instead of two
      // broken ones. The text "ab" adds the ids "a" and "b", not one id "ab".
      for (char32_t cp : utf8_decode(ids.get_ref<const std::string&>())) add_choke_id(seen, Json(utf8_encode(cp)));
      break;
    default: throw ValueError("chokedByGroupIds must be a list of choke groups, not " + repr(ids));
  }
}

bool is_one_of_text(const Json& value, auto values) {
  // A value that is not text is simply not in the list, so a null or numeric mode gives false here
  // rather than an exception from the string access.
  return value.is_string() && contains(values, std::string_view(value.get_ref<const std::string&>()));
}

Json capability(std::string_view property, std::string_view status, std::string detail) {
  Json record = Json::object();
  record["property"] = property;
  record["status"] = status;
  record["detail"] = std::move(detail);
  return record;
}

}  // namespace

namespace {

// The keys the drum sits on, as every label of the kit names them.
std::string assignment_keys(const Json& assignment) {
  return drum_keys_text(model::entry(assignment, "keyLow"), model::entry(assignment, "keyHigh"),
                        model::entry(assignment, "midiKey"));
}

}  // namespace

std::string drum_label(const Json& assignment) {
  const Json& name = model::entry(assignment, "name");
  return "drum \"" + (truthy(name) ? plain(name) : std::string("Unnamed")) + "\"";
}

// Names one take down to its round robin, so that each message about it can be traced to a single
// sample. It prints the layer bounds and the index in their plain form without checking them.
std::string rr_label(const Json& assignment, const Json& layer_low, const Json& layer_high, const Json& rr) {
  return drum_label(assignment) + ", " + assignment_keys(assignment) + ", velocity " + plain(layer_low) + "-" +
         plain(layer_high) + ", Round Robin " + plain(model::entry(rr, "index"));
}

bool is_finite_number(const Json& value) { return finite_value(value).has_value(); }

// The frame count of a sample file, or nothing when there is no path, no audio library, no such
// file, or the file cannot be opened. The failure is cached like a success, so an unreadable file
// shared by many takes is tried once. A file that changes during the cache's life keeps its first
// answer.
std::optional<std::int64_t> frame_count(const Json& path, FrameCache& cache) {
  const std::string key = truthy(path) ? path_key(path) : std::string();
  if (auto hit = cache.find(key); hit != cache.end()) return hit->second;
  std::optional<std::int64_t> frames;
  if (!key.empty() && audio_file_access_available() && is_regular_file(key)) {
    g_sample_file_opens.fetch_add(1, std::memory_order_relaxed);
    SF_INFO info{};
    if (SNDFILE* file = qm::model::open_sound_file(key, &info)) {
      if (info.frames >= 0) frames = static_cast<std::int64_t>(info.frames);
      sf_close(file);
    }
  }
  cache.emplace(key, frames);
  return frames;
}

// The kit may give the end as the frame count itself, meaning the whole file, while the checks
// that follow treat `end` as the last frame played. With 48000 frames, 48000 becomes 47999; 47999
// and 48001 are returned as they are, and the second is later reported as outside the file.
Json inclusive_sample_end(const Json& end, const std::optional<std::int64_t>& frames) {
  // Without a known frame count there is nothing to compare with, so the end passes through
  // unchanged. An empty file is left alone too, since 0 would otherwise turn into -1 and be
  // reported as a negative end.
  if (end.is_null() || !frames || *frames == 0) return end;
  bool equal = false;
  if (end.is_number_integer()) {
    equal = as_i64(end) == *frames;
  } else if (end.is_number_float()) {
    equal = end.get<double>() == static_cast<double>(*frames);
  } else if (end.is_boolean()) {
    equal = (end.get<bool>() ? 1 : 0) == *frames;
  }
  return equal ? Json(*frames - 1) : end;
}

// Checks that a drum's layers tile the velocity range. Each layer's own bounds are checked first,
// then the layers are sorted and compared with their neighbours, then the two ends of the stack
// are checked. The layers may come in any order in the kit. Marking the drum as sparse lifts the
// gap and end checks and leaves one warning in their place, but overlaps stay errors.
void validate_velocity_coverage(const Json& assignment, const Json& layers, Texts& errors, Texts& warnings) {
  const std::string label = drum_label(assignment) + ", " + assignment_keys(assignment);
  const Json& metadata = model::entry(assignment, "metadata");
  bool sparse = false;
  if (truthy(metadata)) {
    require_record(metadata, "metadata");
    sparse = truthy(model::entry(metadata, "sparse"));
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> bounded;
  for (const auto& layer : layers) {
    require_record(layer, "velocity layer");
    const Json& low_v = model::entry(layer, "velocityLow");
    const Json& high_v = model::entry(layer, "velocityHigh");
    if (!is_int(low_v) || !is_int(high_v)) {
      errors.push_back(msg::v_pair(label, low_v, high_v));
      // Only a pair that is not made of integers is left out of the coverage pass, as it cannot be
      // sorted. A layer reported below for its range or order still takes part.
      continue;
    }
    const std::int64_t low = as_i64(low_v), high = as_i64(high_v);
    if (low < MIN_VELOCITY || low > MAX_VELOCITY) errors.push_back(msg::v_low(label, low));
    if (high < MIN_VELOCITY || high > MAX_VELOCITY) errors.push_back(msg::v_high(label, high));
    if (low > high) errors.push_back(msg::v_inverted(label, low, high));
    bounded.emplace_back(low, high);
  }
  // The end checks read front() and back(), which need at least one layer.
  if (bounded.empty()) return;
  std::sort(bounded.begin(), bounded.end());
  for (std::size_t i = 1; i < bounded.size(); ++i) {
    const auto [la, ha] = bounded[i - 1];
    const auto [lb, hb] = bounded[i];
    // Bounds are inclusive, so neighbours must differ by exactly one: 1-60 and 61-127 pass, 1-64
    // and 64-127 overlap because velocity 64 falls in both, and 1-60 and 64-127 leave a gap at
    // 61-63. Equality therefore belongs to the overlap test, and the gap test starts above ha + 1.
    if (lb <= ha) {
      errors.push_back(msg::v_overlap(label, la, ha, lb, hb));
    } else if (lb > ha + 1 && !sparse) {
      errors.push_back(msg::v_gap(label, la, ha, lb, hb));
    }
  }
  if (!sparse) {
    if (bounded.front().first != MIN_VELOCITY) errors.push_back(msg::v_starts(label, bounded.front().first));
    if (bounded.back().second != MAX_VELOCITY) errors.push_back(msg::v_ends(label, bounded.back().second));
  } else {
    warnings.push_back(msg::v_sparse(label));
  }
}

// Checks the round robin positions of one layer, family by family, where a family is the takes
// that share a trigger and an articulation. Each family has its own sequence starting at 1, so an
// attack family with 1, 2, 3 and a release family with 1 do not disturb each other. A take that
// names no trigger or articulation of its own uses the drum's. `strict` only decides whether a
// microphone missing a position is an error or a warning.
void validate_round_robins(const Json& assignment, const Json& layer, Texts& errors, Texts& warnings, bool strict) {
  const std::string label = drum_label(assignment) + ", " + assignment_keys(assignment) + ", velocity " +
                            plain(model::entry(layer, "velocityLow")) + "-" +
                            plain(model::entry(layer, "velocityHigh"));
  struct Take {
    std::int64_t index;
    std::string stack;
  };
  struct Family {
    std::string trigger_text;  // plain form, the sort key
    std::string articulation;
    std::vector<Take> takes;
  };
  // Grouped by (trigger, articulation); the trigger's quoted form keeps an
  // absent trigger apart from the text "None".
  std::vector<Family> families;
  std::map<std::pair<std::string, std::string>, std::size_t> family_at;
  for (const auto& rr : list_field(layer, "roundRobins")) {
    require_record(rr, "round robin take");
    const Json& own_trigger = model::entry(rr, "triggerMode");
    const Json& trigger = truthy(own_trigger) ? own_trigger : model::entry(assignment, "triggerMode");
    std::string articulation;
    if (const Json& a = model::entry(rr, "articulation"); truthy(a)) {
      articulation = plain(a);
    } else if (const Json& b = model::entry(assignment, "articulation"); truthy(b)) {
      articulation = plain(b);
    }
    const Json& index = model::entry(rr, "index");
    // Sorting and the hole check need real integers, so a float or text index throws here instead
    // of being listed as an error.
    if (!is_int(index)) throw ValueError("round robin index must be an integer, not " + repr(index));
    const Json& stack = model::entry(rr, "stackName");
    if (!stack.is_null() && !stack.is_string()) throw ValueError("stackName must be text, not " + repr(stack));
    const auto key = std::make_pair(repr(trigger), articulation);
    // The map stores a position in the vector and not a pointer, as the vector may move its
    // elements when it grows. families.size() is read before the push, so it is the slot the new
    // family is about to take.
    auto [it, added] = family_at.emplace(key, families.size());
    if (added) families.push_back({plain(trigger), articulation, {}});
    families[it->second].takes.push_back({as_i64(index), stack.is_string() ? stack.get<std::string>() : ""});
  }
  // Makes the order of the messages depend on the family's text and not on which take came first.
  // Two families can share the same text while having different keys; the stable sort keeps those
  // in the order they were met.
  std::stable_sort(families.begin(), families.end(), [](const Family& a, const Family& b) {
    return std::tie(a.trigger_text, a.articulation) < std::tie(b.trigger_text, b.articulation);
  });

  for (const auto& family : families) {
    std::vector<std::int64_t> indexes;
    for (const auto& t : family.takes) indexes.push_back(t.index);
    std::sort(indexes.begin(), indexes.end());
    // Several microphones share a position, so the sequence length is the number of distinct
    // positions and not of takes: 1, 1, 2, 2 from two microphones is a sequence of 2. Real
    // duplicates are looked for per stack further down.
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    const std::size_t count = indexes.size();
    const std::string family_label =
        family.articulation.empty() ? label : label + ", articulation \"" + family.articulation + "\"";

    // A family is created together with its first take, so front() has an element to read.
    if (indexes.front() < 1) errors.push_back(msg::r_start(family_label, indexes.front()));
    if (count > std::size_t(MAX_SEQ_LENGTH)) {
      errors.push_back(msg::r_limit(family_label, count));
    } else {
      std::vector<std::int64_t> missing;
      // Walks 1 to the number of distinct positions: for 1, 2, 4 the count is 3 and position 3 is
      // missing. An over-long family skips this and reports only the limit.
      for (std::int64_t n = 1; n <= std::int64_t(count); ++n)
        if (!std::binary_search(indexes.begin(), indexes.end(), n)) missing.push_back(n);
      if (!missing.empty()) errors.push_back(msg::r_hole(family_label, count, missing, indexes));
    }

    // Stack names in text order; the empty name sorts first.
    std::map<std::string, std::vector<std::int64_t>> by_stack;
    for (const auto& t : family.takes) by_stack[t.stack].push_back(t.index);
    for (auto& [stack, positions] : by_stack) {
      std::sort(positions.begin(), positions.end());
      std::vector<std::int64_t> duplicates;
      // Looks at sorted neighbours and records a repeated position once, however often it occurs:
      // 2, 2, 2 gives a single 2.
      for (std::size_t i = 1; i < positions.size(); ++i)
        if (positions[i] == positions[i - 1] && (duplicates.empty() || duplicates.back() != positions[i]))
          duplicates.push_back(positions[i]);
      if (!duplicates.empty()) errors.push_back(msg::r_duplicate(family_label, stack, duplicates));
      std::vector<std::int64_t> missing;
      // Compares a stack with the positions the whole family uses, not with 1 to count, so a hole
      // that every microphone shares is reported once above and not again for each of them. With
      // "close" at 1, 2 and "room" at 1, only "room" is reported, for position 2. A lone stack has
      // all the family's positions by definition.
      for (auto n : indexes)
        if (!std::binary_search(positions.begin(), positions.end(), n)) missing.push_back(n);
      if (!missing.empty() && by_stack.size() > 1)
        (strict ? errors : warnings).push_back(msg::r_stack_missing(family_label, stack, missing));
    }
  }
}

// Checks one take: its file, its start and end, its loop, its numeric settings, and whether the
// profile can express its trigger and direction. A take without a usable sample stops after that
// one error, so it adds no capability records either. With `check_files` false the disk is not
// touched and the frame count stays unknown; signs and the order of positions are still checked,
// but nothing is compared with the length of the file.
void validate_round_robin(const Json& assignment, const Json& layer, const Json& rr, std::string_view profile,
                          const Json& policy, Texts& errors, Texts& warnings, Json& capabilities,
                          FrameCache& frames_cache, bool check_files) {
  require_record(rr, "round robin take");
  const std::string label =
      rr_label(assignment, model::entry(layer, "velocityLow"), model::entry(layer, "velocityHigh"), rr);

  const Json& path = model::entry(rr, "samplePath");
  if (!truthy(path)) {
    errors.push_back(msg::t1(label, model::entry(rr, "sampleId")));
    return;
  }
  if (check_files && !is_regular_file(path_key(path))) {
    errors.push_back(msg::t2(label, path));
    return;
  }
  const std::optional<std::int64_t> frames = check_files ? frame_count(path, frames_cache) : std::nullopt;

  const auto start = frame_field(model::entry(rr, "sampleStart"), "sampleStart");
  // The end has to be made inclusive before it is checked, or an end equal to the frame count
  // would be reported as past the file by the test below.
  const auto end = frame_field(inclusive_sample_end(model::entry(rr, "sampleEnd"), frames), "sampleEnd");

  if (start) {
    // Positions count from 0, so in a file of 48000 frames 47999 is the last valid start and 48000
    // is already outside.
    if (*start < 0) {
      errors.push_back(msg::t3(label, *start, path));
    } else if (frames && *start >= *frames) {
      errors.push_back(msg::t4(label, *start, *frames, path));
    }
  }
  if (end) {
    // At most one of these is reported per take. The comparison with the start comes first, so an
    // end of -5 with a start of 0 reads as "before the offset", and without a start it reads as
    // "negative".
    if (start && *end < *start) {
      errors.push_back(msg::t5(label, *end, *start, path));
    } else if (*end < 0) {
      errors.push_back(msg::t6(label, *end, path));
    } else if (frames && *end >= *frames) {
      errors.push_back(msg::t7(label, *end, *frames, path));
    }
  }

  const Json& loop = model::entry(rr, "loop");
  if (truthy(loop)) {
    require_record(loop, "loop");
    const Json& ls_v = model::entry(loop, "start");
    const Json& le_v = model::entry(loop, "end");
    const auto loop_start = frame_field(ls_v, "loop start");
    const auto loop_end = frame_field(le_v, "loop end");
    if (!loop_start || !loop_end) {
      errors.push_back(msg::t8(label, ls_v, le_v));
    } else if (*loop_start < 0) {
      errors.push_back(msg::t9(label, *loop_start));
    } else if (*loop_start >= *loop_end) {
      errors.push_back(msg::t10(label, *loop_start, *loop_end));
    } else {
      // The loop end is measured as an exclusive bound while the sample end is inclusive, hence
      // the + 1. A sample end of 999 allows a loop end of 1000 and rejects 1001. Without a sample
      // end the file's length is the limit, and when that is unknown too the upper bound is not
      // checked.
      const std::optional<std::int64_t> limit = end ? std::optional<std::int64_t>(*end + 1) : frames;
      if (limit && *loop_end > *limit) errors.push_back(msg::t11(label, *loop_end, *limit, path));
    }
  }

  for (std::string_view name : {"gainDb", "pan", "coarseTune", "fineTune"}) {
    const Json& value = model::entry(rr, name);
    if (!value.is_null() && !is_finite_number(value)) errors.push_back(msg::t12(label, name, value, path));
  }
  if (const Json& pan = model::entry(rr, "pan"); !pan.is_null()) {
    // A pan that is not a finite number was reported in the loop above, so it is passed over here
    // and does not earn a second message. Both ends of the range, -100 and 100, are allowed.
    if (const auto x = finite_value(pan); x && (*x < -100.0 || *x > 100.0))
      errors.push_back(msg::t13(label, pan, path));
  }

  const Json& own_trigger = model::entry(rr, "triggerMode");
  // The take's own trigger wins over the drum's, in the same way as in validate_round_robins; the
  // two must agree, or a take would be grouped under one trigger and judged under another.
  const Json& trigger = truthy(own_trigger) ? own_trigger : model::entry(assignment, "triggerMode");
  if (trigger.is_string() && trigger.get_ref<const std::string&>() == TRIGGER_RELEASE_KEY) {
    constexpr std::string_view property = "release_key trigger";
    // The profile and the policy together decide the outcome. Preserved adds a record only,
    // approximated and omitted add a record and a warning, and whatever else comes back is handled
    // as unsupported, with an error. A status added later would therefore be refused here until it
    // gets its own branch.
    const auto outcome = capability_outcome(CAPABILITY_RELEASE_KEY, profile, policy);
    if (outcome.status == STATUS_PRESERVED) {
      capabilities.push_back(capability(property, outcome.status, msg::t20(label)));
    } else if (outcome.status == STATUS_APPROXIMATED) {
      capabilities.push_back(capability(property, outcome.status, msg::t14(label)));
      warnings.push_back(msg::t15(label));
    } else if (outcome.status == STATUS_OMITTED_WITH_WARNING) {
      capabilities.push_back(capability(property, outcome.status, msg::t16(label)));
      warnings.push_back(msg::t17(label));
    } else {
      capabilities.push_back(capability(property, STATUS_UNSUPPORTED_ERROR, msg::t18(label)));
      errors.push_back(msg::t19(label, path));
    }
  }

  if (truthy(model::entry(rr, "reverse"))) {
    constexpr std::string_view property = "Reverse playback";
    const auto outcome = capability_outcome(CAPABILITY_REVERSE, profile, policy);
    if (outcome.status == STATUS_PRESERVED) {
      capabilities.push_back(capability(property, outcome.status, msg::t21(label)));
    } else if (outcome.status == STATUS_RENDERED) {
      capabilities.push_back(capability(property, outcome.status, msg::t22(label)));
      // Rendering a reversed file needs the audio library, so its absence is an error here even
      // when `check_files` is false. For the bounds checks the same absence only costs a warning,
      // as the export can do without them.
      if (!audio_file_access_available()) errors.push_back(msg::t23(label));
    } else if (outcome.status == STATUS_OMITTED_WITH_WARNING) {
      capabilities.push_back(capability(property, outcome.status, msg::t24(label)));
      warnings.push_back(msg::t25(label));
    } else {
      capabilities.push_back(capability(property, STATUS_UNSUPPORTED_ERROR, msg::t26(label)));
      errors.push_back(msg::t27(label, path));
    }
  }
}

// Runs every check on a kit and returns a record with "errors", "warnings" and "capabilities". It
// decides nothing about the export itself; the caller reads the lists. `strict` turns two findings
// from warnings into errors: several choke sources on one drum, and a microphone that lacks a
// round robin position.
Json validate_sfz_drum_kit(const Json& kit_in, std::string_view profile, const Json& capability_policy,
                           bool check_files, bool strict) {
  Texts errors;
  Texts warnings;
  Json capabilities = Json::array();
  // Captures the lists by reference, so it packs whatever they hold when it is called; both the
  // early return and the normal end use it.
  auto report = [&] {
    Json out = Json::object();
    out["errors"] = errors;
    out["warnings"] = warnings;
    out["capabilities"] = capabilities;
    return out;
  };

  static const Json empty_kit = Json::object();
  // A null kit is checked as an empty record, so it is reported as having no name and no drums
  // instead of throwing. Only a non-empty value of the wrong type fails the test that follows.
  const Json& kit = truthy(kit_in) ? kit_in : empty_kit;
  require_record(kit, "kit");
  if (truthy(capability_policy) && !capability_policy.is_object())
    throw ValueError("capability_policy must be a key/value record, not " + repr(capability_policy));
  const Json policy = capability_policy_in_force(capability_policy);

  if (!contains(SFZ_PROFILES, profile)) {
    // The capability checks ask for an outcome by profile, which has no meaning for an unknown
    // one, so this is the only error returned in that case. The shape of the kit and of the policy
    // has been checked by then and may already have thrown.
    errors.push_back(msg::m1(profile));
    return report();
  }

  const Json& name = model::entry(kit, "name");
  // Stripping first makes a name of nothing but spaces count as missing.
  if (strip(truthy(name) ? plain(name) : std::string()).empty()) errors.push_back(msg::m2());

  const Json& assignments = list_field(kit, "drumAssignments");
  if (assignments.empty()) errors.push_back(msg::m3());

  // One cache for the whole run, so a sample used by several takes or drums is opened once.
  FrameCache frames_cache;
  // Missing files are still found without the library, as that check only asks the file system.
  // One warning covers the whole kit, since the takes themselves stay silent when their frame
  // count is unknown.
  if (check_files && !audio_file_access_available()) warnings.push_back(msg::m4());

  // Shared by all drums, so a group named by several of them counts once. It has to be complete
  // before the groups are numbered, which is why that happens after the loop.
  Json seen_choke_ids = Json::array();
  for (const auto& assignment : assignments) {
    require_record(assignment, "drum assignment");
    const std::string label = drum_label(assignment);

    for (std::string_view key : {"keyLow", "keyHigh", "midiKey"}) {
      const Json& value = model::entry(assignment, key);
      if (!is_int(value)) {
        errors.push_back(msg::m5(label, key, value));
      } else if (const auto k = as_i64(value); k < MIN_MIDI_KEY || k > MAX_MIDI_KEY) {
        errors.push_back(msg::m6(label, key, value));
      }
    }
    const Json& key_low = model::entry(assignment, "keyLow");
    const Json& key_high = model::entry(assignment, "keyHigh");
    // Accepts a boolean as 0 or 1, unlike is_int, so the order of the two keys can be compared
    // even after one was reported as not an integer. If either has no numeric reading, the order
    // is not checked.
    auto key_number = [](const Json& v) -> std::optional<std::int64_t> {
      if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
      if (is_int(v)) return as_i64(v);
      return std::nullopt;
    };
    if (const auto lo = key_number(key_low), hi = key_number(key_high); lo && hi && *lo > *hi)
      errors.push_back(msg::m7(label, key_low, key_high));

    const Json& choke_group = model::entry(assignment, "chokeGroupId");
    const bool active_group = is_active_choke(choke_group);
    if (active_group) add_choke_id(seen_choke_ids, choke_group);
    add_choked_by(seen_choke_ids, assignment);

    const Json& group_number = model::entry(assignment, "chokeGroupNumber");
    // Group 0 means "no exclusive group" in SFZ, so a drum in an active choke group that maps to
    // it would lose its choking. The number does not matter while the group is inactive.
    if (!group_number.is_null() && active_group) {
      // An infinite number has no integer value and so is not group 0.
      Json n = nullptr;
      try {
        n = as_int(group_number, nullptr);
      } catch (const Error&) {
      }
      // When the conversion threw, n is still null and fails the integer test, so an unreadable
      // number is passed over here.
      if (n.is_number_integer() && as_i64(n) == 0) errors.push_back(msg::m8(label, choke_group));
    }

    const Json& choke_mode = model::entry(assignment, "chokeMode");
    // An absent choke mode is accepted, whereas the trigger and playback modes further down are
    // required: a null there is reported as not in the list.
    if (truthy(choke_mode) && !is_one_of_text(choke_mode, std::array{CHOKE_MODE_FAST, CHOKE_MODE_NORMAL}))
      errors.push_back(msg::m9(label, choke_mode));

    // `off_by` names one group, so the first entry of this ordered list is the one kept. In strict
    // mode the choice is left to the user through an error; otherwise the first is used and the
    // rest are reported as dropped.
    const Json sources = ordered_choked_by(assignment);
    if (sources.size() > 1) {
      constexpr std::string_view property = "Multiple choke sources";
      if (strict) {
        capabilities.push_back(capability(property, STATUS_UNSUPPORTED_ERROR, msg::m10(label, sources)));
        errors.push_back(msg::m11(label, sources));
      } else {
        capabilities.push_back(capability(property, STATUS_APPROXIMATED, msg::m12(label, sources)));
        warnings.push_back(msg::m13(label, sources));
      }
    }

    if (const Json& t = model::entry(assignment, "triggerMode"); !is_one_of_text(t, TRIGGER_MODES))
      errors.push_back(msg::m14(label, t));
    if (const Json& p = model::entry(assignment, "playbackMode"); !is_one_of_text(p, PLAYBACK_MODES))
      errors.push_back(msg::m15(label, p));
    for (std::string_view key : {"gainDb", "pan"}) {
      const Json& value = model::entry(assignment, key);
      if (!value.is_null() && !is_finite_number(value)) errors.push_back(msg::m16(label, key, value));
    }

    const Json& layers = list_field(assignment, "velocityLayers");
    if (layers.empty()) {
      errors.push_back(msg::m17(label));
      // Skips only the checks on layers; the drum's keys, choke settings and modes have been
      // checked by now.
      continue;
    }
    // Has to run before the loop over the layers: it throws on a layer that is not a record, and
    // the loop reads fields from each layer without asking again.
    validate_velocity_coverage(assignment, layers, errors, warnings);
    for (const auto& layer : layers) {
      const Json& takes = list_field(layer, "roundRobins");
      if (takes.empty()) {
        errors.push_back(msg::m18(label, model::entry(layer, "velocityLow"), model::entry(layer, "velocityHigh")));
        continue;
      }
      // Looks at the takes of a layer as a set, while the loop after it looks at each take alone.
      // It also makes sure that each take is a record with an integer index before the single
      // checks use them.
      validate_round_robins(assignment, layer, errors, warnings, strict);
      for (const auto& rr : takes)
        validate_round_robin(assignment, layer, rr, profile, policy, errors, warnings, capabilities, frames_cache,
                             check_files);
    }
  }

  const Json choke_numbers = assign_choke_group_numbers(seen_choke_ids);
  // One record for the whole kit and not one per drum, left out when no drum takes part in
  // choking.
  if (!seen_choke_ids.empty())
    capabilities.push_back(capability("Choke groups", STATUS_PRESERVED, msg::m19(choke_numbers.size())));
  return report();
}

namespace testing {
// Relaxed order is enough on both sides, as the counter guards no other data; a reader that needs
// the full count has to wait until the run it measures has ended.
std::int64_t sample_file_opens() { return g_sample_file_opens.load(std::memory_order_relaxed); }
}  // namespace testing

}  // namespace qm::formats::sfz
