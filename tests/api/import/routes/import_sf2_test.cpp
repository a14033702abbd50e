// POST /api/sf2/load: the import-by-path road from a path to the reply.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "../../../app/storage/storage_support.hpp"
#include "../../../formats/sf2/sf2_bank_builder.hpp"
#include "../../../formats/sf2/sf2_support.hpp"
#include "api/import/import_routes.hpp"
#include "app/app_routes.hpp"
#include "app/storage/audio_store.hpp"
#include "common/files.hpp"
#include "http/http_core.hpp"
#include "common/hash.hpp"
#include "common/json_text.hpp"
#include "formats/sf2/sf2_writer.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using namespace qm::formats::sf2::testing;
using ::testing::HasSubstr;

// Calls the endpoint directly and reduces the outcome to one comparable pair: an HttpError gives
// its status and detail, a plain return gives 200 and empty text. The detail must be a JSON string
// for the conversion to hold, and an exception of another type passes through to the test.
std::pair<int, std::string> failure(const std::string& path) {
  try {
    // Living inside the try block, the capture ends during unwinding, before the handler builds
    // the pair.
    StdoutCapture quiet;
    load_sf2_endpoint(Json{{"sf2_path", path}, {"bank", 0}, {"preset", 0}});
  } catch (const qm::http::HttpError& e) {
    return {e.status(), e.detail().get<std::string>()};
  }
  return {200, ""};
}

class ImportSf2 : public ::testing::Test {
 protected:
  qm::test::StorageSandbox box;
  fs::path work() const { return box.work(); }
  // Keeps what the endpoint printed in log_ next to returning the reply. A refusal is not caught
  // here, so it ends the calling test and log_ keeps its earlier text; refusals are tested through
  // failure() instead.
  Json load(const fs::path& p) {
    StdoutCapture capture;
    Json reply = load_sf2_endpoint(Json{{"sf2_path", p.string()}, {"bank", nullptr}, {"preset", 0}});
    log_ = capture.take();
    return reply;
  }
  // The two regions split the keyboard at 63/64 without overlap, so a reader that keeps both gives
  // exactly two regions. The write is checked with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  fs::path writer_bank(const std::string& name) {
    const fs::path a = sox_tone(work(), "a.wav", 440, 0.1), b = sox_tone(work(), "b.wav", 660, 0.1, 2);
    Json regions = Json::array(
        {region_for(a, 60, {{"lokey", 0}, {"hikey", 63}}), region_for(b, 72, {{"lokey", 64}, {"hikey", 127}})});
    StdoutCapture quiet;
    EXPECT_TRUE(formats::sf2::write_sf2(work() / name, regions)) << formats::sf2::get_last_sf2_write_error();
    return work() / name;
  }
  std::string log_;
};

