/*
 * Derives repeatable GUIDs from joined texts, escapes XML and hands out the patterns and paths the
 * writer shares. pack_guid falls back on stable_guid, which hashes under the one namespace.
 * Namespace, escape tables and patterns are function-local statics, built at the first call and
 * lent by reference from then on. Paths are put together anew at each call, without a look at the
 * disk.
 */
#include "formats/ppf/ppf_ids.hpp"

#include "common/text.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::formats::ppf {

const qm::Uuid& _PPF_ID_NAMESPACE() {
  static const qm::Uuid ns = qm::uuid5(qm::UUID_NAMESPACE_URL, PPF_ID_NAMESPACE_NAME);
  return ns;
}

std::string stable_guid(const std::vector<qm::Json>& parts) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator keeps part borders in the hash: "ab", "c" and "a", "bc" would otherwise give
    // one GUID.
    if (i > 0) joined += '\x1f';
    joined += parts[i].is_string() ? parts[i].get_ref<const std::string&>() : qm::value_text(parts[i]);
  }
  return qm::uuid_text(qm::uuid5(_PPF_ID_NAMESPACE(), joined));
}

std::string pack_guid(const std::optional<std::string>& given, std::string_view pack_title) {
  if (given && !given->empty()) return *given;
  return stable_guid({"pack", std::string(pack_title)});
}

const XmlEscapes& _XML_TEXT() {
  static const XmlEscapes table = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}};
  return table;
}

const XmlEscapes& _XML_ATTR() {
  static const XmlEscapes table = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}};
  return table;
}

std::string xml_escape(std::string_view text, const XmlEscapes& table) {
  std::string out;
  out.reserve(text.size());
  // Output is not scanned again, so the ampersand of an added entity stays single whatever the
  // table's order.
  for (char c : text) {
    bool replaced = false;
    for (const auto& [from, to] : table) {
      if (c == from) {
        out += to;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += c;
  }
  return out;
}

const qm::Regex& _ELEMENT_NAME() {
  static const qm::Regex re(R"(\s*Element\s+(\d+)\s*$)");
  return re;
}

const qm::Regex& _ELEMENT_SPAN() {
  // The lazy match stops at the first closing tag; DotAll lets it cross line breaks.
  static const qm::Regex re(R"(<voiceElement\b.*?</voiceElement>)", qm::Regex::Bytes | qm::Regex::DotAll);
  return re;
}

std::filesystem::path _BRANDING_DIR() { return qm::runtime::program_layout().program_dir / "branding"; }
std::filesystem::path _DRUM_TEMPLATE_PPF() { return _BRANDING_DIR() / "genos-drum-template.ppf"; }
std::filesystem::path _BUILTIN_DRUM_SKELETON() {
  return qm::runtime::program_layout().program_dir / "resources" / "genos_drumkit_skeleton.uvf";
}
std::filesystem::path _PACK_ICON() { return _BRANDING_DIR() / "pack-icon.png"; }

}  // namespace qm::formats::ppf
