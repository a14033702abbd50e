/*
 * Builds zip packages through libzip, reads them back, and walks the project document for its
 * regions and their source files. Writing is deferred: add_file and add_bytes register sources,
 * and close() makes libzip pull sample bytes through FileSource and push archive bytes through
 * Sink. Both callback objects and the byte buffers therefore have to live as long as the archive
 * handle. Reading goes the other way: PackageReader takes the raw directory names from the
 * descriptor first, then hands that descriptor to libzip for listing and member reads.
 */
#include "api/project/project_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/app_hooks.hpp"
#include "common/files.hpp"
#include "common/json_text.hpp"

namespace qm::api {

namespace {

// Regular file, rw-r--r--, in the high half of the external attributes as
// Unix zip tools expect.
// zlib's own default; libzip's "default" would be the slowest level, 9.
constexpr zip_uint32_t DEFLATE_DEFAULT_LEVEL = 6;

// S_IFREG | 0644 is octal 100644, or 0x81A4, so the shifted value is 0x81A40000. The low half,
// where DOS attribute bits live, stays zero.
constexpr zip_uint32_t REGULAR_FILE_ATTRIBUTES = static_cast<zip_uint32_t>(S_IFREG | 0644) << 16;

// Returns a copy, so the text stays valid after the caller runs zip_error_fini or closes the
// handle it came from. The fallback matters because building a std::string from a null pointer is
// undefined.
std::string zip_error_text(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text != nullptr ? std::string(text) : std::string("unknown zip error");
}

std::string archive_error_text(zip_t* archive) { return zip_error_text(zip_get_error(archive)); }

// Takes calendar values as people write them and shifts them to what std::tm expects: 1980 becomes
// 80 and January becomes 0. The -1 in tm_isdst lets mktime work out daylight saving for that date,
// so the result depends on the process time zone.
std::time_t local_time_of(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

std::string package_document_text(const Json& document) { return to_json_text(document, JsonStyle::File); }

// For regions [A, B] where A holds [A1], the visits run A, A1, B. A region's children are
// collected after its visit, so changes the visitor makes inside that region are seen by the walk.
// Pending entries are raw pointers into the document, so a visitor must not add to or remove from
// the lists that hold the region or its siblings.
void for_each_document_region(Json& document, const std::function<void(Json&)>& visit) {
  // Each entry: a value still to walk, and whether it is a region. Children
  // go on in reverse so that regions are visited in document order.
  std::vector<std::pair<Json*, bool>> pending{{&document, false}};
  std::vector<std::pair<Json*, bool>> children;
  while (!pending.empty()) {
    auto [value, is_region] = pending.back();
    pending.pop_back();
    if (is_region) visit(*value);
    children.clear();
    if (value->is_array()) {
      for (Json& item : *value)
        if (item.is_object() || item.is_array()) children.emplace_back(&item, false);
    } else if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        Json& member = it.value();
        // A "regions" member that is not an array falls to the next branch and is walked as plain
        // data. Entries of the list that are not objects are skipped.
        if (it.key() == "regions" && member.is_array()) {
          // A region may hold regions of its own (a group's members).
          for (Json& region : member)
            if (region.is_object()) children.emplace_back(&region, true);
        } else if (member.is_object() || member.is_array()) {
          children.emplace_back(&member, false);
        }
      }
    }
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

// An empty or non-string absolute_path counts as absent, so the lookup goes on to sample. A sample
// such as "kick.wav" has no leading slash and yields "", while "/srv/kick.wav" is returned as it
// is.
std::string region_source_path(const Json& region) {
  if (const Json* stored = find_key(region, "absolute_path"); stored != nullptr && stored->is_string()) {
    if (!stored->get<std::string>().empty()) return stored->get<std::string>();
  }
  if (const Json* sample = find_key(region, "sample"); sample != nullptr && sample->is_string()) {
    const std::string& text = sample->get<std::string>();
    if (!text.empty() && text.front() == '/') return text;
  }
  return {};
}

// The ends are computed on each call in local time, because the zip format stores local time
// without a zone. The last second is 58, as two-second steps cannot hold 59.
std::time_t clamp_zip_time(std::time_t t) {
  // Zip dates hold local years 1980 to 2107 in two-second steps.
  const std::time_t lowest = local_time_of(1980, 1, 1, 0, 0, 0);
  const std::time_t highest = local_time_of(2107, 12, 31, 23, 59, 58);
  return std::clamp(t, lowest, highest);
}

// Uses stat, which follows links, whereas FileSource::open_file refuses a link as the last path
// component. A path meant for add_file should therefore already be resolved. The device and inode
// kept here are what open_file compares later.
std::optional<PackageSampleFile> examine_sample_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return PackageSampleFile{path, st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtime};
}

// ---------------------------------------------------------------------------
// Writing

// A sample file read by libzip while it writes the archive. The file is
// opened only then, one at a time, so a project of thousands of samples
// never holds thousands of descriptors.
struct PackageWriter::FileSource {
  PackageSampleFile file;
  int fd = -1;
  zip_error_t error{};
  int failure = 0;  // errno of the first failure, for the caller's message

