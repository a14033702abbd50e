// The WAVE_FORMAT_EXTENSIBLE header of a source carried into a file written
// from it: its channel mask and its valid bits. The audio library writes an
// extensible header with a mask chosen by the channel count and as many
// valid bits as the container holds, so a 24-in-32 5.1 take came back as
// plain 32-bit audio on the default speakers.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "model/sample_metadata_internal.hpp"

namespace qm::model {

namespace {

constexpr std::uint16_t TAG_PCM = 1;
constexpr std::uint16_t TAG_FLOAT = 3;
constexpr std::uint16_t TAG_EXTENSIBLE = 0xFFFE;
// The tail of every sub-format GUID of a WAVE format tag.
constexpr std::array<unsigned char, 14> GUID_TAIL = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                     0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

std::uint16_t le16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
}
void put_le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// What a `fmt ` chunk states, its format tag resolved through the
// extensible sub-format.
struct Format {
  std::uint64_t pos = 0;  // of the chunk header
  std::uint32_t size = 0;
  std::string body;
  std::uint16_t tag = 0;  // the coding: 1 integer, 3 float, ...
  bool extensible = false;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;  // the container
  std::uint16_t valid_bits = 0;
  std::uint32_t mask = 0;
};

struct Layout {
  std::optional<Format> format;
  std::uint64_t data_body = 0;
  std::uint64_t data_size = 0;
  bool has_data = false;
};

Layout layout_of(const ByteSource& file) {
  Layout out;
  if (file.size() < 12) return out;
  const std::string head = file.read(0, 12);
  if (head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return out;
  walk_chunks(file, false, [&](const ChunkSpan& c) {
    if (c.id == "fmt " && !out.format && c.whole && c.size >= 16) {
      Format f;
      f.pos = c.pos;
      f.size = c.size;
      f.body = file.read(c.pos + 8, c.size);
      f.tag = le16(f.body, 0);
      f.channels = le16(f.body, 2);
      f.bits = le16(f.body, 14);
      f.valid_bits = f.bits;
      if (f.tag == TAG_EXTENSIBLE) {
        if (c.size < 40) return false;
        f.extensible = true;
        f.valid_bits = le16(f.body, 18);
        f.mask = le32(f.body, 20);
        f.tag = le16(f.body, 24);
      }
      out.format = std::move(f);
    }
    if (c.id == "data" && !out.has_data) {
      out.has_data = true;
      out.data_body = c.pos + 8;
      out.data_size = std::min<std::uint64_t>(c.size, c.present > 8 ? c.present - 8 : 0);
    }
    return !(out.format && out.has_data);
  });
  return out;
}

// The 40-byte extensible body for `target`'s audio with `valid` bits and
// `mask`.
std::string extensible_body(const Format& target, std::uint16_t valid, std::uint32_t mask) {
  std::string b = target.body.substr(0, 16);
  b[0] = static_cast<char>(TAG_EXTENSIBLE & 0xFF);
  b[1] = static_cast<char>(TAG_EXTENSIBLE >> 8);
  put_le16(b, 22);
  put_le16(b, valid);
  put_le32(b, mask);
  put_le16(b, target.tag);
  b.append(GUID_TAIL.begin(), GUID_TAIL.end());
  return b;
}

void write_at(int fd, const std::string& bytes, std::uint64_t at, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw_os_error(n < 0 ? errno : EIO, path);
    done += static_cast<std::size_t>(n);
  }
}

// Rounds each `bits`-bit integer sample of `bytes` to `valid` bits, half
// to even, so that the bits below them are zero as the header then says;
// true when any sample changed (one already on that grid, from a rewrite
// that changed no value, stays as it is).
bool round_words(char* bytes, std::size_t size, std::uint16_t bits, std::uint16_t valid) {
  const std::size_t width = bits / 8;
  const std::int64_t step = std::int64_t{1} << (bits - valid);
  const std::int64_t sign = std::int64_t{1} << (bits - 1);
  const std::int64_t highest = sign - step;
  bool changed = false;
  for (std::size_t i = 0; i + width <= size; i += width) {
    std::int64_t v = 0;
    for (std::size_t k = 0; k < width; ++k)
      v |= static_cast<std::int64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    if (v & sign) v -= 2 * sign;
    std::int64_t q = v >= 0 ? v / step : -((-v + step - 1) / step);
    const std::int64_t rest = v - q * step;
    if (2 * rest > step || (2 * rest == step && (q & 1))) ++q;
    const std::int64_t w = std::clamp(q * step, -sign, highest);
    if (w == v) continue;
    changed = true;
    for (std::size_t k = 0; k < width; ++k)
      bytes[i + k] = static_cast<char>((static_cast<std::uint64_t>(w) >> (8 * k)) & 0xFF);
  }
  return changed;
}

bool roundable(std::uint16_t bits, std::uint16_t valid) {
  return bits >= 16 && bits <= 32 && bits % 8 == 0 && valid > 0 && valid < bits;
}

void round_file_to_valid_bits(const fs::path& path, const Layout& layout, std::uint16_t bits, std::uint16_t valid) {
  if (!roundable(bits, valid)) return;
  const std::size_t width = bits / 8;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno, path);
  try {
    const FileSource file(path);
    const std::uint64_t end = layout.data_body + layout.data_size - layout.data_size % width;
    const std::uint64_t block = (1 << 20) - (1 << 20) % width;
    for (std::uint64_t at = layout.data_body; at < end; at += block) {
      std::string bytes = file.read(at, static_cast<std::size_t>(std::min(block, end - at)));
      if (round_words(bytes.data(), bytes.size(), bits, valid)) write_at(fd, bytes, at, path);
    }
    if (::fsync(fd) != 0) throw_os_error(errno, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_os_error(errno, path);
}

// What a target needs to take the source's extensible header: its new
// `fmt ` body, and the valid bits its samples are rounded to (0: none).
struct Plan {
  std::string body;
  bool in_place = false;
  std::uint16_t valid = 0;
};

std::optional<Plan> plan_for(const Format& from, const Format& to) {
  if (!from.extensible || (to.tag != TAG_PCM && to.tag != TAG_FLOAT)) return std::nullopt;
  // The speakers go with the channels they name; the precision with
  // integer samples in a container as wide as the source's.
  const bool same_channels = to.channels == from.channels;
  const bool precision = to.tag == TAG_PCM && to.bits == from.bits && from.valid_bits > 0 &&
                         from.valid_bits < from.bits;
  const std::uint16_t valid = precision ? from.valid_bits : to.bits;
  const std::uint32_t mask = same_channels ? from.mask : to.extensible ? to.mask : 0;
  if (to.extensible && to.valid_bits == valid && to.mask == mask) return std::nullopt;
  if (!to.extensible && !precision && !same_channels) return std::nullopt;
  return Plan{extensible_body(to, valid, mask), to.extensible && to.size == 40, precision ? valid : std::uint16_t{0}};
}

// The target's chunks with its `fmt ` (at `fmt_pos`) replaced by one of
// `body`, under a RIFF header of the new size.
Pieces rebuilt_around(const ByteSource& file, std::uint64_t fmt_pos, const std::string& body) {
  Pieces chunks;
  walk_chunks(file, false, [&](const ChunkSpan& c) {
    if (c.pos == fmt_pos) {
      std::string chunk = "fmt ";
      put_le32(chunk, static_cast<std::uint32_t>(body.size()));
      chunk += body;
      chunks.add_owned(std::move(chunk));
    } else {
      keep_chunk(chunks, c, false);
    }
    return true;
  });
  const std::uint64_t total = 12 + chunks.size();
  if (total - 8 > RIFF_SIZE_LIMIT) throw ValueError("WAV file too large for an extensible header");
  Pieces whole;
  std::string riff = "RIFF";
  put_le32(riff, static_cast<std::uint32_t>(total - 8));
  riff += "WAVE";
  whole.add_owned(std::move(riff));
  whole.append(std::move(chunks));
  return whole;
}

std::optional<Format> source_format(const fs::path& source) {
  if (!path_exists(source)) return std::nullopt;
  const FileSource file(source);
  return layout_of(file).format;
}

}  // namespace

bool keep_wav_extension(const fs::path& source, const fs::path& target) {
  try {
    if (!path_exists(target)) return false;
    const std::optional<Format> from = source_format(source);
    if (!from) return false;
    Layout layout;
    {
      const FileSource file(target);
      layout = layout_of(file);
    }
    if (!layout.format) return false;
    const std::optional<Plan> plan = plan_for(*from, *layout.format);
    if (!plan) return false;
    if (plan->in_place) {
      const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) throw_os_error(errno, target);
      try {
        write_at(fd, plan->body, layout.format->pos + 8, target);
      } catch (...) {
        ::close(fd);
        throw;
      }
      if (::close(fd) != 0) throw_os_error(errno, target);
    } else {
      // A plain header is shorter: the file is rebuilt around the new one,
      // every other chunk as it was.
      const FileSource file(target);
      const Pieces whole = rebuilt_around(file, layout.format->pos, plan->body);
      atomic_write_parts(target, [&](int fd, const fs::path& tmp) { whole.write_to(fd, file, tmp); });
    }
    if (plan->valid != 0) {
      const FileSource file(target);
      const Layout now = layout_of(file);
      if (now.has_data) round_file_to_valid_bits(target, now, layout.format->bits, plan->valid);
    }
    return true;
  } catch (const std::exception& e) {
    print_line("Error keeping the extensible header of " + source.string() + " in " + target.string() + ": " +
               e.what());
    return false;
  }
}

bool keep_wav_extension_in_image(const fs::path& source, std::string& image) {
  try {
    const std::optional<Format> from = source_format(source);
    if (!from) return false;
    const Layout layout = layout_of(MemorySource(image));
    if (!layout.format) return false;
    const std::optional<Plan> plan = plan_for(*from, *layout.format);
    if (!plan) return false;
    if (plan->in_place) {
      image.replace(static_cast<std::size_t>(layout.format->pos + 8), plan->body.size(), plan->body);
    } else {
      const MemorySource old(image);
      std::string rebuilt = rebuilt_around(old, layout.format->pos, plan->body).joined(old);
      image = std::move(rebuilt);
    }
    if (plan->valid != 0 && roundable(layout.format->bits, plan->valid)) {
      const Layout now = layout_of(MemorySource(image));
      if (now.has_data) {
        const std::size_t width = layout.format->bits / 8;
        const auto size = static_cast<std::size_t>(now.data_size - now.data_size % width);
        round_words(image.data() + now.data_body, size, layout.format->bits, plan->valid);
      }
    }
    return true;
  } catch (const std::exception& e) {
    print_line("Error keeping the extensible header of " + source.string() + ": " + e.what());
    return false;
  }
}

}  // namespace qm::model
