#pragma once
// The values every TX16Wx component reads from a region record and writes
// into a document: namespaces, attribute escaping, note names, a region's
// start, root, loop, group name and group key, and the sound settings of a
// group resolved against the three sound-shape templates and printed as
// TX16Wx texts ("500ms", "-6.0 dB", "1.5 dB", "12%").
//
// Everything here is a pure function of its arguments except the writer's
// last-error text, which is kept per thread: two exports on two threads
// each read their own reason.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::tx16wx {

// --- Namespaces ---
// The identifier TX16Wx's own 3.0 files carry. Nothing on this machine can
// check it against the application, so every writer and validator takes it
// from here.
inline constexpr std::string_view TX16WX_NS_BASE = "http://www.tx16wx.com/3.0/";
inline constexpr std::string_view XSI_NAMESPACE = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr std::string_view CREATED_BY = "30700";
// TX16WX_NS_BASE + kind ("program", "performance", "wavematrix").
std::string tx_namespace(std::string_view kind);
// TX16WX_NS_BASE, a blank, kind: the xsi:schemaLocation of a root element.
std::string tx_schema_location(std::string_view kind);

// --- Attribute escaping ---
// The text form of `value` for a double-quoted attribute: "&", "<", ">" and
// '"' as entities (ampersand first), then the characters XML 1.0 cannot
// carry at all (U+0000-U+0008, U+000B, U+000C, U+000E-U+001F, U+FFFE,
// U+FFFF) dropped, so no name can make a written document ill-formed.
// Apostrophes, tabs, line ends and all else pass unchanged.
std::string xml_attr(const Json& value);
std::string xml_attr(std::string_view text);
inline std::string xml_attr(const std::string& text) { return xml_attr(std::string_view(text)); }
inline std::string xml_attr(const char* text) { return xml_attr(std::string_view(text)); }

// --- Note names ---
// "C4" for 60: the value as an integer (60 when it does not convert),
// clamped to 0..127, sharps only.
std::string tx_note_name(const Json& midi_value);
// The MIDI note of a name made of a letter A-G (either case), an optional
// "#" and a signed octave, blanks around allowed: C4 60, C-1 0, B#9 132.
// No range check. nullopt for every other value (flats, "H2", "C", "60",
// numbers, null) and for an octave beyond 64 bits.
std::optional<std::int64_t> note_name_to_midi(const Json& name);

// --- Region fields ---
// The first of sampleStart, trimStart, start that converts to an integer
// greater than 0; nullopt when none does (a 0 does not end the search).
std::optional<std::int64_t> region_start_frames(const Json& region);
// The frame after the region's last one when its trim ends it early.
std::optional<std::int64_t> region_end_frames(const Json& region);
// pitch_keycenter as an integer; 60 when absent or not an integer.
std::int64_t region_root(const Json& region);
// The region's forward loop as {"name": "1", "start", "end", "mode":
// "Forward"}, or null: no loop when the switch (loop_enabled, else
// loopEnabled) is present and false, when the mode is an off mode or names
// no "forward", when a point is missing or no integer, or when end <= start.
Json region_tx_loop(const Json& region);
// "Sustain", "Release", "LegatoUp" or "LegatoDown", with "_RR<n>" when the
// region belongs to a round-robin sequence.
std::string region_group_name(const Json& region);
// (lovel, hivel) as integers, 1 and 127 when absent or not integers; never
// clamped or reordered.
std::pair<std::int64_t, std::int64_t> region_velocity_band(const Json& region);

// The layer of a group key: none, a layerIndex that converts to an integer,
// or a text (a layerIndex that does not, or the cleaned layerName). The
// integer 1 and the text "1" are different layers.
using TxLayer = std::variant<std::monostate, std::int64_t, std::string>;

// Regions with equal keys share one tx:group.
struct TxGroupKey {
  TxLayer layer;
  std::string articulation;
  std::optional<std::int64_t> round_robin;  // only for round-robin regions
  std::int64_t low_vel = 1;
  std::int64_t high_vel = 127;
  std::int64_t choke = 0;  // the group's exclusive class; 0 for none
  bool operator==(const TxGroupKey&) const = default;
  auto operator<=>(const TxGroupKey&) const = default;
};
TxGroupKey region_group_key(const Json& region);
// A hash for unordered maps of group keys.
struct TxGroupKeyHash {
  std::size_t operator()(const TxGroupKey& key) const;
};

// The exportable regions (every record of `regions`, in order, as pointers
// into the caller's array so the writer can mark them) and the set-aside
// ones (always none: release groups get their own play mode). A value that
// is not an array holds no regions.
std::pair<std::vector<Json*>, std::vector<Json*>> split_exportable_regions(Json& regions);

// The reason the last write_txprog of this thread returned nothing; nullopt
// after a successful one (and before any).
std::optional<std::string> get_last_txprog_write_error();
void set_last_txprog_write_error(std::optional<std::string> message);
inline constexpr std::string_view NO_EXPORTABLE_REGIONS = "No exportable regions (Sustain/Legato) found.";