  FileSource() { zip_error_init(&error); }
  ~FileSource() {
    if (fd >= 0) ::close(fd);
    zip_error_fini(&error);
  }

  // Records the first errno for PackageWriter::close() and fills the libzip error that
  // ZIP_SOURCE_ERROR hands over. Later failures do not replace the first, so the message names the
  // original cause.
  zip_int64_t fail(int code, int zip_code) {
    if (failure == 0) failure = code;
    zip_error_set(&error, zip_code, code);
    return -1;
  }

  zip_int64_t open_file() {
    // The path was resolved and checked before the save; a link planted
    // there since, or another file moved in, is refused.
    fd = ::open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno, ZIP_ER_OPEN);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno, ZIP_ER_OPEN);
    if (!S_ISREG(st.st_mode) || st.st_dev != file.device || st.st_ino != file.inode) {
      // ESTALE serves as the marker for a replaced file, and close() turns it into its own
      // message. The descriptor stays in fd and the destructor closes it.
      return fail(ESTALE, ZIP_ER_CHANGED);
    }
    return 0;
  }

  // Returns 0 at end of file, which libzip takes as the end of the data. A read interrupted by a
  // signal is retried, and one call asks for at most 1 GiB.
  zip_int64_t read_some(void* data, zip_uint64_t len) {
    for (;;) {
      const ssize_t n = ::read(fd, data, static_cast<std::size_t>(std::min<zip_uint64_t>(len, 1 << 30)));
      if (n >= 0) return n;
      if (errno != EINTR) return fail(errno, ZIP_ER_READ);
    }
  }

  // The C entry point libzip calls, with user being the FileSource given to add_file's source.
  static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<FileSource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN: return self->open_file();
      case ZIP_SOURCE_READ: return self->read_some(data, len);
      case ZIP_SOURCE_CLOSE:
        if (self->fd >= 0) ::close(self->fd);
        self->fd = -1;
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &self->error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        // Size and time come from the earlier check, so libzip can ask for them without the file
        // being open.
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        st->size = self->file.size;
        st->mtime = clamp_zip_time(self->file.mtime);
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->error, data, len);
      // Nothing is deleted here because files_ owns the object, and close() still reads its
      // failure field after libzip is done with the source.
      case ZIP_SOURCE_FREE: return 0;
      case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_READABLE;
      default: zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }
};

// The archive's own source: writes go to the caller's descriptor, so the
// staged file keeps its name, mode and lock, and libzip never creates a
// temporary beside it.
struct PackageWriter::Sink {
  // Borrowed from the caller: neither Sink nor PackageWriter closes it.
  int fd;
  zip_error_t error{};
  zip_uint64_t position = 0;
  zip_uint64_t size = 0;

  explicit Sink(int descriptor) : fd(descriptor) { zip_error_init(&error); }
  ~Sink() { zip_error_fini(&error); }

  zip_int64_t fail(int code, int zip_code) {
    zip_error_set(&error, zip_code, code);
    return -1;
  }

