// Whole General MIDI banks made by another editor, imported through
// POST /api/sf2/load and sent back unchanged to POST /api/project/export-sf2:
// every source preset comes back at its bank and program with its name, the
// melodic programs sound at the source's level and pitch in fluidsynth, the
// independent readers read the bank, and the sample data stays the source's.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <algorithm>
#include <tuple>

#include "../../../formats/sf2/sf2_offset_bank.hpp"
#include "../../../http/http_backend_process.hpp"
#include "../sampler_routes_support.hpp"
#include "../../../http/http_test_client.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

constexpr const char* kToken = "sf2-gm-token";
const std::string kBearer = std::string("Bearer ") + kToken;
const fs::path kTimBank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
const fs::path kFluidBank = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

using sampler_routes::capture;
using sampler_routes::run;

std::uint32_t u32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// What the test compares of a bank, read from its bytes: the presets
// (bank, program, name) and the size of its sample data.
struct BankFacts {
  std::set<std::tuple<int, int, std::string>> presets;
  std::uint64_t smpl_bytes = 0;
};

BankFacts bank_facts(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  BankFacts facts;
  for (std::size_t at = 12; at + 12 <= b.size();) {
    const std::uint32_t size = u32(b, at + 4);
    const std::string type = b.substr(at + 8, 4);
    for (std::size_t sub = at + 12; sub + 8 <= std::min<std::size_t>(b.size(), at + 8 + size);) {
      const std::string id = b.substr(sub, 4);
      const std::uint32_t len = u32(b, sub + 4);
      if (id == "smpl") facts.smpl_bytes = len;
      if (type == "pdta" && id == "phdr") {
        for (std::size_t r = sub + 8; r + 2 * 38 <= sub + 8 + len; r += 38) {
          std::string name = b.substr(r, 20);
          name = name.substr(0, name.find('\0'));
          facts.presets.emplace(u16(b, r + 22), u16(b, r + 20), name);
        }
      }
      sub += 8 + len + (len & 1);
    }
    at += 8 + size + (size & 1);
  }
  return facts;
}

// Half a second of `note` at velocity 100 on channel 0 after a program
// change to `program`, as a format-0 standard MIDI file.
void write_midi_note(const fs::path& path, int program, int note) {
  const auto p = static_cast<unsigned char>(program), n = static_cast<unsigned char>(note);
  const unsigned char track[] = {0x00, 0xC0, p, 0x00, 0x90, n, 100, 0x83, 0x60, 0x80, n, 0, 0x00, 0xFF, 0x2F, 0x00};
  std::ofstream out(path, std::ios::binary);
  const unsigned char head[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0};
  out.write(reinterpret_cast<const char*>(head), sizeof head);
  const unsigned char trk[] = {'M', 'T', 'r', 'k', 0, 0, 0, static_cast<unsigned char>(sizeof track)};
  out.write(reinterpret_cast<const char*>(trk), sizeof trk);
  out.write(reinterpret_cast<const char*>(track), sizeof track);
}

// The level (RMS in dB over the whole render) and the frequency of the
// strongest spectral peak between 40 Hz and 5 kHz of one render.
struct Heard {
  double level_db = -200.0;
  double peak_hz = 0.0;
};

