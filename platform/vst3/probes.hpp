#pragma once
// Looking into a VST3 bundle without creating any plug-in object. The path
// may end in "|class=<id>" to look at that one audio class only; nothing
// stays loaded after a call. The vectors are appended to.
#include <string>
#include <vector>

namespace qm::vst3 {

// True when the bundle has an effect class (an audio class that is no
// instrument), or the class the path selects is one.
bool is_loadable_audio_effect(const std::string& bundle_path, std::string& error);
// One entry per audio module class: its sub-categories joined with "|".
bool vst3_audio_subcategories(const std::string& bundle_path, std::vector<std::string>& out, std::string& error);
// One line per audio module class: id (32 uppercase hex digits), TAB, name, TAB, sub-categories.
bool vst3_audio_classes(const std::string& bundle_path, std::vector<std::string>& out, std::string& error);

}  // namespace qm::vst3
