// POST /api/project/export-sf2 against the real backend: banks read back by
// fluidsynth and sf2dump, staging shared per identity, cancel, refusals and
// what a failed export leaves on disk.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include "tests/common/tool_output.hpp"
#include "../../../common/sample_bytes.hpp"
#include "../../../http/http_backend_process.hpp"
#include "../../../http/http_test_client.hpp"
#include "api/export/frame/sampler_export_frame.hpp"
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

constexpr const char* kToken = "sf2-route-token";
const std::string kBearer = std::string("Bearer ") + kToken;

int run(const std::string& command) { return qm::test::tool_status(command); }

std::string capture(const std::string& command) { return qm::test::tool_output(command); }

// Half a second of one note on channel 0 of `program`, as a format-0
// standard MIDI file.
void write_midi_note(const fs::path& path, int program, int note) {
  const unsigned char track[] = {0x00,
                                 0xC0,
                                 static_cast<unsigned char>(program),
                                 0x00,
                                 0x90,
                                 static_cast<unsigned char>(note),
                                 100,
                                 0x83,
                                 0x60,
                                 0x80,
                                 static_cast<unsigned char>(note),
                                 0,
                                 0x00,
                                 0xFF,
                                 0x2F,
                                 0x00};
  std::ofstream out(path, std::ios::binary);
  const unsigned char head[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0};
  out.write(reinterpret_cast<const char*>(head), sizeof head);
  const unsigned char trk[] = {'M', 'T', 'r', 'k', 0, 0, 0, static_cast<unsigned char>(sizeof track)};
  out.write(reinterpret_cast<const char*>(trk), sizeof trk);
  out.write(reinterpret_cast<const char*>(track), sizeof track);
}

// Frequency of the first channel from its upward zero crossings over the
// steady part of the note.
double rendered_frequency(const fs::path& wav) {
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  if (f == nullptr) return 0.0;
  std::vector<float> data(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, data.data(), info.frames);
  sf_close(f);
  const auto at = [&](sf_count_t i) { return data[static_cast<std::size_t>(i * info.channels)]; };
  const sf_count_t from = info.samplerate / 10, to = info.samplerate * 4 / 10;
  std::vector<double> crossings;
  for (sf_count_t i = from; i < to && i + 1 < info.frames; ++i) {
    if (at(i) <= 0.0f && at(i + 1) > 0.0f) crossings.push_back(i + at(i) / (at(i) - at(i + 1)));
  }
  if (crossings.size() < 2) return 0.0;
  return info.samplerate * (crossings.size() - 1) / (crossings.back() - crossings.front());
}