void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2.0 * M_PI / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> wn(1.0);
      for (std::size_t k = 0; k < len / 2; ++k, wn *= w) {
        const auto u = a[i + k], v = a[i + k + len / 2] * wn;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

Heard listen(const fs::path& wav) {
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<float> data(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  Heard heard;
  double sum = 0.0;
  for (float v : data) sum += static_cast<double>(v) * v;
  heard.level_db = 10.0 * std::log10(std::max(sum / std::max<std::size_t>(1, data.size()), 1e-20));
  constexpr std::size_t kWindow = 16384;
  const auto from = static_cast<std::size_t>(info.samplerate / 20);
  if (static_cast<std::size_t>(info.frames) < from + kWindow) return heard;
  std::vector<std::complex<double>> a(kWindow);
  for (std::size_t i = 0; i < kWindow; ++i) {
    const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / (kWindow - 1));
    a[i] = hann * data[(from + i) * static_cast<std::size_t>(info.channels)];
  }
  fft(a);
  const double bin_hz = static_cast<double>(info.samplerate) / kWindow;
  std::size_t best = 0;
  for (auto k = static_cast<std::size_t>(40.0 / bin_hz); k < static_cast<std::size_t>(5000.0 / bin_hz); ++k)
    if (best == 0 || std::abs(a[k]) > std::abs(a[best])) best = k;
  const double l = std::log(std::abs(a[best - 1]) + 1e-30), c = std::log(std::abs(a[best]) + 1e-30),
               r = std::log(std::abs(a[best + 1]) + 1e-30);
  heard.peak_hz = (static_cast<double>(best) + 0.5 * (l - r) / (l - 2.0 * c + r)) * bin_hz;
  return heard;
}

class ExportSf2GmBanks : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_sf2_gm_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()}},
        free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    backend_.reset();
    fs::remove_all(root_);
  }

  qm::testing::ClientResponse post(const std::string& target, const Json& body) {
    return http_request(backend_->port(), "POST", target,
                        {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                        qm::to_json_text(body, qm::JsonStyle::Http));
  }

  // The bank imported and exported again unchanged, at `out`.
  void round_trip(const fs::path& source, const std::string& name, const fs::path& out) {
    const auto loaded = post("/api/sf2/load", Json{{"sf2_path", source.string()}});
    ASSERT_EQ(loaded.status, 200) << loaded.body.substr(0, 2000);
    Json regions = Json::parse(loaded.body)["regions"];
    ASSERT_FALSE(regions.empty());
    const auto answer = post("/api/project/export-sf2", Json{{"project_name", name}, {"regions", std::move(regions)}});
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 2000);
    std::ofstream(out, std::ios::binary) << answer.body;
  }

  // Every source preset back at its bank and program with its name, and no
  // more sample data than the source holds (2 % for the per-sample padding).
  static void expect_same_presets_and_samples(const fs::path& source, const fs::path& exported) {
    const BankFacts in = bank_facts(source), out = bank_facts(exported);
    ASSERT_FALSE(in.presets.empty());
    std::set<std::tuple<int, int, std::string>> missing, extra;
    for (const auto& p : in.presets)
      if (!out.presets.count(p)) missing.insert(p);
    for (const auto& p : out.presets)
      if (!in.presets.count(p)) extra.insert(p);
    EXPECT_TRUE(missing.empty()) << missing.size() << " source presets missing, first: bank "
                                 << std::get<0>(*missing.begin()) << " program " << std::get<1>(*missing.begin()) << " "
                                 << std::get<2>(*missing.begin());
    EXPECT_TRUE(extra.empty()) << extra.size() << " presets not in the source";
    EXPECT_LE(static_cast<double>(out.smpl_bytes), 1.02 * static_cast<double>(in.smpl_bytes))
        << "exported sample data " << out.smpl_bytes << " bytes, source " << in.smpl_bytes;
  }

  // Each program and note rendered by fluidsynth from both banks, dry and
  // through fluidsynth's own reverb and chorus (a lost effect send changes
  // only the second's level; the pitch is read from the dry render).
  void expect_sounds_like_source(const fs::path& source, const fs::path& exported, const std::vector<int>& programs,
                                 const std::vector<int>& notes) {
    for (const int program : programs) {
      for (const int note : notes) {
        const std::string stem = (root_ / ("p" + std::to_string(program) + "_" + std::to_string(note))).string();
        write_midi_note(stem + ".mid", program, note);
        for (const bool effects : {false, true}) {
          SCOPED_TRACE("program " + std::to_string(program) + " note " + std::to_string(note) +
                       (effects ? " with reverb and chorus" : " dry"));
          // Both banks rendered side by side, each loading only the samples
          // the note plays (a whole bank is 148 MB).
          const std::string wav[2] = {stem + (effects ? "_fx" : "") + "_in.wav",
                                      stem + (effects ? "_fx" : "") + "_out.wav"};
          std::string both;
          for (int b = 0; b < 2; ++b)
            both += std::string("fluidsynth -ni ") + (effects ? "" : "-R 0 -C 0 ") +
                    "-o synth.dynamic-sample-loading=1 -r 44100 -F '" + wav[b] + "' '" +
                    (b == 0 ? source : exported).string() + "' '" + stem + ".mid' >/dev/null 2>&1 & p" +
                    std::to_string(b) + "=$!; ";
          // Both are waited for, whichever fails.
          ASSERT_EQ(run(both + "wait $p0; a=$?; wait $p1 && [ $a -eq 0 ]"), 0);
          Heard heard[2];
          for (int b = 0; b < 2; ++b) heard[b] = listen(wav[b]);
          ASSERT_GT(heard[0].level_db, -100.0) << "the source is silent";
          EXPECT_NEAR(heard[1].level_db, heard[0].level_db, 1.5);
          if (effects) continue;
          ASSERT_GT(heard[0].peak_hz, 0.0);
          EXPECT_NEAR(1200.0 * std::log2(heard[1].peak_hz / heard[0].peak_hz), 0.0, 3.0)
              << heard[1].peak_hz << " Hz against the source's " << heard[0].peak_hz << " Hz";
        }
      }
    }
  }

  fs::path root_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(ExportSf2GmBanks, TimGm6mbComesBackWholeAndSoundsAsTheSource) {
  if (!fs::exists(kTimBank)) GTEST_SKIP() << kTimBank << " is not installed (package timgm6mb-soundfont)";
  const fs::path out = root_ / "tim.sf2";
  ASSERT_NO_FATAL_FAILURE(round_trip(kTimBank, "TimGM6mb", out));
  expect_same_presets_and_samples(kTimBank, out);
  // Program 80's second layer bends its pitch with the modulation envelope:
  // without it its two detuned layers beat apart from the source's.
  expect_sounds_like_source(kTimBank, out, {0, 24, 40, 56, 65, 73, 80}, {48, 60, 72});

  // The independent readers take the bank: sf2dump names its presets, and
  // polyphone makes as many instruments of it as of the source.
  const std::string dump = capture("sf2dump '" + out.string() + "' 2>&1");
  EXPECT_NE(dump.find("Piano 1"), std::string::npos) << dump.substr(0, 2000);
  EXPECT_NE(dump.find("Square Wave"), std::string::npos) << dump.substr(0, 2000);
  std::size_t sfz_files[2] = {0, 0};
  for (int b = 0; b < 2; ++b) {
    const fs::path poly = root_ / ("poly" + std::to_string(b));
    fs::create_directories(poly);
    EXPECT_EQ(run("QT_QPA_PLATFORM=offscreen polyphone -3 -i '" + (b == 0 ? kTimBank : out).string() + "' -d '" +
                  poly.string() + "' -o back"),
              0);
    for (const auto& entry : fs::recursive_directory_iterator(poly)) sfz_files[b] += entry.path().extension() == ".sfz";
  }
  EXPECT_GT(sfz_files[0], 100u);
  EXPECT_EQ(sfz_files[1], sfz_files[0]);
}

