// POST /api/project/export in process on sox-made sources: the SFZ document
// and its WAV folder, cuts with re-based loops, bit depths, names beside
// source files, the verified banks (read back by fluidsynth and sf2dump),
// and the refusals.
#include <gtest/gtest.h>

#include <set>
#include <sndfile.h>

#include <map>

#include "../../../app/storage/storage_support.hpp"
#include "../../../common/file_size_limit.hpp"
#include "api/export/sample_sets/sfz_project_export.hpp"
#include "app/models/request_model.hpp"
#include "http/http_core.hpp"
#include "formats/sfz/sfz_document.hpp"
#include "model/audio_convert.hpp"
#include "model/sample_metadata.hpp"
#include "../../../common/sample_bytes.hpp"
#include "export_bytes_support.hpp"
#include "../../processing/processing_support.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::q;
using test::run;

Json region(const std::string& path, Json extra = Json::object()) {
  Json r = {{"sample", fs::path(path).filename().string()},
            {"absolute_path", path},
            {"pitch_keycenter", 60},
            {"lokey", 48},
            {"hikey", 72},
            {"lovel", 0},
            {"hivel", 127},
            // The defaults the request model fills in.
            {"fine_tune", 0},
            {"coarse_tune", 0},
            {"volume", 0.0},
            {"pan", 0.0}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

class SfzProjectRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = sandbox_.root() / "work";
    src_ = work_ / "src";
    out_ = work_ / "out";
    fs::create_directories(src_);
    sandbox_.roots().register_root(work_.string());
  }

  fs::path source(const std::string& name, const std::string& format = "-b 16", int channels = 1,
                  double seconds = 0.5) {
    const fs::path p = src_ / name;
    fs::create_directories(p.parent_path());
    run("sox -D -n -r 44100 -c " + std::to_string(channels) + " " + format + " " + q(p) + " synth " +
        std::to_string(seconds) + " sine 440 gain -6");
    return p;
  }

  Json payload(Json regions, std::string format = "sfz", Json extra = Json::object()) {
    Json p = {{"project_name", "Proj"},      {"output_dir", out_.string()}, {"regions", std::move(regions)},
              {"format", std::move(format)}, {"bit_depth", "source"},       {"keep_original_names", true}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
  }

  http::HttpError refusal(const Json& body) {
    try {
      export_project(body);
    } catch (const http::HttpError& e) {
      return e;
    }
    ADD_FAILURE() << "accepted " << body.dump();
    return http::HttpError(0, nullptr);
  }

  std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  qm::test::StorageSandbox sandbox_;
  fs::path work_, src_, out_;
};

TEST_F(SfzProjectRoute, SfzDocumentMapsEveryWrittenSample) {
  const fs::path mono = source("Flute.wav", "-b 16", 1);
  const fs::path stereo = source("Pad.wav", "-b 24", 2);
  const Json regions = Json::array({region(mono.string(), {{"seq_position", 1}, {"volume", -3.0}}),
                                    region(mono.string(), {{"seq_position", 2}}),
                                    region(stereo.string(), {{"lokey", 73}, {"hikey", 90}, {"pitch_keycenter", 80}})});
  const Json body = payload(regions);
  const Json reply = export_project(body);
  EXPECT_EQ(reply, (Json{{"status", "success"},
                         {"sfz_path", (out_ / "Proj.sfz").string()},
                         {"message", "Project exported successfully."}}));
  // The two takes of the flute play one sample: it is written once.
  EXPECT_EQ(listing(out_ / "Proj"), (std::vector<std::string>{"Flute.wav", "Pad.wav"}));
  EXPECT_EQ(model::sound_file_info(out_ / "Proj" / "Flute.wav").subtype, "PCM_16");
  EXPECT_EQ(model::sound_file_info(out_ / "Proj" / "Pad.wav").subtype, "PCM_24");
  EXPECT_EQ(model::sound_file_info(out_ / "Proj" / "Pad.wav").channels, 2);
  EXPECT_TRUE(std::system(("sndfile-cmp " + q(mono) + " " + q(out_ / "Proj" / "Flute.wav")).c_str()) == 0);

  const std::string text = qm::test::read_bytes(out_ / "Proj.sfz");
  const std::vector<std::string> lines = lines_of(text);
  const std::vector<std::string> head = {
      "//---------------------------------------------------------------",
      "// sfz Definition File",
      "// SFZ Instrument: Proj",
      "// Exported by Quillmere",
      "//---------------------------------------------------------------",
      "",
      "<control>",
      "default_path=Proj/",
      "set_cc1=0 set_cc7=127 set_cc11=127 set_cc64=0 set_cc71=0 set_cc72=0 set_cc73=0 set_cc74=0",
      "",
      "<global>",
      "amplitude_oncc7=100",
      "amplitude_oncc11=100",
      "",
      "<group>",
      ""};
  ASSERT_GT(lines.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  // An independent line reader: every sample= names a written file; the
  // round-robin length was filled in.
  int samples = 0;
  for (const std::string& line : lines) {
    if (line.rfind("sample=", 0) == 0) {
      ++samples;
      EXPECT_TRUE(fs::is_regular_file(out_ / "Proj" / line.substr(7))) << line;
    }
  }
  EXPECT_EQ(samples, 3);
  EXPECT_NE(text.find("seq_length=2 seq_position=1"), std::string::npos) << text;
  EXPECT_NE(text.find("lokey=73 hikey=90 pitch_keycenter=80"), std::string::npos) << text;
  EXPECT_EQ(formats::sfz::parse_sfz(text).size(), 6u) << "control, global, group and three regions";
  EXPECT_FALSE(body["regions"][0].contains("seq_length")) << "the request's regions stay as sent";

  // An independent reader converts it: polyphone, then sf2dump of its bank.
  fs::create_directories(work_ / "pp");
  run("QT_QPA_PLATFORM=offscreen polyphone -1 -i " + q(out_ / "Proj.sfz") + " -d " + q(work_ / "pp"));
  const std::string dump = run("sf2dump " + q(work_ / "pp" / "Proj.sf2"));
  EXPECT_NE(dump.find("Flute"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Key range=73-90"), std::string::npos) << dump;
}

// Which instrument zones of a bank sf2dump shows looping, by their key range:
// it prints the loop points on the zone's first line only when it loops.
std::map<std::string, bool> looping_zones(const std::string& dump) {
  std::map<std::string, bool> zones;
  std::size_t at = 0;
  while ((at = dump.find("\t\tRegion ", at)) != std::string::npos) {
    const std::size_t next = std::min(dump.find("\t\tRegion ", at + 1), dump.size());
    const std::string block = dump.substr(at, next - at);
    const std::size_t range = block.find("Key range=");
    const std::size_t first_line_end = block.find('\n', block.find('\n') + 1);
    if (range != std::string::npos && block.find("Sample: ") != std::string::npos)
      zones[block.substr(range + 10, block.find(',', range) - range - 10)] =
          block.substr(0, first_line_end).find("Loop Start") != std::string::npos;
    at = next;
  }
  return zones;
}

// Regions that play one source at other roots, tunes and loops (a bank's
// zones of one sample) share its file, each region's own opcodes saying how
// it plays it; a region that gives no loop points plays the file's loop, so
// it shares only a file whose sampler chunk is its own.
TEST_F(SfzProjectRoute, RegionsOfOneAudioShareItsFileWhateverTheirRootTuneAndLoop) {
  const fs::path src = source("Viola.wav", "-b 16", 1, 0.5);
  const Json regions = Json::array(
      {region(
           src.string(),
           {{"lokey", 40}, {"hikey", 50}, {"loop_mode", "loop_continuous"}, {"loop_start", 100}, {"loop_end", 20000}}),
       region(src.string(), {{"lokey", 51},
                             {"hikey", 60},
                             {"pitch_keycenter", 64},
                             {"fine_tune", 30},
                             {"loop_mode", "loop_continuous"},
                             {"loop_start", 200},
                             {"loop_end", 15000}}),
       region(src.string(), {{"lokey", 61}, {"hikey", 70}, {"pitch_keycenter", 67}, {"loop_mode", "loop_off"}})});
  export_project(payload(regions));
  const std::vector<std::string> files = listing(out_ / "Proj");
  ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
  const std::string text = qm::test::read_bytes(out_ / "Proj.sfz");
  // Each region's block, from its "<region>" to the next.
  std::vector<std::string> blocks;
  for (std::size_t at = text.find("<region>"); at != std::string::npos;) {
    const std::size_t next = text.find("<region>", at + 1);
    blocks.push_back(text.substr(at, next - at));
    at = next;
  }
  ASSERT_EQ(blocks.size(), 3u) << text;
  const auto sample_of = [](const std::string& block) {
    const std::size_t at = block.find("sample=");
    return block.substr(at, block.find('\n', at) - at);
  };
  EXPECT_EQ(sample_of(blocks[0]), sample_of(blocks[1])) << text;
  EXPECT_NE(sample_of(blocks[0]), sample_of(blocks[2])) << text;
  for (const char* opcode : {"pitch_keycenter=64", "tune=30", "loop_start=200", "loop_end=14999"})
    EXPECT_NE(blocks[1].find(opcode), std::string::npos) << opcode << " in " << blocks[1];
  for (const std::string& name : files)
    EXPECT_TRUE(std::system(("sndfile-cmp " + q(src) + " " + q(out_ / "Proj" / name)).c_str()) == 0) << name;
}

TEST_F(SfzProjectRoute, UnloopedRegionsStayUnloopedInOtherPlayers) {
  const fs::path src = source("Tone.wav", "-b 16", 1, 0.5);
  const Json regions = Json::array(
      {region(src.string(), {{"lokey", 40}, {"hikey", 45}, {"loop_mode", "loop_off"}}),
       region(src.string(),
              {{"lokey", 46}, {"hikey", 50}, {"loop_mode", "loop_off"}, {"loop_start", 100}, {"loop_end", 20000}}),
       region(src.string(), {{"lokey", 51},
                             {"hikey", 55},
                             {"loop_mode", "loop_continuous"},
                             {"loop_start", 100},
                             {"loop_end", 20000}})});
  export_project(payload(regions));
  const std::string text = qm::test::read_bytes(out_ / "Proj.sfz");
  std::size_t stated = 0;
  for (std::size_t at = text.find("loop_mode=no_loop"); at != std::string::npos;
       at = text.find("loop_mode=no_loop", at + 1))
    ++stated;
  EXPECT_EQ(stated, 2u) << text;

  fs::create_directories(work_ / "pp");
  run("QT_QPA_PLATFORM=offscreen polyphone -1 -i " + q(out_ / "Proj.sfz") + " -d " + q(work_ / "pp"));
  const std::string dump = run("sf2dump " + q(work_ / "pp" / "Proj.sf2"));
  EXPECT_EQ(looping_zones(dump), (std::map<std::string, bool>{{"40-45", false}, {"46-50", false}, {"51-55", true}}))
      << dump;
}

TEST_F(SfzProjectRoute, CutRebasesLoopAndTrimAndDropsALoopOutsideIt) {
  const fs::path src = source("Cut.wav", "-b 16", 1, 1.0);
  const Json cut = region(src.string(), {{"cutAfterLoopApplied", true},
                                         {"sampleStart", 1000},
                                         {"sampleEnd", 5000},
                                         {"loop_start", 3000},
                                         {"loop_end", 4500},
                                         {"loop_mode", "loop_continuous"}});
  const Json outside = region(src.string(), {{"cutAfterLoopApplied", true},
                                             {"sampleStart", nullptr},
                                             {"trimStart", 100},
                                             {"start", 50},
                                             {"sampleEnd", 5000},
                                             {"loop_start", 6000},
                                             {"loop_end", 7000},
                                             {"loop_mode", "loop_continuous"},
                                             {"regionName", "Out"}});
  export_project(payload(Json::array({cut, outside}), "sfz", {{"bit_depth", "24"}}));
  const fs::path a = out_ / "Proj" / "Cut.wav";
  const auto info = model::sound_file_info(a);
  EXPECT_EQ(info.frames, 4000);
  EXPECT_EQ(info.subtype, "PCM_24");
  SF_INFO sfi{};
  SNDFILE* f = sf_open(a.c_str(), SFM_READ, &sfi);
  ASSERT_NE(f, nullptr);
  SF_INSTRUMENT inst{};
  ASSERT_EQ(sf_command(f, SFC_GET_INSTRUMENT, &inst, sizeof inst), SF_TRUE);
  sf_close(f);
  EXPECT_EQ(inst.loop_count, 1);
  EXPECT_EQ(inst.loops[0].start, 2000u);
  EXPECT_EQ(inst.loops[0].end, 3500u) << "libsndfile reads the smpl end back as exclusive";
  // The chunk appended to the new file gives the bytes of the full rewrite.
  const fs::path rewritten = out_ / "rewritten.wav";
  fs::copy_file(a, rewritten);
  model::WavSamplerOptions tags;
  tags.loop_start = 2000;
  tags.loop_end = 3500;
  tags.loop_mode = "loop_continuous";
  ASSERT_TRUE(model::embed_wav_sampler_metadata(rewritten, 60, tags));
  EXPECT_EQ(qm::test::read_bytes(a), qm::test::read_bytes(rewritten));

  const std::string text = qm::test::read_bytes(out_ / "Proj.sfz");
  EXPECT_NE(text.find("end=3999 loop_start=2000 loop_end=3499"), std::string::npos) << text;
  // The second cut starts at 100 (trimStart before start) and its loop lies
  // past the kept 4900 frames: it goes, and the region says it is unlooped.
  EXPECT_EQ(model::sound_file_info(out_ / "Proj" / "Cut_2.wav").frames, 4900);
  EXPECT_EQ(text.find("loop_start=5900"), std::string::npos) << text;
  EXPECT_NE(text.find("sample=Cut_2.wav\nlokey=48 hikey=72 pitch_keycenter=60\nend=4899 loop_mode=no_loop\n"),
            std::string::npos)
      << text;
}

// Sources are looked up at each region's turn, as in a plain loop: a region
// naming only a file that an earlier region of this export has just written
// into "Samples" finds that file, whole, even though the samples are read
// ahead and the files written behind.
TEST_F(SfzProjectRoute, ARegionFindsTheFileAnEarlierRegionJustWrote) {
  const fs::path src = source("Early.wav", "-b 24", 2, 2.0);
  Json later = region("Early.wav");
  later.erase("absolute_path");
  Json regions = Json::array({region(src.string())});
  for (int i = 0; i < 12; ++i) regions.push_back(later);
  const Json reply = export_project(payload(regions, "wav_folder"));
  EXPECT_EQ(reply["status"], "success");
  const std::vector<std::string> names = listing(out_ / "Samples");
  ASSERT_EQ(names.size(), 13u);
  for (const std::string& name : names) {
    EXPECT_TRUE(std::system(("sndfile-cmp " + q(src) + " " + q(out_ / "Samples" / name)).c_str()) == 0) << name;
  }
}

// A disk that fails part-way through one file (a file-size limit): what a
// plain loop leaves, the files before it written, the failed one as far as
// it got, nothing after it created or changed.
TEST_F(SfzProjectRoute, AFailedWriteKeepsEveryFileAfterItAsItWas) {
  Json regions = Json::array();
  for (const std::string name : {"a", "b", "big", "c", "d"}) {
    regions.push_back(region(source(name + ".wav", "-b 16", name == "big" ? 2 : 1, name == "big" ? 1.0 : 0.05)));
  }
  fs::create_directories(out_ / "Samples");
  qm::test::write_bytes(out_ / "Samples" / "b.wav", "old b");
  qm::test::write_bytes(out_ / "Samples" / "d.wav", "old d");
  http::HttpError failed(0, nullptr);
  {
    const qm::test::FileSizeLimit limit(64 * 1024);
    failed = refusal(payload(regions, "wav_folder", {{"overwrite", true}}));
  }
  EXPECT_EQ(failed.status(), 500);
  EXPECT_EQ(failed.detail(), "[Errno 27] File too large: '" + (out_ / "Samples" / "big.wav").string() + "'");
  EXPECT_EQ(listing(out_ / "Samples"), (std::vector<std::string>{"a.wav", "b.wav", "big.wav", "d.wav"}));
  EXPECT_TRUE(std::system(("sndfile-cmp " + q(src_ / "b.wav") + " " + q(out_ / "Samples" / "b.wav")).c_str()) == 0);
  EXPECT_EQ(fs::file_size(out_ / "Samples" / "big.wav"), 64u * 1024u);
  EXPECT_EQ(qm::test::read_bytes(out_ / "Samples" / "d.wav"), "old d");
}

TEST_F(SfzProjectRoute, BitDepthsNamesAndEmptyProjects) {
  const fs::path src = source("Tone.wav", "-b 16");
  // "32" asks for no integer depth: the file is float.
  export_project(payload(Json::array({region(src.string())}), "wav_folder", {{"bit_depth", "32"}}));
  EXPECT_EQ(model::sound_file_info(out_ / "Samples" / "Tone.wav").subtype, "FLOAT");
  EXPECT_FALSE(fs::exists(out_ / "Proj.sfz"));

  // A project name that cleans to nothing: "Instrument", the header keeps it.
  const Json reply = export_project(payload(Json::array(), "sfz", {{"project_name", " ._. "}}));
  EXPECT_EQ(reply["sfz_path"], (out_ / "Instrument.sfz").string());
  const std::vector<std::string> lines = lines_of(qm::test::read_bytes(out_ / "Instrument.sfz"));
  EXPECT_EQ(lines.size(), 16u) << "no regions: the document ends after <group>";
  EXPECT_EQ(lines[2], "// SFZ Instrument:  ._. ");
  EXPECT_EQ(lines[7], "default_path=Instrument/");

  // Blanks around the folder's full path name that folder, never one made
  // below the working folder under a name that starts with blanks.
  const Json spaced = export_project(
      payload(Json::array(), "sfz", {{"project_name", "Spaced"}, {"output_dir", "  " + out_.string() + " "}}));
  EXPECT_EQ(spaced["sfz_path"], (out_ / "Spaced.sfz").string());
  EXPECT_FALSE(fs::exists(fs::current_path() / "  "));
}

// What the request model hands over reaches the document: a region tuned
// only by `tune`, and the key switches of two articulations.
TEST_F(SfzProjectRoute, TuneAndKeySwitchesOfABoundRequestReachTheDocument) {
  const fs::path src = source("Tine.wav");
  Json tine = region(src.string(), {{"tune", 0.3}, {"sw_lokey", 24}, {"sw_hikey", 25}, {"sw_last", 24}});
  Json bark = region(src.string(), {{"tune", -1.25}, {"sw_lokey", 24}, {"sw_hikey", 25}, {"sw_last", "c#1"}});
  for (Json* r : {&tine, &bark}) {
    r->erase("fine_tune");
    r->erase("coarse_tune");
  }
  export_project(app::bind_model("ExportPayload", payload(Json::array({tine, bark}))));
  const std::string text = qm::test::read_bytes(out_ / "Proj.sfz");
  EXPECT_NE(text.find("tune=30 sw_lokey=24 sw_hikey=25 sw_last=24"), std::string::npos) << text;
  EXPECT_NE(text.find("tune=-25 transpose=-1 sw_lokey=24 sw_hikey=25 sw_last=c#1"), std::string::npos) << text;
  // Each file's sampler chunk plays its region's fine tune from the root.
  std::multiset<std::int64_t> played;
  for (const auto& entry : fs::directory_iterator(out_ / "Proj")) {
    const auto smpl = model::read_wav_sampler_metadata(entry.path());
    ASSERT_TRUE(smpl.has_value()) << entry.path();
    played.insert((60 - (*smpl)["pitch_keycenter"].get<std::int64_t>()) * 100 +
                  (*smpl)["fine_tune"].get<std::int64_t>());
  }
  EXPECT_EQ(played, (std::multiset<std::int64_t>{-25, 30}));
}

// At the source's depth a source of a format the WAVs do not hold is written
// in the nearest one, and the answer counts it, a line a pair of formats
// (the two regions of the wide source share its one file).
TEST_F(SfzProjectRoute, ASourceDepthTheWavCannotHoldIsNamed) {
  const fs::path wide = source("Wide.wav", "-e floating-point -b 64");
  const fs::path narrow = source("Narrow.wav", "-b 8");
  const fs::path plain = source("Plain.wav", "-b 16");
  ASSERT_EQ(model::sound_file_info(wide).subtype, "DOUBLE");
  const Json reply =
      export_project(payload(Json::array({region(wide.string()), region(wide.string(), {{"lokey", 73}, {"hikey", 80}}),
                                          region(narrow.string()), region(plain.string())}),
                             "sfz", {{"bit_depth", "source"}}));
  const std::string narrow_subtype = model::sound_file_info(narrow).subtype;
  EXPECT_EQ(reply.value("warnings", Json::array()),
            (Json::array({"1 sample(s) of DOUBLE sources were written as FLOAT: a WAV of this export holds 16, 24 or "
                          "32-bit PCM or 32-bit float.",
                          "1 sample(s) of " + narrow_subtype +
                              " sources were written as PCM_24: a WAV of this export holds 16, 24 or 32-bit PCM or "
                              "32-bit float."})))
      << reply.dump();
}

// "16" asks for 16-bit PCM: a 16-bit source comes out sample for sample as
// it went in, a 24-bit one dithered down to within a step or two of it.
TEST_F(SfzProjectRoute, SixteenBitsAskedAreSixteenBitsWritten) {
  const fs::path s16 = source("Tone16.wav", "-b 16");
  const fs::path s24 = source("Tone24.wav", "-b 24");
  export_project(payload(Json::array({region(s16.string()), region(s24.string())}), "sfz", {{"bit_depth", "16"}}));
  for (const fs::path& src : {s16, s24}) {
    SCOPED_TRACE(src.filename().string());
    const fs::path out = out_ / "Proj" / src.filename();
    ASSERT_EQ(model::sound_file_info(out).subtype, "PCM_16");
    std::vector<double> want, got;
    model::read_interleaved(src, want);
    model::read_interleaved(out, got);
    ASSERT_EQ(got.size(), want.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]) * 32768.0);
    if (src == s16) EXPECT_EQ(worst, 0.0);
    else EXPECT_LE(worst, 2.0);
  }
}

// A DAW's render peaking at +3.5 dBFS: a float file keeps every value, an
// integer one holds the overs clipped and the answer says how many.
TEST_F(SfzProjectRoute, FloatOversAreKeptInFloatAndNamedWhenClipped) {
  namespace b = qm::test::bytes;
  const std::vector<float> hot = b::float_overs(4410, 1.5f);
  std::int64_t overs = 0;
  for (float v : hot) overs += std::fabs(v) > 1.0f ? 1 : 0;
  ASSERT_GT(overs, 1000);
  const fs::path src = src_ / "Hot.wav";
  b::spit(src, b::riff(b::fmt_chunk(44100, 1, 32, true) + b::data_float(hot)));

  const struct {
    const char* depth;
    const char* subtype;
  } cases[] = {{"source", "FLOAT"}, {"float", "FLOAT"}, {"24", "PCM_24"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    fs::remove_all(out_);
    const Json reply =
        export_project(payload(Json::array({region(src.string())}), "wav_folder", {{"bit_depth", c.depth}}));
    const fs::path written = out_ / "Samples" / "Hot.wav";
    ASSERT_EQ(model::sound_file_info(written).subtype, c.subtype);
    if (std::string(c.subtype) == "FLOAT") {
      EXPECT_EQ(b::read_float_data(b::slurp(written)), hot) << "a float file holds the overs as they are";
      EXPECT_FALSE(reply.contains("warnings")) << reply.dump();
      continue;
    }
    EXPECT_NEAR(test::sox_peak(written), 1.0, 1e-6);
    EXPECT_EQ(reply.value("warnings", Json::array()),
              Json::array({"Hot.wav: " + std::to_string(overs) + " sample(s) above full scale clipped at PCM_24"}));
  }
}

// At the source's depth a 24-in-32 extensible 5.1 take keeps its speakers
// and valid bits, every sample as it was; at another depth the writer's
// own header stands.
TEST_F(SfzProjectRoute, ExtensibleSpeakersAndValidBitsAreKeptAtTheSourceDepth) {
  namespace b = qm::test::bytes;
  std::vector<std::int32_t> words;
  for (std::size_t f = 0; f < 4800; ++f)
    for (int c = 0; c < 6; ++c)
      words.push_back(static_cast<std::int32_t>(std::lround(0.5 * std::sin(0.02 * f * (c + 1)) * 8388607.0)) * 256);
  const std::string data = b::data_int32(words);
  const fs::path src = src_ / "Surround.wav";
  b::spit(src, b::riff(b::fmt_extensible_chunk(48000, 6, 32, 24, 0x60F) + data));
  for (const char* depth : {"source", "24"}) {
    SCOPED_TRACE(depth);
    fs::remove_all(out_);
    export_project(payload(Json::array({region(src.string())}), "wav_folder", {{"bit_depth", depth}}));
    const std::string written = b::slurp(out_ / "Samples" / "Surround.wav");
    const auto format = b::read_wav_format(written);
    ASSERT_TRUE(format.has_value());
    if (std::string(depth) == "source") {
      EXPECT_EQ(format->tag, 0xFFFE);
      EXPECT_EQ(format->bits, 32);
      EXPECT_EQ(format->valid_bits, 24);
      EXPECT_EQ(format->mask, 0x60Fu);
      EXPECT_EQ(b::riff_chunk(written, "data"), data.substr(8));
    } else {
      EXPECT_EQ(format->bits, 24);
      EXPECT_EQ(format->valid_bits, 24);
    }
  }
}

TEST_F(SfzProjectRoute, CounterNamesBesideSourcesAndExistingFiles) {
  fs::create_directories(out_ / "Proj");
  run("sox -D -n -r 44100 -c 1 -b 16 " + q(out_ / "Proj" / "Kick.wav") + " synth 0.2 sine 100");
  qm::test::write_bytes(out_ / "Proj" / "Kick_2.wav", "someone else's");
  const fs::path other = source("Kick.wav");
  const Json regions = Json::array({region((out_ / "Proj" / "Kick.wav").string()), region(other.string())});
  export_project(payload(regions));
  EXPECT_EQ(qm::test::read_bytes(out_ / "Proj" / "Kick_2.wav"), "someone else's");
  EXPECT_EQ(listing(out_ / "Proj"), (std::vector<std::string>{"Kick.wav", "Kick_2.wav", "Kick_3.wav", "Kick_4.wav"}));
  const std::string text = qm::test::read_bytes(out_ / "Proj.sfz");
  EXPECT_NE(text.find("sample=Kick_3.wav"), std::string::npos) << text;
  EXPECT_NE(text.find("sample=Kick_4.wav"), std::string::npos) << text;

  // With overwrite the unrelated file is replaced (the source never is).
  export_project(payload(regions, "sfz", {{"overwrite", true}}));
  EXPECT_NE(qm::test::read_bytes(out_ / "Proj" / "Kick_2.wav"), "someone else's");
  EXPECT_EQ(model::sound_file_info(out_ / "Proj" / "Kick.wav").frames, 8820);
}

TEST_F(SfzProjectRoute, Refusals) {
  const fs::path src = source("Snare.wav");
  fs::create_directories(out_);
  qm::test::write_bytes(out_ / "Proj.sfz", "old");
  const http::HttpError conflict = refusal(payload(Json::array({region(src.string())})));
  EXPECT_EQ(conflict.status(), 409);
  EXPECT_EQ(conflict.detail()["message"], "Proj.sfz already exists in the export folder.");
  EXPECT_FALSE(fs::exists(out_ / "Proj")) << "no sample before the conflict check";

  fs::create_directories(sandbox_.root() / "private");
  run("sox -D -n -r 44100 -c 1 -b 16 " + q(sandbox_.root() / "private" / "x.wav") + " synth 0.1 sine 100");
  fs::create_directories(out_ / "Samples" / "Folder.wav");
  const struct {
    Json body;
    int status;
    std::string detail;
  } cases[] = {
      {payload(Json::array({region(src.string())}), "SFZ"), 400, "Invalid export format."},
      // A file the request names that is not there is the request's fault.
      {payload(Json::array({region((src_ / "gone.wav").string(), {{"sample", "Kits/Snare2.wav"}})}), "wav_folder"), 400,
       "Source file not found for region: Kits/Snare2.wav"},
      {payload(Json::array({region((src_ / "gone.wav").string(), {{"sample", "Folder.wav"}})}), "wav_folder"), 400,
       "Source file not found for region: Folder.wav"},
      {payload(Json::array({region((src_ / "gone.wav").string(), {{"sample", (src_ / "gone2.wav").string()}})}),
               "wav_folder"),
       400, "Source file not found for region: " + (src_ / "gone2.wav").string()},
      {payload(Json::array({region((sandbox_.root() / "private" / "x.wav").string())}), "wav_folder"), 400,
       "Path is outside allowed directories."},
      // No folder, or blanks only, is the request's fault, as on every export.
      {payload(Json::array({region(src.string())}), "sfz", {{"output_dir", ""}}), 400,
       "No output folder chosen for the SFZ export."},
      {payload(Json::array({region(src.string())}), "wav_folder", {{"output_dir", "  "}}), 400,
       "No output folder chosen for the SFZ export."},
  };
  for (const auto& c : cases) {
    const http::HttpError e = refusal(c.body);
    EXPECT_EQ(e.status(), c.status) << c.body.dump();
    EXPECT_EQ(e.detail(), c.detail);
  }
  EXPECT_EQ(qm::test::read_bytes(out_ / "Proj.sfz"), "old");

  // The fallback folders: "Samples" under the output folder, then the folder.
  run("sox -D -n -r 44100 -c 1 -b 16 " + q(out_ / "Samples" / "Snare.wav") + " synth 0.1 sine 100");
  SfzProjectExport request(payload(Json::array()));
  EXPECT_EQ(request.resolve_source(region((src_ / "gone.wav").string(), {{"sample", "Kits/Snare.wav"}})),
            (out_ / "Samples" / "Snare.wav").string());
}

// A region that names its file only in `sample` (or in the path fields the
// other exports read) is found there, as every other export finds it.
TEST_F(SfzProjectRoute, ARegionNamingItsFileOnlyInSampleIsExported) {
  const fs::path src = source("Kits/Tom.wav");
  Json only_sample = region(src.string(), {{"sample", src.string()}});
  only_sample.erase("absolute_path");
  Json only_file_path = region(src.string(), {{"filePath", src.string()}, {"sample", "Tom.wav"}});
  only_file_path.erase("absolute_path");
  const Json reply = export_project(payload(Json::array({only_sample, only_file_path})));
  EXPECT_EQ(reply["status"], "success");
  // Both found: one sample, written once, that both regions play.
  EXPECT_EQ(listing(out_ / "Proj"), (std::vector<std::string>{"Tom.wav"}));
  const std::string text = qm::test::read_bytes(out_ / "Proj.sfz");
  const std::size_t first = text.find("sample=Tom.wav");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("sample=Tom.wav", first + 1), std::string::npos) << text;
}

// fluidsynth loads the bank without a complaint about it. (A one-preset
// bank leaves the drum channel without a preset; that note is no fault.)
::testing::AssertionResult fluidsynth_loads(const fs::path& bank) {
  const std::string out = run("fluidsynth -ni -F /dev/null " + q(bank) + " </dev/null 2>&1 || true");
  for (const std::string& line : lines_of(out)) {
    if (line.find("No preset found on channel") != std::string::npos) continue;
    if (line.find("warning") != std::string::npos || line.find("error") != std::string::npos) {
      return ::testing::AssertionFailure() << out;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(SfzProjectRoute, BanksAreVerifiedAndNeverReplaceAGoodOneOnFailure) {
  const fs::path src = source("Bell.wav");
  const Json regions = Json::array({region(src.string(), {{"pitch_keycenter", 69}})});
  const Json reply = export_project(payload(regions, "sf2"));
  EXPECT_EQ(reply, (Json{{"status", "success"},
                         {"sf2_path", (out_ / "Proj.sf2").string()},
                         {"message", "SoundFont exported successfully."}}));
  EXPECT_TRUE(fluidsynth_loads(out_ / "Proj.sf2"));
  const std::string dump = run("sf2dump " + q(out_ / "Proj.sf2"));
  EXPECT_NE(dump.find("Key range=48-72"), std::string::npos) << dump;
  const std::string good = qm::test::read_bytes(out_ / "Proj.sf2");

  // The writer cannot read the source, a folder, as audio: the request's
  // (400), the old bank intact, no temporary left behind.
  const Json broken = Json::array({region(src.string(), {{"absolute_path", (out_ / "Folder").string()}})});
  fs::create_directories(out_ / "Folder");
  const http::HttpError e = refusal(payload(broken, "sf2"));
  EXPECT_EQ(e.status(), 400);
  EXPECT_EQ(e.detail().get<std::string>().rfind("Failed to write SF2 SoundFont file: ", 0), 0u) << e.detail();
  EXPECT_EQ(qm::test::read_bytes(out_ / "Proj.sf2"), good);
  for (const std::string& name : listing(out_)) EXPECT_EQ(name.rfind("qm_sf2_", 0), std::string::npos) << name;

  // A package with its bank, and without one (false or null) like "sfz".
  fs::remove_all(out_);
  export_project(payload(regions, "full_package", {{"export_sf2_in_package", true}}));
  EXPECT_EQ(listing(out_), (std::vector<std::string>{"Proj", "Proj.sf2", "Proj.sfz"}));
  EXPECT_TRUE(fluidsynth_loads(out_ / "Proj.sf2"));
  for (const Json& flag : {Json(false), Json(nullptr)}) {
    fs::remove_all(out_);
    const Json r = export_project(payload(regions, "full_package", {{"export_sf2_in_package", flag}}));
    EXPECT_EQ(listing(out_), (std::vector<std::string>{"Proj", "Proj.sfz"}));
    EXPECT_EQ(r["message"], "Project exported successfully.");
  }
}

// Every byte of the samples and the SFZ document, pinned for the paths that
// make them differently: a cut with its fades at 16 bits (dithered), the
// same source at 24 bits and as float, a stereo 24-bit source kept whole
// (on the grid), and a mono cut of an odd length. The digests were taken
// from the writer that converted and wrote each file on the region's turn.
TEST_F(SfzProjectRoute, WrittenBytesArePinned) {
  const auto make = [&](const std::string& name, std::size_t channels, std::size_t frames, const char* subtype) {
    qm::test::write_sine_source(src_ / name, channels, frames, subtype, 0.011, 0.2);
    return (src_ / name).string();
  };
  const std::string m16 = make("Tone16.wav", 1, 20000, "PCM_16");
  const std::string s24 = make("Pad24.wav", 2, 15000, "PCM_24");
  const Json cut = {{"cutAfterLoopApplied", true}, {"sampleStart", 1000}, {"sampleEnd", 14001},
                    {"loop_start", 3000},          {"loop_end", 9000},    {"loop_mode", "loop_continuous"}};
  const Json regions = Json::array(
      {region(m16, cut), region(s24, {{"loop_start", 2000}, {"loop_end", 8000}, {"loop_mode", "loop_continuous"}}),
       region(s24, cut), region(m16, {{"seq_position", 2}})});
  const std::string root = sandbox_.root().string();
  std::vector<std::string> prints;
  for (const char* depth : {"source", "24", "32"}) {
    export_project(payload(regions, "sfz", {{"bit_depth", depth}}));
    for (const std::string& line : qm::test::folder_fingerprint(out_, root)) prints.push_back(depth + (" " + line));
    fs::remove_all(out_);
  }
  EXPECT_EQ(prints, (std::vector<std::string>{
                        "source Proj.sfz 6d2570b5e59808f680eccbeed2db0bd8dd1ff2c3c9076958abda7a3e3f391eaf",
                        "source Proj/Pad24.wav 527c19763f50046ccfcd46cfd94f2021d16ce6d2e8014f39716282c5a6ae5ea2",
                        "source Proj/Pad24_2.wav 2dc7a0bdfeb047f604d8edaea0dbb5f084e90c22da2e2ff7219651dd97b50dc9",
                        "source Proj/Tone16.wav cf7c27fb6a800ca832bd517d04a49ec11e704bc2c95a07dafb8868bca2161870",
                        "source Proj/Tone16_2.wav 6f35441363b7a6b80a8fef3d3ee3bbadd5801f784071b186e2d3e3ef1caa95d0",
                        "24 Proj.sfz 6d2570b5e59808f680eccbeed2db0bd8dd1ff2c3c9076958abda7a3e3f391eaf",
                        "24 Proj/Pad24.wav 527c19763f50046ccfcd46cfd94f2021d16ce6d2e8014f39716282c5a6ae5ea2",
                        "24 Proj/Pad24_2.wav 2dc7a0bdfeb047f604d8edaea0dbb5f084e90c22da2e2ff7219651dd97b50dc9",
                        "24 Proj/Tone16.wav 46833481975ec74c6aee9142ef9232ace2b403b1fb54b62f6a76f08c080ab5ca",
                        "24 Proj/Tone16_2.wav 7ca3ea936f68b4533bc04205d709e91f59be959557a8b0d4ab2ba5558976e012",
                        "32 Proj.sfz 6d2570b5e59808f680eccbeed2db0bd8dd1ff2c3c9076958abda7a3e3f391eaf",
                        "32 Proj/Pad24.wav 7d43fb8ed87971c5cdf776cc73aaf8a6377840191802f5a4571f438e4e39bd47",
                        "32 Proj/Pad24_2.wav 38095f14dbced98704b1a1434e5211f3cb91a5db3ffdb4f60a49877987e302b6",
                        "32 Proj/Tone16.wav 06983a2775f6081b8ec0c01b80bdbb900d6f11e6b5c5ff947c560c0ba847442e",
                        "32 Proj/Tone16_2.wav f381ccc8bd3f454d227f309c501618b87eef4bc60ccdbf834ccee9c719970f9d"}));
}

}  // namespace
}  // namespace qm::api
