/*
 * Judges a project package by the names and sizes its archive declares, then unpacks it through a
 * staging folder so that its files are published together. The refusal functions need only a plain
 * member list, which lets a save judge its own staged package by the same rules as an open.
 * Extraction plans the whole archive first, compares the plan with the files already published on
 * a few threads, then streams the members that differ one by one and publishes them. It looks for
 * ".." again but not for the limits on count, size and ratio, so a caller judges the list before
 * extracting.
 */
#include "api/project/package_members.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <filesystem>
#include <set>
#include <vector>

#include "api/project/autosave_store.hpp"
#include "app/app_hooks.hpp"
#include "app/storage/documents.hpp"
#include "app/storage/workspace.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "formats/roland/roland_binary_utils.hpp"
#include "app/storage/write_gate.hpp"

namespace qm::api {

namespace {

// A zip entry made on Unix keeps its file mode in the upper 16 bits of the external attributes;
// this mask picks the file type out of that mode.
constexpr std::uint32_t UNIX_TYPE_MASK = 0170000;
constexpr std::uint32_t UNIX_SYMLINK = 0120000;

bool has_control_character(std::string_view name) {
  // Read as unsigned: where char is signed, the bytes of a UTF-8 letter would be negative and pass
  // for control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The nearest existing folder on the way from `dest` up to the root.
std::string probe_folder(std::string probe) {
  // For "/a/b/c" with only "/a" present this answers "/a". The root is its own parent, which ends
  // the climb, and an empty path stays empty.
  while (!probe.empty() && !exists_follow(probe)) {
    std::string parent = parent_folder(probe);
    if (parent == probe) break;
    probe = std::move(parent);
  }
  return probe;
}

constexpr std::size_t COPY_CHUNK = std::size_t{1} << 20;

// The member name's components as the standard extraction keeps them.
std::string kept_components(std::string_view name) {
  // "samples/./kick.wav" becomes "samples/kick.wav", while ".." is kept, so callers must look for
  // it themselves. A name of nothing but "." comes out empty.
  std::string out;
  for (const std::string& part : path_components(name)) {
    if (part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Reads from the descriptor's current position to the end, so it must be handed over freshly
// opened. A read error throws and leaves the descriptor to the caller.
std::uint32_t crc_of_file(int fd, std::vector<char>& buffer) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "package member");
    }
    if (n == 0) break;
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
  }
  return static_cast<std::uint32_t>(crc);
}

// Whether the regular file at `path` (not a link) already holds `size`
// bytes whose CRC-32 is `crc`.
bool already_extracted(const std::filesystem::path& path, std::uint64_t size, std::uint32_t crc,
                       std::vector<char>& buffer) {
  // O_NOFOLLOW makes a link fail to open and so count as not extracted; O_NONBLOCK keeps a FIFO at
  // this path from blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
  // The size is compared first, so only a file of the right length is read. A read error just
  // means the member is written again; let out of here it would skip the close and, on a worker
  // thread, end the process.
  try {
    if (same) same = crc_of_file(fd, buffer) == crc;
  } catch (...) {
    same = false;
  }
  ::close(fd);
  return same;
}

void write_all(int fd, const char* data, std::size_t size, const std::filesystem::path& target) {
  // A write may take fewer bytes than it was offered, so the rest is offered again until nothing
  // is left.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, target);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string archive_error(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

// Streams member `index` into `target`, never taking more than it declares,
// and checks its CRC-32.
void stream_member(zip_t* archive, zip_uint64_t index, const zip_stat_t& st, const std::string& name,
                   const std::filesystem::path& target, std::vector<char>& buffer) {
  // The member is opened before the target, so one that cannot be opened leaves no file behind.
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) throw PackageError("Cannot read package member " + name + ": " + archive_error(archive));
  const int fd = app::open_for_writing(target.string(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Kept at once, because closing the member may change errno.
    const int code = errno;
    zip_fclose(file);
    throw_os_error(code, target);
  }
  // Damage is noted here rather than thrown on the spot, so both handles are closed before the
  // error leaves.
  std::string failure;
  try {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    std::uint64_t left = st.size;
    while (left > 0) {
      // For a member declaring 10 bytes whose data runs to 12, only 10 are asked for and written;
      // the one-byte read after the loop then finds the excess. A member of size 0 skips the loop
      // but still gets that read.
      const zip_int64_t n = zip_fread(file, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
      if (n < 0) {
        failure = zip_error_strerror(zip_file_get_error(file));
        break;
      }
      if (n == 0) {
        failure = "its data ends before the size it declares";
        break;
      }
      crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(n));
      write_all(fd, buffer.data(), static_cast<std::size_t>(n), target);
      left -= static_cast<std::uint64_t>(n);
    }
    if (failure.empty()) {
      // One byte past the declared end: data that runs on is a bomb's mark,
      // and the reader checks its own CRC only once it meets the end.
      const zip_int64_t more = zip_fread(file, buffer.data(), 1);
      if (more > 0) failure = "its data runs past the size it declares";
      else if (more < 0) failure = zip_error_strerror(zip_file_get_error(file));
      else if ((st.valid & ZIP_STAT_CRC) != 0 && static_cast<std::uint32_t>(crc) != st.crc) failure = "CRC-32 mismatch";
    }
  } catch (...) {
    ::close(fd);
    zip_fclose(file);
    throw;
  }
  zip_fclose(file);
  // A close can report a write that failed late. That counts as a failure too, unless damage was
  // already found, which is the more useful thing to say.
  if (::close(fd) != 0 && failure.empty()) throw_os_error(errno, target);
  if (!failure.empty()) throw PackageError("Damaged package member " + name + ": " + failure);
}

}  // namespace

void sweep_stale_extraction_staging(const std::string& folder) {
  std::error_code ec;
  // With the error code a missing or unreadable folder simply ends the loop: the sweep is a
  // courtesy and never stops an extraction.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(QMP_STAGING_PREFIX, 0) != 0) continue;
    // What follows the prefix is the owner's tag, then "_", then the rest of the name. A name that
    // does not parse this way is left alone.
    const std::string rest = name.substr(QMP_STAGING_PREFIX.size());
    const std::size_t underscore = rest.find('_');
    if (underscore == std::string::npos) continue;
    // Names of older builds carry the id alone: any live process of that id
    // keeps them.
    const auto owner = parse_process_stamp_tag(std::string_view(rest).substr(0, underscore), true);
    if (!owner || process_stamp_alive(*owner)) continue;
    std::error_code remove_ec;
    // is_directory follows links, so the second test is what keeps a link to a folder from being
    // taken for a staging folder.
    if (it->is_directory(remove_ec) && !it->is_symlink(remove_ec)) std::filesystem::remove_all(it->path(), remove_ec);
  }
}

namespace {

ShortNameMap extract_members(const PackageReader& zf, const std::string& extract_dir) {
  namespace fs = std::filesystem;
  zip_t* archive = zf.archive();
  const std::string dest = abs_path(extract_dir);
  sweep_stale_extraction_staging(parent_folder(dest));
  // The owner's tag goes between the prefix and an underscore, the form the sweep reads back; the
  // two must change together.
  formats::roland::AtomicExtraction staging(dest, std::string(QMP_STAGING_PREFIX) +
                                                      process_stamp_tag(current_process_stamp()) + "_");
  staging.enter();

  struct Planned {
    zip_uint64_t index;
    zip_stat_t st;
    std::string name;
    std::string rel;
    bool may_keep;  // the target's first appearance, with a CRC to compare
  };
  ShortNameMap shortened;
  std::vector<std::string> folders;
  std::vector<Planned> planned;
  std::set<std::string> seen;  // targets written by this extraction
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    // Name and size must both be known, as the target and the cut depend on them. A missing CRC is
    // tolerated: such a member is always written again and its checksum is not compared.
    if (zip_stat_index(archive, index, ZIP_FL_ENC_STRICT, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 ||
        (st.valid & ZIP_STAT_SIZE) == 0) {
      throw PackageError("Damaged package entry " + std::to_string(i) + ": " + archive_error(archive));
    }
    std::string name = st.name;
    // Folder entries carry no data; they are set aside and made after the files are published, so
    // that empty folders exist too.
    if (!name.empty() && name.back() == '/') {
      folders.push_back(std::move(name));
      continue;
    }
    std::string rel = kept_components(name);
    if (rel.empty()) throw PackageError("Empty filename.");
    const std::vector<std::string> parts = path_components(rel);
    if (std::find(parts.begin(), parts.end(), "..") != parts.end())
      throw PackageError("Unsafe package member " + name + ": it leaves its folder");
    // The length rule counts characters of the absolute target.
    if (utf8_decode(abs_path(dest + "/" + name)).size() > app::QMP_MAX_EXTRACT_PATH) {
      // Hashed from the name as the archive spells it, which is also the key callers look the
      // short name up by.
      const std::string short_name = qmp_short_member_name(name);
      shortened[name] = short_name;
      rel = short_name;
    }
    // A later member with the same target replaces the earlier one, so
    // only a target's first appearance may be left as it is.
    const bool first = seen.insert(rel).second;
    planned.push_back({index, st, std::move(name), std::move(rel), first && (st.valid & ZIP_STAT_CRC) != 0});
  }

  // Which published files already hold their member: reading them back is
  // most of a reload's work, so several files are read at once.
  std::vector<char> keep(planned.size(), 0);
  {
    // The counter hands each index to one thread, and each thread writes only that index's element
    // of keep. The elements are char because neighbours in a vector of bool share a byte and would
    // race.
    std::atomic<std::size_t> next{0};
    const auto check = [&] {
      std::vector<char> buffer(COPY_CHUNK);
      for (std::size_t k; (k = next.fetch_add(1)) < planned.size();) {
        const Planned& p = planned[k];
        if (p.may_keep && already_extracted(fs::path(dest) / p.rel, p.st.size, p.st.crc, buffer)) keep[k] = 1;
      }
    };
    // One worker per 16 members begun, at most four: 10 members give 1, 40 give 3, 49 or more give
    // 4 on a machine with the cores. The inner max covers hardware_concurrency answering 0 for
    // unknown.
    const std::size_t workers = std::min<std::size_t>(
        {std::size_t{4}, std::max<std::size_t>(1, std::thread::hardware_concurrency()), (planned.size() + 15) / 16});
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(check);
    // The calling thread is one of the workers, which is why the loop above starts at 1. The joins
    // must come before keep is read.
    check();
    for (std::thread& t : threads) t.join();
  }

  std::vector<char> buffer(COPY_CHUNK);
  // Streaming stays on this thread, as all members are read through the one archive handle.
  // Archive order matters: of two members with one target the later must be written last.
  for (std::size_t k = 0; k < planned.size(); ++k) {
    if (keep[k]) continue;
    const Planned& p = planned[k];
    fs::path staged;
    try {
      staged = staging.exact_path_for(p.rel);
    } catch (const OSError& error) {
      // Said of the member: the staging folder is ours, not a place the
      // user knows.
      throw PackageError("Unsafe package member " + p.name + ": " + std::strerror(error.code()));
    } catch (const std::exception& error) {
      throw PackageError("Unsafe package member " + p.name + ": " + error.what());
    }
    try {
      stream_member(archive, p.index, p.st, p.name, staged, buffer);
    } catch (const OSError& error) {
      // Said of the member: the staging folder it was being written into is
      // ours, not a place the user knows.
      throw OSError("Cannot unpack " + p.name + " from the package: " + std::strerror(error.code()), error.code());
    }
    // Noted only after the member was written in full and passed its checks.
    staging.note_written(staged);
  }
  staging.publish();
  staging.leave();
  for (const std::string& name : folders) {
    const std::string rel = kept_components(name);
    // An entry such as "./" names the extraction folder itself.
    if (rel.empty()) continue;
    const fs::path folder = fs::path(dest) / rel;
    const std::vector<std::string> parts = path_components(rel);
    if (std::find(parts.begin(), parts.end(), "..") != parts.end() || !formats::roland::is_inside(dest, folder))
      throw PackageError("Unsafe package member " + name);
    fs::create_directories(folder);
  }
  return shortened;
}

}  // namespace

ShortNameMap extract_qmp_members(const PackageReader& zf, const std::string& extract_dir) {
  // Only filesystem errors are reworded here; a PackageError or OSError from below passes through
  // with its own text.
  try {
    return extract_members(zf, extract_dir);
  } catch (const std::filesystem::filesystem_error& error) {
    // A folder where a member needs a file, or the other way round: the
    // package's own fault. Either way the staging path is not shown.
    const int code = error.code().value();
    if (code == ENOTDIR || code == EEXIST || code == EISDIR)
      throw PackageError("two of its members need one path as a file and as a folder");
    throw OSError("Cannot unpack the package: " + error.code().message(), code);
  }
}

std::string package_output_dir(const std::string& package_path, const Json& project) {
  const std::string autosave_root = real_path(api::autosave_dir());
  std::vector<const Json*> candidates;
  const Json folder_of_package(parent_folder(abs_path(package_path)));
  candidates.push_back(&folder_of_package);
  candidates.push_back(find_key(project, "output_dir"));
  for (const Json* candidate : candidates) {
    if (candidate == nullptr || !candidate->is_string()) continue;
    const std::string text = strip(candidate->get<std::string>());
    if (text.empty()) continue;
    const std::string path = abs_path(expand_user(text));
    // The checks use the real path, so a link leading into the private store or the autosave
    // folder is passed over, while the answer keeps the path as it was named.
    const std::string real = real_path(path);
    if (!is_directory_follow(real) || ::access(real.c_str(), W_OK) != 0) continue;
    if (app::in_private_audio_store(real) || is_within(real, autosave_root)) continue;
    return path;
  }
  return app::default_projects_root();
}

std::optional<std::int64_t> statvfs_free_bytes(const std::string& folder) {
  struct statvfs st {};
  if (folder.empty() || ::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

std::optional<std::string> qmp_member_count_refusal(std::int64_t count) {
  // Exactly the limit still passes. The number in the text is written by hand and must follow the
  // constant.
  if (count > app::QMP_MAX_MEMBERS) return "it holds more than 50,000 files";
  return std::nullopt;
}

std::optional<std::string> qmp_duplicate_member_refusal(const std::vector<PackageMemberInfo>& infos) {
  std::set<std::string> targets;
  // Compared in the form extraction writes to, so "samples/a.wav" and "samples/./a.wav" count as
  // one file.
  for (const PackageMemberInfo& member : infos)
    if (!member.is_dir && !targets.insert(kept_components(member.name)).second)
      return "it holds two files named " + member.name;
  return std::nullopt;
}

std::optional<std::string> qmp_package_refusal(const std::vector<PackageMemberInfo>& infos, const std::string& dest,
                                               const FreeSpaceQuery& free_space) {
  // Must come before the sum below, which cannot overflow only because the count is bounded here.
  if (auto reason = qmp_member_count_refusal(static_cast<std::int64_t>(infos.size()))) return reason;
  std::int64_t total = 0;
  for (const PackageMemberInfo& member : infos) {
    if (has_control_character(member.name)) return "a file name in it contains a control character";
    if (auto reason = app::package_member_name_refusal(member.name)) return reason;
    // Attributes of 0xA1FF0000 shift down to mode 0120777, whose type bits are 0120000, a link.
    if (((member.external_attributes >> 16) & UNIX_TYPE_MASK) == UNIX_SYMLINK) return "it contains a symbolic link";
    if (member.declared_size > static_cast<std::uint64_t>(app::QMP_MAX_MEMBER_BYTES))
      return "a file in it is larger than 4 GB";
    // At most 50,000 members of at most 4 GiB each: no overflow.
    total += static_cast<std::int64_t>(member.declared_size);
  }
  if (total > app::QMP_MAX_TOTAL_BYTES) return "it would unpack to more than 64 GB";
  // Judged on the sizes the archive states: extraction cuts every member at
  // its declared size, so no member inflates past what passes here.
  for (const PackageMemberInfo& member : infos) {
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(app::QMP_RATIO_FREE_BYTES);
    const std::uint64_t beyond = member.declared_size > free_bytes ? member.declared_size - free_bytes : 0;
    // Says beyond > ratio * packed_size without a product that could overflow. At a ratio of 200
    // and 10 packed bytes, 2000 beyond gives 1999 / 200 = 9 and passes, while 2001 gives 10 and is
    // refused. The test for 0 keeps the subtraction from wrapping.
    if (beyond > 0 && (beyond - 1) / static_cast<std::uint64_t>(app::QMP_MAX_RATIO) >= member.packed_size)
      return "a file in it unpacks to more than 200 times its packed size";
    if (member.name == PACKAGE_DOCUMENT_MEMBER &&
        member.declared_size > static_cast<std::uint64_t>(app::PROJECT_DOCUMENT_MAX_BYTES))
      return "its project document is larger than 64 MB";
  }
  const std::optional<std::int64_t> free = free_space(probe_folder(dest));
  if (!free) return std::nullopt;
  // With less free than the headroom the room is held at 0, so one byte is refused but a total of
  // 0 passes; a negative room would refuse even that.
  if (total > std::max<std::int64_t>(0, *free - app::QMP_DISK_HEADROOM))
    return "there is not enough free disk space to open it";
  return std::nullopt;
}

std::string qmp_short_member_name(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::string extension;
  const std::size_t dot = last.rfind('.');
  // A dot counts only after some other character: "kick.wav" gives ".wav", ".wav" gives none.
  if (dot != std::string_view::npos && last.find_first_not_of('.') < dot) extension = std::string(last.substr(dot));
  // The whole name is hashed, folders included, so equal file names in different folders stay
  // apart. The result must stay the same from run to run: a save recomputes it to recognise an
  // extracted file and give it back its own name.
  return "samples/~" + sha1_hex(name).substr(0, 16) + utf8_head(extension, 8);
}

}  // namespace qm::api