TEST_F(ImportSf2, ImportsABankIntoItsPrivateFolder) {
  const fs::path bank = writer_bank("Keys.sf2");
  const Json reply = load(bank);
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  // Comparing vectors pins the order of the keys as well as their names, so adding, dropping or
  // moving a key in the reply fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "project_name", "layer_group_name", "sf2_path", "regions",
                                            "layers", "instruments", "activeInstrumentId", "extracted_samples_dir",
                                            "import_report", "map_mode_detection"}));
  EXPECT_EQ(reply["project_name"], "Keys");
  EXPECT_EQ(reply["sf2_path"], bank.string());
  ASSERT_EQ(reply["regions"].size(), 2u);
  EXPECT_EQ(reply["map_mode_detection"]["mode"], "instrument");
  EXPECT_THAT(log_, HasSubstr("[SF2 LOAD] Selected: " + bank.string()));
  const fs::path folder = reply["extracted_samples_dir"].get<std::string>();
  for (const auto& r : reply["regions"]) {
    EXPECT_EQ(fs::path(r["absolute_path"].get<std::string>()).parent_path(), folder / "Samples");
    EXPECT_TRUE(fs::is_regular_file(r["absolute_path"].get<std::string>()));
  }
  // A SHA-256 in hex is 64 characters, so the start of the folder name is the hash of the bank's
  // bytes. Anything after those 64 is left open.
  EXPECT_EQ(folder.filename().string().substr(0, 64), sha256_file_hex(bank));

  // The same bytes under another name land in the same folder, reusing the files.
  fs::copy_file(bank, work() / "Renamed.sf2");
  const Json again = load(work() / "Renamed.sf2");
  EXPECT_EQ(again["extracted_samples_dir"], reply["extracted_samples_dir"]);
  EXPECT_EQ(again["regions"][0]["absolute_path"], reply["regions"][0]["absolute_path"]);
  EXPECT_EQ(again["project_name"], "Renamed");
  std::size_t files = 0;
  // Each regular file adds 1 and anything else 0. Two after two imports of a two-sample bank means
  // the second import wrote no further copies.
  for (const auto& e : fs::directory_iterator(folder / "Samples")) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);

  // A file of a sample's name that holds something else is never changed:
  // the sample takes the next free name.
  const fs::path first = reply["regions"][0]["absolute_path"].get<std::string>();
  // The temporary stream closes at the end of this statement, so the foreign text is on disk
  // before the next load looks at the file.
  std::ofstream(first, std::ios::trunc) << "not this sample";
  const Json third = load(bank);
  const fs::path moved = third["regions"][0]["absolute_path"].get<std::string>();
  EXPECT_EQ(moved.parent_path(), folder / "Samples");
  EXPECT_EQ(moved.filename(), first.stem().string() + "_1.wav");
  EXPECT_EQ(third["regions"][0]["sample"], "Samples/" + moved.filename().string());
  EXPECT_EQ(read_file(first), "not this sample");
  // Only the first sample's file was disturbed; the second still matches and keeps its path, so a
  // clash is settled sample by sample and not for the whole folder.
  EXPECT_EQ(third["regions"][1]["absolute_path"], reply["regions"][1]["absolute_path"]);
  // The samples were written beside the hash in a folder of the run, gone now.
  const fs::path staging = app::materialization_staging_dir("SF2");
  EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
}

TEST_F(ImportSf2, AKilledImportsStagedSamplesGoWithTheNextImport) {
  // A run folder whose process is gone, and one of a process still running.
  const pid_t child = ::fork();
  // The child leaves through _exit, which runs no exit handlers and flushes no copied stream
  // buffers, so it neither repeats the parent's output nor goes on into the test.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Until it is waited for, an ended child stays a zombie and its process id still exists. Reaping
  // it makes the id in the folder name belong to no running process.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const fs::path staging = app::materialization_staging_dir("SF2");
  // Process 1 exists for as long as the system or container runs, which makes "run-1-abc" a
  // dependable example of a folder whose owner is alive.
  const fs::path dead = staging / ("run-" + std::to_string(child) + "-abc"), alive = staging / "run-1-abc";
  for (const fs::path& run : {dead, alive}) {
    fs::create_directories(run);
    std::ofstream(run / "Half.wav") << "half a sample";
  }
  const Json reply = load(writer_bank("Keys.sf2"));
  EXPECT_EQ(reply["regions"].size(), 2u);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(alive / "Half.wav"));
}

