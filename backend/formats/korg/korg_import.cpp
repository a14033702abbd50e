/*
 * Turns the zones of a KMP into JSON regions whose samples are WAV files, and a KSC into one such
 * result per listed KMP. read_ksc calls read_kmp for each list entry it finds; read_kmp parses the
 * zones, looks up their KSFs, converts each distinct KSF through one AtomicBatch, commits, and
 * only then builds the regions. Every KSF reader opens with open_ksf and passes the descriptor to
 * walk_ksf, whose KsfLayout the later steps share. checked_rate has to pass before audio_bytes or
 * convert_blocks is used, since they rely on an SMD1 of at least 12 bytes.
 */
#include "formats/korg/korg_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "formats/korg/korg_files.hpp"
#include "formats/korg/korg_parse.hpp"
#include "model/decode_probe.hpp"
#include "model/export_naming.hpp"
#include "model/region_schema.hpp"

namespace qm::formats::korg {

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t KSF_LOOP_OFF = 0x20;
constexpr std::uint8_t KSF_COMPRESSED = 0x10;
// Even, so that no 16-bit sample is split between two blocks and swap_pairs can work on each block
// alone.
constexpr std::size_t BLOCK_BYTES = 1 << 20;

std::uint32_t be32(std::string_view data, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3]));
}

// Lowest byte first whatever the host's byte order: 44100 (0xAC44) in 4 bytes gives 44 AC 00 00.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Exactly `size` bytes at `offset` (fewer only at the end of the file).
std::string read_at(int fd, std::uint64_t offset, std::size_t size, const std::string& path) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    // pread leaves the descriptor's position alone, so one open KSF can be walked, compared and
    // converted in turn, each read naming its own offset.
    const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Where a KSF keeps its chunks. Only the chunk headers and the heads of
// SMP1 and SMD1 are read, so the audio is read once, when it is converted.
struct KsfLayout {
  std::string path;
  std::uint64_t smd1_offset = 0, smd1_size = 0, smp1_size = 0;
  bool has_smd1 = false;
  std::string smd1_head;  // up to 12 bytes
  std::string smp1_head;  // up to 32 bytes
};

// Steps from header to header by the stored sizes, without padding, and reads the heads only after
// the walk, so a repeated SMD1 or SMP1 counts with its last occurrence.
KsfLayout walk_ksf(int fd, const std::string& path) {
  struct stat st {};
  // Checked on the open descriptor, because the path may have come to name something else since
  // open_ksf looked at it.
  if (::fstat(fd, &st) != 0) throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) throw OSError("Not a regular file: " + quoted(path));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  KsfLayout layout;
  layout.path = path;
  std::uint64_t smp1_offset = 0;
  bool has_smp1 = false;
  std::uint64_t pos = 0;
  while (pos + 8 <= file_size) {
    const std::string header = read_at(fd, pos, 8, path);
    if (header.size() < 8) break;
    const std::string_view tag = std::string_view(header).substr(0, 4);
    // A tag with a byte outside printable ASCII ends the walk without an error, so zero bytes
    // after the last chunk do no harm.
    if (std::any_of(tag.begin(), tag.end(), [](char c) {
          const auto b = static_cast<unsigned char>(c);
          return b < 32 || b > 126;
        }))
      break;
    const std::uint64_t size = be32(header, 4);
    // The sum is 64-bit, so a size near 4 GiB cannot wrap round and pass the test.
    if (pos + 8 + size > file_size) throw KorgKmpImportError("Chunk " + tag_literal(tag) + " overruns the file");
    if (tag == "SMD1") {
      layout.has_smd1 = true;
      layout.smd1_offset = pos + 8;
      layout.smd1_size = size;
    } else if (tag == "SMP1") {
      has_smp1 = true;
      smp1_offset = pos + 8;
      layout.smp1_size = size;
    }
    pos += 8 + size;
  }
  if (layout.has_smd1)
    layout.smd1_head = read_at(fd, layout.smd1_offset, std::min<std::uint64_t>(layout.smd1_size, 12), path);
  if (has_smp1) layout.smp1_head = read_at(fd, smp1_offset, std::min<std::uint64_t>(layout.smp1_size, 32), path);
  return layout;
}