TEST_F(ExportSf2GmBanks, FluidR3GmFitsTheFormatAndComesBackWhole) {
  if (!fs::exists(kFluidBank)) GTEST_SKIP() << kFluidBank << " is not installed (package fluid-soundfont-gm)";
  const fs::path out = root_ / "fluid.sf2";
  ASSERT_NO_FATAL_FAILURE(round_trip(kFluidBank, "FluidR3_GM", out));
  expect_same_presets_and_samples(kFluidBank, out);
  // The piano, the guitar, the violin and the flute hold and release their
  // notes over seconds and send them to the reverb, the lead to the chorus
  // too; the lead plays its two layers through a resonant low-pass filter,
  // which fluidsynth sounds quieter than the bare samples.
  // Synth Bass 2 stacks each of its zones twice to play louder: both stay.
  expect_sounds_like_source(kFluidBank, out, {0, 24, 39, 40, 56, 65, 73, 80}, {48, 60, 72});
}

// The left channel of a render.
std::vector<float> left_channel(const fs::path& wav) {
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<float> data(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  std::vector<float> left;
  for (std::size_t i = 0; i < data.size(); i += static_cast<std::size_t>(info.channels)) left.push_back(data[i]);
  return left;
}

// A bank that starts its zones at offsets into the samples they share, made
// of TimGM6mb's samples as big GM banks are made, comes back holding each
// sample once: our reader finds every zone at its offset and loop in the
// shared sample, and fluidsynth plays the same slice from both banks.
TEST_F(ExportSf2GmBanks, ZonesAtOffsetsIntoSharedSamplesComeBackSharingThem) {
  if (!fs::exists(kTimBank)) GTEST_SKIP() << kTimBank << " is not installed (package timgm6mb-soundfont)";
  std::ifstream tim_in(kTimBank, std::ios::binary);
  const std::string tim((std::istreambuf_iterator<char>(tim_in)), std::istreambuf_iterator<char>());
  const formats::sf2::testing::OffsetBank bank = formats::sf2::testing::offset_zone_bank(tim, 12);
  ASSERT_EQ(bank.zones.size(), 48u);
  const fs::path source = root_ / "offsets.sf2", out = root_ / "offsets_back.sf2";
  std::ofstream(source, std::ios::binary) << bank.bytes;
  ASSERT_NO_FATAL_FAILURE(round_trip(source, "Offsets", out));
  // Every sample once: a copy of each zone's span came to 2.2 times the source.
  expect_same_presets_and_samples(source, out);

  // Read back by our reader, each zone starts and loops where the source's
  // does, counted from the first point of the sample it shares.
  std::map<std::pair<std::string, std::int64_t>, Json> read[2];
  for (int b = 0; b < 2; ++b) {
    const auto loaded = post("/api/sf2/load", Json{{"sf2_path", (b == 0 ? source : out).string()}});
    ASSERT_EQ(loaded.status, 200) << loaded.body.substr(0, 2000);
    Json regions = Json::parse(loaded.body)["regions"];
    for (Json& region : regions)
      read[b][{region.value("sf2PresetName", std::string()), region["lokey"].get<std::int64_t>()}] = region;
  }
  ASSERT_EQ(read[0].size(), bank.zones.size());
  ASSERT_EQ(read[1].size(), read[0].size());
  std::size_t at_offsets = 0;
  for (const auto& [key, in] : read[0]) {
    SCOPED_TRACE(key.first + " key " + std::to_string(key.second));
    ASSERT_TRUE(read[1].count(key));
    const Json& back = read[1].at(key);
    const auto start = [](const Json& r) { return r.value("sample_start", Json(0)); };
    EXPECT_EQ(start(back), start(in));
    EXPECT_EQ(back["loop_start"], in["loop_start"]);
    EXPECT_EQ(back["loop_end"], in["loop_end"]);
    EXPECT_EQ(back["loop_mode"], in["loop_mode"]);
    EXPECT_EQ(back["pitch_keycenter"], in["pitch_keycenter"]);
    at_offsets += start(in) != Json(0);
  }
  EXPECT_EQ(at_offsets, 36u);

  // The zones of the first three samples (a coarse offset among them),
  // rendered from both banks: the same slice, at the same level.
  for (std::size_t z = 0; z < 12; ++z) {
    const formats::sf2::testing::OffsetZone& zone = bank.zones[z];
    SCOPED_TRACE("zone " + std::to_string(z) + " at offset " + std::to_string(zone.start_offset));
    const std::string stem = (root_ / ("z" + std::to_string(z))).string();
    write_midi_note(stem + ".mid", 0, zone.key_lo + 1);
    std::string both;
    for (int b = 0; b < 2; ++b)
      both += std::string("fluidsynth -ni -R 0 -C 0 -r 44100 -F '") + stem + "_" + std::to_string(b) + ".wav' '" +
              (b == 0 ? source : out).string() + "' '" + stem + ".mid' >/dev/null 2>&1 & p" + std::to_string(b) +
              "=$!; ";
    ASSERT_EQ(run(both + "wait $p0; a=$?; wait $p1 && [ $a -eq 0 ]"), 0);
    const std::vector<float> a = left_channel(stem + "_0.wav"), b = left_channel(stem + "_1.wav");
    const std::size_t n = std::min<std::size_t>({a.size(), b.size(), 44100 * 4 / 10});
    ASSERT_GT(n, 4410u);
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) ab += double(a[i]) * b[i], aa += double(a[i]) * a[i], bb += double(b[i]) * b[i];
    ASSERT_GT(aa, 1e-6) << "the source is silent";
    EXPECT_GT(ab / std::sqrt(aa * bb), 0.99);
    EXPECT_NEAR(10.0 * std::log10(bb / aa), 0.0, 0.5);
  }
}

