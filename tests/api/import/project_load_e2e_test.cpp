// GET /api/project/load and the SoundFont upload against the real backend:
// a sampling run's project read back from its sidecar and from its SFZ
// text, third-party SFZ files, dispatch by extension, and uploads that leave
// no staged file behind.
#include <gmock/gmock.h>
#include <sndfile.h>

#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "project_backend_support.hpp"
#include "sampling/batch/sampling_batch.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using project_backend::write_file;
using qm::testing::http_request;
using ::testing::HasSubstr;

// Each test lays out files in the fixture's work folder with wav and write_file, asks a separately
// running backend for them through open() or upload(), and checks the status and the JSON it
// answers. Nothing is called in process on the loading side; only the sampling-run writer and the
// SF2 writer run here, to produce input. The steps inside a test depend on their order, because
// the same path is often opened again after the file beside it was rewritten. The fixture starts a
// fresh backend over an empty folder for each test, so no test sees another's files.
constexpr const char* kToken = "project-load-token";

// A mono 16-bit WAV of `frames` frames.
std::string wav(const fs::path& path, int frames = 4800) {
  // libsndfile does not create missing folders, so they have to exist before sf_open.
  fs::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = 48000, info.channels = 1, info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // A constant non-zero level, so the file is not silent; the default 4800 frames at 48000 Hz last
  // 0.1 s.
  std::vector<short> data(static_cast<std::size_t>(frames), 1000);
  sf_write_short(f, data.data(), frames);
  sf_close(f);
  // The path comes back as text so that a caller can put it straight into SFZ source or a region's
  // absolute_path.
  return path.string();
}

// Adds to the shared fixture a "home" folder, where a test hides a sample for the search folder to
// find, and an upload limit of 200000 bytes. The limit is low enough for a test to exceed with a
// small body: 200001 bytes are refused, while a bank around 2000 frames of 16-bit audio (4000
// bytes) passes.
class ProjectLoad : public project_backend::ProjectBackend {
 protected:
  ProjectLoad() : ProjectBackend({"qm_project_load_", kToken, {"home"}, {{"QUILLMERE_UPLOAD_LIMIT", "200000"}}}) {}

  // Posts the bytes as the raw request body, with the file name in the X-Filename header. The name
  // is sent as given, so a caller that wants percent-encoding writes it that way. The reply is
  // parsed whatever the status, which means refusals have to answer JSON as well.
  std::pair<int, Json> upload(const std::string& bytes, const std::string& name) {
    auto r = http_request(backend_->port(), "POST", "/api/sf2/load-upload",
                          {{"Authorization", std::string("Bearer ") + kToken},
                           {"Content-Type", "application/octet-stream"},
                           {"X-Filename", name}},
                          bytes);
    return {r.status, Json::parse(r.body)};
  }
};