class ExportSf2Route : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_sf2_route_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    allowed_ = root_ / "allowed";
    out_ = allowed_ / "out";
    fs::create_directories(out_ / "Samples");
    fs::create_directories(root_ / "outside");
    fs::create_directories(root_ / "data");
    std::ofstream(root_ / "data" / ".allowed_roots.json") << "[\"" << fs::canonical(allowed_).string() << "\"]";
    ASSERT_EQ(
        run("sox -n -r 44100 -b 16 -c 1 '" + (out_ / "Samples" / "a4.wav").string() + "' synth 1.5 sine 440 gain -6"),
        0);
    ASSERT_EQ(
        run("sox -n -r 44100 -b 16 -c 1 '" + (allowed_ / "c5.wav").string() + "' synth 1.5 sine 523.2511 gain -6"), 0);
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

  static Json region(const std::string& sample, int root, int lo, int hi) {
    return Json{{"sample", sample}, {"pitch_keycenter", root}, {"lokey", lo}, {"hikey", hi}, {"lovel", 0},
                {"hivel", 127}};
  }

  qm::testing::ClientResponse post(const Json& body) {
    return http_request(backend_->port(), "POST", "/api/project/export-sf2",
                        {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                        qm::to_json_text(body, qm::JsonStyle::Http));
  }

  std::vector<fs::path> cache_entries() {
    // The backend may remove the cache folder itself while it is listed.
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(out_ / "cache", ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    return entries;
  }

  fs::path root_, allowed_, out_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(ExportSf2Route, AnswersABankThatPlaysEachRegionAtItsPitch) {
  Json a4_low = region("a4.wav", 69, 60, 70);
  Json a4_high = region("Samples/a4.wav", 69, 50, 59);  // the same file by its other name
  Json c5 = region("c5.wav", 72, 71, 84);
  c5["absolute_path"] = (allowed_ / "c5.wav").string();
  auto answer = post(Json{
      {"project_name", "Route Bank"}, {"output_dir", out_.string()}, {"regions", Json::array({a4_low, a4_high, c5})}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("content-type").value_or(""), "audio/soundfont");
  EXPECT_NE(answer.header("content-disposition").value_or("").find("Route Bank.sf2"), std::string::npos);
  EXPECT_TRUE(cache_entries().empty()) << "the build folder outlived the answer";

  const fs::path bank = root_ / "got.sf2";
  std::ofstream(bank, std::ios::binary) << answer.body;
  const std::string dump = capture("sf2dump '" + bank.string() + "' 2>&1");
  EXPECT_NE(dump.find("Route Bank"), std::string::npos) << dump;
  // Two distinct staged samples: the a4 copy is shared by both of its regions.
  const std::size_t preset_at = dump.find("(Preset: ");
  ASSERT_NE(preset_at, std::string::npos) << dump;
  const int program = std::stoi(dump.substr(preset_at + 9));
  EXPECT_NE(dump.find("Key range=60-70"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Key range=71-84"), std::string::npos) << dump;

  const struct {
    int note;
    double hz;
  } plays[] = {{69, 440.0}, {55, 440.0 * std::pow(2.0, -14.0 / 12)}, {76, 523.2511 * std::pow(2.0, 4.0 / 12)}};
  for (const auto& play : plays) {
    const fs::path mid = root_ / ("n" + std::to_string(play.note) + ".mid");
    const fs::path wav = root_ / ("n" + std::to_string(play.note) + ".wav");
    write_midi_note(mid, program, play.note);
    ASSERT_EQ(run("fluidsynth -ni -R 0 -C 0 -r 44100 -F '" + wav.string() + "' '" + bank.string() + "' '" +
                  mid.string() + "'"),
              0);
    EXPECT_NEAR(rendered_frequency(wav), play.hz, play.hz * 0.005) << "note " << play.note;
  }
}

// A region tuned only by `tune` (semitones, as readers that keep one tuning
// value give it) keeps its cents through the route: the request model once
// dropped the field, and the bank came out untuned.
TEST_F(ExportSf2Route, ARegionTunedOnlyByTuneKeepsItsCents) {
  Json tuned = region("a4.wav", 69, 60, 70);
  tuned["tune"] = -0.35;
  auto answer = post(Json{{"project_name", "Tuned"}, {"output_dir", out_.string()}, {"regions", Json::array({tuned})}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const fs::path bank = root_ / "tuned.sf2";
  std::ofstream(bank, std::ios::binary) << answer.body;
  const std::string dump = capture("sf2dump '" + bank.string() + "' 2>&1");
  EXPECT_NE(dump.find("Fine Tune: -35"), std::string::npos) << dump;
}

// A bank loops forward or not at all: ping-pong and reverse loops are
// written as forward loops, and the answer says so, once for the kind.
TEST_F(ExportSf2Route, LoopsOfOtherKindsAreNamedAsPlayingForward) {
  Json regions = Json::array();
  for (const auto& [lo, hi, mode] :
       {std::tuple{50, 59, "loop_bidi"}, std::tuple{60, 70, "loop_back"}, std::tuple{71, 80, "loop_forward"}}) {
    Json r = region("a4.wav", 69, lo, hi);
    r["loop_mode"] = mode;
    r["loop_start"] = 100;
    r["loop_end"] = 2000;
    regions.push_back(r);
  }
  const auto answer = post(Json{{"project_name", "Loops"}, {"output_dir", out_.string()}, {"regions", regions}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto header = answer.header("x-export-warnings");
  ASSERT_TRUE(header.has_value());
  const Json warnings = Json::parse(*header);
  ASSERT_EQ(warnings.size(), 1u) << *header;
  EXPECT_EQ(warnings[0]["kind"], "loop_kinds_played_forward");
  EXPECT_EQ(warnings[0]["count"], 2);
  const std::string line = warnings[0]["message"].get<std::string>();
  EXPECT_NE(line.find("loops forward only, so its 'loop_bidi' loop plays forward"), std::string::npos) << line;
  EXPECT_NE(line.find("1 other loop(s)"), std::string::npos) << line;
}

// A float render above full scale is held at full scale in the bank: the
// answer and the progress record count the points clipped.
TEST_F(ExportSf2Route, FloatOversTheBankClipsAreCountedInTheAnswer) {
  namespace b = qm::test::bytes;
  const std::vector<float> hot = b::float_overs(9600, 2.0f);
  std::int64_t overs = 0;
  for (const float v : hot) overs += std::fabs(v) > 1.0f ? 1 : 0;
  ASSERT_GT(overs, 0);
  b::spit(out_ / "Samples" / "hot.wav", b::riff(b::fmt_chunk(44100, 1, 32, true) + b::data_float(hot)));
  const auto answer = post(Json{{"project_name", "Hot"},
                                {"output_dir", out_.string()},
                                {"regions", Json::array({region("hot.wav", 60, 40, 80)})}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto header = answer.header("x-export-warnings");
  ASSERT_TRUE(header.has_value()) << "the clipped points are not named";
  const Json warnings = Json::parse(*header);
  const auto clipped =
      std::find_if(warnings.begin(), warnings.end(), [](const Json& w) { return w["kind"] == "float_overs_clipped"; });
  ASSERT_NE(clipped, warnings.end()) << *header;
  EXPECT_EQ((*clipped)["count"], overs);
  const std::string line = (*clipped)["message"].get<std::string>();
  EXPECT_NE(line.find(std::to_string(overs) + " sample point(s) of 1 region(s)"), std::string::npos) << line;
  const Json last =
      Json::parse(http_request(backend_->port(), "GET", "/api/export/progress", {{"Authorization", kBearer}}).body);
  const Json said = last.value("warnings", Json::array());
  EXPECT_NE(std::find(said.begin(), said.end(), Json(line)), said.end()) << last.dump();
}

TEST_F(ExportSf2Route, TheAnswerNamesTheRoundRobinTakesTheBankCannotHold) {
  // Two takes on every key: SoundFont 2 would sound them together, so the
  // second takes stay out of the bank, and the answer says so.
  Json regions = Json::array();
  for (const auto& [lo, hi] : {std::pair{50, 59}, std::pair{60, 70}}) {
    for (int take = 1; take <= 2; ++take) {
      Json r = region("a4.wav", 69, lo, hi);
      r["seq_length"] = 2;
      r["seq_position"] = take;
      regions.push_back(r);
    }
  }
  const auto answer = post(Json{{"project_name", "Takes"}, {"output_dir", out_.string()}, {"regions", regions}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto header = answer.header("x-export-warnings");
  ASSERT_TRUE(header.has_value()) << "the answer carries no warnings";
  const Json warnings = Json::parse(*header);
  ASSERT_EQ(warnings.size(), 1u) << *header;
  EXPECT_EQ(warnings[0]["kind"], "round_robin_takes_dropped");
  EXPECT_EQ(warnings[0]["count"], 2);
  const std::string line = warnings[0]["message"].get<std::string>();
  EXPECT_NE(line.find("2 round-robin take"), std::string::npos) << line;

  // The progress record's last state holds the same line.
  const auto progress = http_request(backend_->port(), "GET", "/api/export/progress", {{"Authorization", kBearer}});
  ASSERT_EQ(progress.status, 200);
  const Json last = Json::parse(progress.body);
  EXPECT_EQ(last["active"], false);
  EXPECT_EQ(last["warnings"], Json::array({line})) << progress.body;

  // A bank that holds everything is answered without the header.
  const auto clean =
      post(Json{{"project_name", "Clean"}, {"output_dir", out_.string()}, {"regions", Json::array({regions[0]})}});
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_FALSE(clean.header("x-export-warnings").has_value());
  EXPECT_FALSE(
      Json::parse(http_request(backend_->port(), "GET", "/api/export/progress", {{"Authorization", kBearer}}).body)
          .contains("warnings"));
}

// The answer's headers stay a few kilobytes with the largest texts the door
// admits: a project name of 64 KiB and 2,000 regions, each with a key switch
// of its own at the longest text its field takes. The bank reaches the
// client, the warnings header names the lost key switches once with where
// the whole message is, and the export progress record holds it whole.
TEST_F(ExportSf2Route, TheAnswersHeadersStayBoundedWithTheLargestTextsTheDoorAdmits) {
  const auto& region_model = app::ModelCatalog::instance().get("ExportSF2Region");
  const app::FieldSpec* sw = region_model.field("sw_lokey");
  ASSERT_NE(sw, nullptr);
  ASSERT_TRUE(sw->type.bounds && sw->type.bounds->max_length) << "a key switch's text has no length";
  const std::size_t longest = *sw->type.bounds->max_length;
  const std::size_t name_length =
      *app::ModelCatalog::instance().get("ExportSF2Payload").field("project_name")->type.bounds->max_length;
  Json regions = Json::array();
  for (int i = 0; i < 2000; ++i) {
    Json r = region("a4.wav", 69, i % 128, i % 128);
    std::string label = "ks" + std::to_string(i) + "_";
    label.resize(longest, 'x');
    r["sw_lokey"] = label;
    regions.push_back(std::move(r));
  }
  // One byte more than the door takes is refused at the field.
  {
    Json over = Json::array({regions[0]});
    over[0]["sw_lokey"] = std::string(longest + 1, 'x');
    const auto refused = post(Json{{"project_name", "Over"}, {"output_dir", out_.string()}, {"regions", over}});
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_NE(refused.body.find("sw_lokey"), std::string::npos) << refused.body;
  }
  const std::string name(name_length, 'n');
  const auto answer = post(Json{{"project_name", name}, {"output_dir", out_.string()}, {"regions", regions}});
  ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 400);
  EXPECT_EQ(answer.body.substr(0, 4), "RIFF");
  for (const auto& [header, value] : answer.headers)
    EXPECT_LE(value.size(), api::EXPORT_WARNINGS_HEADER_LIMIT) << header;
  const auto warnings_text = answer.header("x-export-warnings");
  ASSERT_TRUE(warnings_text.has_value());
  const Json warnings = Json::parse(*warnings_text);
  ASSERT_TRUE(warnings.is_array());
  std::set<std::string> kinds;
  std::string keyswitches;
  for (const Json& w : warnings) {
    EXPECT_TRUE(kinds.insert(w["kind"].get<std::string>()).second) << "a kind named twice: " << w.dump();
    if (w["kind"] == "keyswitches_not_held") keyswitches = w["message"].get<std::string>();
  }
  ASSERT_FALSE(keyswitches.empty()) << *warnings_text;
  EXPECT_LE(keyswitches.size(), api::EXPORT_WARNING_MESSAGE_LIMIT);
  EXPECT_NE(keyswitches.find(api::EXPORT_WARNINGS_IN_FULL), std::string::npos) << keyswitches;
  const Json progress =
      Json::parse(http_request(backend_->port(), "GET", "/api/export/progress", {{"Authorization", kBearer}}).body);
  bool whole = false;
  for (const Json& line : progress.value("warnings", Json::array()))
    whole = whole || (line.get<std::string>().find("ks1999_") != std::string::npos &&
                      line.get<std::string>().size() > api::EXPORT_WARNINGS_HEADER_LIMIT);
  EXPECT_TRUE(whole) << "the progress record does not hold the whole message";
  // The description promises the bound the header is held to.
  const Json api = Json::parse(http_request(backend_->port(), "GET", "/openapi.json", {}).body);
  const Json& promised = api["paths"]["/api/project/export-sf2"]["post"]["responses"]["200"]["headers"];
  EXPECT_EQ(promised["X-Export-Warnings"]["schema"]["maxLength"], api::EXPORT_WARNINGS_HEADER_LIMIT);
  ASSERT_TRUE(answer.header("content-disposition").has_value());
  EXPECT_LE(answer.header("content-disposition")->size(),
            promised["Content-Disposition"]["schema"]["maxLength"].get<std::size_t>());
}

TEST_F(ExportSf2Route, RefusesSourcesOutsideTheRootsAndLeavesNothingAfterAFailure) {
  ASSERT_EQ(run("sox -n -r 44100 -b 16 -c 1 '" + (root_ / "outside" / "x.wav").string() + "' synth 0.2 sine 440"), 0);
  Json outside = region("x.wav", 60, 0, 127);
  outside["absolute_path"] = (root_ / "outside" / "x.wav").string();
  auto refused =
      post(Json{{"output_dir", out_.string()}, {"regions", Json::array({region("a4.wav", 69, 0, 60), outside})}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["detail"], "Path is outside allowed directories.");
  EXPECT_FALSE(fs::exists(out_ / "cache")) << "a refused export made a build folder";

  // A link inside the roots that points outside them is refused the same way.
  fs::create_symlink(root_ / "outside" / "x.wav", out_ / "link.wav");
  auto linked = post(Json{{"output_dir", out_.string()}, {"regions", Json::array({region("link.wav", 60, 0, 127)})}});
  EXPECT_EQ(linked.status, 400) << linked.body;

  const struct {
    Json regions;
    int status;
    std::string detail;
  } cases[] = {
      {Json::array(), 400, "No mapped samples to export."},
      {Json::array({region("missing.wav", 60, 0, 127)}), 400, "Sample file missing: missing.wav"},
  };
  for (const auto& c : cases) {
    auto answer = post(Json{{"output_dir", out_.string()}, {"regions", c.regions}});
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.body, qm::to_json_text(Json{{"detail", c.detail}}, qm::JsonStyle::Http)) << answer.body;
  }

  std::ofstream(out_ / "notes.txt") << "not audio";
  auto failed = post(Json{{"output_dir", out_.string()},
                          {"regions", Json::array({region("a4.wav", 69, 0, 60), region("notes.txt", 70, 61, 127)})}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, R"({"detail":"Refusing to copy a non-audio file as a sample: notes.txt"})");
  // The build folder and the "cache" folder made for it both go.
  EXPECT_FALSE(fs::exists(out_ / "cache"));
}

// The build folder lives in the output folder's "cache" folder while the
// export runs; the user's folder is left with what the export wrote and
// nothing else (an empty "cache" folder stayed behind). A "cache" folder of
// the user's own stays, its contents too.
TEST_F(ExportSf2Route, LeavesNoCacheFolderInTheOutputFolderButKeepsTheUsersOwn) {
  const auto entries_of = [](const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> before = entries_of(out_);
  auto answer = post(Json{{"output_dir", out_.string()}, {"regions", Json::array({region("a4.wav", 69, 0, 127)})}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(entries_of(out_), before);

  fs::create_directories(out_ / "cache");
  std::ofstream(out_ / "cache" / "mine.txt") << "the user's";
  answer = post(Json{{"output_dir", out_.string()}, {"regions", Json::array({region("a4.wav", 69, 0, 127)})}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(entries_of(out_ / "cache"), std::set<std::string>{"mine.txt"});
  fs::remove(out_ / "cache" / "mine.txt");
  answer = post(Json{{"output_dir", out_.string()}, {"regions", Json::array({region("a4.wav", 69, 0, 127)})}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(fs::is_directory(out_ / "cache")) << "the user's empty cache folder was removed";
}

// At the default level an export logs its start, its summary and its
// warnings: a whole GM bank (2,063 regions) used to write about a thousand
// lines, one group per instrument. The per-layer lines are there at the
// debug level.
TEST_F(ExportSf2Route, TheDefaultLogOfAWholeBankExportStaysShort) {
  const fs::path bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  if (!fs::exists(bank)) GTEST_SKIP() << "TimGM6mb bank not installed";
  const auto lines_in = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  for (const std::string level : {"info", "debug"}) {
    SCOPED_TRACE(level);
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{
            {"QM_INTERNAL_TOKEN", kToken}, {"QUILLMERE_USER_DATA", (root_ / "data").string()}, {"QM_LOG_LEVEL", level}},
        free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
    auto loaded = http_request(backend_->port(), "POST", "/api/sf2/load",
                               {{"Authorization", kBearer}, {"Content-Type", "application/json"}},
                               qm::to_json_text(Json{{"sf2_path", bank.string()}}, qm::JsonStyle::Http));
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    const Json regions = Json::parse(loaded.body)["regions"];
    ASSERT_GT(regions.size(), 2000u);
    const std::string out_before = backend_->out(), err_before = backend_->err();
    auto answer = post(Json{{"project_name", "GM"}, {"output_dir", out_.string()}, {"regions", regions}});
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    const std::string out = backend_->out().substr(out_before.size());
    const std::string err = backend_->err().substr(err_before.size());
    if (level == "info") {
      EXPECT_LT(lines_in(out) + lines_in(err), 40) << out << err;
      EXPECT_NE(out.find("[SF2 LAYER] result=OK"), std::string::npos) << out;
    } else {
      EXPECT_GT(lines_in(out), 500) << "the per-layer lines are missing at the debug level";
      EXPECT_NE(out.find("[SF2 LAYER] layer=1 rrIndex=1 instrumentName="), std::string::npos);
    }
  }
}

// A bank past the format's 16-bit generator index is refused as the
// request's mistake, naming the limit and the count, before any sample is
// staged or decoded; it used to fail with a 500 once all audio was in.
TEST_F(ExportSf2Route, BankPastTheGeneratorIndexIsRefusedWith422BeforeStaging) {
  // Distinct mono zones, 128 per velocity range, each with key and velocity
  // range and sample ID and on half of the keys each a fine tune, a coarse
  // tune, a pan and a level; every default is as common as any other value,
  // so no global zone saves a record: 639 generators per 128 zones, less 128.
  Json regions = Json::array();
  for (int v = 0; v < 103; ++v) {
    for (int k = 0; k < 128; ++k) {
      Json r = region("a4.wav", 60, k == 0 ? 0 : k, k == 0 ? 127 : k);
      r["lovel"] = v == 0 ? 0 : v;
      r["hivel"] = v == 0 ? 127 : v;
      r["fine_tune"] = k % 2 ? 5 : 0;
      r["coarse_tune"] = (k / 2) % 2;
      r["pan"] = (k / 4) % 2 ? 20 : 0;
      r["volume"] = (k / 8) % 2 ? -3.0 : 0.0;
      regions.push_back(r);
    }
  }
  auto answer = post(Json{{"output_dir", out_.string()}, {"regions", regions}});
  EXPECT_EQ(answer.status, 422) << answer.body;
  EXPECT_EQ(answer.body,
            qm::to_json_text(Json{{"detail", "The SoundFont 2 bank would need 65689 instrument generators; "
                                             "the format allows at most 65535."}},
                             qm::JsonStyle::Http));
  EXPECT_FALSE(fs::exists(out_ / "cache")) << "a refused export made a build folder";
}

// Names a region carries (a bank's preset, an instrument, a layer) may hold
// a NUL, which ends a name in the file: the bank holds it as a blank, and
// the export's own check of what it wrote agrees.
TEST_F(ExportSf2Route, NamesWithANulAreWrittenAsTheBankCanHoldThem) {
  const std::string nul_name = std::string("Pad") + '\0' + "Soft";
  const auto with = [&](Json r, const std::string& key) {
    r[key] = nul_name;
    return r;
  };
  Json low = region("a4.wav", 69, 0, 63), high = region("a4.wav", 69, 64, 127);
  low["exportInstrumentIndex"] = 0;
  high["exportInstrumentIndex"] = 1;
  Json source_low = region("a4.wav", 69, 0, 63), source_high = region("a4.wav", 69, 64, 127);
  for (auto [r, n] : {std::pair{&source_low, 0}, std::pair{&source_high, 1}}) {
    (*r)["sf2PresetIndex"] = n;
    (*r)["sf2PresetBank"] = 0;
    (*r)["sf2PresetProgram"] = n;
    (*r)["sf2PresetName"] = "Other";
  }
  const struct {
    const char* what;
    Json regions;
  } cases[] = {
      {"one instrument's name", Json::array({with(low, "exportInstrumentName"), high})},
      {"a source preset's name", Json::array({with(source_low, "sf2PresetName"), source_high})},
      {"the only source preset's name", Json::array({with(source_low, "sf2PresetName")})},
      {"a layer's name", Json::array({with(region("a4.wav", 69, 0, 127), "layerName")})},
  };
  for (const auto& c : cases) {
    auto answer = post(Json{{"project_name", "Nul"}, {"output_dir", out_.string()}, {"regions", c.regions}});
    ASSERT_EQ(answer.status, 200) << c.what << ": " << answer.body;
    EXPECT_NE(answer.body.find("Pad Soft"), std::string::npos) << c.what;
    EXPECT_EQ(answer.body.find(nul_name), std::string::npos) << c.what;
  }
}

// A user's own text that looks like the writer's round-robin tag ("RR2" in
// a layer or a source file's name) is no tag: a bank that mixes such a
// region with real round robins exports, and readers play it.
TEST_F(ExportSf2Route, UserTextLookingLikeARoundRobinTagIsNoTag) {
  const fs::path samples = out_ / "Samples";
  fs::copy_file(allowed_ / "c5.wav", samples / "c5.wav");
  fs::copy_file(allowed_ / "c5.wav", samples / "Piano_RR2.wav");
  ASSERT_EQ(run("sox -n -r 44100 -b 16 -c 2 '" + (samples / "st.wav").string() + "' synth 1.5 sine 440 gain -6"), 0);
  const struct {
    const char* sample;  // the region without a round robin
    const char* layer;   // its layer name
    const char* takes;   // the layer name of the real round-robin takes
    const char* name;    // the region's sample name in the bank, as the user's text makes it
  } cases[] = {
      {"c5.wav", "Soft RR2", "Hit", "Soft_RR2_C5_v-127"},
      {"c5.wav", "RR2", "Hit", "RR2_C5_v-127"},
      {"c5.wav", "xRR12y", "Hit", "xRR12y_C5_v-127"},
      // A short layer leaves the whole file name in the sample name.
      {"Piano_RR2.wav", "A", "Hit", "Piano_RR2_A_C5_v-127"},
      {"Piano_RR2.wav", "Soft RR2", "Soft RR3", "Pi_Soft_RR2_C5_v-127"},
      {"st.wav", "Soft RR2", "Hit", "Soft_RR2_A4_v-127_L"},  // a stereo pair: its sides follow the name
      {"c5.wav", "Soft_RR1", "Soft_RR2", "Soft_RR1_C5_v-127"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sample) + " / " + c.layer + " / " + c.takes);
    Json regions = Json::array();
    for (int take = 1; take <= 2; ++take) {
      // On keys of their own: a take another one covers stays out of a bank.
      Json r = region("a4.wav", 69, 30 + 10 * take, 39 + 10 * take);
      r["seq_length"] = 2;
      r["roundRobinIndex"] = take;
      r["layerName"] = c.takes;
      regions.push_back(r);
    }
    Json plain = region(c.sample, 72, 60, 84);
    if (std::string(c.sample) == "st.wav") plain["pitch_keycenter"] = 69;
    plain["layerName"] = c.layer;
    regions.push_back(plain);
    const auto answer = post(Json{{"project_name", "Takes"}, {"output_dir", out_.string()}, {"regions", regions}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (answer.status != 200) continue;
    EXPECT_TRUE(cache_entries().empty());
    std::string field = c.name;  // a whole 20-byte name field
    field.resize(20, '\0');
    EXPECT_NE(answer.body.find(field), std::string::npos) << "the sample is named as ever";

    const fs::path bank = root_ / "takes.sf2";
    std::ofstream(bank, std::ios::binary) << answer.body;
    const std::string dump = capture("sf2dump '" + bank.string() + "' 2>&1");
    EXPECT_NE(dump.find("Key range=40-49"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Key range=50-59"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Key range=60-84"), std::string::npos) << dump;
    const std::size_t preset_at = dump.find("(Preset: ");
    ASSERT_NE(preset_at, std::string::npos) << dump;
    const fs::path mid = root_ / "n76.mid", wav = root_ / "n76.wav";
    write_midi_note(mid, std::stoi(dump.substr(preset_at + 9)), 76);
    ASSERT_EQ(run("fluidsynth -ni -R 0 -C 0 -r 44100 -F '" + wav.string() + "' '" + bank.string() + "' '" +
                  mid.string() + "'"),
              0);
    const double root_hz = std::string(c.sample) == "st.wav" ? 440.0 * std::pow(2.0, 7.0 / 12)
                                                             : 523.2511 * std::pow(2.0, 4.0 / 12);
    EXPECT_NEAR(rendered_frequency(wav), root_hz, root_hz * 0.005);
  }
}

// Regions that make no bank are the request's mistake (400 with the reason),
// not a failure of the writer's.
TEST_F(ExportSf2Route, RegionsThatMakeNoBankAreRefusedAs400) {
  Json release = region("a4.wav", 69, 0, 127);
  release["trigger"] = "release";
  Json other_release = region("a4.wav", 60, 0, 59);
  other_release["trigger"] = "release";
  for (const Json& regions : {Json::array({release}), Json::array({release, other_release})}) {
    auto answer = post(Json{{"project_name", "Tails"}, {"output_dir", out_.string()}, {"regions", regions}});
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_NE(answer.body.find("No playable (non-release) regions to export to SF2."), std::string::npos)
        << answer.body;
    EXPECT_TRUE(cache_entries().empty());
  }
}

TEST_F(ExportSf2Route, ProjectNamesWithSeparatorsAndNonAsciiTextStayOneFileName) {
  // A "/" in the name must not become a folder of the build, and the
  // download name keeps the text the user typed.
  const std::string name = "Kit/../\xC3\x9C"
                           "ber: Drums";
  auto answer = post(Json{
      {"project_name", name}, {"output_dir", out_.string()}, {"regions", Json::array({region("a4.wav", 69, 0, 127)})}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string disposition = answer.header("content-disposition").value_or("");
  EXPECT_NE(disposition.find("filename*=UTF-8''"), std::string::npos) << disposition;
  EXPECT_NE(disposition.find("%C3%9Cber"), std::string::npos) << disposition;
  EXPECT_TRUE(cache_entries().empty());
  for (const auto& entry : fs::recursive_directory_iterator(root_))
    EXPECT_EQ(entry.path().filename().string().find("ber"), std::string::npos) << entry.path();
  const fs::path bank = root_ / "named.sf2";
  std::ofstream(bank, std::ios::binary) << answer.body;
  const std::string dump = capture("sf2dump '" + bank.string() + "' 2>&1");
  EXPECT_NE(dump.find("Regions (1)"), std::string::npos) << dump;  // a bank sf2dump reads, with its zone
}

// A project name longer than a file name can be (ASCII and two-byte text)
// still exports: the staging file is made from its cut form, the download
// keeps the whole name.
TEST_F(ExportSf2Route, ProjectNamesLongerThanAFileNameStillExport) {
  std::string two_byte;
  for (int i = 0; i < 200; ++i) two_byte += "\xC3\xA9";
  for (const std::string& name : {std::string(300, 'n'), two_byte}) {
    auto answer = post(Json{{"project_name", name},
                            {"output_dir", out_.string()},
                            {"regions", Json::array({region("a4.wav", 69, 0, 127)})}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body.substr(0, 4), "RIFF");
    EXPECT_TRUE(cache_entries().empty());
  }
}

TEST_F(ExportSf2Route, HardPanSplitIsOnWhenAbsentAndOffWhenNull) {
  // A stereo pair's zones are panned hard left and right unless the request
  // turns that off; null counts as off, a missing key as on.
  ASSERT_EQ(run("sox -n -r 44100 -b 16 -c 2 '" + (out_ / "st.wav").string() + "' synth 0.5 sine 330 gain -6"), 0);
  // The pan generators (operator 17) of the bank's instrument zones.
  auto pans_of = [&](const Json& body, const std::string&) {
    auto answer = post(body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<int> pans;
    const std::string& bank = answer.body;
    const std::size_t at = bank.find("igen");
    if (at == std::string::npos || at + 8 > bank.size()) return pans;
    auto u16 = [&](std::size_t i) {
      return static_cast<unsigned>(static_cast<unsigned char>(bank[i])) |
             static_cast<unsigned>(static_cast<unsigned char>(bank[i + 1])) << 8;
    };
    const std::size_t size = u16(at + 4) | static_cast<std::size_t>(u16(at + 6)) << 16;
    for (std::size_t r = at + 8; r + 4 <= at + 8 + size && r + 4 <= bank.size(); r += 4)
      if (u16(r) == 17) pans.push_back(static_cast<std::int16_t>(u16(r + 2)));
    return pans;
  };
  Json body{{"output_dir", out_.string()}, {"regions", Json::array({region("st.wav", 60, 0, 127)})}};
  const auto absent = pans_of(body, "absent");
  body["hard_pan_split"] = nullptr;
  const auto null = pans_of(body, "null");
  body["hard_pan_split"] = false;
  const auto off = pans_of(body, "off");
  EXPECT_EQ(absent, (std::vector<int>{-500, 500}));
  EXPECT_EQ(null, off);
  EXPECT_NE(absent, off);
}

TEST_F(ExportSf2Route, StereoRegionsRepeatingOneRangeStillGiveABank) {
  // The copy's zones are dropped as duplicates while its linked pair of
  // samples stays in the bank; the export must still deliver it.
  Json regions = Json::array();
  ASSERT_EQ(run("sox -n -r 44100 -b 16 -c 2 '" + (out_ / "first.wav").string() + "' synth 0.5 sine 330 gain -6"), 0);
  for (const char* id : {"a", "b"}) {
    Json r = region("first.wav", 60, 60, 60);
    r["id"] = id;
    r["loop_mode"] = "loop_continuous";
    r["loop_start"] = 4000;
    r["loop_end"] = 20000;
    regions.push_back(r);
  }
  auto answer = post(Json{{"output_dir", out_.string()}, {"regions", regions}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("content-type").value_or(""), "audio/soundfont");
  EXPECT_TRUE(cache_entries().empty());
}

// Kill rounds: a backend killed during an export leaves its build folder in
// the output folder's cache; the next export into that folder, by a new
// backend, removes every such folder and leaves only its own work undone.
TEST_F(ExportSf2Route, BuildFoldersOfKilledExportsAreSweptByTheNextExport) {
  Json regions = Json::array();
  for (int i = 0; i < 120; ++i) {
    const std::string name = "kill" + std::to_string(i) + ".wav";
    ASSERT_EQ(run("sox -n -r 44100 -b 16 -c 2 '" + (out_ / name).string() + "' synth 1 sine " +
                  std::to_string(200 + i) + " gain -6"),
              0);
    Json r = region(name, 60, i % 128, i % 128);
    r["loop_mode"] = "loop_continuous";
    r["loop_start"] = 4000;
    r["loop_end"] = 40000;
    r["loop_crossfade_ms"] = 50;
    regions.push_back(r);
  }
  const Json body = {{"output_dir", out_.string()}, {"regions", regions}};
  for (int round = 0; round < 3; ++round) {
    std::thread exporter([&] {
      try {
        post(body);
      } catch (const std::exception&) {
        // The connection ends with the killed backend.
      }
    });
    // Killed once its build folder holds staged samples.
    bool killed = false;
    for (int tries = 0; tries < 4000 && !killed; ++tries) {
      for (const fs::path& entry : cache_entries()) {
        std::error_code ec;
        if (fs::is_directory(entry, ec) && !fs::is_empty(entry, ec)) {
          backend_->signal(SIGKILL);
          killed = true;
          break;
        }
      }
      if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    exporter.join();
    ASSERT_TRUE(killed) << "the export ended before it could be killed";
    backend_->wait_exit();
    EXPECT_FALSE(cache_entries().empty()) << "the killed export's folder is there to sweep";
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()}},
        free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  // One whole export into the folder: the killed ones' folders go with it.
  auto answer = post(Json{{"output_dir", out_.string()}, {"regions", Json::array({region("a4.wav", 69, 0, 127)})}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(cache_entries().empty()) << cache_entries().size() << " build folders left";
  EXPECT_FALSE(fs::exists(out_ / "cache")) << "the killed exports' cache folder outlived the sweep";
}

TEST_F(ExportSf2Route, CancelStopsALongExportAndRemovesItsBuildFolder) {
  Json regions = Json::array();
  for (int i = 0; i < 200; ++i) {
    const std::string name = "loop" + std::to_string(i) + ".wav";
    ASSERT_EQ(run("sox -n -r 44100 -b 16 -c 2 '" + (out_ / name).string() + "' synth 1 sine " +
                  std::to_string(200 + i) + " gain -6"),
              0);
    Json r = region(name, 60, i % 128, i % 128);
    r["loop_mode"] = "loop_continuous";
    r["loop_start"] = 4000;
    r["loop_end"] = 40000;
    r["loop_crossfade_ms"] = 50;
    regions.push_back(r);
  }
  qm::testing::ClientResponse answer;
  std::thread exporter([&] { answer = post(Json{{"output_dir", out_.string()}, {"regions", regions}}); });
  bool cancelled = false;
  for (int tries = 0; tries < 4000 && !cancelled; ++tries) {
    auto progress = http_request(backend_->port(), "GET", "/api/export/progress", {{"Authorization", kBearer}});
    const Json snap = Json::parse(progress.body);
    if (snap["active"] == true && snap["current"].get<int>() >= 2) {
      auto c = http_request(backend_->port(), "POST", "/api/export/cancel", {{"Authorization", kBearer}});
      cancelled = c.body == R"({"accepted":true})";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  exporter.join();
  ASSERT_TRUE(cancelled) << "the export ended before it could be cancelled";
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, R"({"detail":"Export cancelled."})");
  EXPECT_TRUE(cache_entries().empty());
  auto after = http_request(backend_->port(), "GET", "/api/export/progress", {{"Authorization", kBearer}});
  EXPECT_EQ(Json::parse(after.body)["active"], false);
}

// A client that goes away while the bank is sent, by an orderly close or a
// reset, ends that answer only: the backend goes on serving, the build
// folder goes, and the next export answers its whole bank.
TEST_F(ExportSf2Route, AClientGoneMidAnswerEndsThatAnswerOnly) {
  // Some 12 MB of bank: far more than the connection's buffers hold.
  Json regions = Json::array();
  for (int i = 0; i < 4; ++i) {
    const std::string name = "long" + std::to_string(i) + ".wav";
    ASSERT_EQ(run("sox -n -r 44100 -b 16 -c 1 '" + (out_ / name).string() + "' synth 35 sine " +
                  std::to_string(220 + 20 * i) + " gain -6"),
              0);
    regions.push_back(region(name, 57 + i, 40 + 10 * i, 49 + 10 * i));
  }
  const std::string body = qm::to_json_text(
      Json{{"project_name", "Gone"}, {"output_dir", out_.string()}, {"regions", regions}}, qm::JsonStyle::Http);
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // A small window: the backend is still sending when the client goes.
    const int window = 16384;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(backend_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const std::string request =
        "POST /api/project/export-sf2 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + kBearer +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      sent += static_cast<std::size_t>(n);
    }
    // The head and the bank's first bytes, then the client is gone.
    std::string received;
    char buffer[4096];
    while (received.size() < 64 * 1024) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << "the answer ended after " << received.size() << " bytes";
      received.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(received.rfind("HTTP/1.1 200", 0), 0u) << received.substr(0, 200);
    if (reset) {
      const linger abort_close{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    }
    ::close(fd);
    // The build folder goes once the answer has ended.
    for (int tries = 0; tries < 500 && !cache_entries().empty(); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(cache_entries().empty()) << cache_entries().size() << " build folders left";
    const auto whole = http_request(backend_->port(), "POST", "/api/project/export-sf2",
                                    {{"Authorization", kBearer}, {"Content-Type", "application/json"}}, body);
    ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 200) << backend_->err();
    EXPECT_GT(whole.body.size(), 12'000'000u);
    EXPECT_EQ(whole.body.compare(0, 4, "RIFF"), 0);
  }
  EXPECT_EQ(backend_->err().find("terminate"), std::string::npos) << backend_->err();
}

TEST_F(ExportSf2Route, MonoSixteenBitTakesKeepTheirWidthAndChannels) {
  // Mono 16-bit takes, half of them with a baked loop crossfade: the bank
  // holds each take once, as 16-bit mono, and is not much larger than the
  // takes' audio.
  Json regions = Json::array();
  std::uint64_t audio_bytes = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "take" + std::to_string(i) + ".wav";
    ASSERT_EQ(run("sox -n -r 44100 -b 16 -c 1 '" + (out_ / name).string() + "' synth 1 sine " +
                  std::to_string(220 + 40 * i) + " gain -6"),
              0);
    audio_bytes += 44100 * 2;
    Json r = region(name, 48 + i, 48 + i, 48 + i);
    if (i % 2) {
      r["loop_mode"] = "loop_continuous";
      r["loop_start"] = 4000;
      r["loop_end"] = 40000;
      r["loop_crossfade_ms"] = 50;
    }
    regions.push_back(r);
  }
  auto answer = post(Json{{"output_dir", out_.string()}, {"regions", regions}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string& bank = answer.body;
  EXPECT_EQ(bank.find("sm24"), std::string::npos);  // no 24-bit extension
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bank[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bank[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bank[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bank[at + 3])) << 24;
  };
  const std::size_t smpl = bank.find("smpl"), shdr = bank.find("shdr");
  ASSERT_NE(smpl, std::string::npos);
  ASSERT_NE(shdr, std::string::npos);
  // 46 zero points and at most 8 loop guard points per sample beside the audio.
  EXPECT_LE(u32(smpl + 4), audio_bytes + regions.size() * (46 + 8) * 2);
  EXPECT_GE(u32(smpl + 4), audio_bytes);
  const std::size_t headers = u32(shdr + 4) / 46 - 1;
  ASSERT_EQ(headers, regions.size());
  for (std::size_t h = 0; h < headers; ++h) {
    const std::size_t at = shdr + 8 + h * 46;
    EXPECT_EQ(static_cast<unsigned char>(bank[at + 44]), 1) << "sample " << h << " is not mono";
  }
}

// A file of four or six channels, linked by the import as its first two:
// the bank holds those two as one stereo pair, sample for sample.
TEST_F(ExportSf2Route, MultichannelRegionsBecomeTheirFirstTwoChannelsAsAStereoPair) {
  namespace b = qm::test::bytes;
  for (const int channels : {4, 6}) {
    SCOPED_TRACE(channels);
    const std::size_t frames = 4000;
    std::vector<std::int16_t> samples;
    for (std::size_t f = 0; f < frames; ++f)
      for (int c = 0; c < channels; ++c)
        samples.push_back(static_cast<std::int16_t>((c + 1) * 1000 * std::sin(0.02 * static_cast<double>(f))));
    const std::string name = "surround" + std::to_string(channels) + ".wav";
    b::spit(out_ / name,
            b::riff(b::fmt_chunk(44100, static_cast<std::uint16_t>(channels), 16) + b::data_int16(samples)));
    auto answer = post(Json{{"output_dir", out_.string()}, {"regions", Json::array({region(name, 60, 0, 127)})}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string& bank = answer.body;
    const std::size_t smpl = bank.find("smpl"), shdr = bank.find("shdr");
    ASSERT_NE(smpl, std::string::npos);
    ASSERT_NE(shdr, std::string::npos);
    ASSERT_EQ(b::get_le32(bank, shdr + 4) / 46 - 1, 2u) << "two samples, no more";
    for (int side = 0; side < 2; ++side) {
      const std::size_t at = shdr + 8 + static_cast<std::size_t>(side) * 46;
      const std::uint32_t start = b::get_le32(bank, at + 20), end = b::get_le32(bank, at + 24);
      EXPECT_EQ(end - start, frames);
      const unsigned link = static_cast<unsigned char>(bank[at + 42]);
      const unsigned type = static_cast<unsigned char>(bank[at + 44]);
      EXPECT_EQ(type, side == 0 ? 4u : 2u) << "left, then right";
      EXPECT_EQ(link, side == 0 ? 1u : 0u) << "each names the other";
      for (std::size_t f = 0; f < frames; f += 97) {
        const std::size_t point = smpl + 8 + 2 * (start + f);
        const auto got = static_cast<std::int16_t>(static_cast<unsigned char>(bank[point]) |
                                                   static_cast<unsigned char>(bank[point + 1]) << 8);
        ASSERT_EQ(got, samples[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(side)]) << f;
      }
    }
  }
}

}  // namespace
}  // namespace qm::api