int open_ksf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
  if (!S_ISREG(st.st_mode)) throw OSError("Not a regular file: " + quoted(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw_os_error(errno, path);
  return fd;
}

// The audio's rate after the checks every reader of the samples makes.
std::int64_t checked_rate(const KsfLayout& k) {
  if (!k.has_smd1) throw KorgKmpImportError(k.path + ": no SMD1 audio chunk (not a recognized .KSF)");
  // The attribute, channel and bit-depth bytes and the rate are read from this header, and
  // audio_bytes subtracts its 12 bytes; a smaller unsigned size would wrap to a huge length.
  if (k.smd1_size < 12) throw KorgKmpImportError(k.path + ": SMD1 chunk shorter than its own header");
  const auto attribute = static_cast<unsigned char>(k.smd1_head[4]);
  const auto channels = static_cast<unsigned char>(k.smd1_head[6]);
  const auto bits = static_cast<unsigned char>(k.smd1_head[7]);
  const bool compressed = (attribute & KSF_COMPRESSED) != 0;
  // Anything else read as 16-bit mono would be noise.
  if (channels != 1 || bits != 16 || compressed)
    throw KorgKmpImportError(k.path + ": unsupported KSF sample format (" + std::to_string(channels) + " channel(s), " +
                             std::to_string(bits) + "-bit" + (compressed ? ", compressed" : "") +
                             "); only uncompressed 16-bit mono samples can be read");
  const std::int64_t rate = be32(k.smd1_head, 0);
  if (rate == 0) throw KorgKmpImportError(k.path + ": sample rate 0 (not a usable .KSF)");
  return rate;
}

// The audio after the 12-byte header, with an odd last byte dropped: an SMD1 of 2013 bytes leaves
// 2001, rounded down to 2000, or 1000 frames.
std::uint64_t audio_bytes(const KsfLayout& k) { return (k.smd1_size - 12) & ~std::uint64_t{1}; }

// Makes its own size checks because read_ksf_loop calls it without checked_rate, and there a
// missing or short chunk means no loop, not an error.
std::optional<std::pair<std::int64_t, std::int64_t>> loop_of(const KsfLayout& k) {
  if (k.smp1_size < 32 || !k.has_smd1 || k.smd1_size < 12) return std::nullopt;
  if ((static_cast<unsigned char>(k.smd1_head[4]) & KSF_LOOP_OFF) != 0) return std::nullopt;
  const std::int64_t start = be32(k.smp1_head, 24);
  const std::int64_t stored_end = be32(k.smp1_head, 28);
  // The frame count in the header is limited to the frames the chunk has room for, so a loop
  // cannot reach past the audio.
  const std::int64_t frames =
      std::min<std::int64_t>(be32(k.smd1_head, 8), static_cast<std::int64_t>((k.smd1_size - 12) / 2));
  // The stored end is the last frame of the loop, the returned one is exclusive: start 100 and
  // stored end 999 of 1000 frames give (100, 1000), and a stored end of 5000 is cut to 1000 as
  // well.
  const std::int64_t end = std::min(stored_end + 1, frames);
  if (end > start) return std::make_pair(start, end);
  return std::nullopt;
}

// KSF samples are big-endian and WAV samples little-endian; the swap is done in place, and an
// unpaired last byte would stay as it is.
void swap_pairs(char* data, std::size_t bytes) {
  for (std::size_t i = 0; i + 1 < bytes; i += 2) std::swap(data[i], data[i + 1]);
}

// A fixed 44-byte header for PCM, one channel, 16 bits. holds_conversion compares it byte for
// byte, so after a change to a field, WAVs written before no longer match and new numbered copies
// appear beside them.
std::string wav_header(std::int64_t rate, std::uint64_t data_bytes) {
  std::string h = "RIFF";
  // RIFF counts what follows its own 8 bytes, 44 - 8 = 36 plus the audio: 2000 bytes of audio give
  // 2036.
  put_le(h, 36 + data_bytes, 4);
  h += "WAVEfmt ";
  put_le(h, 16, 4);
  put_le(h, 1, 2);
  put_le(h, 1, 2);
  put_le(h, static_cast<std::uint64_t>(rate), 4);
  put_le(h, static_cast<std::uint64_t>(rate) * 2, 4);
  put_le(h, 2, 2);
  put_le(h, 16, 2);
  h += "data";
  put_le(h, data_bytes, 4);
  return h;
}

void write_all(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Streams the KSF's audio as WAV blocks to `sink`.
template <typename Sink>
void convert_blocks(int ksf_fd, const KsfLayout& k, Sink&& sink) {
  const std::uint64_t total = audio_bytes(k);
  std::uint64_t done = 0;
  while (done < total) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_BYTES, total - done));
    std::string block = read_at(ksf_fd, k.smd1_offset + 12 + done, n, k.path);
    // walk_ksf has checked the size against the file, so a short block means the file shrank
    // meanwhile; going on would leave a WAV shorter than its header says.
    if (block.size() != n) throw KorgKmpImportError(k.path + ": the sample data ended early");
    swap_pairs(block.data(), block.size());
    if (!sink(block)) return;
    done += n;
  }
}

