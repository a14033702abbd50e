#pragma once
// The region record: the one shape in which every instrument reader hands its
// zones over and every writer takes them. Canonical fields, accepted older
// key names, status vocabularies, the value rules that readers and writers
// share, normalisation and its compatibility invariants, the cleaning of
// stored sample references, and the frame spans an export writes.
//
// Records are ordered_json objects: they keep every key they were given, in
// order, and keep integers apart from floats. Field values are read
// tolerantly: an unreadable value falls back to a fixed default.
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "model/decode_probe.hpp"  // decode and resolution vocabularies, is_unsupported_container
#include "model/sf2_units.hpp"     // OverflowError

namespace qm::model {

// ---------------------------------------------------------------------------
// Vocabulary

inline constexpr std::array<std::string_view, 22> CANONICAL_FIELDS = {"sample",
                                                                      "absolute_path",
                                                                      "originalSampleReference",
                                                                      "resolvedAudioPath",
                                                                      "sourceAudioPath",
                                                                      "playableAudioPath",
                                                                      "lokey",
                                                                      "hikey",
                                                                      "pitch_keycenter",
                                                                      "lovel",
                                                                      "hivel",
                                                                      "volume",
                                                                      "pan",
                                                                      "tune",
                                                                      "loop_mode",
                                                                      "loop_start",
                                                                      "loop_end",
                                                                      "is_linked",
                                                                      "resolution_status",
                                                                      "decode_status",
                                                                      "decode_error",
                                                                      "playable"};

// One canonical field and the keys that may carry its value, first wins.
struct LegacyAlias {
  std::string_view field;
  std::span<const std::string_view> keys;
};
inline constexpr std::array<std::string_view, 5> ABSOLUTE_PATH_KEYS = {"absolute_path", "sample_path", "resolved_path",
                                                                       "filePath", "samplePath"};
inline constexpr std::array<std::string_view, 4> LOKEY_KEYS = {"lokey", "low_key", "keyRangeStart", "loKey"};
inline constexpr std::array<std::string_view, 4> HIKEY_KEYS = {"hikey", "high_key", "keyRangeEnd", "hiKey"};
inline constexpr std::array<std::string_view, 4> PITCH_KEYCENTER_KEYS = {"pitch_keycenter", "root_key", "rootKey",
                                                                         "unity_note"};
inline constexpr std::array<std::string_view, 3> LOVEL_KEYS = {"lovel", "low_vel", "loVel"};
inline constexpr std::array<std::string_view, 3> HIVEL_KEYS = {"hivel", "high_vel", "hiVel"};
inline constexpr std::array<LegacyAlias, 6> LEGACY_ALIASES = {{{"absolute_path", ABSOLUTE_PATH_KEYS},
                                                               {"lokey", LOKEY_KEYS},
                                                               {"hikey", HIKEY_KEYS},
                                                               {"pitch_keycenter", PITCH_KEYCENTER_KEYS},
                                                               {"lovel", LOVEL_KEYS},
                                                               {"hivel", HIVEL_KEYS}}};

inline constexpr std::array<std::string_view, 14> DROPPED_AFTER_NORMALIZE = {
    "sample_path",   "resolved_path", "low_key", "high_key", "root_key", "low_vel", "high_vel",
    "keyRangeStart", "keyRangeEnd",   "rootKey", "loKey",    "hiKey",    "loVel",   "hiVel"};

inline constexpr std::string_view MAPPING_NATIVE = "native";
inline constexpr std::string_view MAPPING_FALLBACK = "fallback";
inline constexpr std::string_view MODE_NATIVE = "native";
inline constexpr std::string_view MODE_PARTIAL = "partial";
inline constexpr std::string_view MODE_FALLBACK = "fallback";

inline constexpr std::string_view ARTICULATION_SUSTAIN = "sustain";
inline constexpr std::string_view ARTICULATION_RELEASE = "release";
inline constexpr std::string_view ARTICULATION_LEGATO_UP = "legato_up";
inline constexpr std::string_view ARTICULATION_LEGATO_DOWN = "legato_down";

// Raw loop-mode spellings that mean "no loop" (compared stripped, lower-cased).
inline constexpr std::array<std::string_view, 8> NO_LOOP = {"",  "loop_off", "off",     "one_shot",
                                                            "0", "none",     "no_loop", "oneshot"};

inline constexpr std::array<std::string_view, 3> TRIM_START_KEYS = {"sampleStart", "trimStart", "start"};
inline constexpr std::array<std::string_view, 3> TRIM_END_KEYS = {"sampleEnd", "trimEnd", "end"};

inline constexpr std::array<std::string_view, 11> PLAYABLE_SAMPLE_EXTS = {
    ".wav", ".wave", ".aif", ".aiff", ".aifc", ".flac", ".caf", ".ogg", ".oga", ".mp3", ".m4a"};
inline constexpr std::array<std::string_view, 1> UNSUPPORTED_SAMPLE_EXTS = {".ncw"};
inline constexpr std::array<std::string_view, 12> AUDIO_SAMPLE_EXTS = {
    ".wav", ".wave", ".aif", ".aiff", ".aifc", ".flac", ".caf", ".ogg", ".oga", ".mp3", ".m4a", ".ncw"};

// ---------------------------------------------------------------------------
// Value rules

// The value of the first of `names` that the record holds with a non-null
// value (an empty text, 0 or false counts); null when there is none.
Json first(const Json& region, std::span<const std::string_view> names);
Json first(const Json& region, std::initializer_list<std::string_view> names);

// `value` read as a real, rounded half to even and clamped (to at most `high`,
// then at least `low`); `fallback` unchanged (not clamped) when the value is
// not a number (null, a non-numeric text, NaN, a list or record). An infinite
// value throws OverflowError.
Json clip_int(const Json& value, std::int64_t low, std::int64_t high, const Json& fallback);
// clip_int with an integer default: always an integer.
std::int64_t clip_int(const Json& value, std::int64_t low, std::int64_t high, std::int64_t fallback);

// Loose on/off reading of older switches: "true", "1", "yes", "on" (any case,
// blanks around), the boolean true, or a non-zero number.
bool flag_on(const Json& value);

// "loop_off" for a mode spelling of NO_LOOP or points that are not both
// integers with end > start; otherwise the loop's kind (loop_kind of the
// spelling): "loop_bidi", "loop_back" or "loop_forward". An infinite loop
// point throws OverflowError.
std::string canonical_loop_mode(const Json& raw, const Json& loop_start = nullptr, const Json& loop_end = nullptr);

// The kind a looping mode spelling names (lower case, stripped):
// "loop_bidi" for ping-pong spellings, "loop_back" for reverse ones, else
// "loop_forward" (sustain and continuous loops play forward).
std::string loop_kind(std::string_view mode);

// Detune in semitones: "tune" when readable, else coarse_tune + fine_tune / 100.
double tune_semitones(const Json& region);

// A region's whole detune in cents, from whichever tuning fields it carries
// (tune_semitones read in cents). Every writer takes its tuning from here, so
// a reader that fills only "tune" loses nothing on the way to a format that
// stores semitones and cents apart.
double tune_cents(const Json& region);

// The detune rounded to whole cents (half to even) and split for formats that
// store a semitone field beside a cents field: `coarse` the whole semitones
// towards zero, `fine` the rest with the same sign (+0.49 gives 0 and 49,
// -1.47 gives -1 and -47).
struct TuneSplit {
  std::int64_t coarse = 0;
  std::int64_t fine = 0;
};
TuneSplit split_tune(const Json& region);

// ---------------------------------------------------------------------------
// Key switches

// The fields an SFZ instrument selects its articulations by: the range of
// key-switch notes, the note that selects the region's articulation (and the
// one held, lifted or played before), the articulation sounding at start,
// and the range of notes played before that a legato region answers to. The SFZ reader carries them as note numbers (a note name read as
// its number); a record made elsewhere may hold a note name; writers that
// have a place for them write them, the others name them in their warnings.
inline constexpr std::array<std::string_view, 9> KEYSWITCH_FIELDS = {
    "sw_lokey", "sw_hikey", "sw_last", "sw_default", "sw_up", "sw_down", "sw_previous", "sw_lolast", "sw_hilast"};

// A key as an SFZ document writes it: a whole number, taken as it stands, or
// a note name ("c4", "F#3", "eb-1"; middle C is c4, 60) held within 0 to 127.
// nullopt for anything else.
std::optional<std::int64_t> sfz_key_number(const Json& value);

// The key switches a region answers to, as "sw_last=c1 sw_down=24" (the
// fields in KEYSWITCH_FIELDS order, each non-empty value in its text form);
// empty for a region bound to none.
std::string keyswitch_label(const Json& region);

// The warning of a writer whose format keeps no key switches, for `regions`
// (a list of region records): how many regions, which key switches and a
// few of each one's samples, as "SoundFont 2 stores no key switches: 5
// region(s) of 2 articulation(s) now sound together (sw_last=36: a.wav,
// b.wav; sw_last=37: c.wav ...)". Nothing when no region has a key switch.
std::optional<std::string> keyswitch_loss_warning(std::string_view format, const Json& regions);
// The same over records that lie where they are, in several lists.
std::optional<std::string> keyswitch_loss_warning(std::string_view format, std::span<const Json* const> regions);

// ---------------------------------------------------------------------------
// Normalisation

// Answers a decode record (decode_status, decode_error, sample_rate,
// channels, frames, ...) for a path, or null. probe_audio fits.
using DecodeProbe = std::function<Json(const std::string& path)>;
// A decode record already held for a path (a memo of probe answers), read
// where it lies; nullptr when none is held.
using DecodeLookup = std::function<const Json*(const std::string& path)>;

struct NormalizeOptions {
  Json original_reference = nullptr;  // text; null: derived from the record
  Json resolved_path = nullptr;       // text; null: from the record's path aliases
  std::string mapping_source = std::string(MAPPING_FALLBACK);
  DecodeProbe probe;          // empty: nothing is probed
  DecodeLookup probe_lookup;  // asked first; `probe` answers what it does not hold
  // Receives one import-report warning per level that was reset; null: none kept.
  std::vector<std::string>* warnings = nullptr;
};

// A region whose key, velocity or loop point is NaN or infinite: nothing
// sound can be made of it, so it is left out of an import and reported.
class UnusableRegionError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A new canonical record; the input is left as it is. A volume, pan or tune
// that is NaN or infinite becomes 0.0 (with a warning). Throws TypeError for
// a region that is not a record and UnusableRegionError for a non-finite
// key, velocity or loop point; an error of the probe passes through.
Json normalize_region(const Json& region, const NormalizeOptions& options = {});
// The same record normalised where it lies: what a caller builds only to
// have it normalised is not copied.
Json normalize_region(Json&& region, const NormalizeOptions& options = {});
// The same, taking the options' reference text into the record.
Json normalize_region(Json&& region, NormalizeOptions&& options);
// Every region normalised without probing; a region's own non-empty
// mapping_source wins over `mapping_source`. Null counts as no regions. An
// unusable region is left out with a warning; the others still import.
Json normalize_regions(const Json& regions, std::string_view mapping_source = MAPPING_FALLBACK,
                       std::vector<std::string>* warnings = nullptr);

// A record kept as it was stored (a project package) with each volume, pan
// or tune field that reads as NaN or an infinity set to 0.0, with the same
// warning normalize_region gives; every other field is left alone.
void reset_non_finite_levels(Json& region, std::vector<std::string>* warnings);

// filePath/samplePath mirror absolute_path; unity_note follows pitch_keycenter.
void apply_compat_field_invariants(Json& out);
// One line per broken compatibility invariant; empty for a sound record.
std::vector<std::string> compat_field_violations(const Json& region);

// ---------------------------------------------------------------------------
// Sample references (text only; the file system is never consulted)

// A comparable, slash-separated form: no file:// prefix, percent-decoded,
// no drive letter, no doubled slashes, no "." or ".." segments. A reference
// that decodes to a text holding U+0000 is unusable and gives "".
std::string normalize_sample_reference(const Json& ref);
// The absolute POSIX path a reference names, lexically normalised, or
// nullopt (relative, empty, a drive-letter path, or holding U+0000).
std::optional<std::string> native_absolute_reference(const Json& ref);
// "." and ".." segments resolved lexically; empty segments dropped.
std::string collapse_path_segments(std::string_view path);

bool is_audio_sample_path(std::optional<std::string_view> path);
bool is_playable_sample(std::optional<std::string_view> path);
// is_unsupported_container (decode_probe.hpp) is the third extension test.

// ---------------------------------------------------------------------------
// Export trims and spans

using FrameSpan = std::pair<std::int64_t, std::int64_t>;

// The region's trims were applied by an effects bake: fxBaked is set and the
// region does not loop.
bool trim_baked_in(const Json& region);
// The trimmed span [start, end) of a file of `frames` frames.
FrameSpan region_trim(const Json& region, std::int64_t frames);
// The span an export writes: the trim, widened to hold the whole loop when
// the export keeps it.
FrameSpan export_span(const Json& region, std::int64_t frames, bool looping);

}  // namespace qm::model
