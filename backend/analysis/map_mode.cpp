/*
 * Decides whether a sampler map is a drum kit or a pitched instrument by gathering weighted
 * evidence for both sides and comparing the totals. A valid explicit mode ends the search at once,
 * and a map without zones gets the configured default. Otherwise name tokens and layout statistics
 * feed one evidence list, and its sums per target choose the mode, which in turn shapes
 * confidence, reasons and warnings. Drums have to lead by a configured margin; anything less falls
 * to the default mode. The closing functions turn a result into the mode to start with, putting a
 * valid user choice first.
 */
#include "analysis/map_mode.hpp"

#include <cmath>
#include <cstdlib>

#include "analysis/map_mode_scoring.hpp"
#include "analysis/map_mode_tokens.hpp"
#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"

namespace qm::analysis {

using namespace map_mode_detail;

namespace {

// Ceilings on what names alone may contribute, so a map with many telling names cannot drown the
// structural rules.
constexpr double DRUM_NAME_SCORE_CAP = 5.5;
constexpr double INSTRUMENT_NAME_SCORE_CAP = 5.0;
// Limits only the tokens quoted in the message; the score still sums every hit.
constexpr std::size_t LISTED_TOKENS = 10;

const char* const EXPLICIT_REASON_DEFAULT = "הפורמט הצהיר במפורש על סוג המפה.";
const char* const NO_ZONES_WARNING = "לא ניתן היה לבצע זיהוי מבני ללא Zones.";
const char* const WARNING_AMBIGUOUS = "הזיהוי אינו חד-משמעי. מומלץ לאפשר למשתמש לשנות ידנית בין Drums ל-Instrument.";
const char* const WARNING_LITTLE_INFO = "הפורמט סיפק מעט מידע על One Shot, Pitch Tracking, Loops ו-Release Triggers.";
const char* const WARNING_FEW_ZONES = "מספר ה-Zones קטן ולכן הזיהוי המבני פחות אמין.";
const char* const WARNING_LOW_DRUM_CONFIDENCE = "המפה נראית כמו תופים, אך רמת הביטחון נמוכה.";

// The fallback texts name the mode that was chosen; with the default
// configuration that is always Instrument, and those texts are the ones the
// front end knows. A configuration defaulting to drums must not claim
// Instrument was chosen.
std::string no_zones_reason(const std::string& mode) {
  if (mode == MODE_DRUMS) return "לא נמצאו Zones ולכן נבחר Drums כברירת מחדל.";
  return "לא נמצאו Zones ולכן נבחר Instrument כברירת מחדל.";
}

std::string no_evidence_reason(const std::string& mode) {
  if (mode == MODE_DRUMS) return "לא נמצאה הוכחה מספקת לכלי נגינה ולכן נבחר Drums כברירת מחדל.";
  return "לא נמצאה הוכחה מספקת לתופים ולכן נבחר Instrument כברירת מחדל.";
}

// The default mode ends up as the mode of a result, so any text that is not a map mode has to be
// stopped before detection starts.
void check_config(const DetectorConfig& config) {
  if (!is_map_mode(config.default_mode)) {
    throw ValueError("default_mode must be 'drums' or 'instrument', not " + quoted(config.default_mode));
  }
}

// Requires explicit_mode to hold a valid mode, since it is dereferenced unchecked; detect_map_mode
// tests that first. The 100 and 0 scores and the 0.99 confidence are fixed values, not sums of
// rules.
MapModeDetectionResult explicit_result(const DetectionInstrument& instrument) {
  const std::string& mode = *instrument.explicit_mode;
  // A reason of blanks only is a stated (empty) reason, not a missing one.
  const std::string reason = instrument.explicit_mode_reason.empty() ? std::string(EXPLICIT_REASON_DEFAULT)
                                                                     : strip(instrument.explicit_mode_reason);
  MapModeDetectionResult r;
  r.mode = mode;
  r.source = SOURCE_EXPLICIT;
  r.confidence = 0.99;
  r.drum_score = mode == MODE_DRUMS ? 100.0 : 0.0;
  r.instrument_score = mode == MODE_INSTRUMENT ? 100.0 : 0.0;
  r.reasons = {reason};
  r.evidence.push_back({mode, 100.0, "explicit-source-mode", reason});
  r.diagnostics["zoneCount"] = static_cast<std::int64_t>(instrument.zones.size());
  r.diagnostics["groupCount"] = static_cast<std::int64_t>(instrument.groups.size());
  r.diagnostics["explicitMode"] = mode;
  return r;
}

MapModeDetectionResult no_zones_result(const DetectionInstrument& instrument, const DetectorConfig& config) {
  MapModeDetectionResult r;
  r.mode = config.default_mode;
  // This source makes should_auto_apply_detection answer false whatever the confidence, so a map
  // without zones is not applied automatically.
  r.source = SOURCE_DEFAULT;
  r.confidence = 0.2;
  r.drum_score = 0.0;
  r.instrument_score = 1.0;
  r.reasons = {no_zones_reason(config.default_mode)};
  r.warnings = {NO_ZONES_WARNING};
  r.diagnostics["zoneCount"] = 0;
  r.diagnostics["groupCount"] = static_cast<std::int64_t>(instrument.groups.size());
  return r;
}

// All names of the map joined into one normalised text: a phrase may run
// across two neighbouring names, and a token counts once however many names
// hold it.
std::string combined_name_text(const DetectionInstrument& instrument) {
  std::string text;
  // Counts one spare character per name so that the text is normally built in one allocation. It
  // is only a hint: a wrong estimate costs speed, not correctness.
  std::size_t size = instrument.name.size() + instrument.category.size() + 2;
  for (const auto& group : instrument.groups) size += group.name.size() + 1;
  for (const auto& zone : instrument.zones)
    size += zone.name.size() + zone.sample_name.size() + zone.sample_path.size() + 3;
  text.reserve(size);
  append_normalized(text, instrument.name);
  append_normalized(text, instrument.category);
  for (const auto& group : instrument.groups) append_normalized(text, group.name);
  for (const auto& zone : instrument.zones) {
    append_normalized(text, zone.name);
    append_normalized(text, zone.sample_name);
    append_normalized(text, zone.sample_path);
  }
  return text;
}

// Folds all hits of one side into a single evidence item, so many names still count as one piece
// of evidence. With the drum cap, weights 3, 2 and 1.5 sum to 6.5 and score 5.5.
void add_name_evidence(std::vector<DetectionEvidence>& evidence, const std::vector<TokenHit>& hits, double cap,
                       std::string_view target, std::string_view code, std::string_view prefix) {
  double sum = 0.0;
  for (const auto& hit : hits) sum += hit.weight;
  const double score = std::min(cap, sum);
  // Without hits the sum is 0 and nothing is added; an empty item would raise the evidence count
  // that goes into the confidence.
  if (!(score > 0)) return;
  std::string listed;
  for (std::size_t i = 0; i < hits.size() && i < LISTED_TOKENS; ++i) {
    if (i > 0) listed += ", ";
    listed += hits[i].token;
  }
  add_evidence(evidence, target, score, code, std::string(prefix) + listed + ".");
}

// Holds references to the statistics and the configuration, so both must outlive it. It is filled
// by position, which ties the field order to the initialiser in detect_map_mode.
struct RuleInputs {
  const LayoutStats& s;
  const DetectorConfig& config;
  std::int64_t total_choke_count;
  double velocity_layered_key_ratio;
};

// Within an if / else-if pair the stronger rule is tested first and excludes the weaker one, so a
// feature is not scored twice. The separate ifs are independent and add up.
void add_drum_rules(std::vector<DetectionEvidence>& ev, const RuleInputs& in) {
  const LayoutStats& s = in.s;
  const std::string drums(MODE_DRUMS);
  const std::string single_msg = percent_text(s.single_key_ratio) + " מה-Zones ממופים לקליד יחיד.";
  // A map with too few zones can still reach the second branch: a ratio of 0.9 then earns 1.4
  // instead of 3.0.
  if (s.zone_count >= in.config.minimum_structural_zone_count && s.single_key_ratio >= 0.75) {
    add_evidence(ev, drums, 3.0, "mostly-single-key-zones", single_msg);
  } else if (s.single_key_ratio >= 0.5) {
    add_evidence(ev, drums, 1.4, "many-single-key-zones", single_msg);
  }
  if (s.narrow_zone_ratio >= 0.88) {
    add_evidence(ev, drums, 0.9, "mostly-narrow-zones",
                 percent_text(s.narrow_zone_ratio) + " מה-Zones מכסים עד שני קלידים.");
  }
  // At least three zones must state the setting before its ratio counts; two known zones, both
  // off, prove nothing here.
  if (s.pitch.known_count >= 3 && s.pitch_off_ratio >= 0.65) {
    add_evidence(ev, drums, 2.8, "pitch-tracking-mostly-off",
                 "Pitch Tracking כבוי ב-" + percent_text(s.pitch_off_ratio) + " מה-Zones הידועים.");
  } else if (s.pitch.known_count >= 3 && s.pitch_off_ratio >= 0.35) {
    add_evidence(ev, drums, 1.1, "pitch-tracking-partly-off", "Pitch Tracking כבוי בחלק משמעותי מה-Zones.");
  }
  if (s.one_shot.known_count >= 3 && s.one_shot.ratio >= 0.6) {
    add_evidence(ev, drums, 2.1, "mostly-one-shot",
                 "One Shot פעיל ב-" + percent_text(s.one_shot.ratio) + " מה-Zones הידועים.");
  } else if (s.one_shot.known_count >= 3 && s.one_shot.ratio >= 0.3) {
    add_evidence(ev, drums, 0.8, "partly-one-shot", "One Shot פעיל בחלק משמעותי מה-Zones.");
  }
  if (in.total_choke_count > 0) {
    // Grows by 0.2 per choke setting and stops at 3.2: one gives 2.2, four give 2.8, and from six
    // on the score no longer rises.
    const double choke_score = std::min(3.2, 2.0 + static_cast<double>(in.total_choke_count) * 0.2);
    add_evidence(ev, drums, choke_score, "choke-groups",
                 "נמצאו " + std::to_string(in.total_choke_count) + " הגדרות Choke או Exclusive Group.");
  }
  // Velocity layers are common in pitched instruments too, so they count for drums only when at
  // least 60% of the zones sit on a single key.
  if (static_cast<std::int64_t>(s.mapped_single_keys.count()) >= in.config.minimum_mapped_keys &&
      in.velocity_layered_key_ratio >= 0.35 && s.single_key_ratio >= 0.6) {
    add_evidence(ev, drums, 1.4, "velocity-layers-per-key", "נמצאו מספר שכבות Velocity על אותם קלידים בודדים.");
  }
  // An instrument sampled key by key also has roots equal to its keys; the pitch-off condition
  // keeps such a map from scoring here.
  if (s.single_key_count >= 6 && s.root_match_ratio >= 0.8 && s.pitch_off_ratio >= 0.3) {
    add_evidence(ev, drums, 0.7, "root-matches-drum-key", "ברוב ה-Zones הבודדים ה-Root Key זהה לקליד הממופה.");
  }
  if (s.known_midi_channel_count > 0 && s.midi_channel_10_ratio >= 0.7) {
    add_evidence(ev, drums, 4.0, "gm-drum-midi-channel", "רוב ה-Zones מוגדרים לערוץ MIDI 10, המשמש בדרך כלל לתופים.");
  }
}

// Runs on the same inputs as the drum rules and does not look at their outcome, so one map can
// gather evidence for both sides.
void add_instrument_rules(std::vector<DetectionEvidence>& ev, const RuleInputs& in) {
  const LayoutStats& s = in.s;
  const std::string inst(MODE_INSTRUMENT);
  if (s.wide_zone_ratio >= 0.4) {
    add_evidence(ev, inst, 3.0, "many-wide-zones",
                 percent_text(s.wide_zone_ratio) + " מה-Zones מתפרסים על ארבעה קלידים או יותר.");
  } else if (s.wide_zone_ratio >= 0.2) {
    add_evidence(ev, inst, 1.4, "some-wide-zones", "חלק משמעותי מה-Zones מתפרס על מספר קלידים.");
  }
  if (s.pitch.known_count >= 3 && s.pitch.ratio >= 0.8) {
    add_evidence(ev, inst, 2.7, "pitch-tracking-mostly-on",
                 "Pitch Tracking פעיל ב-" + percent_text(s.pitch.ratio) + " מה-Zones הידועים.");
  } else if (s.pitch.known_count >= 3 && s.pitch.ratio >= 0.6) {
    add_evidence(ev, inst, 1.3, "pitch-tracking-often-on", "Pitch Tracking פעיל ברוב ה-Zones.");
  }
  // The known-count test matters most for a low ratio: settings the format never stated must not
  // be read as switched off.
  if (s.one_shot.known_count >= 3 && s.one_shot.ratio <= 0.1) {
    add_evidence(ev, inst, 0.9, "one-shot-mostly-off", "One Shot כמעט שאינו פעיל במפה.");
  }
  // Counterpart of the choke-groups drum rule. Absence is weak evidence, hence 0.35 here against
  // at least 2.2 there.
  if (in.total_choke_count == 0) {
    add_evidence(ev, inst, 0.35, "no-choke-groups", "לא נמצאו Choke או Exclusive Groups.");
  }
  if (s.loop.known_count >= 3 && s.loop.ratio >= 0.4) {
    add_evidence(ev, inst, 1.1, "many-looped-zones",
                 "לופים פעילים ב-" + percent_text(s.loop.ratio) + " מה-Zones הידועים.");
  }
  // A root on the only key of a zone is trivially inside its range, so the rule also asks for a
  // share of wide zones.
  if (s.root_inside_range_ratio >= 0.8 && s.wide_zone_ratio >= 0.2) {
    add_evidence(ev, inst, 0.7, "roots-inside-ranges", "ברוב ה-Zones ה-Root Key נמצא בתוך טווח הקלידים.");
  }
  if (s.all_covered_keys.count() >= 12 && s.contiguous_key_coverage >= 0.85 && s.wide_zone_ratio >= 0.15) {
    add_evidence(ev, inst, 1.0, "chromatic-key-coverage", "המפה מכסה טווח כרומטי רציף של קלידים.");
  }
  // Offsets the single-key drum rules for instruments sampled key by key. Take 24 one-key zones,
  // all pitch-tracked, with no chokes, telling names or other known settings, and a zone minimum
  // that is met: drums get 3.0 + 0.9 = 3.9, the instrument 2.7 + 0.35 + 2.8 = 5.85. Unknown
  // one-shot settings do not block the rule.
  if (s.single_key_ratio >= 0.75 && s.pitch.known_count >= 3 && s.pitch.ratio >= 0.75 &&
      (s.one_shot.known_count == 0 || s.one_shot.ratio <= 0.2) && in.total_choke_count == 0) {
    add_evidence(ev, inst, 2.8, "chromatic-single-key-instrument",
                 "המפה משתמשת ב-Sample נפרד לכל קליד, אך מתנהגת ככלי כרומטי ולא כערכת תופים.");
  }
  if (s.release.known_count >= 1 && s.release.ratio > 0 && s.pitch.ratio >= 0.6) {
    add_evidence(ev, inst, 0.45, "pitched-release-triggers", "נמצאו Release Triggers יחד עם Pitch Tracking פעיל.");
  }
}

Json token_hits_json(const std::vector<TokenHit>& hits) {
  Json list = Json::array();
  for (const auto& hit : hits) {
    Json item = Json::object();
    item["token"] = hit.token;
    item["weight"] = hit.weight;
    list.push_back(std::move(item));
  }
  return list;
}

// Both scores are already rounded to three decimals. A positive difference means that drums lead.
struct Decision {
  double drum_score;
  double instrument_score;
  double score_difference;
  double known_feature_ratio;
};

Json diagnostics_json(const DetectionInstrument& instrument, const RuleInputs& in, const Decision& d,
                      const std::vector<TokenHit>& drum_hits, const std::vector<TokenHit>& instrument_hits) {
  const LayoutStats& s = in.s;
  // Rounds for the output only; the rules have already compared the full values.
  const auto r4 = [](double x) { return round_to(x, 4); };
  Json g = Json::object();
  g["zoneCount"] = s.zone_count;
  g["groupCount"] = static_cast<std::int64_t>(instrument.groups.size());
  g["singleKeyCount"] = s.single_key_count;
  g["singleKeyRatio"] = r4(s.single_key_ratio);
  g["narrowZoneRatio"] = r4(s.narrow_zone_ratio);
  g["mediumZoneRatio"] = r4(s.medium_zone_ratio);
  g["wideZoneRatio"] = r4(s.wide_zone_ratio);
  g["pitchTrackingKnownCount"] = s.pitch.known_count;
  g["pitchTrackingOnRatio"] = r4(s.pitch.ratio);
  g["pitchTrackingOffRatio"] = r4(s.pitch_off_ratio);
  g["oneShotKnownCount"] = s.one_shot.known_count;
  g["oneShotRatio"] = r4(s.one_shot.ratio);
  g["loopKnownCount"] = s.loop.known_count;
  g["loopRatio"] = r4(s.loop.ratio);
  g["releaseTriggerKnownCount"] = s.release.known_count;
  g["releaseTriggerRatio"] = r4(s.release.ratio);
  g["chokeZoneCount"] = s.choke_zone_count;
  g["chokeGroupCount"] = s.choke_group_count;
  g["totalChokeCount"] = in.total_choke_count;
  g["mappedSingleKeyCount"] = static_cast<std::int64_t>(s.mapped_single_keys.count());
  g["velocityLayeredKeyCount"] = s.velocity_layered_keys;
  g["velocityLayeredKeyRatio"] = r4(in.velocity_layered_key_ratio);
  g["rootMatchRatio"] = r4(s.root_match_ratio);
  g["rootInsideRangeRatio"] = r4(s.root_inside_range_ratio);
  g["coveredKeyCount"] = static_cast<std::int64_t>(s.all_covered_keys.count());
  g["contiguousKeyCoverage"] = r4(s.contiguous_key_coverage);
  g["midiChannelKnownCount"] = s.known_midi_channel_count;
  g["midiChannel10Ratio"] = r4(s.midi_channel_10_ratio);
  g["knownOptionalFeatureRatio"] = r4(d.known_feature_ratio);
  g["drumTokenHits"] = token_hits_json(drum_hits);
  g["instrumentTokenHits"] = token_hits_json(instrument_hits);
  Json widths = Json::object();
  // Index is the zone width in keys, so counting starts at 1. Unused widths are left out: three
  // one-key zones and one of twelve keys give "1": 3 and "12": 1.
  for (std::size_t width = 1; width < s.width_counter.size(); ++width) {
    if (s.width_counter[width] > 0) widths[std::to_string(width)] = s.width_counter[width];
  }
  g["zoneWidthDistribution"] = std::move(widths);
  g["scoreDifference"] = round_to(d.score_difference, 3);
  g["minimumDrumMargin"] = in.config.minimum_drum_margin;
  g["recommendedAutoApplyConfidence"] = in.config.recommended_auto_apply_confidence;
  return g;
}

}  // namespace

namespace map_mode_detail {

// The test is one-sided: any drum lead below the margin, a tie or an instrument lead returns
// default_mode.
Verdict select_mode(double drum_score, double instrument_score, const DetectorConfig& config) {
  // Compared unrounded: 2.8 - 0.8 lies just below 2.0 and is not a drum lead.
  if (drum_score - instrument_score >= config.minimum_drum_margin) {
    return {std::string(MODE_DRUMS), std::string(SOURCE_AUTO)};
  }
  // Exact comparison with zero is enough, because a side without evidence totals exactly 0. The
  // default source then rules out automatic application.
  const bool nothing_weighed = drum_score == 0.0 && instrument_score == 0.0;
  return {config.default_mode, std::string(nothing_weighed ? SOURCE_DEFAULT : SOURCE_AUTO)};
}

// The checks are independent, so several warnings can appear together, in this order.
std::vector<std::string> verdict_warnings(double drum_score, double instrument_score, double known_feature_ratio,
                                          std::int64_t zone_count, std::string_view mode, double confidence,
                                          const DetectorConfig& config) {
  std::vector<std::string> warnings;
  // Looks at the lead in either direction, unlike select_mode. A lead exactly equal to the margin
  // is not ambiguous, which matches the >= there.
  if (std::fabs(drum_score - instrument_score) < config.minimum_drum_margin) warnings.emplace_back(WARNING_AMBIGUOUS);
  if (known_feature_ratio < 0.25) warnings.emplace_back(WARNING_LITTLE_INFO);
  if (zone_count < config.minimum_structural_zone_count) warnings.emplace_back(WARNING_FEW_ZONES);
  if (mode == MODE_DRUMS && confidence < config.recommended_auto_apply_confidence) {
    warnings.emplace_back(WARNING_LOW_DRUM_CONFIDENCE);
  }
  return warnings;
}

}  // namespace map_mode_detail

// Matches the whole text exactly; other letter case or surrounding blanks make it no map mode.
bool is_map_mode(std::string_view text) { return text == MODE_DRUMS || text == MODE_INSTRUMENT; }

bool is_map_mode(const Json& value) {
  // The type test has to come first, since get_ref throws when the value is not a string.
  return value.is_string() && is_map_mode(std::string_view(value.get_ref<const std::string&>()));
}

MapModeDetectionResult detect_map_mode(const DetectionInstrument& instrument, const DetectorConfig& config) {
  // Comes before the explicit mode, so a bad configuration throws even for maps that would never
  // use the default.
  check_config(config);
  // An explicit mode with unknown text is ignored, and the map is judged like one that states
  // none.
  if (instrument.explicit_mode && is_map_mode(std::string_view(*instrument.explicit_mode))) {
    return explicit_result(instrument);
  }
  if (instrument.zones.empty()) return no_zones_result(instrument, config);

  std::vector<DetectionEvidence> evidence;
  const std::string text = combined_name_text(instrument);
  // Both lists in one pass over what can be megabytes of sample paths.
  const auto hits = name_token_tables().find_groups(text);
  // The index follows the group order of the token tables: drums first, instrument second. Both
  // references point into hits, which must stay alive until the diagnostics are built.
  const auto& drum_hits = hits[0];
  const auto& instrument_hits = hits[1];
  add_name_evidence(evidence, drum_hits, DRUM_NAME_SCORE_CAP, MODE_DRUMS, "drum-name-tokens",
                    "נמצאו שמות המזוהים עם תופים: ");
  add_name_evidence(evidence, instrument_hits, INSTRUMENT_NAME_SCORE_CAP, MODE_INSTRUMENT, "instrument-name-tokens",
                    "נמצאו שמות המזוהים עם כלי נגינה: ");

  const LayoutStats stats = gather_layout(instrument.zones, instrument.groups);
  const RuleInputs in{stats, config, stats.choke_zone_count + stats.choke_group_count,
                      safe_ratio(stats.velocity_layered_keys,
                                 static_cast<std::int64_t>(stats.mapped_single_keys.count()))};
  add_drum_rules(evidence, in);
  add_instrument_rules(evidence, in);

  Decision d{};
  // Rounded before the verdict, so the scores reported are the very ones compared.
  d.drum_score = round_to(score_total(evidence, MODE_DRUMS), 3);
  d.instrument_score = round_to(score_total(evidence, MODE_INSTRUMENT), 3);
  d.score_difference = d.drum_score - d.instrument_score;
  // With no optional slots the ratio is 0, which also triggers the little-information warning. Six
  // known of 24 gives 0.25 and just avoids it.
  d.known_feature_ratio = stats.total_optional_feature_slots > 0
                              ? static_cast<double>(stats.known_optional_feature_count) /
                                    static_cast<double>(stats.total_optional_feature_slots)
                              : 0.0;

  MapModeDetectionResult r;
  Verdict verdict = select_mode(d.drum_score, d.instrument_score, config);
  r.mode = std::move(verdict.mode);
  r.source = std::move(verdict.source);
  r.drum_score = d.drum_score;
  r.instrument_score = d.instrument_score;
  // Needs the final mode, and counts the evidence of both sides, not just the winner's.
  r.confidence = calculate_confidence(r.mode, d.drum_score, d.instrument_score,
                                      static_cast<std::int64_t>(evidence.size()), d.known_feature_ratio);

  // Only evidence for the chosen mode becomes a reason; the opposing items remain visible in the
  // evidence list.
  for (const auto& item : evidence) {
    if (item.target == r.mode) r.reasons.push_back(item.message);
  }
  // Happens when the default mode was chosen although no rule spoke for it.
  if (r.reasons.empty()) r.reasons.push_back(no_evidence_reason(r.mode));

  r.warnings = verdict_warnings(d.drum_score, d.instrument_score, d.known_feature_ratio, stats.zone_count, r.mode,
                                r.confidence, config);

  r.diagnostics = diagnostics_json(instrument, in, d, drum_hits, instrument_hits);
  // Moved last, because scores, confidence and reasons all read the list before this point.
  r.evidence = std::move(evidence);
  return r;
}

// An explicit mode applies regardless of confidence, a default never does, and a detected one
// applies from the threshold upwards, the threshold itself included.
bool should_auto_apply_detection(const MapModeDetectionResult& result, const DetectorConfig& config) {
  if (result.source == SOURCE_EXPLICIT) return true;
  if (result.source != SOURCE_AUTO) return false;
  return result.confidence >= config.recommended_auto_apply_confidence;
}

// An invalid user choice counts as no choice. A detection that is too uncertain is dropped for the
// default: drums at confidence 0.5 against a threshold of 0.8 yield default_mode.
std::string choose_initial_sampler_map_mode(const MapModeDetectionResult& result,
                                            const std::optional<std::string>& user_selected_mode,
                                            const DetectorConfig& config) {
  if (user_selected_mode && is_map_mode(std::string_view(*user_selected_mode))) return *user_selected_mode;
  if (should_auto_apply_detection(result, config)) return result.mode;
  return config.default_mode;
}

}  // namespace qm::analysis
