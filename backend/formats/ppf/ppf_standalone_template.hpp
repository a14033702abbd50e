#pragma once
// The built-in UNIVERSAL voice skeleton: the template a melodic voice is
// patched from when it has no voice XML of its own. Authored by the project
// (resources/ppf_universal_voice_skeleton.uvf, made by qm_make_ppf_resources)
// and built into the library, so it is always there.
#include <string>
#include <string_view>

namespace qm::formats::ppf {

// The namespace URI our skeletons declare under the prefix "uvf". The
// reader strips namespaces, so our own round trips do not depend on it; this
// is the one place to change should the vendor's URI be needed.
inline constexpr std::string_view UVF_NAMESPACE_URI = "urn:quillmere:ppf:uvf";

// A new copy of the skeleton's bytes on every call.
std::string universal_voice_template();

}  // namespace qm::formats::ppf