// --- Sound settings ---
// What a region asks of its group's sound shape. The six reals are absent
// when missing, unreadable or not finite (the template default applies);
// the tunings are rounded half to even.
struct TxSoundSettings {
  std::optional<double> attack;             // seconds
  std::optional<double> decay;              // seconds
  std::optional<double> sustain;            // percent of full level
  std::optional<double> release;            // seconds
  std::optional<double> volume;             // dB
  std::optional<double> pan;                // percent
  std::optional<std::int64_t> fine_tune;    // cents
  std::optional<std::int64_t> coarse_tune;  // semitones
  bool operator==(const TxSoundSettings&) const = default;
};
// Every setting with a value.
struct TxResolvedSettings {
  double attack = 0.0;
  double decay = 0.0;
  double sustain = 100.0;
  double release = 0.05;
  double volume = 0.0;
  double pan = 0.0;
  std::int64_t fine_tune = 0;
  std::int64_t coarse_tune = 0;
  bool operator==(const TxResolvedSettings&) const = default;
};
// The TX16Wx texts of resolved settings: the first six fill a sound shape,
// fine and coarse go on the group element.
struct TxFormattedSettings {
  std::string attack;
  std::string decay1;
  std::string sustain;
  std::string release;
  std::string volume;
  std::string pan;
  std::string fine;
  std::string coarse;
  bool operator==(const TxFormattedSettings&) const = default;
};

// Reads ampeg_attack, ampeg_decay, ampeg_sustain, ampeg_release, volume,
// pan (numbers or decimal texts), fine_tune and coarse_tune. ValueError for
// a non-finite tuning, which cannot be rounded.
TxSoundSettings region_sound_settings(const Json& region);

inline constexpr std::string_view TEMPLATE_FULL = "full";
inline constexpr std::string_view TEMPLATE_MINIMAL = "minimal";
inline constexpr std::string_view TEMPLATE_KORG_STRICT = "korg_strict";
// The complete settings of each template, keys in order.
inline constexpr std::array<std::pair<std::string_view, TxResolvedSettings>, 3> TEMPLATE_DEFAULT_SETTINGS{{
    {TEMPLATE_FULL, {0.0, 0.0, 100.0, 0.05, 0.0, 0.0, 0, 0}},
    {TEMPLATE_MINIMAL, {0.0, 0.5, 100.0, 0.05, 0.0, 0.0, 0, 0}},
    {TEMPLATE_KORG_STRICT, {0.0, 0.0, 100.0, 0.3, -6.0, 0.0, 0, 0}},
}};
// The defaults of a template key; ValueError for any other key.
const TxResolvedSettings& template_default_settings(std::string_view template_key);
// Each absent setting taken from the template's defaults, then printed.
// ValueError for an unknown template key or a value a formatter refuses.
std::pair<TxFormattedSettings, TxResolvedSettings> resolve_group_settings(const TxSoundSettings& raw,
                                                                          std::string_view template_key);

// Formatters: each takes a number or a text that reads as a decimal number;
// anything else is a ValueError.
// Seconds as whole milliseconds when within 0.05 of one ("300ms"), else one
// decimal ("12.3ms"); negative and NaN give "0ms"; +inf is a ValueError.
std::string format_ms(const Json& seconds);
// A sustain percentage as a level: "0 dB" at 100 and above (and NaN),
// "-96 dB" at 0 and below, else 20 log10(p / 100) with one decimal.
std::string format_sustain_db(const Json& percent);
// printf "%g" and " dB" ("-6 dB", "1.23457e+06 dB", "nan dB").
std::string format_gain_db(const Json& db_value);
// Rounded half to even and "%" ("12%"); never "-0%". ValueError when not finite.
std::string format_pan_percent(const Json& value);
// Rounded half to even, no unit. ValueError when not finite.
std::string format_tune(const Json& value);

// --- Sound-shape templates ---
// One tx:soundshape element each, with the placeholders {id}, {name},
// {volume}, {pan}, {attack}, {decay1}, {sustain} and {release}.
extern const std::string_view FULL_SOUNDSHAPE_TEMPLATE;
extern const std::string_view MINIMAL_SOUNDSHAPE_TEMPLATE;
extern const std::string_view KORG_STRICT_SOUNDSHAPE_TEMPLATE;
// Strict mode always takes korg_strict; otherwise exactly "minimal" takes
// minimal and every other text full. (template text, template key).
std::pair<std::string_view, std::string_view> choose_soundshape_template(bool korg_strict_mode,
                                                                         std::string_view soundshape_template);
// The template with its placeholders filled in one pass, so braces in a
// group name are never taken for placeholders. The name is escaped here.
std::string render_soundshape(std::string_view tmpl, std::string_view id, std::string_view display_name,
                              const TxFormattedSettings& formatted);

}  // namespace qm::formats::tx16wx
