// Korg KMP multisamples written by our own exporter and KSC lists naming
// them, imported over HTTP on the running backend into a project workspace,
// also through the project loader's ".kmp" and ".ksc" branches.
#include <algorithm>

#include "common/files.hpp"
#include "format_import_support.hpp"
#include "formats/korg/korg_export.hpp"

namespace qm::api::format_import {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test writes multisamples from the same zone table, posts their paths to the backend and
// compares the reply with that table again. The writer helper and the zone check share zones_, so
// a change to the table changes both the input and the expectation. Output folders are passed as
// text, and the tests that use one create it before the request. Replies are checked together with
// their side effects: log lines, persisted roots, and the places where sample files end up.
class KorgImport : public FormatImport {
 protected:
  // A one-layer mono multisample of three zones at folder/<name>.KMP with
  // its KSF folder beside it; the writer's report.
  Json multisample(const fs::path& folder, const std::string& name) {
    Json regions = Json::array();
    for (const auto& [root, low, high] : zones_) {
      // The multisample's name is part of the source path, so several multisamples with the same
      // roots each have their own tones.
      const fs::path wav = root_ / "sources" / name / ("tone" + std::to_string(root) + ".wav");
      // Equal temperament around key 69 at 440 Hz: root 48 gives 440 * 2^(-21/12), about 130.8 Hz.
      sine_wav(wav, 440.0 * std::pow(2.0, (root - 69) / 12.0));
      regions.push_back({{"absolute_path", wav.string()}, {"lokey", low}, {"hikey", high}, {"pitch_keycenter", root}});
    }
    fs::create_directories(folder);
    return formats::korg::export_kmp(regions, (folder / (name + ".KMP")).string(), name);
  }
  std::pair<int, Json> load_kmp(const fs::path& kmp, const Json& extra = Json::object()) {
    Json body = extra;
    // Set after the copy of extra, so the path given here wins over a kmp_path in extra.
    body["kmp_path"] = kmp.string();
    return post("/api/korg-kmp/load-kmp", body);
  }
  std::pair<int, Json> load_ksc(const fs::path& ksc, const Json& extra = Json::object()) {
    Json body = extra;
    body["ksc_path"] = ksc.string();
    return post("/api/korg-kmp/load", body);
  }
  // Builds the request field and creates nothing; a test makes root_ / "out" itself before it
  // sends this.
  Json out_dir() const { return Json{{"output_dir", (root_ / "out").string()}}; }

  // Compares zones without regard to their order in the reply. The ASSERT leaves this helper
  // alone, so after a wrong region count the calling test still runs on. `inside` must be the
  // direct parent of each sample, and paths compare as text, so a folder reached through a
  // symbolic link has to be resolved by the caller.
  void expect_zones(const Json& instrument, const fs::path& inside) {
    ASSERT_EQ(instrument["regions"].size(), zones_.size()) << instrument.dump();
    std::vector<std::tuple<int, int, int>> seen;
    for (const Json& region : instrument["regions"]) {
      seen.emplace_back(region["pitch_keycenter"].get<int>(), region["lokey"].get<int>(), region["hikey"].get<int>());
      const std::string wav = region["absolute_path"].get<std::string>();
      EXPECT_EQ(fs::path(wav).parent_path(), inside) << wav;
      EXPECT_GT(playable_frames(wav), 4000) << wav;
    }
    // Tuples sort by root first, which is the order zones_ is written in.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, zones_);
  }

