#pragma once
// The zone fingerprint: the JSON text of the region fields a Medeli writer
// encodes, stored at import and compared at export, so that a zone nobody
// changed is copied back byte for byte instead of encoded anew.
#include <functional>
#include <string>

#include "common/value.hpp"

namespace qm::formats::medeli {

using FingerprintFn = std::function<std::string(const qm::Json&)>;

// Whether the region loops: its loop_mode, lower-cased and not trimmed, is
// none of NOT_LOOPING (an empty value counts as "").
bool loops(const qm::Json& region);

// The 14-item fingerprint text. A volume, pan or envelope value that is no
// number fails with the conversion error.
std::string fingerprint(const qm::Json& region);

// Whether `region` still matches `kept`, the fingerprint text stored at
// import (by `fingerprint_of`, `fingerprint` when empty). The application's
// default envelope, given to a region imported without one, is forgiven key
// by key.
bool unchanged(const qm::Json& region, const qm::Json& kept, const FingerprintFn& fingerprint_of = {});

}  // namespace qm::formats::medeli