TEST_F(ImportSf2, RefusalsAnswerTheirStatus) {
  const fs::path missing = work() / "missing.sf2";
  // Collects paths only, so it notices files and folders that appear or vanish under the sandbox
  // root but not changed contents.
  auto everything = [&] {
    std::set<fs::path> all;
    for (const auto& e : fs::recursive_directory_iterator(box.root())) all.insert(e.path());
    return all;
  };
  const auto before = everything();
  EXPECT_EQ(failure(missing.string()), std::make_pair(404, "SF2 file not found: " + missing.string()));
  // Compared before the test adds files of its own below: refusing a missing path must not create
  // a storage folder on the way.
  EXPECT_EQ(everything(), before);

  // Opening a pipe for reading blocks until a writer comes, and none does here. The route has to
  // look at the file's type before opening it, or this test would hang.
  ASSERT_EQ(::mkfifo((work() / "pipe.sf2").c_str(), 0600), 0);
  EXPECT_EQ(failure((work() / "pipe.sf2").string()),
            std::make_pair(400, (work() / "pipe.sf2").string() + " is a named pipe, not a regular file."));
  EXPECT_EQ(failure(work().string()), std::make_pair(400, work().string() + " is a folder, not a regular file."));

  // Refusals whose reason the reader knows answer it instead of pointing at the log.
  std::ofstream(work() / "junk.sf2") << "RIFF....WAVEjunk";
  // The junk begins with a valid RIFF tag but has WAVE at byte 8, so the refusal must come from
  // the form type, not from the first four bytes alone.
  EXPECT_EQ(failure((work() / "junk.sf2").string()),
            std::make_pair(400,
                           std::string("Failed to parse SF2 file: not a SoundFont 2 bank (no RIFF sfbk header).")));
  auto no_tables = one_zone_bank(100, {});
  std::string bytes = no_tables.bytes();
  // The replacement is as long as the tag it covers, so sizes and offsets stay right and only the
  // table's name is missing from an otherwise whole bank.
  bytes.replace(bytes.find("shdr"), 4, "xxxx");
  std::ofstream(work() / "tables.sf2", std::ios::binary) << bytes;
  EXPECT_EQ(failure((work() / "tables.sf2").string()),
            std::make_pair(400, std::string("Failed to parse SF2 file: the bank lacks one of its sample, instrument, "
                                            "bag or generator tables.")));

  // Banks that give no region, and why.
  struct Empty {
    const char* what;
    BankBuilder bank;
    std::string reason;
  };
  RawSample packed{"packed", 0, 100, 10, 90};
  packed.type = 0x11;  // compressed mono, as every sample of an SF3 bank
  // A range packs its low end in the low byte and its high end in the next: 10 | 20 << 8 is 5130
  // and reads as 10 to 20. Against 30 to 40 nothing is left in common, so the only zone is
  // skipped.
  std::vector<Empty> empties = {
      {"ranges that never meet", one_zone_bank(100, {{43, 10 | 20 << 8}}, {{43, 30 | 40 << 8}}),
       "preset and instrument key or velocity ranges never meet (1 zone(s))"},
      {"compressed samples", one_zone_bank(100, {}, {}, packed),
       "compressed (SF3) samples are not supported (1 zone(s))"},
  };
  for (const Empty& e : empties) {
    SCOPED_TRACE(e.what);
    std::ofstream(work() / "silent.sf2", std::ios::binary) << e.bank.bytes();
    // These banks parse, so the status is 422 and not the 400 of an unreadable file. One zone seen
    // and one skipped leaves no region, and the reason repeats that count.
    EXPECT_EQ(failure((work() / "silent.sf2").string()),
              std::make_pair(422, "SF2 loaded but no playable regions were found. Instruments: 1, Zones seen: 1, "
                                  "Zones skipped: 1. Reason: " +
                                      e.reason + "."));
  }
}

TEST_F(ImportSf2, TheAnsweredTextIsTheReplyWithItsLayersWhole) {
  // Two presets share one instrument: the route writes each region once and
  // repeats its text under both instruments.
  BankBuilder b = one_zone_bank(100, {});
  b.presets.push_back({"Kit", 0, 128, {{{41, 0}}}});
  std::ofstream(work() / "shared.sf2", std::ios::binary) << b.bytes();
  // Bank and preset are left out here, while load() sent null and 0. The equal bodies at the end
  // therefore also show that omitting them means the same.
  const Json payload{{"sf2_path", (work() / "shared.sf2").string()}};
  const Json reply = load(work() / "shared.sf2");
  ASSERT_EQ(reply["instruments"].size(), 2u);
  ASSERT_EQ(reply["regions"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(reply["instruments"][i]["layers"][0]["regions"], Json::array({reply["regions"][i]}));
  StdoutCapture quiet;
  const http::Response answer = load_sf2_answer(payload);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  // Compares text, not parsed values: the body put together from repeated region text must match
  // plain serialisation of the whole reply down to key order and spacing.
  EXPECT_EQ(answer.body, to_json_text(reply, JsonStyle::Http));
}

TEST_F(ImportSf2, InstrumentOrderBankAndBinding) {
  // A bank read in instrument order still names its layers after instruments.
  auto b = one_zone_bank(100, {});
  b.with_presets = false;
  std::ofstream(work() / "plain.sf2", std::ios::binary) << b.bytes();
  const Json reply = load(work() / "plain.sf2");
  EXPECT_EQ(reply["layers"], Json::array({"Inst"}));
  EXPECT_TRUE(reply["activeInstrumentId"].is_null());
  EXPECT_EQ(reply["instruments"], Json::array());

  install_import_routes();
  EXPECT_TRUE(app::route_handler_bound("load_sf2_endpoint"));
  // Takes the handler out again, so that tests running later in the same process do not inherit
  // the binding made here.
  app::unbind_route_handler("load_sf2_endpoint");
}

}  // namespace
}  // namespace qm::api
