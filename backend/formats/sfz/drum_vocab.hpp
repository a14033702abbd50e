#pragma once
// The fixed vocabulary of SFZ drum kits: profiles, triggers, playback and
// round-robin modes, choke modes, capability policies and statuses, limits,
// drum categories and file-name rules. Every text here is compared, stored or
// printed exactly as written (case included), so none of them may change.
#include <array>
#include <exception>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"

namespace qm::formats::sfz {

// A constant map with texts as keys, searched in order.
template <typename V, std::size_t N>
using ConstMap = std::array<std::pair<std::string_view, V>, N>;

template <typename V, std::size_t N>
std::optional<V> lookup(const ConstMap<V, N>& map, std::string_view key) {
  for (const auto& [k, v] : map)
    if (k == key) return v;
  return std::nullopt;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& values, std::string_view value) {
  for (const auto& v : values)
    if (v == value) return true;
  return false;
}

// --- Exporter identity (first line of the manifest) ---
inline constexpr std::string_view EXPORTER_NAME = "Quillmere SFZ Drum Kit Exporter";
inline constexpr std::string_view EXPORTER_VERSION = "1.0.0";

// --- Export profiles ---
inline constexpr std::string_view SFZ_V1_PORTABLE = "SFZ_V1_PORTABLE";
inline constexpr std::string_view SFZ_V2 = "SFZ_V2";
inline constexpr std::array<std::string_view, 2> SFZ_PROFILES = {SFZ_V1_PORTABLE, SFZ_V2};

// --- Triggers ---
inline constexpr std::string_view TRIGGER_ATTACK = "ATTACK";
inline constexpr std::string_view TRIGGER_RELEASE = "RELEASE";
inline constexpr std::string_view TRIGGER_RELEASE_KEY = "RELEASE_KEY";
inline constexpr std::array<std::string_view, 3> TRIGGER_MODES = {TRIGGER_ATTACK, TRIGGER_RELEASE, TRIGGER_RELEASE_KEY};
inline constexpr ConstMap<int, 3> TRIGGER_SORT = {
    {{TRIGGER_ATTACK, 0}, {TRIGGER_RELEASE, 1}, {TRIGGER_RELEASE_KEY, 2}}};
// Rank of a trigger that is none of the three: after all of them.
inline constexpr int TRIGGER_SORT_UNKNOWN = 99;
inline constexpr ConstMap<std::string_view, 3> TRIGGER_OPCODE = {
    {{TRIGGER_ATTACK, "attack"}, {TRIGGER_RELEASE, "release"}, {TRIGGER_RELEASE_KEY, "release_key"}}};

// --- Playback modes ---
inline constexpr std::string_view PLAYBACK_ONE_SHOT = "ONE_SHOT";
inline constexpr std::string_view PLAYBACK_GATED_NO_LOOP = "GATED_NO_LOOP";
inline constexpr std::string_view PLAYBACK_LOOP_CONTINUOUS = "LOOP_CONTINUOUS";
inline constexpr std::string_view PLAYBACK_LOOP_SUSTAIN = "LOOP_SUSTAIN";
inline constexpr std::array<std::string_view, 4> PLAYBACK_MODES = {PLAYBACK_ONE_SHOT, PLAYBACK_GATED_NO_LOOP,
                                                                   PLAYBACK_LOOP_CONTINUOUS, PLAYBACK_LOOP_SUSTAIN};
inline constexpr ConstMap<std::string_view, 4> LOOP_MODE_OPCODE = {{{PLAYBACK_ONE_SHOT, "one_shot"},
                                                                    {PLAYBACK_GATED_NO_LOOP, "no_loop"},
                                                                    {PLAYBACK_LOOP_CONTINUOUS, "loop_continuous"},
                                                                    {PLAYBACK_LOOP_SUSTAIN, "loop_sustain"}}};

// --- Round-robin modes ---
inline constexpr std::string_view ROUND_ROBIN_SEQUENTIAL = "SEQUENTIAL";
inline constexpr std::string_view ROUND_ROBIN_RANDOM = "RANDOM";
inline constexpr std::array<std::string_view, 2> ROUND_ROBIN_MODES = {ROUND_ROBIN_SEQUENTIAL, ROUND_ROBIN_RANDOM};

// --- Choke modes (the SFZ off_mode values) ---
inline constexpr std::string_view CHOKE_MODE_FAST = "fast";
inline constexpr std::string_view CHOKE_MODE_NORMAL = "normal";

// --- Capability policies and outcome statuses ---
inline constexpr std::string_view CAPABILITY_PRESERVE = "PRESERVE";
inline constexpr std::string_view CAPABILITY_RENDER = "RENDER";
inline constexpr std::string_view CAPABILITY_APPROXIMATE = "APPROXIMATE";
inline constexpr std::string_view CAPABILITY_WARN_AND_OMIT = "WARN_AND_OMIT";
inline constexpr std::string_view CAPABILITY_REJECT = "REJECT";

inline constexpr std::string_view CAPABILITY_REVERSE = "reverse";
inline constexpr std::string_view CAPABILITY_RELEASE_KEY = "release_key";

inline constexpr std::string_view STATUS_PRESERVED = "PRESERVED";
inline constexpr std::string_view STATUS_APPROXIMATED = "APPROXIMATED";
inline constexpr std::string_view STATUS_RENDERED = "RENDERED";
inline constexpr std::string_view STATUS_OMITTED_WITH_WARNING = "OMITTED_WITH_WARNING";
inline constexpr std::string_view STATUS_UNSUPPORTED_ERROR = "UNSUPPORTED_ERROR";

// {"reverse": "REJECT", "release_key": "REJECT"}, a fresh copy on each call
// so that no caller can change the default.
Json default_capability_policy();
// The policy in force: the default with the caller's entries laid over it key
// by key. A false policy leaves the defaults; a true one that is not a
// key/value record throws TypeError.
Json capability_policy_in_force(const Json& policy);

// What a capability becomes under a profile and the policy in force.
struct CapabilityOutcome {
  std::string_view status;  // one of the STATUS_ values
  // The policy value that decided (empty under SFZ_V2, where none is read).
  std::string policy;
};
// "release_key" / "reverse" under `profile` with the policy in force. Under
// SFZ_V2 both are preserved; under SFZ_V1_PORTABLE only "APPROXIMATE"
// (release_key), "RENDER" (reverse) and "WARN_AND_OMIT" do something, any
// other value is an unsupported error. Another capability name throws
// ValueError.
CapabilityOutcome capability_outcome(std::string_view capability, std::string_view profile,
                                     const Json& policy_in_force);

// --- Sample handling ---
inline constexpr std::string_view SAMPLE_MODE_COPY = "COPY_SAMPLES";

// --- Limits ---
inline constexpr std::int64_t MIN_MIDI_KEY = 0;
inline constexpr std::int64_t MAX_MIDI_KEY = 127;
inline constexpr std::int64_t MIN_VELOCITY = 1;  // velocity 0 is a note-off
inline constexpr std::int64_t MAX_VELOCITY = 127;
inline constexpr std::int64_t MAX_VELOCITY_LAYERS = 127;
inline constexpr std::int64_t MAX_SEQ_LENGTH = 100;
// SFZ group 0 means "no exclusive group", so choke groups start here.
inline constexpr std::int64_t CHOKE_GROUP_BASE = 1001;

// --- Drum categories ---
inline constexpr std::array<std::string_view, 6> DRUM_CATEGORIES = {"Kick", "Snare",   "HiHat",
                                                                    "Toms", "Cymbals", "Other"};

struct CategoryKeywords {
  std::vector<std::string_view> keywords;  // English first, then Hebrew, in table order
  std::string_view category;
};
// Kick, Snare, HiHat, Toms, Cymbals in this order ("Other" has no keywords).
const std::vector<CategoryKeywords>& category_keywords();

// --- File-name rules ---
// One character of ILLEGAL_NAME_CHARS: < > : " / \ | ? * or U+0000..U+001F.
bool is_illegal_name_char(char32_t cp);
// The 22 reserved device names, lower case.
const std::vector<std::string>& reserved_windows_names();

// --- Errors ---
// Every refusal and failure of the SFZ drum-kit bundle export. Its text is
// the message; `errors` and `warnings` are its own copies (empty when none
// were given); the failure that led to it may ride along as its cause.
class SfzExportError : public Error {
 public:
  explicit SfzExportError(const std::string& message, std::vector<std::string> errors = {},
                          std::vector<std::string> warnings = {}, std::exception_ptr cause = nullptr)
      : Error(message), errors_(std::move(errors)), warnings_(std::move(warnings)), cause_(std::move(cause)) {}
  const std::vector<std::string>& errors() const noexcept { return errors_; }
  const std::vector<std::string>& warnings() const noexcept { return warnings_; }
  std::exception_ptr cause() const noexcept { return cause_; }

 private:
  std::vector<std::string> errors_;
  std::vector<std::string> warnings_;
  std::exception_ptr cause_;
};

// --- Audio file access ---
// Whether sample files can be read, converted and rendered. Decided once,
// when first asked; users that need frame counts or conversion check it and
// take their "unavailable" path otherwise.
bool audio_file_access_available();

namespace testing {
// Test seam: makes audio file access look unavailable (true) or restores
// the start-up answer (false).
void force_audio_file_access_unavailable(bool unavailable);
}  // namespace testing

}  // namespace qm::formats::sfz
