/*
 * Builds synthetic GIG files in memory as nested RIFF strings, takes such files apart again for
 * checking, and makes reference audio by running sox. Construction goes from the inside out: zones
 * become regions, regions become instruments, and gig_file joins these with the wave pool and its
 * offset table. Raw payload overrides, extra offsets and version options let a caller produce
 * unusual or inconsistent files. The reading side flattens the chunk tree into a list that can be
 * searched by id. State is passed through arguments and return values, apart from files on disk
 * and child processes.
 */
#include "gig_fixture.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

#include "formats/gig/gig_chunks.hpp"

namespace qm::formats::gig::testing {

namespace {

std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string zone_wsmp(const FixtureZone& z) {
  return build_wsmp(z.unity_note, z.fine_tune, z.gain, z.loop_start, z.loop_end);
}

}  // namespace

// Encodes a 3lnk payload by hand: the index count, fixed 8-byte dimension slots, then the pool
// indices. Dimensions beyond the slot count are dropped, while unused slots stay zero. An index of
// -1 is written as 0xFFFFFFFF, the same as an unused entry.
std::string link_payload(const std::vector<FixtureDimension>& dims, const std::vector<std::int64_t>& indices,
                         int version) {
  const std::size_t slots = version > 2 ? 8 : 5;
  std::string out = u32(static_cast<std::uint32_t>(indices.size()));
  for (std::size_t s = 0; s < slots; ++s) {
    std::string def(8, '\0');
    if (s < dims.size()) {
      def[0] = static_cast<char>(dims[s].dimension);
      def[1] = static_cast<char>(dims[s].bits);
      def[2] = static_cast<char>(dims[s].bit_position);
      // Mask of the index bits this dimension occupies: 2 bits at position 1 give ((1 << 2) - 1)
      // << 1 = 6.
      def[3] = static_cast<char>(((1 << dims[s].bits) - 1) << dims[s].bit_position);
      def[4] = static_cast<char>(dims[s].zones);
    }
    out += def;
  }
  for (std::int64_t i : indices) out += u32(static_cast<std::uint32_t>(i));
  // Pads the index table to 32 entries; a longer list is written whole, without padding.
  for (std::size_t i = indices.size(); i < 32; ++i) out += u32(0xFFFFFFFFu);
  return out;
}

// A region needs at least one zone, because the region-level wsmp and wlnk are taken from the
// first and at(0) throws otherwise.
std::string region_list(const FixtureRegion& region) {
  std::vector<std::int64_t> pool;
  std::string ewls;
  std::vector<std::string> wsmps;
  for (const FixtureZone& z : region.zones) {
    pool.push_back(z.pool_index);
    wsmps.push_back(zone_wsmp(z));
    // A non-empty ewa is used verbatim, so pan and velocity_upper_limit then have no effect.
    const std::string ewa = z.ewa.empty() ? build_3ewa(z.pan, z.velocity_upper_limit) : z.ewa;
    ewls += list("3ewl", chunk("3ewa", ewa) + (z.no_wsmp ? std::string() : chunk("wsmp", wsmps.back())));
  }
  // A single zone gives 0 even if velocity_zones is set; with several, a nonzero velocity_zones
  // overrides the actual zone count.
  const std::int64_t zones =
      region.zones.size() > 1 ? (region.velocity_zones ? region.velocity_zones : std::int64_t(region.zones.size())) : 0;
  std::string body =
      chunk("rgnh", build_rgnh(region.lokey, region.hikey, region.lovel, region.hivel, region.key_group));
  // Written even when the first zone sets no_wsmp, which only removes the copy inside that zone's
  // 3ewl.
  body += chunk("wsmp", wsmps.at(0));
  body += chunk("wlnk", build_wlnk(pool.at(0)));
  body += chunk("3lnk", region.link.empty() ? build_3lnk(pool, zones) : region.link);
  body += list("3prg", ewls);
  return list(region.list_type, body);
}

std::string instrument_list(const FixtureInstrument& instrument) {
  std::string regions;
  for (const FixtureRegion& r : instrument.regions) regions += region_list(r);
  return list("ins ",
              chunk("insh", build_insh(static_cast<std::int64_t>(instrument.regions.size()), 0, instrument.program)) +
                  list("lrgn", regions) + info(instrument.name));
}

std::string gig_file(const std::vector<FixtureInstrument>& instruments, const std::vector<FixtureWave>& waves,
                     const std::string& name, const FixtureFile& options) {
  std::string lins;
  for (const FixtureInstrument& i : instruments) lins += instrument_list(i);
  std::string pool;
  std::string offsets;
  std::vector<std::uint64_t> entries;
  for (const FixtureWave& w : waves) {
    // Taken before the entry is appended, so each offset counts from the first byte after the wvpl
    // list type.
    entries.push_back(pool.size());
    std::string entry = build_wave_entry(w.pcm, w.channels, w.sample_rate, w.bits, w.name, w.loop_start, w.loop_end);
    if (w.compressed) {
      // The ewav chunk goes at the end of the wave list, which grows by it.
      entry += chunk("ewav", std::string(4, '\0'));
      // Bytes 4 to 7 hold the list size. It grows by 12: an 8-byte chunk header plus the 4-byte
      // payload.
      entry.replace(4, 4, u32(u32_at(entry, 4) + 12));
    }
    pool += entry;
  }
  // Extra offsets have no wave behind them, yet they are included in the ptbl entry count.
  for (std::uint64_t extra : options.extra_offsets) entries.push_back(extra);
  // 64-bit entries store the high half first, each half little-endian: 0x100000002 becomes the
  // words 1, 2.
  for (std::uint64_t e : entries)
    offsets += options.ptbl64 ? u32(static_cast<std::uint32_t>(e >> 32)) + u32(static_cast<std::uint32_t>(e))
                              : u32(static_cast<std::uint32_t>(e));
  std::string body = "DLS ";
  body += chunk("colh", u32(static_cast<std::uint32_t>(instruments.size())));
  std::string vers(8, '\0');
  vers[2] = static_cast<char>(options.version);
  body += chunk("vers", vers);
  body += chunk("ptbl", u32(8) + u32(static_cast<std::uint32_t>(entries.size())) + offsets);
  body += list("lins", lins);
  body += list("wvpl", pool);
  body += info(name);
  return chunk("RIFF", body);
}

namespace {

// Appends chunks in file order, each list before its children. Offsets are absolute in the file,
// even for nested chunks.
void walk_into(const std::string& file, std::size_t from, std::size_t to, int depth, std::vector<ChunkRef>& out) {
  std::size_t at = from;
  while (at + 8 <= to) {
    const std::uint32_t size = u32_at(file, at + 4);
    // A chunk claiming more than its parent holds is cut at the parent's end, so its payload is
    // shorter than its size field says.
    const std::size_t end = std::min<std::size_t>(to, at + 8 + size);
    ChunkRef ref;
    ref.offset = at;
    ref.depth = depth;
    // A list too short to hold its 4-byte type falls through and is recorded as a plain chunk.
    if ((file.compare(at, 4, "LIST") == 0 || file.compare(at, 4, "RIFF") == 0) && at + 12 <= end) {
      ref.is_list = true;
      ref.id = file.substr(at + 8, 4);
      ref.payload = file.substr(at + 12, end - at - 12);
      out.push_back(ref);
      walk_into(file, at + 12, end, depth + 1, out);
    } else {
      ref.id = file.substr(at, 4);
      ref.payload = file.substr(at + 8, end - at - 8);
      out.push_back(ref);
    }
    // Chunks are padded to even length, and the pad byte is not in the size: size 5 at offset 0
    // puts the next chunk at 14.
    at = at + 8 + size + (size & 1);
  }
}

}  // namespace

// Reads little-endian, so bytes 34 12 00 00 give 0x1234. Throws std::out_of_range past the end.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
  return v;
}

