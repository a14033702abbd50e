#pragma once
// What the plug-in route tests that run the real backend share: its
// environment under a scratch folder and JSON requests to it.
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../http/http_test_client.hpp"
#include "common/json_text.hpp"

namespace qm::plugins {

struct Answer {
  int status;
  Json body;
};

// The backend's user data, temporary and home folders under `base`, with
// no sign-in asked for.
inline std::map<std::string, std::string> backend_env(const std::filesystem::path& base) {
  return {{"QM_DEV_NO_AUTH", "1"},
          {"QUILLMERE_USER_DATA", (base / "appdata").string()},
          {"TMPDIR", (base / "tmp").string()},
          {"HOME", (base / "home").string()}};
}

inline Answer post_json(std::uint16_t port, const std::string& target, const Json& body) {
  auto r = qm::testing::http_request(port, "POST", target, {{"Content-Type", "application/json"}},
                                     to_json_text(body, JsonStyle::Http));
  return {r.status, parse_json(r.body)};
}

inline Answer get_json(std::uint16_t port, const std::string& target) {
  auto r = qm::testing::http_request(port, "GET", target, {}, "");
  return {r.status, parse_json(r.body)};
}

// A 48 kHz float WAV of `interleaved` samples in `channels` channels.
inline bool write_float_wav(const std::filesystem::path& path, int channels, const std::vector<float>& interleaved) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size()) / channels;
  const bool written = sf_writef_float(f, interleaved.data(), frames) == frames;
  return sf_close(f) == 0 && written;
}

// 0.1 s of a 440 Hz tone at `level` in both channels of 48 kHz, then 0.1 s
// of silence: a level for dynamics and drive, an edge for delays and
// reverbs.
inline std::vector<float> stereo_burst(double level) {
  std::vector<float> audio(9600 * 2, 0.0f);
  for (std::size_t i = 0; i < 4800; ++i)
    audio[2 * i] = audio[2 * i + 1] = static_cast<float>(level * std::sin(2 * M_PI * 440.0 * i / 48000.0));
  return audio;
}

// The processed export of one region playing all of `source`, into
// `out_dir`, at `bit_depth` with 3 s of tail.
inline Json export_processed_body(const std::filesystem::path& out_dir, const std::filesystem::path& source,
                                  const std::string& bit_depth = "32") {
  return {{"output_dir", out_dir.string()},
          {"project_name", "P"},
          {"regions", Json::array({{{"absolute_path", source.string()},
                                    {"sample", source.filename().string()},
                                    {"pitch_keycenter", 60},
                                    {"lokey", 0},
                                    {"hikey", 127},
                                    {"lovel", 1},
                                    {"hivel", 127}}})},
          {"tail_ms", 3000},
          {"bit_depth", bit_depth}};
}

}  // namespace qm::plugins
