#pragma once
// Reading one voice of a PPF pack into raw voice regions, with its waves
// written as 16-bit WAV files into an output folder and its voice XML kept in
// the voice-XML cache.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "common/value.hpp"
#include "formats/ppf/ppf_container.hpp"

namespace qm::formats::ppf {

struct ReadPpfOptions {
  std::int64_t voice_index = 0;
  // An already parsed pack; then the file is not opened.
  const PpfPack* pack = nullptr;
  // The titles taken by other voices of the same import; this voice's is
  // added. Null: the titles of the voices before this one are claimed first,
  // so a voice read alone gets the title a whole-pack import gives it (an
  // empty set claims nothing before).
  std::set<std::string>* claimed_titles = nullptr;
};

// The voice read result: pack_title, voice_name, voice_type, mode,
// voice_count, regions (25 keys each), assets, diagnostics, uvf_key.
// PpfError for an index out of range, a pack, voice XML or wave that does not
// read, a keybank whose wave is missing and a voice without a usable keybank;
// file-system errors pass through. Files written before a failure stay.
qm::Json read_ppf(const std::filesystem::path& ppf_path, const std::filesystem::path& out_dir,
                  const ReadPpfOptions& options = {});

}  // namespace qm::formats::ppf
