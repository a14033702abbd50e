#pragma once
// Packs for the PPF export route tests, all written by the project's own
// writers: a drum-kit pack built on the shipped kit skeleton, a melodic pack
// on the built-in voice skeleton, and packs of several voices put together
// from their voice data. Samples are made with sox.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/value.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_drumkit_writer.hpp"
#include "formats/ppf/ppf_writer.hpp"

namespace qm::api::ppf_test {

namespace fs = std::filesystem;
namespace ppf = qm::formats::ppf;

inline std::string slurp(const fs::path& path) { return ppf::read_pack_file(path); }

// The shipped kit skeleton, from the source tree.
inline std::string kit_skeleton() {
  return slurp(fs::path(QM_TEST_FIXTURES).parent_path().parent_path() / "resources" / "genos_drumkit_skeleton.uvf");
}

// A mono 16-bit sine of `seconds` at `path`.
inline std::string sox_wav(const fs::path& path, double freq, const std::string& seconds = "0.05",
                           const std::string& format = "-b 16") {
  fs::create_directories(path.parent_path());
  const std::string cmd = "sox -D -n -r 44100 -c 1 " + format + " '" + path.string() + "' synth " + seconds + " sine " +
                          std::to_string(freq) + " gain -6 >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("sox failed for " + path.string());
  return path.string();
}

// A pack of one DRUM_KIT voice named `kit_name`: a kick on C1.
inline fs::path kit_pack(const fs::path& path, const std::string& kit_name, const std::string& sample) {
  const Json drums = Json::array({Json{{"key", 36},
                                       {"name", "Kick"},
                                       {"regions", Json::array({Json{{"absolute_path", sample}, {"lokey", 36}}})},
                                       {"chokeGroup", nullptr}}});
  ppf::PpfDrumKitOptions options;
  options.kit_name = kit_name;
  options.pack_title = kit_name + " Pack";
  ppf::write_ppf_drumkit(drums, path, kit_skeleton(), options);
  return path;
}

// A pack of one melodic voice named `voice_name` over the whole keyboard.
inline fs::path melodic_pack(const fs::path& path, const std::string& voice_name, const std::string& sample) {
  const Json voice = {
      {"name", voice_name},
      {"groups", Json::array({Json::array(
                     {Json{{"absolute_path", sample}, {"lokey", 0}, {"hikey", 127}, {"pitch_keycenter", 60}}})})}};
  ppf::PpfWriteOptions options;
  options.pack_title = voice_name + " Pack";
  ppf::write_ppf(Json::array({voice}), path, options);
  return path;
}

// The voice data of the first voice of a pack.
inline std::string first_voice_xml(const fs::path& pack) {
  const ppf::PpfPack parsed = ppf::parse_ppf(slurp(pack));
  return std::string(*parsed.voices.at(0).fbin);
}

// A pack holding the first voice of each of `packs`, in that order.
inline fs::path combined_pack(const fs::path& path, const std::vector<fs::path>& packs) {
  ppf::PackContents contents;
  contents.guid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  contents.title = "Combined";
  int n = 0;
  for (const fs::path& pack : packs) {
    char guid[48];
    std::snprintf(guid, sizeof guid, "0F8FAD5B-D9CB-469F-A165-7086772895%02d", ++n);
    contents.voices.push_back(ppf::PackVoice{guid, pack.stem().string(), "T009", first_voice_xml(pack)});
  }
  ppf::write_pack(path, contents);
  return path;
}

}  // namespace qm::api::ppf_test
