/*
 * Chooses the voice XML that a drum kit is patched from, and puts the kit's own name into it. The
 * installed lookup hands its default paths to the variant with explicit paths, which tests the
 * sources in turn and stops at the first regular file. A user file or branding pack is parsed as a
 * pack and searched for a drum voice, while the skeleton's bytes are taken whole as the XML.
 */
#include "formats/ppf/ppf_drum_templates.hpp"

#include <vector>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_ids.hpp"
#include "formats/ppf/ppf_uvf.hpp"

namespace qm::formats::ppf {

namespace fs = std::filesystem;

namespace {

const qm::Regex& voice_name_field() {
  static const qm::Regex re(R"(<voiceName>[^<]*</voiceName>)", qm::Regex::Bytes);
  return re;
}

// The error_code overload turns a failed lookup into false instead of a throw, so the search moves
// on to the next source.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

}  // namespace

std::string strip_donor_identity(std::string_view template_xml, std::string_view kit_name) {
  const std::string name = qm::strip(kit_name);
  if (name.empty()) return std::string(template_xml);
  // The cut comes before the escaping, so the limit counts the name's own characters and an entity
  // such as &amp; is never split.
  const std::string text = xml_escape(qm::utf8_head(name, static_cast<std::size_t>(_VOICE_NAME_MAX)), _XML_TEXT());
  const std::string field = "<voiceName>" + text + "</voiceName>";
  return voice_name_field().sub([&](const qm::RegexMatch&) { return field; }, template_xml, 1);
}

DrumTemplate drum_template_from(const fs::path& path, std::optional<std::int64_t> voice_index) {
  const PpfPack pack = parse_ppf(read_pack_file(path));
  std::vector<const PpfEntry*> candidates;
  const auto count = static_cast<std::int64_t>(pack.voices.size());
  // An index outside the pack is ignored, not refused. The requested voice also stays in the full
  // list: index 2 of 4 voices gives the order 2, 0, 1, 2, 3.
  if (voice_index && *voice_index >= 0 && *voice_index < count)
    candidates.push_back(&pack.voices[static_cast<std::size_t>(*voice_index)]);
  for (const auto& v : pack.voices) candidates.push_back(&v);
  for (const PpfEntry* entry : candidates) {
    if (!entry->fbin) continue;
    try {
      const qm::Json voice = parse_uvf_xml(*entry->fbin);
      // The XML is copied out because the candidates point into `pack`, which ends with this call.
      if (voice.value("voiceType", "") == "DRUM_KIT") return {std::string(*entry->fbin), voice.value("name", "")};
    } catch (const std::exception&) {
      // A voice the reader refuses is no candidate.
    }
  }
  throw PpfExportError(path.filename().string() + " holds no DRUM_KIT voice to use as a kit template");
}

DrumTemplate installed_drum_template(const std::optional<fs::path>& user_template) {
  return installed_drum_template_at(user_template, _BUILTIN_DRUM_SKELETON(), _DRUM_TEMPLATE_PPF());
}

DrumTemplate installed_drum_template_at(const std::optional<fs::path>& user_template, const fs::path& skeleton,
                                        const fs::path& branding_pack) {
  if (user_template && is_regular(*user_template)) return drum_template_from(*user_template);
  if (is_regular(skeleton)) return {read_pack_file(skeleton), std::string(BUILTIN_SKELETON_NAME)};
  if (is_regular(branding_pack)) return drum_template_from(branding_pack);
  throw DrumTemplateMissing(
      "No Genos DRUM_KIT template is installed. Choose a Genos PPF that contains a drum kit once; it is kept for "
      "every later export.");
}

}  // namespace qm::formats::ppf