  // Root, low key, high key. The rows must stay in ascending order, because expect_zones compares
  // them with a sorted list. The ranges meet without gaps from 0 to 127.
  std::vector<std::tuple<int, int, int>> zones_{{48, 0, 50}, {52, 51, 54}, {55, 55, 127}};
};

TEST_F(KorgImport, AKmpImportsIntoTheOutputFolderAsTheReaderAnswersIt) {
  multisample(work() / "Korg", "Grand");
  const fs::path kmp = work() / "Korg" / "Grand.KMP";
  ASSERT_TRUE(fs::exists(kmp));
  fs::create_directories(root_ / "out");
  const auto [status, reply] = load_kmp(kmp, out_dir());
  ASSERT_EQ(status, 200) << reply.dump();
  // ElementsAre checks the order of the keys as well as their presence.
  EXPECT_THAT(keys_of(reply), ElementsAre("name", "project_name", "regions", "layers", "zones_total", "zones_resolved",
                                          "missing_samples", "key_mapping_mode"));
  expect_zones(reply, root_ / "out");
  EXPECT_EQ(reply["zones_resolved"], 3);
  EXPECT_THAT(log(), HasSubstr("[KORG KMP LOAD] Selected: " + kmp.string()));
  // The three escaped bytes are a UTF-8 em dash. The space after them matters: a hex escape takes
  // in every hex digit that follows, so a digit placed directly there would become part of it.
  EXPECT_THAT(log(), HasSubstr("[KORG KMP LOAD] OK \xE2\x80\x94 3/3 regions resolved"));
  EXPECT_THAT(persisted_roots(work() / "Korg"), CoversFolder(work() / "Korg"));
  EXPECT_THAT(persisted_roots(root_ / "out"), CoversFolder(root_ / "out"));

  // The project loader takes the output folder from the query string, so the path is URL-encoded
  // here, unlike in the JSON body above.
  const auto [opened_status, opened] = open(kmp.string(), "&output_dir=" + url_encode((root_ / "out").string()));
  ASSERT_EQ(opened_status, 200) << opened.dump();
  EXPECT_EQ(keys_of(opened), keys_of(reply));
  EXPECT_EQ(opened["regions"].size(), 3u);
}

TEST_F(KorgImport, AKscAnswersOneInstrumentPerListedNameAndKeepsNamesInsideTheWorkspace) {
  multisample(work() / "Set", "Grand");
  multisample(work() / "Set", "Strings");
  // A name reaching above the list's folder to a real multisample.
  multisample(work(), "Above");
  const fs::path ksc = work() / "Set" / "Set.KSC";
  // The list mixes CRLF and LF line ends and opens with a comment line. Four names remain, which
  // is why four instruments are expected below.
  write(ksc, "# my set\r\nGrand.KMP\nMissing.KMP\n../Above.KMP\nStrings.KMP\n");
  fs::create_directories(root_ / "out");
  const auto [status, reply] = load_ksc(ksc, out_dir());
  ASSERT_EQ(status, 200) << reply.dump();
  EXPECT_THAT(keys_of(reply), ElementsAre("project_name", "instruments", "extracted_samples_dir"));
  EXPECT_EQ(reply["project_name"], "Set");
  EXPECT_EQ(reply["extracted_samples_dir"], real_text(root_ / "out"));
  ASSERT_EQ(reply["instruments"].size(), 4u);
  expect_zones(reply["instruments"][0], root_ / "out" / "Grand");
  // A listed file that does not exist keeps its place in the list as an error entry, so the later
  // instruments do not move up.
  EXPECT_EQ(reply["instruments"][1],
            (Json{{"name", "Missing.KMP"}, {"error", "file not found"}, {"regions", Json::array()}}));
  const Json& above = reply["instruments"][2];
  // Two answers are accepted for the name above the folder: an error with no regions, or regions
  // whose samples lie below the output folder.
  if (above.contains("error")) {
    EXPECT_TRUE(above["regions"].empty());
  } else {
    // rfind from position 0 is a prefix test. The slash added to the folder keeps a sibling such
    // as "out2" from matching.
    for (const Json& region : above["regions"])
      EXPECT_EQ(region["absolute_path"].get<std::string>().rfind(real_text(root_ / "out") + "/", 0), 0u)
          << region.dump();
  }
  expect_zones(reply["instruments"][3], root_ / "out" / "Strings");
  // Nothing was written beside the workspace.
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_NE(e.path().extension(), ".wav") << e.path();
  // Three regions from Grand and three from Strings make 6; the missing file and the name above
  // the folder add none.
  EXPECT_THAT(log(), HasSubstr("[KORG KSC LOAD] OK \xE2\x80\x94 4 instrument(s), 6 regions total"));
  EXPECT_EQ(served(reply["instruments"][0]["regions"][0]["absolute_path"].get<std::string>()), 200);

  const auto [opened_status, opened] = open(ksc.string(), "&output_dir=" + url_encode((root_ / "out").string()));
  ASSERT_EQ(opened_status, 200) << opened.dump();
  EXPECT_EQ(opened["instruments"].size(), 4u);
}

TEST_F(KorgImport, WithoutAnOutputFolderTheSessionNamesTheWorkspace) {
  multisample(work() / "Korg", "Grand");
  // The process id keeps test programs running at the same time from sharing a session folder.
  const std::string session = "korg-e2e-" + std::to_string(::getpid());
  // Under the documents root (here the data folder), never beside the program.
  const fs::path projects = root_ / "data" / "Projects";
  // output_dir is sent as an empty string, not left out, so a blank value has to count as no
  // output folder.
  const auto [status, reply] = load_kmp(work() / "Korg" / "Grand.KMP", {{"session_id", session}, {"output_dir", ""}});
  ASSERT_EQ(status, 200) << reply.dump();
  // canonical throws on a path that does not exist, so it is called after the import has
  // succeeded. The samples are expected directly in the session's folder.
  expect_zones(reply, fs::canonical(projects) / session);
  fs::remove_all(projects / session);
}

TEST_F(KorgImport, RefusalsCarryTheRoutesAndTheReadersTexts) {
  const fs::path gone = work() / "Gone.KMP";
  EXPECT_EQ(load_kmp(gone), std::make_pair(404, Json{{"detail", "KMP file not found: " + gone.string()}}));
  EXPECT_EQ(load_ksc(work() / "Gone.KSC").second["detail"], "KSC file not found: " + (work() / "Gone.KSC").string());
  EXPECT_EQ(load_ksc(fs::path("")).second["detail"], "KSC file not found: ");

  fs::create_directories(root_ / "out");
  // A comment and a blank line leave no reference at all, which gets a different text from a list
  // whose files are missing.
  write(work() / "Bad" / "Empty.KSC", "# nothing listed\n\n");
  EXPECT_EQ(load_ksc(work() / "Bad" / "Empty.KSC", out_dir()),
            std::make_pair(422,
                           Json{{"detail", (work() / "Bad" / "Empty.KSC").string() + ": no .KMP references found"}}));
  // Missing names are tolerated while another entry yields regions, as in the test above; here
  // both are missing, so the whole list is refused.
  write(work() / "Bad" / "Lost.KSC", "A.KMP\nB.KMP\n");
  EXPECT_EQ(load_ksc(work() / "Bad" / "Lost.KSC", out_dir()),
            std::make_pair(422, Json{{"detail", "'Lost' produced no playable regions (2 .KMP reference(s))."}}));
  write(work() / "Bad" / "Noise.KMP", std::string(100, '\x02'));
  const auto [noise_status, noise] = load_kmp(work() / "Bad" / "Noise.KMP", out_dir());
  EXPECT_EQ(noise_status, 422);
  EXPECT_THAT(noise["detail"].get<std::string>(), HasSubstr(".KMP"));
  // A folder with the right extension exists, so it gets past the "not found" answer and fails
  // when it is read, with 400 in place of 422.
  fs::create_directories(work() / "Bad" / "Folder.KMP");
  const auto [folder_status, folder] = load_kmp(work() / "Bad" / "Folder.KMP", out_dir());
  EXPECT_EQ(folder_status, 400);  // the file chosen, not a fault of ours
  EXPECT_THAT(folder["detail"].get<std::string>(), HasSubstr("Failed to parse KMP file: "));

  // Every KSF gone: the count of missing samples and their names; a refused
  // import lends its folder no root.
  multisample(work() / "Bare", "Bare");
  // Only subfolders are removed, so the KMP itself stays readable and still names its three
  // samples.
  for (const auto& e : fs::directory_iterator(work() / "Bare"))
    if (e.is_directory()) fs::remove_all(e.path());
  EXPECT_EQ(load_kmp(work() / "Bare" / "Bare.KMP", out_dir()),
            std::make_pair(422, Json{{"detail", "'Bare' produced no playable regions (3 missing sample(s)). Not found: "
                                                "MS000000.KSF, MS000001.KSF and MS000002.KSF."}}));
  EXPECT_THAT(persisted_roots(work() / "Bare"), Not(CoversFolder(work() / "Bare")));
}

}  // namespace
}  // namespace qm::api::format_import