// Collects the keys in the order the record iterates them. The callers compare the result with a
// vector, so a reply with the right keys in another order fails too. The expected lists are not
// alphabetical, which holds only while Json keeps insertion order.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(ProjectLoad, ASamplingRunLoadsBackFromItsSidecarAndFromItsText) {
  const fs::path dir = work() / "Keys";
  wav(dir / "Keys_C4.wav");
  wav(dir / "Keys_C5.wav");
  // The two regions split the keyboard without a gap or overlap, 0-65 and 66-127. Only the first
  // has a crossfade, in the snake_case spelling; the sidecar reply gives it back as
  // loopCrossfadeSamples.
  const std::vector<Json> regions{Json{{"sample", "Keys_C4.wav"},
                                       {"pitch_keycenter", 60},
                                       {"lokey", 0},
                                       {"hikey", 65},
                                       {"lovel", 1},
                                       {"hivel", 127},
                                       {"layerIndex", 0},
                                       {"loop_crossfade_samples", 480}},
                                  Json{{"sample", "Keys_C5.wav"},
                                       {"pitch_keycenter", 72},
                                       {"lokey", 66},
                                       {"hikey", 127},
                                       {"lovel", 1},
                                       {"hivel", 127},
                                       {"layerIndex", 0}}};
  // The return value is the path of the .sfz that open() is given below. The same call leaves
  // autosampler.json in the folder, which the next step reads and edits.
  const std::string sfz = sampling::write_batch_project_files(dir.string(), "Keys", {"Sustain"}, regions, 48000);

  // A saved rack naming a plug-in the user does not have.
  Json sidecar = parse_json(qm::read_file(dir / "autosampler.json"));
  // Bundled.vst3 is never created, so its slot cannot load. The project must still open with
  // status 200 and report the slot in fx_errors.
  sidecar["fx_rack"] =
      Json{{"enabled", true}, {"slots", Json::array({Json{{"plugin_path", (dir / "Bundled.vst3").string()}}})}};
  write_file(dir / "autosampler.json", to_json_text(sidecar, JsonStyle::File));

  const auto [status, from_sidecar] = open(sfz);
  ASSERT_EQ(status, 200) << from_sidecar.dump();
  // This key list tells which source answered: layers_meta and the rack keys come with the
  // sidecar, while import_report appears only when the SFZ text was parsed.
  EXPECT_EQ(keys_of(from_sidecar),
            (std::vector<std::string>{"project_name", "layers", "layers_meta", "layer_group_name", "regions", "fx_rack",
                                      "saved_fx_rack", "fx_errors"}));
  ASSERT_EQ(from_sidecar["regions"].size(), 2u);
  const Json& first = from_sidecar["regions"][0];
  EXPECT_EQ(first["absolute_path"], (dir / "Keys_C4.wav").string());
  EXPECT_EQ(first["loopCrossfadeSamples"], 480);
  // The regions handed to the writer had neither ampeg_release nor sampleRate, so both were filled
  // in on the way to the reply.
  EXPECT_EQ(first["ampeg_release"], 0.5);
  EXPECT_EQ(first["sampleRate"], 48000);
  // One slot was saved and eight come back: the live rack has a fixed size, whatever the sidecar
  // lists.
  EXPECT_EQ(from_sidecar["fx_rack"]["slots"].size(), 8u);
  ASSERT_EQ(from_sidecar["fx_errors"].size(), 1u);
  EXPECT_THAT(from_sidecar["fx_errors"][0].get<std::string>(), HasSubstr("Slot 0 (Bundled.vst3): not loaded, "));
  // The saved rack is returned unchanged beside the live one, so a plug-in that could not load
  // here is not lost from the project's data.
  EXPECT_EQ(from_sidecar["saved_fx_rack"], sidecar["fx_rack"]);

  // The same folder's sidecar claimed by another .sfz: the text is parsed.
  sidecar["project_name"] = "Other";
  // The .sfz is still called Keys, so a sidecar whose project_name is "Other" no longer matches
  // it.
  write_file(dir / "autosampler.json", to_json_text(sidecar, JsonStyle::File));
  const auto [text_status, from_text] = open(sfz);
  ASSERT_EQ(text_status, 200) << from_text.dump();
  EXPECT_EQ(keys_of(from_text), (std::vector<std::string>{"project_name", "regions", "layers", "import_report"}));
  ASSERT_EQ(from_text["regions"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& parsed = from_text["regions"][i];
    EXPECT_EQ(parsed["absolute_path"], from_sidecar["regions"][i]["absolute_path"]);
    // Just the key mapping is compared with the original regions, since that is what both sources
    // must agree on.
    for (const char* key : {"pitch_keycenter", "lokey", "hikey"}) EXPECT_EQ(parsed[key], regions[i][key]) << key;
  }
  EXPECT_EQ(from_text["import_report"]["resolvedSamples"], 2);
  // The layer was written as "Sustain", but a load from the text answers a numbered name in its
  // place.
  EXPECT_EQ(from_text["layers"], Json::array({"Layer 1"}));

  // A damaged sidecar of this project: the text is parsed, with a warning.
  write_file(dir / "autosampler.json", "{not json");
  const auto [damaged_status, damaged] = open(sfz);
  ASSERT_EQ(damaged_status, 200);
  ASSERT_EQ(damaged["warnings"].size(), 1u);
  EXPECT_THAT(damaged["warnings"][0].get<std::string>(), HasSubstr("autosampler.json is damaged: "));
  // Loading must leave a damaged sidecar byte for byte as it was, so the user can still recover
  // it.
  EXPECT_EQ(qm::read_file(dir / "autosampler.json"), "{not json");

  // One of millions of empty records would take dozens of times its size
  // once read: it is refused as damaged within a few times it.
  std::string empty_regions = R"({"project_name": "Keys", "regions": [{})";
  // Starts at 1 because the opening literal already holds one record, giving 2,000,000 in about 6
  // MB of text. The project name is the matching "Keys", so the name cannot be why the sidecar is
  // passed over.
  for (int i = 1; i < 2'000'000; ++i) empty_regions += ",{}";
  empty_regions += "]}";
  write_file(dir / "autosampler.json", empty_regions);
  const auto [large_status, large] = open(sfz);
  // The dump is cut to 300 characters so that a failure does not print a huge reply.
  ASSERT_EQ(large_status, 200) << large.dump().substr(0, 300);
  ASSERT_EQ(large["warnings"].size(), 1u);
  EXPECT_THAT(large["warnings"][0].get<std::string>(),
              HasSubstr("autosampler.json is damaged: the JSON document needs more memory than it may take."));
  // Two regions, not two million: they were read from the SFZ text.
  EXPECT_EQ(large["regions"].size(), 2u);
}

