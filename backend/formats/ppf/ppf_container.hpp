#pragma once
// The byte layer of Yamaha PPF expansion packs, for the reader and both
// writers: the big-endian chunk container (a header, the pack's identifier
// and title, one BLOB per entry), the encoders of chunks, counted strings
// and 80-bit rates, the YTWV wave stream and the assembly of a whole pack.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sparse_image.hpp"
#include "common/unique_fd.hpp"

namespace qm::formats::ppf {

// Sanity limits on damaged or hostile packs.
inline constexpr std::int64_t MAX_FBIN = 1073741824;  // the largest size a chunk may declare
inline constexpr std::int64_t MAX_BLOBS = 20000;
inline constexpr std::int64_t MAX_VOICES = 4096;

// One BLOB entry as read: each field absent until its chunk is seen.
struct PpfEntry {
  std::optional<std::string> euid, title, ext, icon;
  std::optional<std::string_view> fbin;
};

// A wave whose content does not match its identifier.
struct Sha1Mismatch {
  std::string euid, sha1;
  std::optional<std::string> title;
};

// A parsed pack. `bytes` is the whole file, or `image` holds it with the
// waves' payloads read only while they are used; every view points into
// one of them, so the record stays usable as long as it is held. With an
// image, a wave's bytes must be loaded around each use (LoadedPart).
struct PpfPack {
  std::shared_ptr<const std::string> bytes;
  std::shared_ptr<const qm::SparseFileImage> image;
  std::optional<std::string> euid, title;
  std::vector<PpfEntry> voices;
  std::map<std::string, std::string_view> waves;
  std::map<std::string, std::optional<std::string>> wave_titles;
  std::vector<Sha1Mismatch> sha1_mismatches;
  std::vector<std::pair<std::string, std::int64_t>> other_entries;  // first-seen order
};

// Walks the container and checks every wave against its SHA-1. PpfError for
// a file that is no pack, breaks a limit or holds no voice.
PpfPack parse_ppf(std::string data);
// The same over bytes already shared (another reader, such as a hash, may
// work on them at the same time).
PpfPack parse_ppf(std::shared_ptr<const std::string> data);
// The pack file as an image holding its container structure, voices and
// small entries; the waves' sample payloads are read as they are used, so
// a pack of any size takes the memory of its structure. The same refusals
// as read_pack_file.
std::shared_ptr<const qm::SparseFileImage> read_pack_image(const std::filesystem::path& path);
// The same walk and checks over such an image: each wave is read, checked
// and given back; the voices stay read.
PpfPack parse_ppf(std::shared_ptr<const qm::SparseFileImage> image);
// Whether the data begins with the pack header "XPFH". Never fails.
bool identify_ppf(std::string_view data);
// The whole content of a pack file. Only regular files (symbolic links
// followed) are read: anything else is refused with OSError "<path>: not a
// regular file" before it is opened for reading, so a FIFO never blocks.
std::string read_pack_file(const std::filesystem::path& path);

// Told of a pack's bytes as read_pack_file reads them: `arrived` gives the
// buffer's start and how many of its bytes are in. The buffer stays where it
// is until settle(), which comes before it could move (a file that grew
// while it was read); then no further call comes. The buffer is the string
// the read answers.
class PackReadFollower {
 public:
  virtual void arrived(const char* data, std::size_t upto) = 0;
  virtual void settle() = 0;

