/*
 * Reduces, installs and looks up the PNG icon of a pack. install_pack_icon_at passes a given image
 * through normalize_pack_icon and stores it, and resolve_pack_icon_at picks the icon to use: an
 * explicit one, then the installed one, then the one found in a source pack. Resolving returns the
 * bytes as it finds them, without normalising.
 */
#include "formats/ppf/ppf_icon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>

#include "common/files.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_ids.hpp"

namespace qm::formats::ppf {

namespace fs = std::filesystem;

namespace {

std::uint32_t be32_at(std::string_view b, std::size_t at) {
  // Going through unsigned char stops a byte of 0x80 or above from being sign-extended over its
  // neighbours. The caller makes sure that four bytes are there.
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

bool kept(std::string_view type) {
  for (std::string_view k : _PNG_KEEP)
    if (k == type) return true;
  return false;
}

// At most `limit` bytes of a regular file; none for anything else. The file
// is opened without blocking and checked on its descriptor, so a FIFO put
// in its place never stalls the export.
std::optional<std::string> read_head(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // The buffer is sized to the file or the limit, whichever is smaller. If the file ends sooner,
    // got shortens the result; a read error gives none instead of a partial head.
    std::string data(std::min<std::size_t>(limit, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0))), '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (!failed) {
      data.resize(got);
      out = std::move(data);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string _png_chunk(std::string_view tag, std::string_view data) {
  std::string out;
  out.reserve(12 + data.size());
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out += tag;
  out += data;
  // The checksum covers tag and data but not the length field. crc32_z takes a size_t length,
  // where crc32 takes zlib's narrower uInt.
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(tag.data()), static_cast<uInt>(tag.size()));
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  put_be32(out, static_cast<std::uint32_t>(crc & 0xFFFFFFFFUL));
  return out;
}

// Copies the chunk types in _PNG_KEEP with their own checksums and puts a pHYs chunk made from
// _PHYS right after the first IHDR. Anything after IEND is dropped.
std::string normalize_pack_icon(std::string_view blob) {
  if (blob.substr(0, _PNG_MAGIC.size()) != _PNG_MAGIC) throw PpfExportError("not a PNG");
  std::string out(_PNG_MAGIC);
  std::uint64_t at = _PNG_MAGIC.size();
  bool phys_done = false, image = false;
  // Twelve bytes is the smallest chunk: length, type and checksum around no data. An IHDR with 13
  // data bytes at offset 8 takes 25, so at moves to 33. at is 64 bits wide, so even the largest
  // 32-bit length cannot wrap it.
  while (at + 12 <= blob.size()) {
    const auto here = static_cast<std::size_t>(at);
    const std::uint64_t length = be32_at(blob, here);
    const std::string_view type = blob.substr(here + 4, 4);
    // A chunk declaring more than remains is cut at the end of the input.
    const std::string_view chunk =
        blob.substr(here, static_cast<std::size_t>(std::min<std::uint64_t>(12 + length, blob.size() - here)));
    at += 12 + length;
    if (kept(type)) {
      out += chunk;
      if (type == "IDAT") image = true;
      if (type == "IHDR" && !phys_done) {
        out += _png_chunk("pHYs", _PHYS);
        phys_done = true;
      }
    }
    if (type == "IEND") break;
  }
  if (!image) throw PpfExportError("PNG carries no IDAT \u2014 that is not an image");
  return out;
}

fs::path pack_icon_path() { return _PACK_ICON(); }

fs::path install_pack_icon(const fs::path& source_path) { return install_pack_icon_at(source_path, pack_icon_path()); }

fs::path install_pack_icon_at(const fs::path& source_path, const fs::path& target) {
  // The image is checked and reduced before any folder is made or the target touched, so a refused
  // file leaves an installed icon as it was.
  const std::string bytes = read_pack_file(source_path);
  if (std::string_view(bytes).substr(0, _PNG_MAGIC.size()) != _PNG_MAGIC) {
    throw PpfExportError(source_path.filename().string() + " is not a PNG \u2014 the pack icon has to be one");
  }
  const std::string icon = normalize_pack_icon(bytes);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) qm::throw_os_error(ec.value(), target.parent_path());
  qm::atomic_write(target, icon);
  return target;
}

std::optional<std::string> _icon_from_source(const fs::path& source_path) {
  const auto data = read_head(source_path, ICON_SOURCE_READ_LIMIT);
  if (!data) return std::nullopt;
  const std::string_view d = *data;
  std::uint64_t at = 0;
  // Chunks are stepped over by header, body and padding to 4 bytes: a size of 5 moves at by 8 + 5
  // + 3 = 16, matching what layout_of writes.
  while (at + 8 <= d.size()) {
    const std::string_view tag = d.substr(static_cast<std::size_t>(at), 4);
    const std::uint64_t size = be32_at(d, static_cast<std::size_t>(at) + 4);
    if (tag == "EICQ") return std::string(d.substr(static_cast<std::size_t>(at) + 8, static_cast<std::size_t>(size)));
    // layout_of puts the icon before the first BLOB, so the search need not go on into the voices
    // and waves.
    if (tag == "BLOB") return std::nullopt;
    at += 8 + size + (4 - size % 4) % 4;
  }
  return std::nullopt;
}

std::optional<std::string> _resolve_pack_icon(const std::optional<std::string>& explicit_icon,
                                              const std::optional<fs::path>& source_path,
                                              std::vector<std::string>& /*warnings*/) {
  return resolve_pack_icon_at(explicit_icon, source_path, pack_icon_path());
}

std::optional<std::string> resolve_pack_icon_at(const std::optional<std::string>& explicit_icon,
                                                const std::optional<fs::path>& source_path, const fs::path& installed) {
  // An empty string counts as no icon, here and for the one from the source pack.
  if (explicit_icon && !explicit_icon->empty()) return explicit_icon;
  try {
    return read_pack_file(installed);
  } catch (const std::exception&) {
    // No installed icon (or an unreadable one): the next source.
  }
  if (source_path && !source_path->empty()) {
    auto icon = _icon_from_source(*source_path);
    if (icon && !icon->empty()) return icon;
  }
  return std::nullopt;
}

}  // namespace qm::formats::ppf
