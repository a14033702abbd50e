#pragma once
// The generators of the PPF writer's shipped data files, one function per
// file; qm_make_ppf_resources writes them and a test checks that the
// committed copies are exactly what they make.
#include <string>
#include <utility>
#include <vector>

#include "formats/ppf/ppf_icon.hpp"
#include "ppf_png_maker.hpp"
#include "ppf_skeleton_maker.hpp"

namespace qm::formats::ppf::resources {

inline std::string pack_icon() { return normalize_pack_icon(png::pack_icon_picture()); }

// (path below resources/, bytes) of every generated file.
inline std::vector<std::pair<std::string, std::string>> all() {
  return {{"branding/pack-icon.png", pack_icon()},
          {"ppf_universal_voice_skeleton.uvf", skeleton::universal_voice()},
          {"genos_drumkit_skeleton.uvf", skeleton::drumkit_voice()}};
}

}  // namespace qm::formats::ppf::resources
