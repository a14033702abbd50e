#pragma once
// The project package file: a zip archive holding the project document
// ("project.json", written last), the samples its regions play under
// "samples/", and two placeholder members. This is the thin layer over
// libzip that the save, the load and the autosave snapshots share.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/value.hpp"

struct zip;

namespace qm::api {

namespace fs = std::filesystem;

inline constexpr std::string_view PACKAGE_DOCUMENT_MEMBER = "project.json";
inline constexpr std::string_view PACKAGE_SAMPLES_PREFIX = "samples/";
inline constexpr std::string_view PACKAGE_PROCESSED_KEEP = "processed/.keep";
inline constexpr std::string_view PACKAGE_ASSETS_KEEP = "assets/.keep";
inline constexpr std::string_view PACKAGE_FORMAT = "quillmere";
inline constexpr int PACKAGE_FORMAT_VERSION = 1;
// The document member that maps each embedded sample's source path to its
// member ("samples/<name>"): a region plays only its own member.
inline constexpr std::string_view PACKAGE_SAMPLE_MEMBERS = "sample_members";

// A package that cannot be written or read as a zip archive.
class PackageError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The document text stored as "project.json": indent 2, ASCII escapes,
// NaN / Infinity as bare words, members in the document's own order.
std::string package_document_text(const Json& document);

// Calls `visit` with every region the document holds at any depth: each
// object of a "regions" list, whether the project's own, an instrument
// layer's or one nested deeper ("all voices" imports keep theirs only inside
// instruments). The walk keeps its own stack: a deep document cannot
// exhaust the thread's.
void for_each_document_region(Json& document, const std::function<void(Json&)>& visit);

// The file a region names: its `absolute_path`, else a `sample` that is a
// full path; "" when it names none.
std::string region_source_path(const Json& region);

// A member time inside the zip date range (local 1980-01-01 00:00:00 to
// 2107-12-31 23:59:58); times outside it are moved to the nearer end.
std::time_t clamp_zip_time(std::time_t t);

// A sample file as it was checked before the save: the archive reads it
// again only if it is still the same regular file.
struct PackageSampleFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::time_t mtime = 0;
};
// The identity of the regular file at `path` (links followed); nullopt when
// something other than a regular file is there. Throws OSError when nothing
// can be examined there.
std::optional<PackageSampleFile> examine_sample_file(const std::string& path);

// Writes a new archive through an open, writable descriptor (the caller's
// staged file, which keeps its mode and lock): every member deflated at the
// default level, regular-file attributes, the UTF-8 flag for non-ASCII
// names, Zip64 where a member needs it. libzip makes no file of its own.
// Nothing reaches the descriptor before close().
class PackageWriter {
 public:
  explicit PackageWriter(int fd);
  ~PackageWriter();
  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;

  // The file's bytes, read at close(), with the file's modification time.
  void add_file(const std::string& name, const PackageSampleFile& file);
  // `bytes` with the time `mtime`.
  void add_bytes(const std::string& name, std::string bytes, std::time_t mtime);
  // Writes the archive. Throws OSError for a sample file that is gone or
  // changed, PackageError for any other failure of the archive.
  void close();

  struct FileSource;
  struct Sink;

 private:
  void add_source(const std::string& name, void* source, std::time_t mtime);

  std::unique_ptr<Sink> sink_;
  zip* archive_ = nullptr;
  std::vector<std::unique_ptr<FileSource>> files_;
  std::deque<std::string> buffers_;
};

// One central-directory entry.
struct PackageMemberInfo {
  std::string name;  // as the archive's readers decode it
  std::uint32_t external_attributes = 0;
  std::uint8_t opsys = 0;           // the system that made the entry
  std::uint64_t declared_size = 0;  // the uncompressed size it claims
  std::uint64_t packed_size = 0;    // the compressed size it claims
  bool is_dir = false;              // the name ends with "/"
};

// An archive opened for reading. Only regular files are opened (a FIFO or
// device at the path never blocks the caller). Throws PackageError when the
// file is no zip archive, OSError when it cannot be opened.
class PackageReader {
 public:
  explicit PackageReader(const fs::path& path);
  ~PackageReader();
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  std::vector<PackageMemberInfo> members() const;
  // The whole content of member `name` (exact match), CRC-checked; nullopt
  // when there is no such member. PackageError when it is damaged or claims
  // more than `limit` bytes.
  std::optional<std::string> read_member(std::string_view name, std::uint64_t limit) const;
  zip* archive() const { return archive_; }

 private:
  zip* archive_ = nullptr;
  // Each central-directory name as stored, in order (empty when the
  // directory could not be walked): the reader's decoding hides control
  // bytes, which the name rules must still see.
  std::vector<std::string> raw_names_;
};

std::vector<PackageMemberInfo> list_package_members(const fs::path& path);

// Whether `path` opens as a zip archive whose "project.json" parses (NaN
// words accepted) as a JSON object. Never throws.
bool package_readable(const fs::path& path) noexcept;

}  // namespace qm::api
