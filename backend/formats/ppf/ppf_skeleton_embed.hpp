#pragma once
// The bytes of resources/ppf_universal_voice_skeleton.uvf, built into the
// library by CMake from the committed file (see CMakeLists.txt).
#include <cstddef>

namespace qm::formats::ppf::embedded {

extern const unsigned char UNIVERSAL_SKELETON[];
extern const std::size_t UNIVERSAL_SKELETON_SIZE;

}  // namespace qm::formats::ppf::embedded