  // Writes at the tracked position with pwrite, so the descriptor's own offset is neither used nor
  // moved. Short writes continue where they stopped.
  zip_int64_t write_at(const void* data, zip_uint64_t len) {
    const char* p = static_cast<const char*>(data);
    zip_uint64_t left = len;
    while (left > 0) {
      const ssize_t n = ::pwrite(fd, p, static_cast<std::size_t>(std::min<zip_uint64_t>(left, 1 << 30)),
                                 static_cast<off_t>(position));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno, ZIP_ER_WRITE);
      }
      p += n;
      left -= static_cast<zip_uint64_t>(n);
      position += static_cast<zip_uint64_t>(n);
    }
    // libzip seeks back to complete headers, so a write may land inside what is already there.
    // With size 1000, a seek to 0 and a 30-byte write leave position at 30 and size at 1000.
    size = std::max(size, position);
    return static_cast<zip_int64_t>(len);
  }

  // Position and size are reset together with the file, since a stale position would leave a gap
  // of zeros before the next write.
  zip_int64_t truncate_all() {
    if (::ftruncate(fd, 0) != 0) return fail(errno, ZIP_ER_WRITE);
    position = 0;
    size = 0;
    return 0;
  }

  static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<Sink*>(user);
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_WRITABLE;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &self->error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE;
        st->size = self->size;
        return sizeof(*st);
      }
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
      // Commit has nothing to move into place, as the bytes already went to the caller's
      // descriptor.
      case ZIP_SOURCE_COMMIT_WRITE: return 0;
      case ZIP_SOURCE_READ:
      case ZIP_SOURCE_SEEK:
        // A new archive is never read back through its own source.
        return self->fail(0, ZIP_ER_OPNOTSUPP);
      case ZIP_SOURCE_TELL: return 0;
      case ZIP_SOURCE_BEGIN_WRITE:
      case ZIP_SOURCE_ROLLBACK_WRITE:
      // Starting a write clears what the staged file held, and a rollback leaves it empty instead
      // of half written. libzip asks for removal when an archive is closed without entries, which
      // here also means an empty file under the same name.
      case ZIP_SOURCE_REMOVE: return self->truncate_all();
      case ZIP_SOURCE_WRITE: return self->write_at(data, len);
      case ZIP_SOURCE_SEEK_WRITE: {
        const zip_int64_t offset = zip_source_seek_compute_offset(self->position, self->size, data, len, &self->error);
        if (offset < 0) return -1;
        self->position = static_cast<zip_uint64_t>(offset);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE: return static_cast<zip_int64_t>(self->position);
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->error, data, len);
      default: return self->fail(0, ZIP_ER_OPNOTSUPP);
    }
  }
};

// The Sink is created first because the source keeps a raw pointer to it. Once
// zip_open_from_source succeeds the archive owns the source; until then it has to be freed here,
// as the destructor does not run for a constructor that throws.
PackageWriter::PackageWriter(int fd) : sink_(std::make_unique<Sink>(fd)) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&Sink::callback, sink_.get(), &error);
  if (source == nullptr) {
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    throw PackageError("Cannot start the package archive: " + text);
  }
  archive_ = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive_ == nullptr) {
    zip_source_free(source);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    throw PackageError("Cannot start the package archive: " + text);
  }
  zip_error_fini(&error);
}

// Discards whatever was added without writing it. This happens before the members are destroyed,
// so the callbacks and buffers are still there while libzip lets go of its sources.
PackageWriter::~PackageWriter() {
  if (archive_ != nullptr) zip_discard(archive_);
}

// Takes over the source: a failed zip_file_add leaves it with the caller, so it is freed here, but
// after a successful add it belongs to the archive and must not be freed again when a later
// setting fails.
void PackageWriter::add_source(const std::string& name, void* raw_source, std::time_t mtime) {
  auto* source = static_cast<zip_source_t*>(raw_source);
  const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    throw PackageError("Cannot add " + name + " to the package: " + archive_error_text(archive_));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, DEFLATE_DEFAULT_LEVEL) != 0 ||
      zip_file_set_mtime(archive_, i, clamp_zip_time(mtime), 0) != 0 ||
      zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, REGULAR_FILE_ATTRIBUTES) != 0) {
    throw PackageError("Cannot add " + name + " to the package: " + archive_error_text(archive_));
  }
}

void PackageWriter::add_file(const std::string& name, const PackageSampleFile& file) {
  auto owned = std::make_unique<FileSource>();
  owned->file = file;
  zip_source_t* source = zip_source_function(archive_, &FileSource::callback, owned.get());
  if (source == nullptr) throw PackageError("Cannot add " + name + " to the package: " + archive_error_text(archive_));
  // Stored before add_source so that the callback's object outlives the archive's use of it. The
  // vector may move its pointers as it grows, but the FileSource objects stay where they are.
  files_.push_back(std::move(owned));
  add_source(name, source, file.mtime);
}

void PackageWriter::add_bytes(const std::string& name, std::string bytes, std::time_t mtime) {
  // libzip reads these bytes at close() without copying them now. A deque keeps its elements in
  // place on emplace_back, whereas a growing vector would move the strings and could invalidate
  // the data of short ones. The final 0 below tells libzip not to free the buffer.
  const std::string& kept = buffers_.emplace_back(std::move(bytes));
  zip_source_t* source = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
  if (source == nullptr) throw PackageError("Cannot add " + name + " to the package: " + archive_error_text(archive_));
  add_source(name, source, mtime);
}

