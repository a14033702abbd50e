#pragma once
// Reading Korg files: the chunk walk of KMP and KSF files, the KMP
// multisample parser and the KSC list parser. Nothing here touches audio
// or writes a file.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

namespace qm::formats::korg {

// The Korg readers' own failures; their text is shown to the user.
class KorgKmpImportError : public qm::Error, public qm::FileRefusal {
 public:
  using qm::Error::Error;
};

struct KmpZone {
  std::int64_t root_key;
  std::string sample_filename;
  std::int64_t lokey = 0, hikey = 127, tune_cents = 0;
};

struct KmpMultisample {
  std::string name;
  std::vector<KmpZone> zones;
};

// The largest KMP or KSC file read.
inline constexpr std::int64_t MAX_KMP_BYTES = 16LL * 1024 * 1024;

// Tag -> payload; a later chunk of a tag replaces an earlier one, a tag
// byte outside 32..126 ends the walk. KorgKmpImportError for a payload
// running past the data.
std::map<std::string, std::string> read_chunks(std::string_view data);

// The tag as a bytes literal in messages (b'RLP1').
std::string tag_literal(std::string_view tag);

// KorgKmpImportError for no RLP1, an RLP1 that is no whole number of
// records, or a file over the size limit; OSError for a path that is no
// regular file; the file system's errors otherwise.
KmpMultisample parse_kmp(const std::string& path);

// The entries of a KSC list, in order: lines that are neither blank nor
// comments, stripped.
std::vector<std::string> parse_ksc(const std::string& path);

}  // namespace qm::formats::korg
