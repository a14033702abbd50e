/*
 * Runs a program once and hands back all it left, and gives tests the bundles, scratch folders and
 * float audio they work with. A run that fails comes back as data in OneShot, so a test can check
 * the failure itself. Trouble with sox or with opening a sound file throws instead and ends the
 * test there.
 */
#pragma once
// The Audio Unit tool as a real child: pipes on all three streams, replies
// gathered line by line until one JSON object parses, as the client does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sndfile.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/tool_output.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"
#include "qm_auhost_programs.hpp"
#include "tests/tools/child_process.hpp"

#include "tests/common/temp_dir.hpp"

namespace qm::test {

inline std::string au_fixture(const std::string& name) {
  return std::string(QM_TEST_FIXTURES) + "/au/" + name + ".component";
}

// One run with `input` on standard input; the whole output and the status.
struct OneShot {
  // -2 when the wait yields no status.
  int status;
  std::string out;
  // Empty when the output does not parse as JSON.
  std::optional<Json> reply;
  std::string err;
};
inline OneShot run_tool(const std::string& program, std::vector<std::string> args, const std::string& input,
                        std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), program);
  HostProcess p(args, env);
  if (!input.empty()) p.send(input);
  // End of input has to come before the reading, or a program that reads to the end would wait
  // forever.
  p.close_stdin();
  std::string out = p.rest_of_output();
  auto status = p.wait();
  OneShot r{status.value_or(-2), out, try_parse_json(out), p.stderr_text()};
  return r;
}

class ScratchDir {
 public:
  std::string path(const std::string& name) const { return (root / name).string(); }
  qm::test::TempDir scratch{"qm-auhost"};
  // Declared after scratch because members are initialised in that order and this one reads it.
  std::filesystem::path root = scratch.path();
};

inline std::string shell(const std::string& command, int* status = nullptr) {
  return qm::test::tool_output(command, status);
}

// The arguments go into the command line as they stand, so the caller quotes paths.
inline void sox(const std::string& arguments) {
  int rc = 0;
  std::string out = shell("sox " + arguments, &rc);
  if (rc != 0) throw std::runtime_error("sox failed: " + out);
}

// Every sample of a file, interleaved.
inline std::vector<float> read_wav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) throw std::runtime_error("cannot read " + path);
  std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
  // Counts frames, not samples: 100 stereo frames fill 200 floats.
  sf_readf_float(f, samples.data(), info.frames);
  sf_close(f);
  return samples;
}

inline void write_wav(const std::string& path, const std::vector<float>& interleaved, int channels, int rate) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  // Needs a non-zero channel count; 7 floats in stereo give 3 frames and the last float is
  // dropped.
  sf_writef_float(f, interleaved.data(),
                  static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels)));
  sf_close(f);
}

}  // namespace qm::test