void PackageWriter::close() {
  if (zip_close(archive_) == 0) {
    // A successful zip_close has freed the handle, so clearing it stops the destructor from
    // discarding it again. After a failure the handle stays valid for the error queries below and
    // is discarded by the destructor.
    archive_ = nullptr;
    return;
  }
  // A sample that went missing or changed is reported as the file error it
  // is, not as libzip's summary.
  for (const auto& file : files_) {
    if (file->failure == ESTALE) throw OSError("Sample file changed during the save: " + file->file.path, ESTALE);
    if (file->failure != 0) throw_os_error(file->failure, file->file.path);
  }
  const int code = zip_error_code_system(zip_get_error(archive_));
  const std::string text = archive_error_text(archive_);
  // A full disk, for example, reaches here as ENOSPC from Sink::write_at and is thrown as an
  // OSError with that code.
  if (zip_error_system_type(zip_get_error(archive_)) == ZIP_ET_SYS && code != 0) {
    throw OSError("Cannot write the package: " + text, code);
  }
  throw PackageError("Cannot write the package: " + text);
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Reads a little-endian number of up to 8 bytes: 50 4B 05 06 gives 0x06054b50.
std::uint64_t le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Fills the buffer completely or returns false, including when the file ends early. pread leaves
// the descriptor's offset alone, so libzip later receives it unmoved.
bool read_at(int fd, std::uint64_t offset, std::size_t size, std::vector<unsigned char>& out) {
  out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The stored name bytes of every central-directory entry, or nothing when
// the directory is not where its end record says (the archive reader then
// judges the archive on its own).
std::vector<std::string> central_raw_names(int fd, std::uint64_t file_size) {
  // The end record has 22 fixed bytes and a comment of up to 65535, so it starts within the last
  // 65557 bytes of the file.
  constexpr std::uint64_t END_MAX = 22 + 65535;
  const std::uint64_t tail_size = std::min(file_size, END_MAX);
  std::vector<unsigned char> tail;
  if (tail_size < 22 || !read_at(fd, file_size - tail_size, static_cast<std::size_t>(tail_size), tail)) return {};
  std::size_t end = std::string::npos;
  // Searches backwards from the last place where a whole record fits, so the signature nearest the
  // end of the file wins.
  for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (le(&tail[i], 4) == 0x06054b50) {
      end = i;
      break;
    }
  }
  if (end == std::string::npos) return {};
  std::uint64_t count = le(&tail[end + 10], 2);
  std::uint64_t cd_size = le(&tail[end + 12], 4);
  std::uint64_t cd_offset = le(&tail[end + 16], 4);
  // A field filled with ones means the real value is in the Zip64 record. Its 20-byte locator sits
  // directly before the end record and gives the offset of that record.
  if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && end >= 20 &&
      le(&tail[end - 20], 4) == 0x07064b50) {
    std::vector<unsigned char> z64;
    if (!read_at(fd, le(&tail[end - 20 + 8], 8), 56, z64) || le(z64.data(), 4) != 0x06064b50) return {};
    count = le(&z64[32], 8);
    cd_size = le(&z64[40], 8);
    cd_offset = le(&z64[48], 8);
  }
  // The size is tested first so that the subtraction cannot wrap. In a 1000-byte file with a
  // 200-byte directory, the offset may be at most 800. These limits also bound the allocation that
  // follows.
  if (count > static_cast<std::uint64_t>(app::QMP_MAX_MEMBERS) || cd_size > file_size ||
      cd_offset > file_size - cd_size)
    return {};
  std::vector<unsigned char> cd;
  if (!read_at(fd, cd_offset, static_cast<std::size_t>(cd_size), cd)) return {};
  std::vector<std::string> names;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > cd.size() || le(&cd[at], 4) != 0x02014b50) return {};
    const std::size_t name = le(&cd[at + 28], 2), extra = le(&cd[at + 30], 2), comment = le(&cd[at + 32], 2);
    if (at + 46 + name > cd.size()) return {};
    names.emplace_back(reinterpret_cast<const char*>(&cd[at + 46]), name);
    // An entry is 46 fixed bytes plus three variable parts, so "project.json" with no extra field
    // or comment advances by 58.
    at += 46 + name + extra + comment;
  }
  return names;
}

}  // namespace

PackageReader::PackageReader(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw PackageError("Not a zip archive: " + path.string());
  }
  // Has to come before zip_fdopen, which takes the descriptor over on success. On failure the
  // descriptor is still ours to close.
  raw_names_ = central_raw_names(fd, static_cast<std::uint64_t>(st.st_size));
  int code = 0;
  archive_ = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (archive_ == nullptr) {
    ::close(fd);
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    throw PackageError("Not a zip archive: " + path.string() + " (" + text + ")");
  }
}