// The points of each sample of a bank, as its bytes in "smpl".
std::vector<std::string> sample_bytes(const std::string& bank) {
  const formats::sf2::testing::BankSamples samples = formats::sf2::testing::bank_samples(bank);
  std::vector<std::string> out;
  for (const auto& s : samples.headers)
    if (s.end > s.start)
      out.push_back(bank.substr(samples.smpl_at + 2 * std::size_t{s.start}, 2 * std::size_t{s.end - s.start}));
  return out;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Zones at uneven offsets into shared 16-bit mono samples and stereo pairs,
// some samples played by one zone at an offset only, some looping to their
// last points: each sample is written once, as its bytes (no cut, fade or
// dither of its own), and every zone reads back at its offsets and loop.
TEST_F(ExportSf2GmBanks, UnevenOffsetsInto16BitSamplesKeepEachSampleOnceAsItsBytes) {
  std::size_t banks = 0;
  for (const fs::path& gm : {kTimBank, kFluidBank}) {
    if (!fs::exists(gm)) continue;
    ++banks;
    SCOPED_TRACE(gm.filename().string());
    const std::string bytes = formats::sf2::testing::uneven_offset_bank(slurp(gm), 8, 4);
    const fs::path source = root_ / ("uneven_" + gm.stem().string() + ".sf2");
    const fs::path out = root_ / ("uneven_" + gm.stem().string() + "_back.sf2");
    std::ofstream(source, std::ios::binary) << bytes;
    ASSERT_NO_FATAL_FAILURE(round_trip(source, "Uneven", out));

    const std::string back = slurp(out);
    const auto in_samples = formats::sf2::testing::bank_samples(bytes);
    const auto out_samples = formats::sf2::testing::bank_samples(back);
    const bool stereo = std::any_of(in_samples.headers.begin(), in_samples.headers.end(),
                                    [](const formats::sf2::testing::RawSample& s) { return s.type == 4; });
    EXPECT_TRUE(stereo || gm == kTimBank) << "FluidR3_GM gives stereo pairs";
    EXPECT_LE(static_cast<double>(out_samples.smpl_len), 1.01 * static_cast<double>(in_samples.smpl_len))
        << "exported sample data " << out_samples.smpl_len << " bytes, source " << in_samples.smpl_len;
    const std::string smpl = back.substr(out_samples.smpl_at, out_samples.smpl_len);
    std::size_t unchanged = 0;
    const std::vector<std::string> wanted = sample_bytes(bytes);
    for (const std::string& sample : wanted)
      unchanged += std::search(smpl.begin(), smpl.end(),
                               std::boyer_moore_horspool_searcher(sample.begin(), sample.end())) != smpl.end();
    EXPECT_EQ(unchanged, wanted.size()) << "source samples found byte for byte in the export";

    // Every zone starts, ends and loops where the source's does.
    std::multiset<std::string> zones[2];
    for (int b = 0; b < 2; ++b) {
      const auto loaded = post("/api/sf2/load", Json{{"sf2_path", (b == 0 ? source : out).string()}});
      ASSERT_EQ(loaded.status, 200) << loaded.body.substr(0, 2000);
      const Json regions = Json::parse(loaded.body)["regions"];
      for (const Json& region : regions) {
        std::string key = region.value("sf2PresetName", std::string()) + " " + region["lokey"].dump();
        // A looping zone never plays past its loop: where it ends after it
        // (guard points the bank adds) is not compared.
        const bool loops = region.value("loop_mode", Json(nullptr)) == "loop_forward";
        for (const char* k : {"sample_start", "sample_end", "loop_start", "loop_end", "loop_mode", "pitch_keycenter"})
          if (!(loops && std::string(k) == "sample_end"))
            key += std::string(" ") + k + "=" + region.value(k, Json(nullptr)).dump();
        zones[b].insert(key);
      }
    }
    EXPECT_EQ(zones[1], zones[0]);
  }
  if (banks == 0) GTEST_SKIP() << "neither GM bank is installed";
}

// A whole bank whose zones share samples, through the formats that store
// its samples as files of their own: each shared sample is stored once (cut
// only where the format cannot play a span of it), so the export's audio
// stays within 1.1 x the bank's sample data. A route joins the table once
// its writer shares the samples.
TEST_F(ExportSf2GmBanks, FormatsOfSampleFilesStoreEachSharedSampleOnce) {
  if (!fs::exists(kTimBank)) GTEST_SKIP() << kTimBank << " is not installed (package timgm6mb-soundfont)";
  const std::string bytes = slurp(kTimBank);
  const fs::path source = kTimBank;
  const auto loaded = post("/api/sf2/load", Json{{"sf2_path", source.string()}});
  ASSERT_EQ(loaded.status, 200) << loaded.body.substr(0, 2000);
  const Json regions = Json::parse(loaded.body)["regions"];
  const double sample_data = static_cast<double>(formats::sf2::testing::bank_samples(bytes).smpl_len);
  const struct {
    const char* route;
    Json extra;
  } routes[] = {
      {"/api/project/export-nsmpproj", Json::object()},
      {"/api/project/export-gig", Json::object()},
      {"/api/project/export", Json{{"format", "sfz"}, {"bit_depth", "source"}}},
      // A file per preset, all naming the files of one samples folder.
      {"/api/project/export-kontakt-v3", Json::object()},
  };
  int index = 0;
  for (const auto& r : routes) {
    SCOPED_TRACE(r.route);
    const fs::path dir = root_ / ("stored" + std::to_string(index++));
    Json body = r.extra;
    body["project_name"] = "Shared";
    body["output_dir"] = dir.string();
    body["regions"] = regions;
    const auto answer = post(r.route, body);
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 2000);
    // The audio the export stored: its sample files, or the wave pool of the
    // GIG that holds its waves (its instrument records, some 500 bytes a
    // region whatever the sharing, are not sample data).
    double stored = 0;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string type = entry.path().extension().string();
      if (entry.is_regular_file() && type == ".wav") stored += static_cast<double>(entry.file_size()), ++files;
      if (entry.is_regular_file() && type == ".gig") {
        const std::string gig = slurp(entry.path());
        const std::size_t pool = gig.find("wvpl");
        ASSERT_NE(pool, std::string::npos) << entry.path() << " has no wave pool";
        ASSERT_GE(pool, 8u);
        ASSERT_EQ(gig.compare(pool - 8, 4, "LIST"), 0) << entry.path() << ": the wave pool is not a list";
        stored += static_cast<double>(formats::sf2::testing::le32(gig, pool - 4)), ++files;
      }
    }
    EXPECT_LE(stored, 1.1 * sample_data) << files << " files, " << stored / sample_data << " x the sample data";
  }
}

