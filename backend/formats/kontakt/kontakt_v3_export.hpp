#pragma once
// Regions in, one Kontakt v3 instrument (".nki") and its "<name> Samples"
// folder out: what a note-on-only instrument can play, round-robin takes as
// cycling Groups, choke groups as voice groups, one Group per envelope, each
// sample copied or cut under a name that lands on no source file, and the
// template packed again with its counts.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"
#include "formats/kontakt/kontakt_v3_template.hpp"

namespace qm::formats::kontakt {

// The sample file of a region, or nullopt when it has none.
using ResolvePath = std::function<std::optional<std::string>(const qm::Json& region)>;

// Without a resolver a region's absolute_path is taken when it is an
// absolute path; a relative one counts as no file. Refusals throw
// KontaktV3ExportError; a sample that cannot be copied is a warning. The
// instrument file is replaced atomically, so a failing export leaves an
// older one as it was; a refused or failed export takes back the samples
// folder it made. `template_file` empty: the bundled template. `owned`,
// when not null, is `regions` itself, records the caller reads no more:
// they are folded where they lie instead of copied, and each is let go
// (left null) once its zones are written.
KontaktV3ExportResult export_kontakt_v3(const qm::Json& regions, const std::string& out_path,
                                        const qm::Json& instrument_name = nullptr,
                                        std::string_view mode = "patch_and_samples",
                                        const ResolvePath& resolve_path = {},
                                        const std::filesystem::path& template_file = {}, qm::Json* owned = nullptr);

}  // namespace qm::formats::kontakt
