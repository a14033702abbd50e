/*
 * Separates a class selector from a bundle path and picks the audio class to load from a bundle's
 * list.
 */
#include "platform/vst3/class_choice.hpp"

namespace qm::vst3 {

std::pair<std::string, std::string> split_class_selector(const std::string& text) {
  const auto at = text.rfind(CLASS_SELECTOR);
  if (at == std::string::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + std::char_traits<char>::length(CLASS_SELECTOR))};
}

// The result points into `classes`, so it lasts only as long as that vector stays unchanged.
const ClassInfo* choose_audio_class(const std::vector<ClassInfo>& classes, const std::string& class_id,
                                    bool instrument) {
  if (!class_id.empty()) {
    for (const auto& c : classes)
      if (c.is_audio_module() && c.id_text() == class_id) return &c;
    return nullptr;
  }
  const std::string token = instrument ? "Instrument" : "Fx";
  const ClassInfo* first = nullptr;
  for (const auto& c : classes) {
    if (!c.is_audio_module()) continue;
    // Remembered as the fallback while later classes are still searched for the role's token.
    if (!first) first = &c;
    if (c.has_sub_category(token)) return &c;
  }
  return first;
}

}  // namespace qm::vst3