TEST_F(ProjectLoad, ThirdPartySfzFilesFindTheirSamples) {
  const fs::path dir = work() / "Lib" / "Programs";
  const std::string absolute = wav(work() / "Elsewhere" / "abs.wav");
  wav(dir / "Samples" / "Piano" / "C4.wav");
  wav(dir / "rel.wav");
  // Lies one folder below the search folder passed to open(), so finding it takes a search that
  // descends.
  wav(root_ / "home" / "extra" / "hidden" / "only_here.wav");
  // Five references, each resolved differently. With default_path in front, Piano\C4.wav becomes
  // Samples/Piano/C4.wav, and ../rel.wav becomes Samples/../rel.wav, which is rel.wav beside the
  // .sfz. The absolute path is spoiled by the prefix, only_here.wav is found just through the
  // search folder, and nowhere.wav does not exist. That makes three resolved and two missing.
  write_file(dir / "Piano.sfz", "// Piano by someone else\n"
                                "<control> default_path=Samples\\\n"
                                "<global> ampeg_release=0.8 // long tail\n"
                                "<group> group_label=Soft hivel=63 <region> sample=Piano\\C4.wav key=c4\n"
                                "<group> group_label=Hard lovel=64\n"
                                "<region> sample=../rel.wav lokey=62 hikey=63 pitch_keycenter=sample\n"
                                "<region> sample=" +
                                    absolute +
                                    " key=70\n"
                                    "<region> sample=only_here.wav key=71\n"
                                    "<region> sample=nowhere.wav key=72\n");
  const std::string search = (root_ / "home" / "extra").string();
  const auto [status, project] = open(dir / "Piano.sfz", search);
  ASSERT_EQ(status, 200) << project.dump();
  EXPECT_EQ(project["project_name"], "Piano");
  EXPECT_EQ(project["layers"], Json::array({"Soft", "Hard"}));
  const Json& regions = project["regions"];
  ASSERT_EQ(regions.size(), 5u);
  EXPECT_EQ(regions[0]["absolute_path"], (dir / "Samples" / "Piano" / "C4.wav").string());
  // hivel is written on the <group> line and ampeg_release on <global>; both have to reach the
  // region, and the // comment after 0.8 must not become part of the value.
  EXPECT_EQ(regions[0]["hivel"], 63);
  EXPECT_EQ(regions[0]["ampeg_release"], 0.8);
  EXPECT_EQ(regions[1]["lovel"], 64);
  // layerIndex points into the project's layers array: 1 is "Hard", the second group.
  EXPECT_EQ(regions[1]["layerIndex"], 1);
  EXPECT_EQ(project["import_report"]["sample_search_dir"], search);
  EXPECT_EQ(project["import_report"]["totalSampleReferences"], 5);
  EXPECT_EQ(project["import_report"]["resolvedSamples"], 3);
  EXPECT_TRUE(truthy(regions[1]["absolute_path"])) << "Samples/../rel.wav";
  EXPECT_FALSE(truthy(regions[2]["absolute_path"])) << "default_path goes in front of an absolute path too";
  EXPECT_EQ(regions[3]["absolute_path"], (root_ / "home" / "extra" / "hidden" / "only_here.wav").string());
  EXPECT_FALSE(truthy(regions[4]["absolute_path"]));
  EXPECT_EQ(project["import_report"]["missingFilesCount"], 2);
  ASSERT_EQ(project["warnings"].size(), 1u) << project.dump();
  EXPECT_THAT(project["warnings"][0].get<std::string>(),
              HasSubstr("pitch_keycenter=sample: Samples/../rel.wav carries no root key"))
      << "rel.wav has no smpl chunk";

  // Without default_path the relative and absolute references resolve.
  write_file(dir / "Plain.sfz", "<region> sample=../Programs/rel.wav\n<region> sample=" + absolute + "\n");
  // No search folder is passed this time, so both references have to resolve by their own paths.
  const auto [plain_status, plain] = open(dir / "Plain.sfz");
  ASSERT_EQ(plain_status, 200) << plain.dump();
  EXPECT_EQ(plain["import_report"]["resolvedSamples"], 2);

  wav(dir / "a.wav");
  // tune takes a whole number here, so 1.5 does not convert; the region itself must survive.
  write_file(dir / "Broken.sfz", "<region> sample=a.wav tune=1.5\n");
  const auto [broken_status, broken] = open(dir / "Broken.sfz");
  // An opcode value that does not convert costs only itself, named by its line.
  ASSERT_EQ(broken_status, 200) << broken.dump();
  EXPECT_EQ(broken["regions"].size(), 1u);
  EXPECT_THAT(broken["warnings"].dump(), HasSubstr("Broken.sfz:1: tune=1.5 is ignored"));
}