PackageReader::~PackageReader() {
  if (archive_ != nullptr) zip_discard(archive_);
}

std::vector<PackageMemberInfo> PackageReader::members() const {
  std::vector<PackageMemberInfo> out;
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    if (zip_stat_index(archive_, index, ZIP_FL_ENC_STRICT, &st) != 0) {
      throw PackageError("Damaged package entry " + std::to_string(i) + ": " + archive_error_text(archive_));
    }
    PackageMemberInfo info;
    info.name = st.name != nullptr ? st.name : "";
    // Control bytes are the same characters in UTF-8 and in code page 437,
    // but the archive reader shows the latter's as pictures (U+2194 for
    // 0x1D) and a NUL as a space. The name keeps the stored control
    // character, so the name rules see it.
    const auto is_control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    // The raw list may be empty, so entries beyond it keep the decoded name. One control character
    // is appended when the decoded name shows none, which is enough for a check that looks for
    // them.
    if (index < raw_names_.size()) {
      const std::string& raw = raw_names_[index];
      const auto control = std::find_if(raw.begin(), raw.end(), is_control);
      if (control != raw.end() && std::none_of(info.name.begin(), info.name.end(), is_control))
        info.name.push_back(*control);
    }
    info.declared_size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    info.packed_size = (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : 0;
    info.is_dir = !info.name.empty() && info.name.back() == '/';
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) == 0) {
      info.opsys = opsys;
      info.external_attributes = attributes;
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<std::string> PackageReader::read_member(std::string_view name, std::uint64_t limit) const {
  const std::string key(name);
  const zip_int64_t index = zip_name_locate(archive_, key.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) return std::nullopt;
  zip_stat_t st;
  if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    throw PackageError("Damaged package member " + key);
  }
  // Checked on the claimed size, before anything is opened or reserved for the content.
  if (st.size > limit) throw PackageError("Package member " + key + " is too large");
  zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) throw PackageError("Cannot read package member " + key + ": " + archive_error_text(archive_));
  // The declared size is only the archive's word: a few hundred damaged
  // bytes may declare 4 GB. Memory grows with what really inflates; libzip
  // stops at the declared size and checks the CRC at the end.
  constexpr std::uint64_t FIRST_RESERVE = std::uint64_t{16} << 20;
  constexpr std::uint64_t STEP = std::uint64_t{1} << 20;
  std::string out;
  // Reserves at most 16 MiB up front and then grows by 1 MiB steps. If 4 GB is declared but 300
  // bytes inflate, the loop stops with got at 300 and the member is reported as damaged.
  out.reserve(static_cast<std::size_t>(std::min(st.size, FIRST_RESERVE)));
  std::size_t got = 0;
  zip_int64_t n = 0;
  while (got < st.size) {
    const auto want = static_cast<std::size_t>(std::min(st.size - got, STEP));
    out.resize(got + want);
    n = zip_fread(file, out.data() + got, want);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  char probe = 0;
  // The loop ends once the declared size is reached, before libzip has met the end of the data.
  // This extra read makes it get there and compare the CRC; an empty member is checked the same
  // way.
  if (n >= 0) n = zip_fread(file, &probe, 1);
  const bool damaged = n < 0 || got != st.size;
  // The text is copied before zip_fclose, which frees the error it comes from.
  std::string text = damaged ? zip_error_text(zip_file_get_error(file)) : std::string();
  zip_fclose(file);
  if (damaged) throw PackageError("Damaged package member " + key + ": " + text);
  return out;
}

std::vector<PackageMemberInfo> list_package_members(const fs::path& path) { return PackageReader(path).members(); }

// Any exception, including a failed open or a damaged member, becomes false, so callers cannot
// tell the reasons apart.
bool package_readable(const fs::path& path) noexcept {
  try {
    PackageReader reader(path);
    // A document larger than a package may hold could never be opened
    // again; it is not read into memory either.
    const auto text =
        reader.read_member(PACKAGE_DOCUMENT_MEMBER, static_cast<std::uint64_t>(app::PROJECT_DOCUMENT_MAX_BYTES));
    if (!text) return false;
    // Whether it is a JSON object is all that is asked: its members are
    // checked as they are passed over, and none is kept.
    static const qm::KeepOnlyMembers none(std::vector<std::string_view>{});
    return qm::parse_file_document(*text, &none).is_object();
  } catch (...) {
    return false;
  }
}

}  // namespace qm::api