// The zones of a Kontakt v3 instrument as our reader gives them back, each
// with the bytes of the sample it plays in place of its path; and the
// folders its samples lie in.
struct ReadZones {
  std::multiset<std::string> zones;
  std::set<std::string> folders;
};

// TimGM6mb whole to Kontakt v3: a file per preset, and each preset, read
// back through our reader, plays the very zones and sample bytes it plays
// when exported alone into a folder of its own, every sample from the one
// folder the bank's files share.
TEST_F(ExportSf2GmBanks, KontaktV3BankPresetsReadBackAsEachPresetAloneFromOneSharedFolder) {
  if (!fs::exists(kTimBank)) GTEST_SKIP() << kTimBank << " is not installed (package timgm6mb-soundfont)";
  const auto loaded = post("/api/sf2/load", Json{{"sf2_path", kTimBank.string()}});
  ASSERT_EQ(loaded.status, 200) << loaded.body.substr(0, 2000);
  const Json regions = Json::parse(loaded.body)["regions"];
  const fs::path bank_dir = root_ / "bank";
  const auto bank = post("/api/project/export-kontakt-v3",
                         Json{{"project_name", "Tim"}, {"output_dir", bank_dir.string()}, {"regions", regions}});
  ASSERT_EQ(bank.status, 200) << bank.body.substr(0, 2000);
  const Json answer = Json::parse(bank.body);
  EXPECT_EQ(answer["samples_dir"], (bank_dir / "Tim Samples").string());

  const auto read_zones = [&](const fs::path& nki) {
    ReadZones out;
    const auto back = post("/api/nki/load", Json{{"nki_path", nki.string()}});
    EXPECT_EQ(back.status, 200) << nki << ": " << back.body.substr(0, 1000);
    if (back.status != 200) return out;
    const Json read = Json::parse(back.body);
    for (const Json& r : read["regions"]) {
      const fs::path sample = r.value("absolute_path", std::string());
      out.folders.insert(sample.parent_path().string());
      std::string key = std::to_string(std::hash<std::string>{}(slurp(sample)));
      for (const char* k : {"lokey", "hikey", "lovel", "hivel", "pitch_keycenter", "loop_mode", "loop_start",
                            "loop_end", "volume", "pan", "fine_tune", "coarse_tune", "group_name", "ampeg_attack",
                            "ampeg_decay", "ampeg_sustain", "ampeg_release"})
        key += std::string(" ") + k + "=" + r.value(k, Json(nullptr)).dump();
      out.zones.insert(key);
    }
    return out;
  };
  // Every preset of the bank, alone.
  std::map<std::string, Json> presets;
  for (const Json& region : regions) {
    const std::string bank_program = region["sf2PresetBank"].dump() + "-" + region["sf2PresetProgram"].dump();
    presets[bank_program].push_back(region);
  }
  ASSERT_EQ(answer["instrument_count"], presets.size());
  std::size_t zones = 0;
  for (const Json& file : answer["paths"]) {
    const fs::path nki = file.get<std::string>();
    SCOPED_TRACE(nki.filename().string());
    const std::string stem = nki.stem().string();
    const std::string bank_program = std::to_string(std::stoi(stem.substr(0, 3))) + "-" +
                                     std::to_string(std::stoi(stem.substr(4, 3)));
    ASSERT_TRUE(presets.count(bank_program));
    const fs::path alone_dir = root_ / ("alone" + bank_program);
    // Named as the bank names the preset's instrument (its groups too).
    const auto alone =
        post("/api/project/export-kontakt-v3", Json{{"project_name", stem},
                                                    {"instrument_name", presets[bank_program][0]["sf2PresetName"]},
                                                    {"output_dir", alone_dir.string()},
                                                    {"regions", presets[bank_program]}});
    ASSERT_EQ(alone.status, 200) << alone.body.substr(0, 1000);
    const ReadZones in_bank = read_zones(nki), by_itself = read_zones(alone_dir / (stem + ".nki"));
    EXPECT_EQ(in_bank.zones, by_itself.zones);
    EXPECT_EQ(in_bank.folders, std::set<std::string>{(bank_dir / "Tim Samples").string()});
    EXPECT_EQ(by_itself.folders, std::set<std::string>{(alone_dir / (stem + " Samples")).string()});
    zones += in_bank.zones.size();
    fs::remove_all(alone_dir);
  }
  EXPECT_EQ(zones, regions.size());
}

