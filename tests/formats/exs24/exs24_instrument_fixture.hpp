#pragma once
// Whole EXS24 instruments on disk for the import tests: blocks from the
// builder, samples made by sox in a temporary tree that is removed afterwards.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/real_path.hpp"
#include "exs24_builder.hpp"

#include "tests/common/temp_dir.hpp"

namespace exs24test {

struct SampleRef {
  std::string folder;  // stored folder
  std::string file;    // stored file name
};

struct InstrumentSpec {
  std::string name;
  std::vector<std::pair<std::string, Zone>> zones;    // name, fields
  std::vector<std::pair<std::string, Group>> groups;  // name, fields
  std::vector<SampleRef> samples;
};

inline std::string instrument_file_bytes(const InstrumentSpec& spec) {
  const auto blk = [](std::uint8_t type, const std::string& payload, std::size_t index, const std::string& name) {
    Header h;
    h.raw_type = type;
    h.index = static_cast<std::uint32_t>(index);
    h.name = name;
    return block(h, payload);
  };
  Instrument inst;
  inst.values[1] = static_cast<std::uint32_t>(spec.zones.size());
  inst.values[2] = static_cast<std::uint32_t>(spec.groups.size());
  inst.values[3] = static_cast<std::uint32_t>(spec.samples.size());
  std::string out = blk(0, instrument_payload(true, inst), 0, spec.name);
  for (std::size_t i = 0; i < spec.zones.size(); ++i) {
    out += blk(1, zone_payload(true, spec.zones[i].second), i, spec.zones[i].first);
  }
  for (std::size_t i = 0; i < spec.groups.size(); ++i) {
    out += blk(2, group_payload(true, spec.groups[i].second), i, spec.groups[i].first);
  }
  for (std::size_t i = 0; i < spec.samples.size(); ++i) {
    Sample s;
    s.path = spec.samples[i].folder;
    s.file_name = spec.samples[i].file;
    out += blk(3, sample_payload(true, s), i, spec.samples[i].file);
  }
  return out;
}

struct TempTree {
  qm::test::TempDir scratch{"exs24_import"};
  // The importer also looks for samples in the folders above the
  // instrument's: the tree lies deep enough inside its own folder that the
  // look never reaches what other programs leave in the temporary folder.
  std::filesystem::path root = deep_root(scratch.path());
  static std::filesystem::path deep_root(const std::filesystem::path& scratch) {
    const auto root = scratch / "a" / "b" / "c" / "d";
    std::filesystem::create_directories(root);
    return root;
  }
  std::string path(const std::string& rel) const { return (root / rel).string(); }
  std::string write(const std::string& rel, const std::string& bytes) const {
    const auto p = root / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // A short tone made by sox; `format` are sox output options ("-b 24").
  std::string sox(const std::string& rel, const std::string& format = "-b 16", int channels = 1,
                  double seconds = 0.05) const {
    const auto p = root / rel;
    std::filesystem::create_directories(p.parent_path());
    const std::string cmd = "sox -n -r 44100 -c " + std::to_string(channels) + " " + format + " '" + p.string() +
                            "' synth " + std::to_string(seconds) + " sine 440 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return "";
    return p.string();
  }
};

}  // namespace exs24test
