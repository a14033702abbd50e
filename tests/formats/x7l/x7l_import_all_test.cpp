// Whole-library import and all-performance import.
#include <gtest/gtest.h>

#include <filesystem>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "formats/x7l/x7l_import.hpp"
#include "x7l_builder.hpp"

namespace fs = std::filesystem;
namespace x7l = qm::formats::x7l;
using qm::Json;
using qm::formats::scratch::ScratchDir;

namespace {

x7ltest::Part part_of(const std::string& name, std::vector<x7ltest::Element> elements) {
  x7ltest::Part p;
  p.name = name;
  p.elements = std::move(elements);
  return p;
}

// The wave bank is left at the builder's default, through which the tests reach waveforms stored
// in the library. The level and XA mode both tell sounds apart: plays(1, 90) makes a part distinct
// from plays(1), and plays(2, 127, 2) lands in a release layer of its own.
x7ltest::Element plays(std::uint16_t number, std::uint8_t level = 127, std::uint8_t xa = 0) {
  x7ltest::Element e;
  e.waveform_number = number;
  e.level = level;
  e.xa_mode = xa;
  return e;
}

x7ltest::Performance perf_of(const std::string& name, std::vector<x7ltest::Part> parts) {
  x7ltest::Performance p;
  p.name = name;
  p.parts = std::move(parts);
  return p;
}

class X7lWholeImports : public ::testing::Test {
 protected:
  // Has to stay ahead of path and out, which are built from it: members are initialised in
  // declaration order.
  ScratchDir dir{"x7l-all"};
  // The file name matters: read_x7l_all takes its project name, "My Lib", from it, while
  // read_x7l_library reports the name stored in the library, "Test Library".
  std::string path = (dir / "My Lib.X7L").string();
  std::string out = (dir / "out").string();
};

}  // namespace

TEST_F(X7lWholeImports, LibraryAsLayers) {
  auto lib = x7ltest::sample_library();
  // This waveform is given no key banks, so it adds a layer but no region or voice. Its label,
  // "Waveform 3", comes from its place in the list and not from the id 0x10005.
  x7ltest::Waveform empty;
  empty.program_id = 0x10005;
  empty.name = "";
  lib.waveforms.push_back(empty);
  lib.waveforms[0].keybanks[1].sample_count = 999;  // its blob holds 300 frames
  x7ltest::write_library(path, lib);
  auto res = x7l::read_x7l_library(path, out);
  EXPECT_EQ(res["project_name"], "Test Library");
  EXPECT_EQ(res["layers"].dump(), R"(["Grand Piano","Stereo Pad","Waveform 3"])");
  EXPECT_EQ(res["waveforms"], 3);
  EXPECT_EQ(res["performances"], 1);
  // Four key banks make three regions: the piano's two mono banks give one apiece, and the pad's
  // two banks join into one stereo region. The pad's region is therefore index 2, in layer 1.
  EXPECT_EQ(res["regions"].size(), 3u);
  EXPECT_EQ(res["regions"][2]["layerIndex"], 1);
  EXPECT_EQ(res["regions"][2]["layerName"], "Stereo Pad");
  EXPECT_EQ(res["voices"].size(), 3u);
  EXPECT_EQ(res["total_keybanks"], 4);
  EXPECT_EQ(res["extracted_keybanks"], 4);
  EXPECT_EQ(res["mapped_keybanks"], 4);
  EXPECT_TRUE(res["missing_keybanks"].empty());
  // The 999 declared against 300 stored frames clears this flag, yet the key bank still counts as
  // extracted and mapped.
  EXPECT_EQ(res["pcm_sizes_all_match"], false);
  // A voice that cannot be written leaves its key banks missing.
  const std::string blocked = res["voices"][2]["path"];
  // The file of the first import must go before a directory can take its name; the directory then
  // makes the write fail.
  fs::remove(blocked);
  fs::create_directories(blocked);
  res = x7l::read_x7l_library(path, out);
  EXPECT_EQ(res["voices"][2]["status"], "failed");
  EXPECT_EQ(res["voices"][0]["status"], "reused");
  // 65538 is 0x10002, the pad. One failed stereo voice costs both of its key banks, so extracted
  // drops from 4 to 2, while mapped stays 4 because zones do not depend on the written file.
  EXPECT_EQ(res["missing_keybanks"].dump(), "[[65538,1],[65538,2]]");
  EXPECT_EQ(res["extracted_keybanks"], 2);
  EXPECT_EQ(res["mapped_keybanks"], 4);
  EXPECT_THROW(x7l::read_x7l_library((dir / "none.X7L").string(), out), qm::FileNotFoundError);
}

