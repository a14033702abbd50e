#pragma once
// What the whole PPF writer shares: deterministic GUIDs for packs and voices,
// the voice icon codes, the default names, the XML escape tables, the
// patterns over voice XML and the folders of the shipped data files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hash.hpp"
#include "common/regex.hpp"
#include "common/value.hpp"

namespace qm::formats::ppf {

// The name whose UUID v5 in the URL namespace is the namespace of every
// stable identifier. It never changes: identifiers stay the same across runs,
// builds and installations.
inline constexpr std::string_view PPF_ID_NAMESPACE_NAME = "quillmere://ppf/stable-ids/v1";
const qm::Uuid& _PPF_ID_NAMESPACE();

// The UUID v5 (in the namespace above) of the parts' texts joined by U+001F;
// integers count as their decimal digits. 36 lower-case characters, no braces.
std::string stable_guid(const std::vector<qm::Json>& parts);
// The caller's pack GUID when it is not empty, else the stable one of the title.
std::string pack_guid(const std::optional<std::string>& given, std::string_view pack_title);

inline constexpr std::string_view DRUM_VOICE_ICON = "T009";
inline constexpr std::string_view NORMAL_VOICE_ICON = "T010";
inline constexpr std::string_view BUILTIN_SKELETON_NAME = "Quillmere built-in kit skeleton";
inline constexpr std::string_view DEFAULT_KIT_NAME = "Quillmere Kit";
inline constexpr std::string_view DEFAULT_PACK_TITLE = "Quillmere Pack";

// Character replacements of element text and of attribute values.
using XmlEscapes = std::vector<std::pair<char, std::string_view>>;
const XmlEscapes& _XML_TEXT();
const XmlEscapes& _XML_ATTR();
std::string xml_escape(std::string_view text, const XmlEscapes& table);

// From the start of a text: "Element", white space, the element number
// (group 1), optional white space to the end (use with match()).
const qm::Regex& _ELEMENT_NAME();
// Bytes: "<voiceElement" at a word boundary up to the first "</voiceElement>".
const qm::Regex& _ELEMENT_SPAN();

inline constexpr std::string_view _SHARP_NAMES[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
inline constexpr std::string_view _TRIM_START_KEYS[] = {"sampleStart", "trimStart", "start", "sample_start"};
inline constexpr std::string_view _TRIM_END_KEYS[] = {"sampleEnd", "trimEnd", "end"};
inline constexpr std::int64_t _VOICE_NAME_MAX = 32;

// The data files beside the installed program ("resources" and "branding"
// are siblings in its folder).
std::filesystem::path _BRANDING_DIR();
std::filesystem::path _DRUM_TEMPLATE_PPF();
std::filesystem::path _BUILTIN_DRUM_SKELETON();
std::filesystem::path _PACK_ICON();

inline constexpr std::string_view _PNG_MAGIC = "\x89PNG\r\n\x1a\n";
inline constexpr std::string_view _PNG_KEEP[] = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS"};
// 2835 pixels per metre on both axes, unit metre.
inline constexpr std::string_view _PHYS{"\x00\x00\x0b\x13\x00\x00\x0b\x13\x01", 9};

}  // namespace qm::formats::ppf
