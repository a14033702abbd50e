// The X7L, Medeli voice and Medeli kit export routes against the real
// backend, on sox-made samples: each file read back by our own readers, the
// refusals of an existing file, of a source outside the allowed folders and
// of a template that is no X7L library, and a cancel that leaves nothing.
#include <gtest/gtest.h>

#include "../../../formats/x7l/x7l_builder.hpp"
#include "common/text.hpp"
#include "formats/medeli/medeli_kit_reader.hpp"
#include "formats/medeli/medeli_voi_reader.hpp"
#include "formats/x7l/x7l_import.hpp"
#include "../sampler_routes_support.hpp"

namespace qm::api {
namespace {

using namespace sampler_routes;

// The key ranges of read-back regions, as key_map gives them for requests.
std::vector<std::pair<int, int>> key_ranges(const Json& regions) {
  std::vector<std::pair<int, int>> out;
  for (const Json& r : regions) out.emplace_back(r["lokey"].get<int>(), r["hikey"].get<int>());
  std::sort(out.begin(), out.end());
  return out;
}

class X7lMedeliRoutes : public SamplerExportRoutes {
 protected:
  void SetUp() override {
    SamplerExportRoutes::SetUp();
    if (HasFatalFailure()) return;
    template_ = allowed_ / "lib" / "Template.X7L";
    fs::create_directories(template_.parent_path());
    x7ltest::write_library(template_.string(), x7ltest::sample_library());
  }

  Json x7l_body(Json regions) const {
    return Json{{"project_name", "Keys"},
                {"output_dir", out_.string()},
                {"regions", std::move(regions)},
                {"template_path", template_.string()}};
  }
  Json voi_body(Json regions) const {
    return Json{{"project_name", "Lead"}, {"output_dir", out_.string()}, {"regions", std::move(regions)}};
  }
  // Drums play the one key of their region.
  Json kit_body(Json regions) const {
    return Json{{"project_name", "Drums"},
                {"output_dir", out_.string()},
                {"layers", Json::array({Json{{"regions", std::move(regions)}}})}};
  }
  Json drums() const {
    return Json::array({region("a3.wav", 36, 36, 36), region("c4.wav", 38, 38, 38), region("e5.wav", 42, 42, 42)});
  }

