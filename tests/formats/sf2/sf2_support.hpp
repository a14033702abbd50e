#pragma once
// Fixtures of the SoundFont 2 tests: a scratch folder, audio files (made by
// sox, or by libsndfile where exact sample values matter), an independent
// reader of bank chunks and records, standard output capture and the real
// players (fluidsynth, sf2dump) run as child processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/value.hpp"

namespace qm::formats::sf2::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::uint32_t le32(std::string_view d, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(d.at(at + i));
  return v;
}
inline std::uint16_t le16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d.at(at)) | static_cast<unsigned char>(d.at(at + 1))
                                                                               << 8);
}
inline std::int16_t les16(std::string_view d, std::size_t at) { return static_cast<std::int16_t>(le16(d, at)); }

// The bank as its chunks: top-level lists by type and every sub-chunk by id,
// with the raw size fields kept for the layout checks. Written independently
// of the backend's own reader.
struct Bank {
  std::string bytes;
  std::uint32_t riff_size = 0;
  std::vector<std::string> list_order;             // list types in file order
  std::map<std::string, std::uint32_t> list_size;  // LIST size field by type
  std::vector<std::string> sub_order;              // sub-chunk ids in file order
  std::map<std::string, std::string> sub;          // body by id
  std::map<std::string, std::uint32_t> sub_size;   // size field by id

  explicit Bank(const fs::path& path) : bytes(slurp(path)) {
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "sfbk") != 0)
      throw std::runtime_error("not a bank: " + path.string());
    riff_size = le32(bytes, 4);
    std::size_t pos = 12;
    while (pos + 12 <= bytes.size()) {
      const std::uint32_t size = le32(bytes, pos + 4);
      const std::string type = bytes.substr(pos + 8, 4);
      list_order.push_back(type);
      list_size[type] = size;
      std::size_t sub_pos = pos + 12;
      const std::size_t end = pos + 8 + size;
      while (sub_pos + 8 <= end) {
        const std::string id = bytes.substr(sub_pos, 4);
        const std::uint32_t sz = le32(bytes, sub_pos + 4);
        sub_order.push_back(id);
        sub[id] = bytes.substr(sub_pos + 8, sz);
        sub_size[id] = sz;
        sub_pos += 8 + sz + (sz & 1);
      }
      pos = end + (size & 1);
    }
  }

  std::size_t count(const std::string& id, std::size_t record) const { return sub.at(id).size() / record; }
  // A 20-byte name field up to its first NUL.
  static std::string name(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

  struct SampleHeader {
    std::string name, raw_name;
    std::uint32_t start, end, start_loop, end_loop, rate;
    int root, correction, link, type;
  };
  SampleHeader shdr(std::size_t i) const {
    const std::string_view r = std::string_view(sub.at("shdr")).substr(i * 46, 46);
    return {name(r.substr(0, 20)),
            std::string(r.substr(0, 20)),
            le32(r, 20),
            le32(r, 24),
            le32(r, 28),
            le32(r, 32),
            le32(r, 36),
            static_cast<unsigned char>(r[40]),
            static_cast<signed char>(r[41]),
            le16(r, 42),
            le16(r, 44)};
  }
  struct Preset {
    std::string name;
    int number, bank, bag;
  };
  Preset phdr(std::size_t i) const {
    const std::string_view r = std::string_view(sub.at("phdr")).substr(i * 38, 38);
    return {name(r.substr(0, 20)), le16(r, 20), le16(r, 22), le16(r, 24)};
  }
  std::pair<std::string, int> inst(std::size_t i) const {
    const std::string_view r = std::string_view(sub.at("inst")).substr(i * 22, 22);
    return {name(r.substr(0, 20)), le16(r, 20)};
  }
  std::pair<int, int> bag(const std::string& id, std::size_t i) const {
    return {le16(sub.at(id), i * 4), le16(sub.at(id), i * 4 + 2)};
  }
  // Generators of bag b as (operator, raw 16-bit amount), in order.
  std::vector<std::pair<int, int>> bag_gens(std::size_t b) const {
    std::vector<std::pair<int, int>> out;
    for (int g = bag("ibag", b).first; g < bag("ibag", b + 1).first; ++g)
      out.emplace_back(le16(sub.at("igen"), g * 4), le16(sub.at("igen"), g * 4 + 2));
    return out;
  }
  static bool has_sample(const std::vector<std::pair<int, int>>& gens) {
    return !gens.empty() && gens.back().first == 53;
  }
  // The bags that play a sample (global zones left out), in order.
  std::vector<std::size_t> sample_bags() const {
    std::vector<std::size_t> out;
    for (std::size_t b = 0; b + 1 < count("ibag", 4); ++b)
      if (has_sample(bag_gens(b))) out.push_back(b);
    return out;
  }
  // The global zone's generators of the instrument holding bag b (empty
  // when it has none).
  std::vector<std::pair<int, int>> global_gens_of(std::size_t b) const {
    std::size_t first = 0;
    for (std::size_t i = 0; i + 1 < count("inst", 22); ++i)
      if (static_cast<std::size_t>(inst(i).second) <= b) first = static_cast<std::size_t>(inst(i).second);
    const auto gens = bag_gens(first);
    return has_sample(gens) ? std::vector<std::pair<int, int>>{} : gens;
  }
  // Generators of sample zone z (the z-th bag that plays a sample) as
  // written in its own bag.
  std::vector<std::pair<int, int>> zone_gens(std::size_t z) const { return bag_gens(sample_bags().at(z)); }
  // The amount of operator `op` that sample zone z plays with: its own, else
  // its instrument's global zone's; -1 when neither writes it.
  int gen(std::size_t z, int op) const {
    const std::size_t b = sample_bags().at(z);
    for (auto [o, a] : bag_gens(b))
      if (o == op) return a;
    for (auto [o, a] : global_gens_of(b))
      if (o == op) return a;
    return -1;
  }
  // The same with the format's default for a generator nobody writes.
  int gen_or(std::size_t z, int op, int fallback) const {
    const int v = gen(z, op);
    return v < 0 ? fallback : v;
  }
  std::int16_t smpl_point(std::size_t i) const { return les16(sub.at("smpl"), i * 2); }
};

