#pragma once
// Reading untrusted binary instrument files safely: a random-access reader
// whose every read is checked against the data before a byte is touched,
// plausibility limits for counts read from a file, clean display names from
// fixed-width text fields, file names that cannot leave their folder, and a
// staging area that publishes extracted files all or nothing.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/value.hpp"
#include "model/importer_facade.hpp"

namespace qm::formats::roland {

inline constexpr std::int64_t MAX_RECORD_COUNT = 1000000;
inline constexpr std::int64_t MAX_SAMPLE_FRAMES = 200000000;
inline constexpr std::int64_t MAX_TOTAL_OUTPUT_BYTES = 8589934592;
inline constexpr std::int64_t MAX_NAME_BYTES = 256;

using model::RolandFormatError;
using model::RolandUnsupportedError;
class RolandBoundsError : public RolandFormatError {
 public:
  using RolandFormatError::RolandFormatError;
};
class RolandDecodeError : public RolandFormatError {
 public:
  using RolandFormatError::RolandFormatError;
};

// (start, end) of `size` bytes at `offset` when they lie within `limit`
// bytes; end is exclusive and may equal the limit. RolandBoundsError for a
// value that is no whole number, a negative one, or a range past the limit
// (an end beyond int64 counts as past it).
std::pair<std::int64_t, std::int64_t> check_range(const Json& offset, const Json& size, std::int64_t limit,
                                                  std::string_view field);
// The count when 0 <= count <= maximum; RolandFormatError otherwise.
std::int64_t check_count(const Json& count, std::string_view field, std::int64_t maximum = MAX_RECORD_COUNT);

// The bytes before the first zero byte as Latin-1, unprintable characters
// dropped, spaces at both ends removed; UTF-8 out. Never fails.
std::string decode_roland_text(std::string_view raw);

// Bytes that stay valid while held, whether or not the reader still exists.
struct ByteView {
  std::shared_ptr<const std::string> owner;
  std::string_view bytes;
};

// A reader over a file's bytes. It has no position: every read names its
// offset, and every error begins "<name>.<field>: ".
class BinaryReader {
 public:
  explicit BinaryReader(std::shared_ptr<const std::string> data, std::string name = "file");
  explicit BinaryReader(std::string data, std::string name = "file");

  std::int64_t size() const { return static_cast<std::int64_t>(data_->size()); }
  const std::string& name() const { return name_; }

  std::string bytes_at(const Json& offset, const Json& size, std::string_view field = "block") const;
  ByteView view_at(const Json& offset, const Json& size, std::string_view field = "block") const;
  // `fmt`: "<" or ">" then B (u8), H (u16), h (s16), I (u32) codes; an
  // invalid format is a ValueError before any range check.
  std::vector<std::int64_t> unpack(std::string_view fmt, const Json& offset, std::string_view field = "struct") const;
  std::int64_t u8(const Json& offset, std::string_view field = "u8") const;
  std::int64_t u16le(const Json& offset, std::string_view field = "u16le") const;
  std::int64_t u16be(const Json& offset, std::string_view field = "u16be") const;
  std::int64_t u32le(const Json& offset, std::string_view field = "u32le") const;
  std::int64_t u32be(const Json& offset, std::string_view field = "u32be") const;
  std::int64_t s16le(const Json& offset, std::string_view field = "s16le") const;
  // At most MAX_NAME_BYTES bytes are read and checked, whatever `size` says.
  std::string text(const Json& offset, const Json& size, std::string_view field = "text") const;

 private:
  std::pair<std::int64_t, std::int64_t> range(const Json& offset, const Json& size, std::string_view field) const;

  std::shared_ptr<const std::string> data_;
  std::string name_;
};

// One file-name component of letters and digits of any script, white space,
// "-", "." and "_" (everything else "_"), without a folder part, spaces or
// full stops at its ends, a reserved device stem ("_" put in front), at
// most 120 characters; `fallback` when nothing is left.
std::string safe_name(const Json& name, std::string_view fallback = "sample");
// 60 -> "C4" (sharps only); a number is cut toward zero and clamped to
// 0..127; "C3" for anything that is not a whole number.
std::string note_name(const Json& note);
// note_name with "#" as "s" ("Cs4").
std::string file_note_name(const Json& note);
// Whether `candidate` is `directory` or lies below it once both are
// resolved (symbolic links followed; missing parts taken as written).
bool is_inside(const std::filesystem::path& directory, const std::filesystem::path& candidate);

// A private staging folder beside `dest_dir` for the files an importer
// extracts. publish() moves everything into `dest_dir` or, when any move
// fails, puts the destination back as it was before raising; leaving
// (leave() or the destructor) deletes the staging folder with whatever is
// still in it. Every relative path is cleaned component by component with
// safe_name and checked with is_inside. One thread per stage.
class AtomicExtraction {
 public:
  explicit AtomicExtraction(std::filesystem::path dest_dir, std::string prefix = "roland_import_");
  ~AtomicExtraction();
  AtomicExtraction(const AtomicExtraction&) = delete;
  AtomicExtraction& operator=(const AtomicExtraction&) = delete;

  // Creates `dest_dir` and the owner-only staging folder in its parent.
  void enter();
  void leave() noexcept;

  const std::filesystem::path& dest_dir() const { return dest_dir_; }
  // Empty while inactive.
  const std::filesystem::path& tmp_dir() const { return tmp_dir_; }
  bool published() const { return published_; }

  // Where `rel_path` is to be written inside the staging folder (its folders
  // created). RolandFormatError when inactive, for an empty path, or for a
  // target outside the staging folder.
  std::filesystem::path path_for(std::string_view rel_path);
  // Like path_for, but every component is kept as it is (empty and "."
  // components dropped): for archives whose member names are the names the
  // reader looks files up by. RolandFormatError for a ".." component, a NUL
  // byte, an empty path or a target outside the staging folder.
  std::filesystem::path exact_path_for(std::string_view rel_path);
  // Writes and stages the file; answers its staged path.
  std::filesystem::path write(std::string_view rel_path, std::string_view payload);
  // Stages a file the importer wrote itself below the staging folder.
  void note_written(const std::filesystem::path& abs_path);
  std::size_t staged_count() const { return staged_.size(); }
  // Moves every staged file into `dest_dir` (replacing files there) and
  // answers their destination paths in staging order.
  std::vector<std::filesystem::path> publish();

 private:
  void stage(const std::filesystem::path& abs_path);
  void require_active() const;

  std::filesystem::path dest_dir_;
  std::string prefix_;
  std::filesystem::path tmp_dir_;
  // Where publish() sets replaced files aside: beside the staging folder, so
  // no staged name can collide with it.
  std::filesystem::path replaced_dir_;
  std::vector<std::filesystem::path> staged_;
  bool published_ = false;
};

}  // namespace qm::formats::roland
