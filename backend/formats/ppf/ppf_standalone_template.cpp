/*
 * Copies the embedded skeleton by its stored size, so the bytes need no terminating zero.
 */
#include "formats/ppf/ppf_standalone_template.hpp"

#include "formats/ppf/ppf_skeleton_embed.hpp"

namespace qm::formats::ppf {

std::string universal_voice_template() {
  return std::string(reinterpret_cast<const char*>(embedded::UNIVERSAL_SKELETON), embedded::UNIVERSAL_SKELETON_SIZE);
}

}  // namespace qm::formats::ppf
