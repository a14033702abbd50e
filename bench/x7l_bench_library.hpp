/*
 * Makes large libraries for timing runs and reads the process's own I/O and memory figures from
 * /proc. write_sparse_library has the builder lay out a container, keeps its bytes up to the sixth
 * block, then writes that block's headers itself at computed offsets. LibrarySpec fixes both those
 * offsets and the sample counts in the metadata, so the two have to agree. For a peak, call
 * reset_peak before the measured work and peak_kib after it.
 */
#pragma once
// Generated X7L libraries for the X7L benchmarks: the metadata from the test
// builder, the DWIM block (placed last) written around holes, so that a
// library of gigabytes costs no memory and little disk to make.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "../tests/formats/x7l/x7l_builder.hpp"

namespace qm::bench::x7l {

struct LibrarySpec {
  int waveforms = 1000;
  int keybanks = 32;    // per waveform, channels included
  bool stereo = false;  // key banks in left/right pairs
  std::uint64_t blob_bytes = 0;
  int performances = 256;
  int parts = 4;
  int elements = 4;  // per part
};

inline void write_sparse_library(const std::string& path, const LibrarySpec& spec) {
  x7ltest::Library lib;
  const int voices = spec.stereo ? spec.keybanks / 2 : spec.keybanks;
  for (int w = 0; w < spec.waveforms; ++w) {
    x7ltest::Waveform wave;
    wave.program_id = 0x10000 + std::uint32_t(w);
    wave.name = std::to_string(w) + ":Wave " + std::to_string(w);
    for (int k = 0; k < spec.keybanks; ++k) {
      const int v = spec.stereo ? k / 2 : k;
      x7ltest::KeyBank kb;
      // The voices split the 128 keys without gaps: with 10 voices, voice 3 gets 3 * 128 / 10 = 38
      // up to 51 - 1 = 50. Both banks of a stereo pair share v and so the range, which needs an
      // even bank count.
      kb.key_low = std::uint8_t(v * 128 / voices);
      kb.key_high = std::uint8_t((v + 1) * 128 / voices - 1);
      kb.root_key = kb.key_low;
      kb.channels = spec.stereo ? 2 : 1;
      kb.loop_mode = 0;
      kb.loop_start = 1000;
      kb.loop_end = std::uint32_t(spec.blob_bytes / 2 - 1);
      kb.sample_count = std::uint32_t(spec.blob_bytes / 2);
      wave.keybanks.push_back(kb);
    }
    wave.audio = "";
    lib.waveforms.push_back(wave);
  }
  for (int p = 0; p < spec.performances; ++p) {
    x7ltest::Performance perf;
    perf.program_id = 0x20000 + std::uint32_t(p);
    perf.name = std::to_string(p) + ":Perf " + std::to_string(p);
    perf.common_name = "Perf " + std::to_string(p);
    for (int part = 0; part < spec.parts; ++part) {
      x7ltest::Part pt;
      pt.name = "Part " + std::to_string(part);
      for (int e = 0; e < spec.elements; ++e) {
        x7ltest::Element el;
        el.waveform_number =
            std::uint16_t((p * spec.parts * spec.elements + part * spec.elements + e) % spec.waveforms);
        pt.elements.push_back(el);
      }
      perf.parts.push_back(pt);
    }
    lib.performances.push_back(perf);
  }
  const auto built = x7ltest::build_container(x7ltest::container_of(lib));
  const std::uint64_t dwim_at = built.block_offsets[5];
  // A count word, then a length word and a blob per bank: 20 banks of 441000 bytes give 4 + 20 *
  // 441004 = 8820084. The item's own 8-byte tag and size are not included.
  const std::uint64_t item_payload = 4 + std::uint64_t(spec.keybanks) * (4 + spec.blob_bytes);
  const std::uint64_t block_size = 4 + std::uint64_t(spec.waveforms) * (8 + item_payload);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  auto at = [&](std::uint64_t off, const std::string& bytes) {
    if (::pwrite(fd, bytes.data(), bytes.size(), off_t(off)) != ssize_t(bytes.size())) std::abort();
  };
  at(0, built.bytes.substr(0, dwim_at));
  at(dwim_at, "DWIM" + x7ltest::be32(std::uint32_t(block_size)) + x7ltest::be32(std::uint32_t(spec.waveforms)));
  std::uint64_t cur = dwim_at + 12;
  for (int w = 0; w < spec.waveforms; ++w) {
    at(cur, "Data" + x7ltest::be32(std::uint32_t(item_payload)) + x7ltest::be32(std::uint32_t(spec.keybanks)));
    std::uint64_t pos = cur + 12;
    // Only the length words are written; the step over each blob leaves the hole, which reads back
    // as zeros.
    for (int k = 0; k < spec.keybanks; ++k, pos += 4 + spec.blob_bytes)
      at(pos, x7ltest::be32(std::uint32_t(spec.blob_bytes)));
    cur += 8 + item_payload;
  }
  // The last write ends at a length word, so the file must be extended to take in the final blob.
  if (::ftruncate(fd, off_t(cur)) != 0) std::abort();
  ::close(fd);
}

inline std::uint64_t proc_value(const char* file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // stoull skips the padding before the number and stops at a unit such as " kB". A missing key
    // or unreadable file gives 0.
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()));
  }
  return 0;
}
inline std::uint64_t bytes_read_so_far() { return proc_value("/proc/self/io", "rchar: "); }
// The peak resident size since the last reset_peak, in KiB.
inline std::uint64_t peak_kib() { return proc_value("/proc/self/status", "VmHWM:"); }
// Writing 5 lowers VmHWM to the current resident size, not to zero, so memory already held still
// counts in the next peak.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace qm::bench::x7l