// Whether the file at `wav` already holds exactly the WAV the KSF converts to.
bool holds_conversion(const fs::path& wav, int ksf_fd, const KsfLayout& k, std::int64_t rate) {
  // Any failure to open counts as no match; O_NONBLOCK keeps a FIFO of that name from blocking the
  // import until fstat rules it out.
  const int fd = ::open(wav.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != 44 + audio_bytes(k))
    return false;
  const std::string path = wav.string();
  if (read_at(fd, 0, 44, path) != wav_header(rate, audio_bytes(k))) return false;
  std::uint64_t at = 44;
  bool same = true;
  convert_blocks(ksf_fd, k, [&](const std::string& block) {
    same = read_at(fd, at, block.size(), path) == block;
    at += block.size();
    return same;
  });
  return same;
}

std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name without its last extension; leading dots begin none.
std::string stem_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || name.find_first_not_of('.') > dot) return name;
  return name.substr(0, dot);
}

// A name stored in a Korg file may only name something inside the folders
// searched: no absolute path, no "..", and a real last component.
bool stays_inside(const std::string& name) {
  // A zero byte would end the name early in a system call, so the file opened would not be the one
  // checked; parse_kmp strips zeros only from the end of a name.
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
  std::size_t from = 0;
  std::string last;
  for (;;) {
    const std::size_t slash = name.find('/', from);
    last = name.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    // Refused in any position, even where the path would lead back inside: "a/../b" fails, "a/b"
    // passes.
    if (last == "..") return false;
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return !last.empty() && last != ".";
}

bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// For "/a/Piano.KMP" the folders are "/a/Piano" and then "/a"; the order decides which file wins
// when both hold the name.
std::vector<fs::path> search_dirs(const std::string& file) {
  const fs::path absolute = fs::absolute(file).lexically_normal();
  const fs::path folder = absolute.parent_path();
  return {folder / stem_of(base_name(file)), folder};
}

std::optional<fs::path> find_in(const std::vector<fs::path>& dirs, const std::string& name) {
  // Must come before the join, since `dir / name` with an absolute name discards dir.
  if (!stays_inside(name)) return std::nullopt;
  for (const auto& dir : dirs)
    if (fs::path p = dir / name; regular_file(p)) return p;
  return std::nullopt;
}

bool is_inside(const fs::path& folder, const fs::path& path) {
  // Purely textual, so the folder need not exist yet. With "/w" as the folder, "/w/Piano" gives
  // "Piano" and passes, "/w/.." gives ".." and fails, and "/w" itself gives "." and fails.
  const fs::path rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// The WAV of one KSF in `extract_dir`: a file with the same bytes is
// reused, any other file keeps its place and the WAV takes the next free
// "<stem>_<n>.wav". The WAV is written through `batch`, so it may still be
// pending under its name when this returns.
fs::path convert_ksf(const fs::path& ksf, const fs::path& extract_dir, const std::string& wav_stem,
                     std::optional<std::pair<std::int64_t, std::int64_t>>& loop, AtomicBatch& batch) {
  const std::string path = ksf.string();
  UniqueFd fd(open_ksf(path));
  const KsfLayout layout = walk_ksf(fd.get(), path);
  const std::int64_t rate = checked_rate(layout);
  loop = loop_of(layout);
  // The RIFF size field is 32-bit and holds the audio plus 36, so this is the most it can state;
  // checked before a name is taken or a byte written.
  if (audio_bytes(layout) > 0xFFFFFFFFull - 36)
    throw KorgKmpImportError(path + ": too long to be converted into a WAV file");
  for (std::int64_t n = 1;; ++n) {
    const fs::path wav = extract_dir / (wav_stem + (n == 1 ? "" : "_" + std::to_string(n)) + ".wav");
    // A WAV written earlier in this batch is not yet under its final name, so its temporary is
    // compared instead; two KSFs of the same stem but different audio thus get "Kick.wav" and
    // "Kick_2.wav".
    if (const auto tmp = batch.pending(wav)) {
      if (holds_conversion(*tmp, fd.get(), layout, rate)) return wav;
      continue;
    }
    struct stat st {};
    // lstat, not stat, so that a dangling symbolic link also counts as a taken name.
    if (::lstat(wav.c_str(), &st) == 0) {
      if (holds_conversion(wav, fd.get(), layout, rate)) return wav;
      continue;
    }
    batch.write_fd(wav, [&](int out) {
      const std::string header = wav_header(rate, audio_bytes(layout));
      write_all(out, header.data(), header.size(), wav.string());
      convert_blocks(fd.get(), layout, [&](const std::string& block) {
        write_all(out, block.data(), block.size(), wav.string());
        return true;
      });
    });
    return wav;
  }
}

}  // namespace

std::pair<std::string, std::int64_t> read_ksf_pcm(const std::string& path) {
  UniqueFd fd(open_ksf(path));
  const KsfLayout layout = walk_ksf(fd.get(), path);
  const std::int64_t rate = checked_rate(layout);
  std::string pcm = read_at(fd.get(), layout.smd1_offset + 12, static_cast<std::size_t>(audio_bytes(layout)), path);
  swap_pairs(pcm.data(), pcm.size());
  return {std::move(pcm), rate};
}

std::optional<std::pair<std::int64_t, std::int64_t>> read_ksf_loop(const std::string& path) {
  UniqueFd fd(open_ksf(path));
  return loop_of(walk_ksf(fd.get(), path));
}

Json read_kmp(const std::string& kmp_path, const std::string& extract_dir) {
  const KmpMultisample ms = parse_kmp(kmp_path);
  const auto dirs = search_dirs(kmp_path);
  const fs::path out_dir(extract_dir);
  fs::create_directories(out_dir);
  // What a killed import left half-written goes before this one writes.
  sweep_stale_temporaries(out_dir);

  std::vector<std::pair<const KmpZone*, fs::path>> found;
  Json missing = Json::array();
  for (const KmpZone& zone : ms.zones) {
    if (auto ksf = find_in(dirs, zone.sample_filename)) found.emplace_back(&zone, *ksf);
    else missing.push_back(zone.sample_filename);
  }

  struct Converted {
    fs::path wav;
    std::optional<std::pair<std::int64_t, std::int64_t>> loop;
  };
  // Keyed by the resolved path, so zones that share a KSF, also through a link, are converted
  // once. The pointers put in `converted` stay valid because a std::map does not move its elements
  // when it grows.
  std::map<std::string, Converted> by_ksf;
  // Every WAV is committed before the regions are described, since that
  // probes the files under their names.
  std::vector<const Converted*> converted;
  {
    AtomicBatch batch;
    for (const auto& [zone, ksf] : found) {
      std::error_code ec;
      fs::path key = fs::canonical(ksf, ec);
      if (ec) key = ksf;
      auto it = by_ksf.find(key.string());
      if (it == by_ksf.end()) {
        Converted c;
        c.wav = convert_ksf(ksf, out_dir, stem_of(base_name(zone->sample_filename)), c.loop, batch);
        it = by_ksf.emplace(key.string(), std::move(c)).first;
      }
      converted.push_back(&it->second);
    }
    batch.commit();
  }
  Json regions = Json::array();
  for (std::size_t i = 0; i < found.size(); ++i) {
    const KmpZone* zone = found[i].first;
    const Converted& c = *converted[i];
    Json region = Json::object();
    // Numbered over the zones that were found, so a missing sample leaves no gap in the ids.
    region["id"] = "kmp_rgn_" + std::to_string(regions.size() + 1);
    region["pitch_keycenter"] = zone->root_key;
    region["lokey"] = zone->lokey;
    region["hikey"] = zone->hikey;
    region["lovel"] = 1;
    region["hivel"] = 127;
    region["loop_mode"] = "loop_off";
    region["tune"] = static_cast<double>(zone->tune_cents) / 100.0;
    // The cents again in the fields the export requests carry (they hold no
    // "tune"), so a zone's tuning survives the road to any writer.
    region["coarse_tune"] = 0;
    region["fine_tune"] = zone->tune_cents;
    if (const auto& loop = c.loop) {
      region["loop_mode"] = "loop_forward";
      region["loop_start"] = loop->first;
      region["loop_end"] = loop->second;
    }
    model::NormalizeOptions options;
    options.original_reference = zone->sample_filename;
    options.resolved_path = c.wav.string();
    options.mapping_source = std::string(model::MAPPING_NATIVE);
    options.probe = [](const std::string& p) { return model::probe_audio(p); };
    regions.push_back(model::normalize_region(region, options));
  }

  Json result = Json::object();
  result["name"] = ms.name;
  result["project_name"] = ms.name;
  result["regions"] = regions;
  Json layer = Json::object();
  layer["name"] = "Main";
  layer["regions"] = regions;
  result["layers"] = Json::array({std::move(layer)});
  result["zones_total"] = static_cast<std::int64_t>(ms.zones.size());
  result["zones_resolved"] = static_cast<std::int64_t>(found.size());
  result["missing_samples"] = std::move(missing);
  result["key_mapping_mode"] = "native";
  return result;
}

Json read_ksc(const std::string& ksc_path, const std::string& extract_dir) {
  const auto dirs = search_dirs(ksc_path);
  const auto names = parse_ksc(ksc_path);
  if (names.empty()) throw KorgKmpImportError(ksc_path + ": no .KMP references found");
  const fs::path out_dir(extract_dir);
  auto error_entry = [](const std::string& name, const std::string& error) {
    Json entry = Json::object();
    entry["name"] = name;
    entry["error"] = error;
    entry["regions"] = Json::array();
    return entry;
  };
  Json instruments = Json::array();
  for (const auto& name : names) {
    const auto kmp = find_in(dirs, name);
    if (!kmp) {
      instruments.push_back(error_entry(name, "file not found"));
      continue;
    }
    // Two listed KMPs with the same stem share a folder; convert_ksf keeps their differing samples
    // apart by number.
    std::string folder_name = model::safe_name(stem_of(base_name(name)));
    if (folder_name.empty()) folder_name = "instrument";
    const fs::path folder = out_dir / folder_name;
    if (!is_inside(out_dir, folder)) {
      instruments.push_back(error_entry(name, "file not found"));
      continue;
    }
    // Only a KorgKmpImportError becomes an entry, after which the remaining KMPs are still read;
    // any other exception ends the whole import.
    try {
      instruments.push_back(read_kmp(kmp->string(), folder.string()));
    } catch (const KorgKmpImportError& e) {
      instruments.push_back(error_entry(name, e.what()));
    }
  }
  Json result = Json::object();
  result["project_name"] = stem_of(base_name(ksc_path));
  result["instruments"] = std::move(instruments);
  result["extracted_samples_dir"] = extract_dir;
  return result;
}

}  // namespace qm::formats::korg