// A sample file whose name is not UTF-8 could only be answered with
// replacement characters, a path to nothing: it loads unresolved, with a
// warning naming it and its region, and no path field names it.
TEST_F(ProjectLoad, ASampleNamedInBytesThatAreNotUtf8LoadsUnresolvedWithAWarning) {
  const fs::path dir = work() / "Bytes";
  // The literal is split because a hex escape takes every hex digit that follows: in "\xfebad" the
  // letters b, a and d would be read as part of the escape.
  const std::string odd = "\xff\xfe"
                          "bad.wav";
  // The file does exist under these raw bytes, so the region stays unresolved because of its name
  // and not because the file is absent.
  wav(dir / odd);
  wav(dir / "good.wav");
  write_file(dir / "Odd.sfz", "<region> sample=" + odd + " key=60\n<region> sample=good.wav key=62\n");
  const auto [status, project] = open(dir / "Odd.sfz");
  ASSERT_EQ(status, 200) << project.dump();
  const Json& regions = project["regions"];
  ASSERT_EQ(regions.size(), 2u);
  for (const char* key : {"absolute_path", "resolvedAudioPath", "sourceAudioPath", "playableAudioPath"}) {
    SCOPED_TRACE(key);
    // The default Json() lets a field be absent or null alike; what matters is that none of the
    // four holds a path.
    EXPECT_FALSE(truthy(regions[0].value(key, Json()))) << regions[0].dump();
    EXPECT_EQ(regions[1].value(key, Json()), (dir / "good.wav").string());
  }
  EXPECT_NE(regions[0]["resolution_status"], "resolved");
  EXPECT_EQ(regions[1]["resolution_status"], "resolved");
  EXPECT_EQ(project["import_report"]["resolvedSamples"], 1);
  // The badly named sample is counted as missing although it is on disk, so resolved and missing
  // still add up to the two references.
  EXPECT_EQ(project["import_report"]["missingFilesCount"], 1);
  ASSERT_EQ(project["warnings"].size(), 1u) << project.dump();
  const std::string warning = project["warnings"][0].get<std::string>();
  EXPECT_THAT(warning, HasSubstr("bad.wav"));
  EXPECT_THAT(warning, HasSubstr("has a name that is not valid UTF-8"));
  EXPECT_THAT(warning, HasSubstr("Rename the file or folder"));
}

