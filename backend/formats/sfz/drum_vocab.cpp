/*
 * Holds the fixed word tables behind drum naming and categories, decides what happens to features
 * a profile may not express, and reports whether the audio-file library is usable. A caller's
 * capability policy is first merged over the defaults, and the merged record is then used to
 * choose an outcome for each capability. The tables are built on first use and shared afterwards.
 */
#include "formats/sfz/drum_vocab.hpp"

#include <sndfile.h>

#include "common/text.hpp"

namespace qm::formats::sfz {

namespace {

// Atomic so that it can be switched while other threads read it; relaxed order is enough because
// it guards no other data.
std::atomic<bool> g_forced_unavailable{false};

bool probe_audio_file_access() {
  try {
    const char* version = sf_version_string();
    return version != nullptr && *version != '\0';
  } catch (...) {
    return false;
  }
}

}  // namespace

Json default_capability_policy() {
  Json policy = Json::object();
  policy[std::string(CAPABILITY_REVERSE)] = CAPABILITY_REJECT;
  policy[std::string(CAPABILITY_RELEASE_KEY)] = CAPABILITY_REJECT;
  return policy;
}

// Caller entries replace defaults key by key, so a policy naming only one capability leaves the
// other rejected.
Json capability_policy_in_force(const Json& policy) {
  Json merged = default_capability_policy();
  if (!truthy(policy)) return merged;
  if (!policy.is_object()) throw TypeError("capability policy must be a key/value record, not " + value_repr(policy));
  for (const auto& [key, value] : policy.items()) merged[key] = value;
  return merged;
}

// An unknown capability throws under every profile, since that check precedes the SFZ_V2 shortcut.
// A policy must also suit its capability: CAPABILITY_APPROXIMATE set for reverse matches no branch
// and ends as STATUS_UNSUPPORTED_ERROR, with the policy text returned alongside.
CapabilityOutcome capability_outcome(std::string_view capability, std::string_view profile,
                                     const Json& policy_in_force) {
  if (capability != CAPABILITY_REVERSE && capability != CAPABILITY_RELEASE_KEY)
    throw ValueError("unknown capability " + quoted(capability));
  if (profile == SFZ_V2) return {STATUS_PRESERVED, ""};
  const Json* value = find_key(policy_in_force, capability);
  // Policy values compare by exact text; anything that is no text matches nothing.
  const std::string policy = value && value->is_string() ? value->get<std::string>() : std::string();
  if (policy == CAPABILITY_WARN_AND_OMIT) return {STATUS_OMITTED_WITH_WARNING, policy};
  if (capability == CAPABILITY_RELEASE_KEY && policy == CAPABILITY_APPROXIMATE) return {STATUS_APPROXIMATED, policy};
  if (capability == CAPABILITY_REVERSE && policy == CAPABILITY_RENDER) return {STATUS_RENDERED, policy};
  return {STATUS_UNSUPPORTED_ERROR, value ? value_text(*value) : std::string()};
}

// Order matters, because category_for_assignment takes the first entry that matches. Keywords must
// be lower case, as they are searched for in a lower-cased name.
const std::vector<CategoryKeywords>& category_keywords() {
  // Hebrew keywords by code point: the apostrophe in the HiHat keyword is
  // U+0027 and the blank in the Kick keyword U+0020.
  static const std::vector<CategoryKeywords> table = {
      {{"kick", "bassdrum", "bass drum", "bd", "\u05DE\u05E7\u05E6\u05D1", "\u05D1\u05E1 \u05D3\u05E8\u05D0\u05DD"},
       "Kick"},
      {{"snare", "rim", "sidestick", "side stick", "clap", "\u05E1\u05E0\u05E8"}, "Snare"},
      {{"hihat", "hi-hat", "hi hat", "hat", "pedal", "\u05E6'\u05D9\u05DE\u05D1\u05DC"}, "HiHat"},
      {{"tom", "floor", "rack", "\u05D8\u05D5\u05DD"}, "Toms"},
      {{"cymbal", "crash", "ride", "china", "splash", "bell", "\u05DE\u05E6\u05D9\u05DC\u05D4"}, "Cymbals"},
  };
  return table;
}

bool is_illegal_name_char(char32_t cp) {
  switch (cp) {
    case U'<':
    case U'>':
    case U':':
    case U'"':
    case U'/':
    case U'\\':
    case U'|':
    case U'?':
    case U'*': return true;
    default: return cp <= 0x1F;
  }
}

// Entries must stay lower case, because sanitize_name lower-cases a name before looking it up
// here.
const std::vector<std::string>& reserved_windows_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out = {"con", "prn", "aux", "nul"};
    for (char d = '1'; d <= '9'; ++d) out.push_back(std::string("com") + d);
    for (char d = '1'; d <= '9'; ++d) out.push_back(std::string("lpt") + d);
    return out;
  }();
  return names;
}

bool audio_file_access_available() {
  // The library is probed once per process, but the forced flag is read on every call, so clearing
  // it brings back the probed answer.
  static const bool available = probe_audio_file_access();
  return available && !g_forced_unavailable.load(std::memory_order_relaxed);
}

namespace testing {
void force_audio_file_access_unavailable(bool unavailable) {
  g_forced_unavailable.store(unavailable, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace qm::formats::sfz