// The whole bank through the formats of one instrument per file and the GIG,
// which holds many: GIG keeps every preset as an instrument at its MIDI bank
// and program (gigdump reads them), EXS24 and Kontakt v3 write a file per
// preset named after it.
TEST_F(ExportSf2GmBanks, FluidR3GmKeepsItsPresetsApartInGigExs24AndKontakt) {
  if (!fs::exists(kFluidBank)) GTEST_SKIP() << kFluidBank << " is not installed (package fluid-soundfont-gm)";
  const auto loaded = post("/api/sf2/load", Json{{"sf2_path", kFluidBank.string()}});
  ASSERT_EQ(loaded.status, 200) << loaded.body.substr(0, 2000);
  const Json regions = Json::parse(loaded.body)["regions"];
  const std::set<std::tuple<int, int, std::string>> presets = bank_facts(kFluidBank).presets;
  ASSERT_EQ(presets.size(), 189u);

  const fs::path gig_dir = root_ / "gig";
  fs::create_directories(gig_dir);
  const auto gig = post("/api/project/export-gig",
                        Json{{"project_name", "FluidR3"}, {"output_dir", gig_dir.string()}, {"regions", regions}});
  ASSERT_EQ(gig.status, 200) << gig.body.substr(0, 2000);
  EXPECT_EQ(Json::parse(gig.body)["instrument_count"], 189);
  int status = -1;
  std::size_t instruments = 0;
  std::set<std::pair<int, int>> banks_programs;
  const std::string full = capture("gigdump '" + (gig_dir / "FluidR3.gig").string() + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << full.substr(0, 2000);
  for (std::size_t at = full.find("MIDIBank="); at != std::string::npos; at = full.find("MIDIBank=", at + 1)) {
    ++instruments;
    const int bank = std::atoi(full.c_str() + at + 9);
    const std::size_t program_at = full.find("MIDIProgram=", at);
    ASSERT_NE(program_at, std::string::npos);
    banks_programs.emplace(bank, std::atoi(full.c_str() + program_at + 12));
  }
  std::set<std::pair<int, int>> wanted;
  for (const auto& [bank, program, name] : presets) wanted.emplace(bank, program);
  EXPECT_EQ(instruments, 189u) << full.substr(0, 3000);
  EXPECT_EQ(banks_programs, wanted);

  for (const char* route : {"export-exs24", "export-kontakt-v3"}) {
    SCOPED_TRACE(route);
    const fs::path dir = root_ / route;
    fs::create_directories(dir);
    const auto answer = post(std::string("/api/project/") + route,
                             Json{{"project_name", "FluidR3"}, {"output_dir", dir.string()}, {"regions", regions}});
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 2000);
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.path().extension() == ".exs" || entry.path().extension() == ".nki")
        files.insert(entry.path().filename().string());
    EXPECT_EQ(files.size(), 189u);
    // Named by bank, program and preset name.
    const std::string extension = std::string(route) == "export-exs24" ? ".exs" : ".nki";
    EXPECT_TRUE(files.count("000-039 Synth Bass 2" + extension));
    EXPECT_TRUE(files.count("128-000 Standard" + extension));
  }
}