 protected:
  ~PackReadFollower() = default;
};
std::string read_pack_file(const std::filesystem::path& path, PackReadFollower* follower);

// The bytes as a byte-string literal for messages: b'FBIN', b'\x00'.
std::string bytes_literal(std::string_view bytes);

// --- Encoders (the writers' side) ---

// tag, the body length (unsigned 32-bit big-endian), the body; no padding.
// PpfExportError for a tag that is not 4 bytes or a body of 2^32 bytes or more.
std::string _chunk(std::string_view tag, std::string_view body);
// The chunks joined; every chunk but the last is followed by zero bytes up to
// the next multiple of `pad` of its own length.
std::string _concat(std::span<const std::string> chunks, std::size_t pad = 4);
std::string _concat(std::initializer_list<std::string_view> chunks, std::size_t pad = 4);
// The value as an 80-bit extended-precision float, big-endian; ten zero bytes
// for 0 and below. PpfExportError for a value that is not finite.
std::string _ext80(double value);
// A counted string: length byte, at most 255 ASCII bytes ("?" for anything
// else), a zero byte when the total would be odd.
std::string _pstring(std::string_view text);
// One mono YTWV stream (COMM, MARK with the loop, INST, SSND) of 124 + 2n
// bytes. PpfExportError for no samples or a wave too long for its fields.
std::string build_ytwv(std::span<const std::int16_t> samples, std::int64_t sample_rate, std::int64_t loop_start = 0,
                       std::int64_t loop_end = 0, std::int64_t base_note = 60);

// --- Pack assembly (both pack writers) ---

// Wave entries set aside on disk as they are made, so that a pack's waves
// are never all held in memory before it is written (a bank's run to
// hundreds of megabytes): unnamed files, gone with their descriptors, and so
// with the process however it ends. The helpers that make the waves each
// write to a file of their own: writes to one file wait on each other.
class WaveStage {
 public:
  // Where one entry lies in the stage.
  struct Piece {
    std::uint32_t file = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  // A stage in the folder `beside` (the pack's own, on the disk that is to
  // hold the pack, not in a temporary folder that may be memory) where it
  // is one that takes unnamed files, else in the temporary folder; none
  // where neither takes a file: the waves are then held in memory, as a
  // pack was always written.
  static std::unique_ptr<WaveStage> open(const std::filesystem::path& beside = {});
  // From now on each piece copied out is let go of on disk: the pack is
  // written once, and its waves never take twice their room there.
  void let_go_as_copied() { let_go_ = true; }
  // Appends the parts as one piece; several threads may put at once.
  // OSError when the write fails (a full disk).
  Piece put(std::initializer_list<std::string_view> parts);
  // The bytes of a piece.
  std::string read(const Piece& piece) const;
  // Writes the piece to `fd` at its own offset. OSError naming `out_path`.
  void copy_to(int fd, const Piece& piece, const std::filesystem::path& out_path) const;

  ~WaveStage();
  WaveStage(const WaveStage&) = delete;
  WaveStage& operator=(const WaveStage&) = delete;

 private:
  struct File {
    UniqueFd fd;
    std::atomic<std::uint64_t> end{0};
  };
  WaveStage() = default;
  std::vector<std::unique_ptr<File>> files_;
  bool let_go_ = false;
};

// A text made in order and set aside as it grows: its first bytes held
// here (`head`), then `pieces` in `stage`, then `tail` held here. A voice of
// a bank's thousands of keybanks runs to several times the request that
// made it, and is never held whole.
struct StagedText {
  StagedText() = default;
  // A text held whole.
  StagedText(std::string text) : head(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  StagedText(const char* text) : head(text) {}             // NOLINT(google-explicit-constructor)

  std::string head;
  const WaveStage* stage = nullptr;
  std::vector<WaveStage::Piece> pieces;
  std::string tail;

  std::uint64_t size() const;
  // The whole text in memory again (a step that edits past the head).
  std::string whole() const;
};

// One voice entry of a pack being written.
struct PackVoice {
  std::string guid;   // GUID text without braces
  std::string title;  // the display name written to ETIT
  std::string icon;   // the voice icon code; its first 4 bytes, padded with spaces
  StagedText uvf;     // the voice XML
};

// One wave entry: its EUID and the entry's body (EUID, ETIT, EEXT "APCp",
// FBIN), held here or, where `stage` is set, at `staged` in that stage.
struct PackWave {
  std::string euid;
  std::string entry;
  const WaveStage* stage = nullptr;
  WaveStage::Piece staged;

  std::uint64_t size() const { return stage != nullptr ? staged.size : entry.size(); }
  // Moves the entry's bytes into `into`, leaving them there only.
  void set_aside(WaveStage& into);
};
// The wave entry of a YTWV stream: its EUID is the stream's SHA-1. Given a
// stage, the entry is set aside there as it is written out, never made
// whole in memory.
PackWave wave_entry(std::string_view title, std::string_view ytwv, WaveStage* stage = nullptr);

struct PackContents {
  std::string guid;      // the pack GUID text without braces
  std::string title;     // the pack title
  std::string icon_png;  // the pack icon (EICQ); none when empty
  std::vector<PackVoice> voices;
  std::vector<PackWave> waves;  // a repeated EUID keeps its first entry
};

// The pack's bytes: header, voice BLOBs in order, wave BLOBs in ascending
// EUID order, padded to a multiple of 4.
std::string pack_bytes(const PackContents& pack);
// Writes the pack at `out_path` (its folder created when missing) atomically:
// a failure leaves an older file as it was and no partial one. Answers the
// file's size.
std::int64_t write_pack(const std::filesystem::path& out_path, const PackContents& pack);

}  // namespace qm::formats::ppf