TEST_F(X7lWholeImports, EveryPerformanceOneInstrumentPerDistinctPart) {
  auto lib = x7ltest::sample_library();
  lib.performances = {
      perf_of("0001:First", {part_of("Keys", {plays(1)}), part_of("Pad", {plays(2), plays(2, 127, 2)})}),
      perf_of("0002:Second", {part_of("Keys", {plays(1)}), part_of("Keys", {plays(1, 90)})}),
      perf_of("0003:Rom", {part_of("Rom", {x7ltest::Element{.wave_bank = 0}})}),
  };
  auto broken = perf_of("0004:Broken", {});
  // A payload that does not decode; the report gives it the same skip reason as the ROM
  // performance, which decodes but has no regions.
  broken.payload = x7ltest::sized("q");
  lib.performances.push_back(broken);
  x7ltest::write_library(path, lib);
  const auto res = x7l::read_x7l_all(path, out);
  std::vector<std::string> names;
  for (const auto& inst : res["instruments"]) names.push_back(inst["name"]);
  // "Keys" of the second performance repeats the first's and is imported
  // once; its quieter namesake is another sound.
  EXPECT_EQ(names, (std::vector<std::string>{"Keys", "Pad", "Pad (Release)", "Keys (2)"}));
  EXPECT_EQ(res["activeInstrumentId"], "x7l_instrument_0");
  EXPECT_EQ(res["project_name"], "My Lib");
  EXPECT_EQ(res["extracted_samples_dir"], out);
  // The quieter "Keys". Layer numbering restarts inside an instrument, so its region has
  // layerIndex 0 although the instrument itself is number 3.
  const auto& inst = res["instruments"][3];
  EXPECT_EQ(inst["instrumentId"], "x7l_instrument_3");
  EXPECT_EQ(inst["selectedLayerId"], "x7l_layer_3_0");
  EXPECT_EQ(inst["layers"].size(), 1u);
  EXPECT_EQ(inst["layers"][0]["name"], "Layer 1");
  EXPECT_EQ(inst["layers"][0]["regions"][0]["layerIndex"], 0);
  EXPECT_EQ(inst["layers"][0]["regions"][0]["layerName"], "Layer 1");
  EXPECT_EQ(inst["sourceInstrumentIndex"], 3);
  // The six regions are 2 for "Keys", 1 for "Pad", 1 for its release layer and 2 for "Keys (2)";
  // the repeated "Keys" adds none. Skipped performances are numbered from 1.
  EXPECT_EQ(res["import_report"].dump(),
            R"({"format":"x7l","instrumentName":"My Lib","performances":4,"performances_read":2,)"
            R"("instruments_created":4,"totalRegions":6,"skipped":["performance 3: no importable regions",)"
            R"("performance 4: no importable regions"]})");
}

TEST_F(X7lWholeImports, FingerprintsTellSoundsApart) {
  const Json a = {{"absolute_path", "/x/a.wav"}, {"lokey", 10}, {"lovel", 1}, {"volume", 0.0}};
  const Json b = {{"absolute_path", "/y/b.wav"}, {"lokey", 0}, {"lovel", 1}, {"volume", 0.0}};
  // Region order does not count, nor, in the next check, does the folder of a sample: /x/a.wav and
  // /other/a.wav share a file name. Volume and part name do count.
  EXPECT_EQ(x7l::part_fingerprint("P", Json::array({a, b})), x7l::part_fingerprint("P", Json::array({b, a})));
  Json moved = a;
  moved["absolute_path"] = "/other/a.wav";
  EXPECT_EQ(x7l::part_fingerprint("P", Json::array({moved})), x7l::part_fingerprint("P", Json::array({a})));
  Json louder = a;
  louder["volume"] = -3.0;
  EXPECT_NE(x7l::part_fingerprint("P", Json::array({louder})), x7l::part_fingerprint("P", Json::array({a})));
  EXPECT_NE(x7l::part_fingerprint("Q", Json::array({a})), x7l::part_fingerprint("P", Json::array({a})));
}

TEST_F(X7lWholeImports, NothingImportableLeavesNoFolder) {
  const char* saved = std::getenv("QUILLMERE_USER_DATA");
  // Copied before setenv, which may invalidate the pointer getenv returned; afterwards saved is
  // tested for null but not read.
  const std::string keep = saved ? saved : "";
  ::setenv("QUILLMERE_USER_DATA", (dir / "appdata").c_str(), 1);
  auto lib = x7ltest::sample_library();
  lib.performances = {perf_of("0001:Rom", {part_of("Rom", {x7ltest::Element{.wave_bank = 0}})})};
  x7ltest::write_library(path, lib);
  try {
    x7l::read_x7l_all(path);
    // Not FAIL(), which would return at once and skip restoring the environment variable at the
    // end.
    ADD_FAILURE();
  } catch (const qm::ValueError& e) {
    EXPECT_STREQ(e.what(), "no performance in this library could be imported; performance 1: no importable regions");
  }
  // No output folder was passed, so the import would have used the default one under the user data
  // directory; a failed import must not create it.
  EXPECT_FALSE(fs::exists(dir / "appdata" / "materialized-audio" / "X7L"));
  lib.performances.clear();
  x7ltest::write_library(path, lib);
  try {
    x7l::read_x7l_all(path, out);
    ADD_FAILURE();
  } catch (const qm::ValueError& e) {
    // With no performances there are no skip reasons to join, so the message ends right after the
    // separator.
    EXPECT_STREQ(e.what(), "no performance in this library could be imported; ");
  }
  if (saved) ::setenv("QUILLMERE_USER_DATA", keep.c_str(), 1);
  else ::unsetenv("QUILLMERE_USER_DATA");
}