// Standard output captured until take(); released on every way out, so a
// failing call cannot leave the capture open for the next test.
class StdoutCapture {
 public:
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

// A scratch folder per test, removed afterwards.
class Sf2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("qm_sf2_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path path(const std::string& name) const { return dir_ / name; }
  fs::path dir_;
};

struct RunResult {
  int status = -1;
  std::string out, err;
};

// Runs argv (no shell), capturing both streams through files. Spawned, not
// forked: the code under test leaves helper threads behind, and a forked
// child that allocates before its exec can wait forever on an allocator lock
// one of them held.
inline RunResult run_tool(const std::vector<std::string>& argv, const fs::path& scratch) {
  const fs::path out = scratch / ".tool_out", err = scratch / ".tool_err";
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  RunResult r;
  if (spawned != 0) {
    r.status = 127;
    r.err = std::string("cannot start ") + argv.front() + ": " + std::strerror(spawned);
    return r;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(out);
  r.err = slurp(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// A sine tone made by sox: `bits` 16 or 24, 1 or 2 channels, at -6 dB.
inline fs::path sox_tone(const fs::path& dir, const std::string& name, double freq, double seconds, int channels = 1,
                         int bits = 16, int rate = 44100) {
  const fs::path p = dir / name;
  const auto r =
      run_tool({"sox", "-n", "-r", std::to_string(rate), "-b", std::to_string(bits), "-c", std::to_string(channels),
                p.string(), "synth", std::to_string(seconds), "sine", std::to_string(freq), "gain", "-6"},
               dir);
  if (r.status != 0) throw std::runtime_error("sox failed: " + r.err);
  return p;
}

// A WAV file with exactly these frames (interleaved), written by libsndfile.
inline fs::path write_wav(const fs::path& p, const std::vector<double>& interleaved, int channels, int rate = 44100,
                          int subtype = SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error(sf_strerror(nullptr));
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_FALSE);
  sf_writef_double(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
  sf_close(f);
  return p;
}

// `frames` mono 16-bit frames of value k/32768 for frame k mod 1000 (a ramp
// whose points are known exactly).
inline fs::path ramp_wav(const fs::path& p, int frames, int channels = 1) {
  std::vector<double> data;
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) data.push_back(((f % 1000) + 1000 * c) / 32768.0);
  return write_wav(p, data, channels);
}

inline Json region_for(const fs::path& file, int root = 60, Json extra = Json::object()) {
  Json r = {{"absolute_path", file.string()},
            {"pitch_keycenter", root},
            {"lokey", root},
            {"hikey", root},
            {"lovel", 0},
            {"hivel", 127}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// A type-0 MIDI file (480 ticks per beat, 120 bpm: 1 tick = 1/960 s) playing
// the notes one after another: (key, seconds held, seconds of rest after).
struct Note {
  int key;
  double hold, rest;
  int velocity = 100;
};
// A bank of ours holds its first instrument at program 0, where a player
// opens it.
inline fs::path midi_file(const fs::path& p, const std::vector<Note>& notes, int program = 0) {
  auto vlq = [](std::uint32_t v) {
    std::string out(1, static_cast<char>(v & 0x7F));
    while (v >>= 7) out.insert(out.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    return out;
  };
  std::string track = std::string{0, '\xC0', static_cast<char>(program)};
  std::uint32_t wait = 0;
  for (const Note& n : notes) {
    track += vlq(wait) + std::string{'\x90', static_cast<char>(n.key), static_cast<char>(n.velocity)};
    track += vlq(static_cast<std::uint32_t>(n.hold * 960)) + std::string{'\x80', static_cast<char>(n.key), 0};
    wait = static_cast<std::uint32_t>(n.rest * 960);
  }
  track += vlq(wait) + std::string{'\xFF', '\x2F', 0};
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string file = "MThd" + be32(6) + std::string{0, 0, 0, 1, 0x01, static_cast<char>(0xE0)};
  file += "MTrk" + be32(static_cast<std::uint32_t>(track.size())) + track;
  std::ofstream(p, std::ios::binary) << file;
  return p;
}

// Mono mix of a rendered file and its rate.
inline std::pair<std::vector<double>, int> read_mono(const fs::path& p) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error(sf_strerror(nullptr));
  std::vector<double> inter(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_double(f, inter.data(), info.frames);
  sf_close(f);
  std::vector<double> mono(static_cast<std::size_t>(info.frames));
  for (sf_count_t i = 0; i < info.frames; ++i)
    for (int c = 0; c < info.channels; ++c) mono[i] += inter[i * info.channels + c] / info.channels;
  return {mono, info.samplerate};
}

// Fundamental of samples[from, from + len) by normalised autocorrelation with
// parabolic interpolation of the first strong peak.
inline double pitch_hz(const std::vector<double>& x, std::size_t from, std::size_t len, int rate) {
  const std::size_t min_lag = static_cast<std::size_t>(rate / 2000.0), max_lag = static_cast<std::size_t>(rate / 40.0);
  std::vector<double> r(max_lag + 2, 0.0);
  for (std::size_t lag = min_lag - 1; lag <= max_lag + 1; ++lag) {
    double num = 0, e1 = 0, e2 = 0;
    for (std::size_t i = from; i < from + len; ++i) {
      num += x[i] * x[i + lag];
      e1 += x[i] * x[i];
      e2 += x[i + lag] * x[i + lag];
    }
    r[lag] = (e1 > 0 && e2 > 0) ? num / std::sqrt(e1 * e2) : 0;
  }
  const double best = *std::max_element(r.begin() + min_lag, r.begin() + max_lag);
  for (std::size_t lag = min_lag; lag < max_lag; ++lag) {
    if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
      const double a = r[lag - 1], b = r[lag], c = r[lag + 1];
      const double den = a - 2 * b + c;
      const double shift = den != 0 ? 0.5 * (a - c) / den : 0.0;
      return rate / (lag + shift);
    }
  }
  return 0;
}
inline double cents(double f, double ref) { return 1200.0 * std::log2(f / ref); }
inline double midi_hz(int key) { return 440.0 * std::pow(2.0, (key - 69) / 12.0); }

inline double rms(const std::vector<double>& x, std::size_t from, std::size_t len) {
  double s = 0;
  for (std::size_t i = from; i < from + len && i < x.size(); ++i) s += x[i] * x[i];
  return std::sqrt(s / len);
}

}  // namespace qm::formats::sf2::testing