TEST_F(ProjectLoad, DispatchByExtension) {
  const std::string tone = wav(work() / "bank" / "tone.wav");
  // The upper-case extension is deliberate, as with inst.NKI below: the choice of reader must
  // ignore case.
  const fs::path bank = work() / "bank" / "Keys.SF2";
  ASSERT_TRUE(formats::sf2::write_sf2(
      bank, Json::array({Json{{"absolute_path", tone}, {"pitch_keycenter", 60}, {"lokey", 0}, {"hikey", 127}}})));
  const auto [sf2_status, sf2] = open(bank);
  ASSERT_EQ(sf2_status, 200) << sf2.dump();
  EXPECT_EQ(sf2["regions"].size(), 1u);
  EXPECT_FALSE(sf2.contains("success")) << "the reader's own result, not the import route's reply";

  // A single byte is enough in these files, because the extension picks the reader and the reply
  // shows which reader refused the content.
  write_file(work() / "x" / "inst.NKI", "x");
  write_file(work() / "x" / "exp.bin", "x");
  write_file(work() / "x" / "exp.exz", "x");
  write_file(work() / "x" / "kit.nsmp3", "x");
  wav(work() / "x" / "a.wav");
  // Only the last extension counts: .bak belongs to no special format, so the file is read as SFZ
  // text in spite of the .nki before it.
  write_file(work() / "x" / "notes.nki.bak", "<region> sample=a.wav\n");
  write_file(work() / "x" / "bad.sf2", "x");
  // Similar refusals keep separate statuses: .bin answers 501 and .exz 422, though both end in the
  // same sentence. missing.sfz is never written, hence 404.
  const std::vector<std::tuple<std::string, int, std::string>> cases{
      {"inst.NKI", 400, "This file is not a Kontakt instrument: it holds no Kontakt program, monolith or patch data."},
      {"exp.bin", 501,
       "Failed to parse Roland expansion: This format is development-only and is not part of this build."},
      {"exp.exz", 422,
       "Roland EXZ expansion files cannot be opened in this build: "
       "This format is development-only and is not part of this build."},
      {"kit.nsmp3", 422,
       "NSMP3 files cannot be opened in this build: This format is development-only and is not part of this build."},
      {"missing.sfz", 404, "File not found."},
      {"bad.sf2", 400, "Failed to parse SF2 file: not a SoundFont 2 bank (no RIFF sfbk header)."},
  };
  for (const auto& [name, status, detail] : cases) {
    const auto [got, reply] = open(work() / "x" / name);
    EXPECT_EQ(got, status) << name;
    EXPECT_EQ(reply["detail"], detail) << name;
  }
  const auto [bak_status, bak] = open(work() / "x" / "notes.nki.bak");
  EXPECT_EQ(bak_status, 200);
  EXPECT_EQ(bak["regions"].size(), 1u);
  auto r = http_request(backend_->port(), "GET",
                        "/api/project/load?sfz_path=", {{"Authorization", std::string("Bearer ") + kToken}});
  // An empty sfz_path is answered like a file that is not there.
  EXPECT_EQ(r.status, 404);
}

TEST_F(ProjectLoad, UploadsLeaveNoStagedFile) {
  const std::string tone = wav(work() / "up" / "tone.wav", 2000);
  const fs::path bank = work() / "up" / "Up.sf2";
  ASSERT_TRUE(formats::sf2::write_sf2(
      bank, Json::array({Json{{"absolute_path", tone}, {"pitch_keycenter", 60}, {"lokey", 0}, {"hikey", 127}}})));
  // The header value is percent-decoded to "My Kit!.sf2"; the project name then drops the
  // extension and has "_" where "!" stood.
  const auto [ok_status, ok] = upload(qm::read_file(bank), "My%20Kit%21.sf2");
  ASSERT_EQ(ok_status, 200) << ok.dump();
  EXPECT_EQ(ok["project_name"], "My Kit_");
  // No path is given back, since the staged copy no longer exists once the reply is sent.
  EXPECT_EQ(ok["sf2_path"], "");
  // One byte over the fixture's limit of 200000.
  const auto [big_status, big] = upload(std::string(200001, 'x'), "big.sf2");
  EXPECT_EQ(big_status, 413);
  EXPECT_THAT(big["detail"].get<std::string>(), HasSubstr("QUILLMERE_UPLOAD_LIMIT"));
  // The explicit length keeps the zero bytes, at the first of which a plain C string would end.
  // The 12 bytes are "RIFF", the little-endian size 4 and "sfbk": a valid header with nothing
  // after it, so the refusal comes from the missing smpl chunk and not from the header check.
  const auto [junk_status, junk] = upload(std::string("RIFF\x04\0\0\0sfbk", 12), "junk.sf2");
  EXPECT_EQ(junk_status, 400);
  EXPECT_EQ(junk["detail"], "SF2 parser returned no data: the bank has no sample data (no smpl chunk).");
  EXPECT_EQ(upload("", "empty.sf2").first, 400);
  std::size_t staged = 0;
  // The fixture points the backend's TMPDIR at this folder. Each comparison adds 0 or 1, so the
  // sum counts .sf2 files left by the accepted, oversized, junk and empty uploads together.
  for (const auto& entry : fs::directory_iterator(root_ / "tmp")) staged += entry.path().extension() == ".sf2";
  EXPECT_EQ(staged, 0u) << "staged uploads are removed on every way out";
}

}  // namespace
}  // namespace qm::api
