#pragma once
// Which audio module class of a bundle a host instantiates: the one a
// "|class=<id>" selector names, or the first whose sub-categories carry the
// role's token ("Instrument" or "Fx"), else the first audio module class.
#include <string>
#include <utility>
#include <vector>

#include "platform/vst3/module.hpp"

namespace qm::vst3 {

inline constexpr const char* CLASS_SELECTOR = "|class=";

// Splits at the last "|class=": (bundle path, class id). Without a selector
// the whole text is the path and the id is empty.
std::pair<std::string, std::string> split_class_selector(const std::string& text);

// Null when nothing fits. A class id is compared with ClassInfo::id_text()
// exactly (upper-case digits); there is no fallback when it matches nothing.
// `instrument` picks the role token.
const ClassInfo* choose_audio_class(const std::vector<ClassInfo>& classes, const std::string& class_id,
                                    bool instrument);

}  // namespace qm::vst3
