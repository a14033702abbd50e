#pragma once
// UVF voice XML: a voice's type, name and keybank records with their element
// envelopes, pans, choke groups, drum keys and sample references.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <pugixml.hpp>

#include "common/value.hpp"

namespace qm::formats::ppf {

// voiceType text -> the mode the voice reader imports it in.
inline constexpr std::pair<std::string_view, std::string_view> _KNOWN_VOICE_TYPES[] = {
    {"UNIVERSAL", "melodic"}, {"EKB_LEGACY", "melodic"}, {"DRUM_KIT", "drums"}};
std::optional<std::string_view> known_voice_mode(std::string_view voice_type);

// Real voices are well under 1 MiB and ten levels deep.
inline constexpr std::size_t MAX_UVF_BYTES = std::size_t{64} << 20;
inline constexpr int MAX_UVF_DEPTH = 256;

// The voice record: voiceType, name, keybanks (never empty), each keybank
// with its 18 keys and its sample records of 7 keys. PpfError for refused or
// malformed XML, a voice without keybanks, a bad drum note name or a value
// that does not read as the number its field needs.
qm::Json parse_uvf_xml(std::string_view xml_bytes);

// The character data of the first direct child named `name`, as stored (the
// text before the child's first element); absent when there is no such child
// or it holds no character data.
std::optional<std::string> _text(pugi::xml_node parent, std::string_view name);

}  // namespace qm::formats::ppf
