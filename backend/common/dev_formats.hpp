#pragma once
// One switch for the development-only format readers (NSMP3, Roland EXZ,
// Roland RD expansions): the importer and the feature flags both read it.

namespace qm {

// Whether those readers are part of the build. They never are.
inline constexpr bool DEV_FORMATS_AVAILABLE = false;

}  // namespace qm