std::vector<ChunkRef> walk_riff(const std::string& file) {
  std::vector<ChunkRef> out;
  walk_into(file, 0, file.size(), 0, out);
  return out;
}

// Searches every depth. Lists match by their type, such as "3ewl", and their payload starts after
// that type.
std::vector<std::string> payloads_of(const std::string& file, const std::string& id) {
  std::vector<std::string> out;
  for (const ChunkRef& c : walk_riff(file))
    if (c.id == id) out.push_back(c.payload);
  return out;
}

// The encoding text goes in unquoted so that it can carry several sox options. With two channels
// the first gets freq and the second 997 Hz, which makes swapped channels detectable; -D turns off
// dither, which would add noise to the samples.
std::string sox_tone(const std::filesystem::path& dir, const std::string& name, const std::string& encoding,
                     int channels, double seconds, int rate, int freq) {
  const std::string path = (dir / name).string();
  int status = -1;
  const std::string out = run_command("sox -D -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " +
                                          encoding + " " + shell_quote(path) + " synth " + std::to_string(seconds) +
                                          " sine " + std::to_string(freq) + " sine 997 vol 0.9",
                                      &status);
  if (status != 0) throw std::runtime_error("sox failed: " + out);
  return path;
}

std::string wav_data(const std::filesystem::path& path) {
  const std::string bytes = read_bytes(path);
  // Starts after the 12-byte RIFF/WAVE header. Without a data chunk the result is empty.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = u32_at(bytes, at + 4);
    if (bytes.compare(at, 4, "data") == 0) return bytes.substr(at + 8, size);
    at += 8 + size + (size & 1);
  }
  return {};
}

std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (std::int16_t s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::string pcm24(const std::vector<std::int32_t>& samples) {
  std::string out;
  for (std::int32_t s : samples) {
    const auto u = static_cast<std::uint32_t>(s);
    // Keeps the low three bytes, lowest first, so -2 becomes FE FF FF; bits above 24 are
    // discarded.
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  }
  return out;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened yields an empty string, not an exception.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Single quotes cannot be escaped inside single quotes, so each one closes the string, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Throws only if the pipe cannot be opened. A failing command is reported through status, which is
// -1 when it did not exit normally, for example when killed by a signal.
std::string run_command(const std::string& command, int* status) {
  // Merges stderr into the captured text, which is how sox_tone gets its error message. In a
  // compound command the redirection applies to the last part only.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  const int rc = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace qm::formats::gig::testing
