#pragma once
// The melodic voice-pack writer: one Yamaha PPF expansion pack with one
// voice per instrument, each patched from its template voice (the given XML,
// the voice-XML cache entry of the imported voice, the voice re-read from
// its source pack, or the built-in UNIVERSAL skeleton), with every distinct
// wave converted once and stable identifiers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "formats/ppf/ppf_container.hpp"

namespace qm::formats::ppf {

struct PpfWriteOptions {
  std::string pack_title = "Quillmere Pack";
  std::optional<std::string> pack_guid;
  std::optional<std::string> icon_png;
  std::string voice_icon = "T010";
};

// `instruments`: records with name, groups (arrays of region records),
// uvf (the template's XML bytes as text), uvf_key, source_path and
// voice_index, each optional. Answers path, bytes, voices, waves, regions
// and warnings. PpfExportError for no instruments, a malformed pack GUID,
// an unusable template or a sample that cannot be written; the audio
// reader's and the file system's errors pass through. Nothing is written
// unless the whole pack was built.
qm::Json write_ppf(const qm::Json& instruments, const std::filesystem::path& out_path,
                   const PpfWriteOptions& options = {});
// The same, taking the instruments' groups over where it would copy them.
qm::Json write_ppf(qm::Json&& instruments, const std::filesystem::path& out_path, const PpfWriteOptions& options = {});

// A pack GUID given by the caller: 8-4-4-4-12 hexadecimal digits, no braces.
// PpfExportError "pack GUID must be a 36-character UUID without braces, got
// <quoted value>" otherwise; the stable GUID of the title when none is given.
std::string checked_pack_guid(const std::optional<std::string>& given, std::string_view pack_title);

// A source pack read and parsed for a template or a voice icon (regular
// files only); `error` holds "<type>: <message>" when it could not be.
struct SourcePack {
  std::optional<PpfPack> pack;
  std::string error;
};
SourcePack read_source_pack(const std::filesystem::path& path);
// The voice XML at `voice_index`, or none with "could not re-read <file>:
// <type>: <message>" appended to `warnings`.
std::optional<std::string> _uvf_from_source(const SourcePack& source, const std::filesystem::path& path,
                                            std::int64_t voice_index, std::vector<std::string>& warnings);
// The voice's EICO code, or none.
std::optional<std::string> _voice_icon_from_source(const SourcePack& source, std::int64_t voice_index);

}  // namespace qm::formats::ppf
