#pragma once
// Exporting one instrument as a Nord Sample Editor project: a .nsmpproj file
// and one sample file per zone in a folder the user chose, named so that the
// instrument's own sources, other programs' projects and the samples other
// projects list are never overwritten.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "formats/nord/nsmpproj_text.hpp"

namespace qm::formats::nord {

// The report: project_path, output_directory, zones_written,
// samples_written, missingFiles, missingFilesCount, format,
// release_regions_skipped, legato_regions_skipped,
// round_robin_takes_skipped, warnings. NsmpprojExportError for the four
// refusals; file-system errors pass on.
qm::Json write_nsmpproj(const qm::Json& regions, const std::string& dest_dir, std::string_view instrument_name,
                        std::int64_t modify_date = DEFAULT_MODIFY_DATE);
// The same for records the caller hands over: the zones kept are taken
// from the list (their places are left null), not copied.
qm::Json write_nsmpproj(qm::Json&& regions, const std::string& dest_dir, std::string_view instrument_name,
                        std::int64_t modify_date = DEFAULT_MODIFY_DATE);

}  // namespace qm::formats::nord