// Every export route given a whole GM bank writes a short default log: its
// start, its summary and its warnings, not a line per region, zone, sample
// or group (a TX16Wx export of such a bank used to write a block of 8 lines
// per group and a line per sample). A route may refuse the bank, with a
// reason; its log stays short too.
TEST_F(ExportSf2GmBanks, EveryExportRouteOfAWholeBankWritesAShortDefaultLog) {
  if (!fs::exists(kTimBank)) GTEST_SKIP() << "TimGM6mb bank not installed";
  const auto loaded = post("/api/sf2/load", Json{{"sf2_path", kTimBank.string()}});
  ASSERT_EQ(loaded.status, 200) << loaded.body.substr(0, 2000);
  const Json regions = Json::parse(loaded.body)["regions"];
  ASSERT_GT(regions.size(), 2000u);
  const auto lines_in = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  const struct {
    const char* route;
    Json extra;
  } routes[] = {
      {"/api/project/export-sf2", Json::object()},
      {"/api/project/export", Json{{"format", "sfz"}, {"bit_depth", "24"}}},
      {"/api/project/export-txprog", Json::object()},
      {"/api/project/export-exs24", Json::object()},
      {"/api/project/export-gig", Json::object()},
      {"/api/project/export-kontakt-v3", Json::object()},
      {"/api/project/export-kmp", Json::object()},
      {"/api/project/export-nsmpproj", Json::object()},
      {"/api/project/export-medeli-voi", Json::object()},
      {"/api/project/export-ppf", Json::object()},
      {"/api/project/export-corvane", Json::object()},
      {"/api/project/export-wave", Json::object()},
      {"/api/project/export-wave", Json{{"pa5x_safe", true}}},
  };
  int index = 0;
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.route) + " " + r.extra.dump());
    Json body = r.extra;
    body["project_name"] = "GM";
    body["output_dir"] = (root_ / ("out" + std::to_string(index++))).string();
    body["regions"] = regions;
    const std::string out_before = backend_->out(), err_before = backend_->err();
    const auto answer = post(r.route, body);
    EXPECT_TRUE(answer.status == 200 || (answer.status >= 400 && answer.status < 500))
        << answer.status << " " << answer.body.substr(0, 500);
    const std::string out = backend_->out().substr(out_before.size());
    const std::string err = backend_->err().substr(err_before.size());
    EXPECT_LE(lines_in(out) + lines_in(err), 40) << answer.status << "\n" << out << err;
  }
}

}  // namespace
}  // namespace qm::api
