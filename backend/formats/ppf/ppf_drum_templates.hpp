#pragma once
// Template voices for the writers: the name a template voice is given, and
// the drum-kit templates: the first DRUM_KIT voice of a pack, or the one
// installed (the user's stored template, else the shipped kit skeleton,
// else a template pack in the branding folder).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::formats::ppf {

// The template with the text of its first plain <voiceName>...</voiceName>
// (no attributes, no prefix, no markup inside) replaced by the name,
// trimmed, cut to 32 characters and escaped as XML text; unchanged for a
// blank name or a template without such an element.
std::string strip_donor_identity(std::string_view template_xml, std::string_view kit_name);

// A drum template: the voice XML exactly as stored, and its display name.
struct DrumTemplate {
  std::string xml;
  std::string name;
};

// The first DRUM_KIT voice of the pack that parses (the one at
// `voice_index` tried first). The pack is read only as a regular file; its
// reading and parsing errors pass through; PpfExportError "<file> holds no
// DRUM_KIT voice to use as a kit template" when none qualifies.
DrumTemplate drum_template_from(const std::filesystem::path& path,
                                std::optional<std::int64_t> voice_index = std::nullopt);

// The stored user template when it is a regular file (its errors pass
// through), else the shipped skeleton under BUILTIN_SKELETON_NAME, else the
// branding template pack; DrumTemplateMissing when there is none.
DrumTemplate installed_drum_template(const std::optional<std::filesystem::path>& user_template = std::nullopt);
// The same with the installed files' paths given.
DrumTemplate installed_drum_template_at(const std::optional<std::filesystem::path>& user_template,
                                        const std::filesystem::path& skeleton,
                                        const std::filesystem::path& branding_pack);

}  // namespace qm::formats::ppf
