// The GIG reader's byte level: walking a file of 2000 regions and 500 waves
// (instruments, regions, 3lnk, dimension regions, pool; files per second),
// and decoding a 60 s stereo 24-bit wave in place against libsndfile reading
// the same samples from a WAV file (target: at most 1.2 times). Peak memory
// is the process's maximum resident size; the decode copies no data body.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "formats/gig/gig_chunks.hpp"
#include "formats/gig/gig_helper.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm::formats::gig;

// Builds GIG images in memory and times the reader's functions on them. gig_image nests
// instruments, regions and a wave pool for walk(), which parses the structure without decoding
// samples. long_wave_image holds one 60 s wave, which one benchmark decodes directly and the other
// first rewrites as a WAV, so both read the same samples. The images are static because the
// benchmark library may call a function several times while it chooses an iteration count.
std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// instruments x regions_each regions over `waves` waves of `frames` frames.
std::string gig_image(int instruments, int regions_each, int waves, int frames, int channels) {
  std::string lins;
  for (int i = 0; i < instruments; ++i) {
    std::string regions;
    for (int r = 0; r < regions_each; ++r) {
      // With 500 regions per instrument and 500 waves, w equals r in each instrument, so the four
      // instruments share each wave.
      const int w = (i * regions_each + r) % waves;
      std::vector<std::string> wsmp{build_wsmp(60), build_wsmp(61)};
      std::vector<std::string> ewa{build_3ewa(0, 64), build_3ewa(0, 127)};
      regions += list("rgn ", chunk("rgnh", build_rgnh(r % 128, r % 128, 0, 127)) + chunk("wsmp", wsmp[0]) +
                                  chunk("wlnk", build_wlnk(w)) + chunk("3lnk", build_3lnk({w, (w + 1) % waves}, 2)) +
                                  build_3prg(wsmp, ewa));
    }
    lins += list("ins ", chunk("insh", build_insh(regions_each, 0, i)) + list("lrgn", regions) + info("I"));
  }
  std::string pool, offsets;
  const std::string pcm(static_cast<std::size_t>(frames) * channels * 3, '\x11');
  for (int w = 0; w < waves; ++w) {
    // Taken before the entry is appended, so the offset points at the entry's start, counted from
    // the first one, whose offset is 0.
    offsets += u32(static_cast<std::uint32_t>(pool.size()));
    pool += build_wave_entry(pcm, channels, 44100, 24, "w" + std::to_string(w));
  }
  // The vers body needs its explicit length: built from the bare literal, the string would end at
  // the first zero byte and be empty.
  std::string body = "DLS " + chunk("colh", u32(instruments)) + chunk("vers", std::string("\0\0\2\0\0\0\0\0", 8)) +
                     chunk("ptbl", u32(8) + u32(waves) + offsets) + list("lins", lins) + list("wvpl", pool) +
                     info("Bench");
  return chunk("RIFF", body);
}

// Parsing starts at byte 12, past the RIFF id, the size and the form type, 4 bytes each. The image
// must hold the lists gig_image writes, since the lookup results are dereferenced directly. The
// returned sum, 2000 + 500 + 500 = 3000 for the benchmark's image, gives the caller one value to
// keep alive.
std::size_t walk(const std::string& data) {
  const std::size_t end = data.size();
  const int version = parse_version_major(data, 12, end);
  const auto offsets = parse_ptbl(data, 12, end);
  const auto wvpl = find_list(data, 12, end, "wvpl");
  const auto pool = walk_wave_pool(data, wvpl->first, wvpl->second);
  std::size_t regions = 0;
  const auto lins = find_list(data, 12, end, "lins");
  for (const ByteRange& ins : find_all_lists(data, lins->first, lins->second, "ins ")) {
    read_name(data, ins.first, ins.second, "Instrument");
    const auto lrgn = find_list(data, ins.first, ins.second, "lrgn");
    for (const ByteRange& rgn : find_all_lists(data, lrgn->first, lrgn->second, "rgn ")) {
      const RegionHeader h = parse_rgnh(data, rgn.first, rgn.second);
      const Link3 link = parse_3lnk(data, rgn.first, rgn.second, version);
      const auto prg = find_list(data, rgn.first, rgn.second, "3prg");
      const auto ewl = find_all_lists(data, prg->first, prg->second, "3ewl");
      for (std::size_t i = 0; i < ewl.size(); ++i) {
        benchmark::DoNotOptimize(parse_wsmp(data, ewl[i].first, ewl[i].second));
        benchmark::DoNotOptimize(parse_volume_pan(data, ewl[i].first, ewl[i].second));
        // The bounds come from the full 3ewl list and an index into it, so the list is gathered
        // before this loop; null stands for a region without dimensions.
        benchmark::DoNotOptimize(velocity_bounds(data, ewl, static_cast<std::int64_t>(i),
                                                 link.dims.empty() ? nullptr : &link.dims[0], version, h.lovel,
                                                 h.hivel));
      }
      ++regions;
    }
  }
  return regions + offsets.size() + pool.size();
}

using qm::bench::report_memory;

void BM_WalkGig2000Regions500Waves(benchmark::State& state) {
  static const std::string image = gig_image(4, 500, 500, 64, 1);
  for (auto _ : state) benchmark::DoNotOptimize(walk(image));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  report_memory(state);
}

constexpr int kFrames = 60 * 44100;

const std::string& long_wave_image() {
  static const std::string image = [] {
    std::string pcm(static_cast<std::size_t>(kFrames) * 2 * 3, '\0');
    // The product with 31 repeats every 256 bytes; adding i >> 9 shifts the pattern by one every
    // 512 bytes, so byte 512 is 1 where byte 0 is 0.
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 31 + (i >> 9));
    // Skips 12 bytes of list header and 8 of chunk header to lift the 16-byte fmt body out of an
    // empty entry; this relies on fmt being the entry's first chunk.
    return list("wave", chunk("fmt ", build_wave_entry("", 2, 44100, 24, "").substr(20, 16)) + chunk("data", pcm));
  }();
  return image;
}

void BM_ExtractWave60sStereo24(benchmark::State& state) {
  const std::string& image = long_wave_image();
  // The image is a single wave list, so walking it from byte 0 as if it were a pool yields that
  // wave as entry 0.
  const auto pool = walk_wave_pool(image, 0, image.size());
  for (auto _ : state) {
    auto wave = extract_wave_pcm(image, pool.at(0));
    benchmark::DoNotOptimize(wave->ints.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames * 6);
  report_memory(state);
}

void BM_LibsndfileWav60sStereo24(benchmark::State& state) {
  const fs::path path = fs::temp_directory_path() / ("qm_gig_reader_bench_" + std::to_string(::getpid()) + ".wav");
  {
    // The inner scope frees the decoded copy, about 20 MiB of ints, before the timed loop.
    const std::string& image = long_wave_image();
    const auto pool = walk_wave_pool(image, 0, image.size());
    const auto wave = extract_wave_pcm(image, pool.at(0));
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    sf_writef_int(f, wave->ints.data(), kFrames);
    sf_close(f);
  }
  for (auto _ : state) {
    // libsndfile wants the format zeroed when it opens a WAV for reading. Opening, allocating and
    // closing are timed too.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<int> ints(static_cast<std::size_t>(info.frames) * 2);
    sf_readf_int(f, ints.data(), info.frames);
    sf_close(f);
    benchmark::DoNotOptimize(ints.data());
  }
  fs::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrames * 6);
  report_memory(state);
}

}  // namespace

BENCHMARK(BM_WalkGig2000Regions500Waves)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractWave60sStereo24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibsndfileWav60sStereo24)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
