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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/value.hpp"
#include "formats/kontakt/kontakt_v3_template.hpp"
#include "model/span_writer.hpp"

namespace qm::formats::kontakt {

// The sample file of a region, or nullopt when it has none.
using ResolvePath = std::function<std::optional<std::string>(const qm::Json& region)>;

// The samples folder of the instruments of one export that writes several
// (a bank as a file per preset), all in one folder: a sample that several
// presets play is stored once there, under a name none of the export's
// other samples take, and every instrument names that one file. Made empty
// by the caller with the folder's name and the sources of every region of
// the export; each instrument's export fills in what it copied.
struct SharedKontaktSamples {
  std::string folder_name;
  // The files no copy may land on: the sources of all the instruments, not
  // only of the one being written.
  model::FileKeys source_ids;
  // What the instruments written so far copied: the file of each source and
  // span, the PCM bytes of each file, and every name taken.
  std::unordered_map<std::string, std::string> made;
  std::unordered_map<std::string, std::int64_t> bytes;
  std::unordered_set<std::string> names;
  bool swept = false;
};

// The samples folder's name of the instrument file `out_path` names.
std::string kontakt_v3_samples_folder_name(const std::string& out_path);

// Without a resolver a region's absolute_path is taken when it is an
// absolute path; a relative one counts as no file. Refusals throw
// KontaktV3ExportError; a sample that cannot be copied is a warning. The
// instrument file is replaced atomically, so a failing export leaves an
// older one as it was; a refused or failed export takes back the samples
// folder it made. `template_file` empty: the bundled template. `owned`,
// when not null, is `regions` itself, records the caller reads no more:
// they are folded where they lie instead of copied, and each is let go
// (left null) once its zones are written. `shared`, when not null, is the
// folder the instrument shares with the others of its export, in place of
// a folder of its own; a failed export takes back the copies it added there
// (and the folder, when it made it).
KontaktV3ExportResult export_kontakt_v3(const qm::Json& regions, const std::string& out_path,
                                        const qm::Json& instrument_name = nullptr,
                                        std::string_view mode = "patch_and_samples",
                                        const ResolvePath& resolve_path = {},
                                        const std::filesystem::path& template_file = {}, qm::Json* owned = nullptr,
                                        SharedKontaktSamples* shared = nullptr);

}  // namespace qm::formats::kontakt