  fs::path template_;
};

TEST_F(X7lMedeliRoutes, X7lLibraryComesBackThroughOurReader) {
  const Json answer = post_ok("export-x7l", x7l_body(instrument()));
  EXPECT_EQ(keys_of(answer),
            (std::vector<std::string>{"path", "size_bytes", "ysfc_version", "blocks_replaced", "template",
                                      "waveform_index", "waveform_replaced", "waveform_name", "regions_exported",
                                      "keybanks_written", "stereo_regions", "template_keybanks_replaced",
                                      "template_elements_muted", "pcm_bytes", "warnings", "hardware_verified"}));
  const fs::path library = out_ / "Keys.x7l";
  EXPECT_EQ(answer["path"], library.string());
  EXPECT_EQ(answer["regions_exported"], 3);
  EXPECT_EQ(answer["waveform_name"], "Keys");
  EXPECT_NE(backend_->out().find("[X7L EXPORT] path=" + library.string() + " regions=3 keybanks=" +
                                 qm::value_text(answer["keybanks_written"]) + " replaced='Grand Piano'"),
            std::string::npos)
      << backend_->out();

  const std::optional<Json> back = formats::x7l::read_x7l(library.string(), (root_ / "extract").string());
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ((*back)["regions"].size(), 3u) << back->dump();
  EXPECT_EQ(key_map((*back)["regions"]), key_map(instrument()));
  EXPECT_TRUE(leftovers().empty());

  auto again = post("export-x7l", x7l_body(instrument()));
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(Json::parse(again.body)["detail"]["path"], library.string());
  Json replace = x7l_body(instrument());
  replace["overwrite"] = true;
  post_ok("export-x7l", replace);
}

TEST_F(X7lMedeliRoutes, MedeliVoiceComesBackThroughOurReader) {
  const Json answer = post_ok("export-medeli-voi", voi_body(instrument()));
  const fs::path voice = out_ / "Lead.voi";
  EXPECT_EQ(answer["path"], voice.string());
  EXPECT_EQ(answer["regions_exported"], 3);
  EXPECT_FALSE(answer.contains("dropped_regions"));
  EXPECT_NE(backend_->out().find("[MEDELI EXPORT] path=" + voice.string() + " zones=" +
                                 qm::value_text(answer["zones"]) + " waves=" + qm::value_text(answer["waves"]) +
                                 " converted=" + std::to_string(answer["conversions"].size())),
            std::string::npos)
      << backend_->out();

  const Json back = formats::medeli::read_voi(voice, root_ / "extract");
  ASSERT_EQ(back["regions"].size(), 3u) << back.dump();
  EXPECT_EQ(key_ranges(back["regions"]), key_ranges(instrument()));
  EXPECT_TRUE(leftovers().empty());

  auto again = post("export-medeli-voi", voi_body(instrument()));
  EXPECT_EQ(again.status, 409) << again.body;
  Json replace = voi_body(instrument());
  replace["overwrite"] = true;
  post_ok("export-medeli-voi", replace);
}

TEST_F(X7lMedeliRoutes, MedeliKitComesBackThroughOurReader) {
  Json regions = drums();
  Json lost = region("lost.wav", 44, 44, 44);
  lost["absolute_path"] = (src_ / "lost.wav").string();
  regions.push_back(lost);
  const Json answer = post_ok("export-medeli-kit", kit_body(regions));
  const fs::path kit = out_ / "Drums.kit";
  EXPECT_EQ(answer["path"], kit.string());
  EXPECT_EQ(answer["regions_exported"], 3);
  EXPECT_EQ(answer["dropped_regions"], Json::array({"lost.wav"}));
  EXPECT_EQ(answer["warnings"].back(), "1 region(s) had no readable audio file and were left out.");
  EXPECT_NE(backend_->out().find("[MEDELI KIT EXPORT] path=" + kit.string() + " keys=3 zones="), std::string::npos)
      << backend_->out();

  const Json back = formats::medeli::read_kit(kit, root_ / "extract");
  ASSERT_EQ(back["regions"].size(), 3u) << back.dump();
  EXPECT_EQ(key_ranges(back["regions"]), key_ranges(drums()));
  EXPECT_TRUE(leftovers().empty());

  auto again = post("export-medeli-kit", kit_body(drums()));
  EXPECT_EQ(again.status, 409) << again.body;
  Json replace = kit_body(drums());
  replace["overwrite"] = true;
  post_ok("export-medeli-kit", replace);
}

TEST_F(X7lMedeliRoutes, EachRouteRefusesASourceOutsideTheAllowedFolders) {
  ASSERT_EQ(run("sox -n -r 44100 -b 16 -c 1 " + q(root_ / "outside" / "x.wav") + " synth 0.2 sine 440"), 0);
  Json outside = region("x.wav", 40, 40, 40);
  outside["absolute_path"] = (root_ / "outside" / "x.wav").string();
  const Json mixed = Json::array({region("a3.wav", 36, 36, 36), outside});
  const struct {
    std::string route;
    Json body;
    fs::path file;
  } cases[] = {{"export-x7l", x7l_body(mixed), out_ / "Keys.x7l"},
               {"export-medeli-voi", voi_body(mixed), out_ / "Lead.voi"},
               {"export-medeli-kit", kit_body(mixed), out_ / "Drums.kit"}};
  for (const auto& c : cases) {
    auto answer = post(c.route, c.body);
    EXPECT_EQ(answer.status, 400) << c.route;
    EXPECT_EQ(Json::parse(answer.body)["detail"], "Path is outside allowed directories.") << c.route;
    EXPECT_FALSE(fs::exists(c.file)) << c.route;
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(X7lMedeliRoutes, X7lRefusesATemplateThatIsNoX7lLibrary) {
  // A sample, a folder named like a library, and a library name linked to a
  // sample: the writer would copy what it reads into the export.
  fs::create_directories(allowed_ / "lib" / "Folder.x7l");
  fs::create_symlink(src_ / "a3.wav", allowed_ / "lib" / "Linked.X7L");
  for (const fs::path& stray : {src_ / "a3.wav", allowed_ / "lib" / "Folder.x7l", allowed_ / "lib" / "Linked.X7L",
                                allowed_ / "lib" / "Missing.x7l"}) {
    Json body = x7l_body(instrument());
    body["template_path"] = stray.string();
    auto answer = post("export-x7l", body);
    EXPECT_EQ(answer.status, 400) << stray;
    EXPECT_EQ(Json::parse(answer.body)["detail"],
              "An X7L export needs a source .X7L to use as a template. A YSFC library cannot be written from "
              "scratch.")
        << stray;
  }
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(X7lMedeliRoutes, CancelStopsEachRouteAndLeavesNothingBehind) {
  const Json regions = many_looped_regions();
  const struct {
    std::string route, word;
    Json body;
  } cases[] = {{"export-x7l", "X7L", x7l_body(regions)},
               {"export-medeli-voi", "MEDELI", voi_body(regions)},
               {"export-medeli-kit", "MEDELI kit", kit_body(regions)}};
  for (const auto& c : cases) {
    qm::testing::ClientResponse answer;
    ASSERT_TRUE(post_and_cancel(c.route, c.body, answer)) << c.route << " ended before it could be cancelled";
    EXPECT_EQ(answer.status, 409) << c.route << ": " << answer.body;
    EXPECT_EQ(answer.body, R"({"detail":"Export cancelled."})") << c.route;
    EXPECT_TRUE(leftovers().empty()) << c.route;
    EXPECT_TRUE(!fs::exists(out_) || fs::is_empty(out_)) << c.route << " left files in the export folder";
    EXPECT_FALSE(progress_active());
  }
}

// A kill round: the backend killed -9 while the library or the kit is
// written leaves its temporary beside the output (a kit's waves go into it
// as they are made); the restart takes it away, and the rerun writes the
// file a clean run writes, with nothing beside it.
TEST_F(X7lMedeliRoutes, AKilledExportLeavesNoTemporaryThroughARestartAndItsRerun) {
  const Json regions = many_looped_regions();
  const struct {
    std::string route, file;
    Json body;
  } cases[] = {{"export-x7l", "Keys.x7l", x7l_body(regions)}, {"export-medeli-kit", "Drums.kit", kit_body(regions)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    fs::remove_all(out_);
    fs::remove_all(allowed_ / "clean");
    const std::string mark = "." + c.file + ".tmp-";
    const auto temporary = [&](const fs::path& p) { return p.filename().string().rfind(mark, 0) == 0; };
    ASSERT_TRUE(post_and_kill(c.route, c.body, [&] { return file_below(out_, temporary); }))
        << "the export ended before it could be killed";
    EXPECT_FALSE(fs::exists(out_ / c.file));
    restart();
    EXPECT_FALSE(file_below(out_, temporary));
    EXPECT_FALSE(fs::exists(out_ / c.file));
    post_ok(c.route, c.body);
    Json clean = c.body;
    clean["output_dir"] = (allowed_ / "clean").string();
    post_ok(c.route, clean);
    EXPECT_TRUE(slurp(out_ / c.file) == slurp(allowed_ / "clean" / c.file));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{c.file});
    EXPECT_TRUE(leftovers().empty());
  }
}

}  // namespace
}  // namespace qm::api
