#pragma once
// Scratch folders, sox-made tones and requests for the loop search tests.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/tool_output.hpp"
#include "common/value.hpp"

#include "tests/common/temp_dir.hpp"

namespace qm::analysis::test {

namespace fs = std::filesystem;

using Scratch = qm::test::TempDir;

inline int shell(const std::string& command) { return qm::test::tool_status(command); }

// A tone made by sox synth; `format` (rate, bits, channels) applies to the
// generator as well, so lengths in samples are exact.
inline fs::path sox_tone(const fs::path& file, const std::string& format, const std::string& synth) {
  const int rc =
      shell("sox " + format + " -n " + format + " '" + file.string() + "' synth " + synth + " >/dev/null 2>&1");
  if (rc != 0) throw std::runtime_error("sox failed for " + file.string());
  return file;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The 24 fields of the auto-loop request with their defaults.
inline Json request_for(const fs::path& sample) {
  Json r = Json::object();
  r["sample_path"] = sample.string();
  r["search_mode"] = nullptr;
  r["search_start_pct"] = 20;
  r["search_end_pct"] = 85;
  r["min_length_pct"] = 10;
  r["min_loop_ms"] = nullptr;
  r["quality_mode"] = "Balanced";
  r["preferred_crossfade_ms"] = 80.0;
  r["crossfade_type"] = "Equal Power";
  r["xfade_pct"] = 20.0;
  r["loop_block_start"] = nullptr;
  r["loop_block_end"] = nullptr;
  r["search_start_sample"] = nullptr;
  r["search_end_sample"] = nullptr;
  r["min_loop_samples"] = nullptr;
  r["min_loop_percent"] = nullptr;
  r["max_loop_ms"] = nullptr;
  r["preferred_loop_ms"] = nullptr;
  r["search_type"] = "Fast";
  r["auto_xfade"] = true;
  r["xfade_ms"] = 50.0;
  r["curve_amount"] = 1.0;
  r["filter_frequency"] = 20000.0;
  r["zero_crossing"] = true;
  return r;
}

inline Json with(Json base, const Json& changes) {
  for (const auto& [k, v] : changes.items()) base[k] = v;
  return base;
}

}  // namespace qm::analysis::test
