// Export file-conflict answers and sidecar ownership.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app_hooks.hpp"
#include "app/storage/file_names.hpp"
#include "http/http_core.hpp"
#include "app/http_file_conflict.hpp"
#include "common/json_text.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

// Checks which export paths are refused because something is already there, how names are turned
// into file names, and whether a sidecar JSON counts as belonging to a given .sfz. The fixture
// gives each test an empty folder, the tests put files in it through touch or direct writes, and
// the functions under test then look at the real disk. Refusals arrive as thrown HTTP errors,
// which conflict_detail turns into a Json value that can be compared.
class HttpFileConflictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder. Tests
    // within one process share the path, so it is wiped before it is created.
    dir_ = fs::temp_directory_path() / ("qm_conflict_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // next check reads it. An existing file of that name is truncated.
  void touch(const std::string& name, const std::string& content = "") { std::ofstream(dir_ / name) << content; }
  // A missing exception is recorded as a failure and yields null, so the calling test runs on to
  // its own comparisons.
  Json conflict_detail(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 409);
      return e.detail();
    }
    ADD_FAILURE() << "no conflict";
    return nullptr;
  }
  fs::path dir_;
};

// An absent or blank project gives the default name, only the last path component counts, and the
// extension is lowercased. In "Pads: v2?" the colon becomes an underscore while the trailing
// question mark leaves nothing.
TEST_F(HttpFileConflictTest, InstrumentFileNameFromTheProjectName) {
  std::string d = dir_.string();
  struct Case {
    std::optional<std::string> project;
    std::string ext, file;
  } cases[] = {
      {std::nullopt, ".exs", "Quillmere_Export.exs"}, {"   ", ".gig", "Quillmere_Export.gig"},
      {"  My Kit  ", ".nki", "My Kit.nki"},           {"a/b/Pads", ".voi", "Pads.voi"},
      {"Pads: v2?", ".kit", "Pads_ v2.kit"},          {"Synth", ".X7L", "Synth.x7l"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refuse_existing_instrument_file(d, c.project, c.ext, false), (dir_ / c.file).string());
  }
}

TEST_F(HttpFileConflictTest, ExistingFileFolderOrDanglingLinkAnswers409UnlessOverwrite) {
  touch("Kit.gig");
  fs::create_directories(dir_ / "Folder.gig");
  // The link's target does not exist, so a check that follows links would report the name as free.
  fs::create_symlink(dir_ / "missing-target", dir_ / "Link.gig");
  for (const char* name : {"Kit", "Folder", "Link"}) {
    Json detail = conflict_detail([&] { refuse_existing_instrument_file(dir_.string(), name, ".gig", false); });
    std::string path = (dir_ / (std::string(name) + ".gig")).string();
    // Comparing serialised text also catches an extra or missing field.
    EXPECT_EQ(qm::to_json_text(detail, JsonStyle::Http),
              qm::to_json_text(Json{{"code", "file_exists"},
                                    {"path", path},
                                    {"message", std::string(name) + ".gig already exists in the export folder."}},
                               JsonStyle::Http));
    EXPECT_EQ(refuse_existing_instrument_file(dir_.string(), name, ".gig", true), path);
  }
  EXPECT_TRUE(fs::exists(dir_ / "Kit.gig"));  // overwrite removes nothing
}

TEST_F(HttpFileConflictTest, ConflictCheckOnACallersPath) {
  touch("a.wav");
  std::string built = dir_.string() + "/./a.wav";  // reported as built
  Json detail = conflict_detail([&] { file_exists_conflict(built, false); });
  EXPECT_EQ(detail["path"], built);
  EXPECT_EQ(detail["message"], "a.wav already exists in the export folder.");
  EXPECT_NO_THROW(file_exists_conflict(built, true));
  EXPECT_NO_THROW(file_exists_conflict((dir_ / "b.wav").string(), false));
}

TEST_F(HttpFileConflictTest, SafeFilenameRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "sample.audio"},    {"kick", "kick.audio"},      {"dir/Snare.WAV", "Snare.wav"},
      {"a<>b.wav", "a_b.wav"}, {"  ._x_. .wav", "x.wav"},   {"???.wav", "sample.wav"},
      {"n.w:a?v", "n.wav"},    {".hidden", "hidden.audio"}, {"tab\there.aif", "tab_here.aif"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_filename(c.in), c.out) << c.in;
  EXPECT_EQ(safe_stem("Pads: v2"), "Pads_ v2");
  EXPECT_EQ(safe_stem("..."), "");
}

TEST_F(HttpFileConflictTest, SidecarOwnership) {
  // Every call overwrites the same autosampler.json, so a returned path is good only until the
  // next call.
  auto sidecar = [&](const std::string& content) {
    touch("autosampler.json", content);
    return (dir_ / "autosampler.json").string();
  };
  std::string sfz = (dir_ / "Strings.sfz").string();
  // Unreadable, not JSON, not an object, or no project name: belongs.
  EXPECT_TRUE(sidecar_belongs_to_sfz((dir_ / "none.json").string(), sfz));
  EXPECT_TRUE(sidecar_belongs_to_sfz(sidecar("{oops"), sfz));
  EXPECT_TRUE(sidecar_belongs_to_sfz(sidecar("[1, 2]"), sfz));
  EXPECT_TRUE(sidecar_belongs_to_sfz(sidecar("{}"), sfz));
  EXPECT_TRUE(sidecar_belongs_to_sfz(sidecar(R"({"project_name": ""})"), sfz));
  EXPECT_TRUE(sidecar_belongs_to_sfz(sidecar(R"({"project_name": false})"), sfz));
  EXPECT_TRUE(sidecar_belongs_to_sfz(sidecar(R"({"project_name": " strings "})"), sfz));
  EXPECT_FALSE(sidecar_belongs_to_sfz(sidecar(R"({"project_name": "Brass"})"), sfz));

  // The name matches either as written or in its file-name form "Pads_ Warm", ignoring case; a
  // mere prefix such as "Pads" does not.
  std::string colon = sidecar(R"({"project_name": "Pads: Warm"})");
  EXPECT_TRUE(sidecar_belongs_to_sfz(colon, (dir_ / "pads_ warm.sfz").string()));
  EXPECT_TRUE(sidecar_belongs_to_sfz(colon, (dir_ / "Pads: Warm.sfz").string()));
  EXPECT_FALSE(sidecar_belongs_to_sfz(colon, (dir_ / "Pads.sfz").string()));
  // Full case folding: sharp s against double s.
  EXPECT_TRUE(sidecar_belongs_to_sfz(sidecar(R"({"project_name": "Straße"})"), (dir_ / "STRASSE.sfz").string()));
}

TEST_F(HttpFileConflictTest, SidecarOverTheDocumentBoundIsNeverReadToJudgeIt) {
  // A sidecar of another project, at and just over what a project document
  // may be: over it, it is not read and parsed whole to learn its name; it
  // "belongs", and its reader then refuses it for its size.
  const std::string sfz = (dir_ / "Strings.sfz").string();
  const auto of_size = [&](std::size_t size, const std::string& name) {
    const std::string head = R"({"project_name": "Brass", "pad": ")";
    // The 2 subtracted is the closing quote and brace, so the text is exactly size bytes. A size
    // below head plus 2 would wrap around.
    const std::string text = head + std::string(size - head.size() - 2, ' ') + "\"}";
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  };
  const auto bound = static_cast<std::size_t>(PROJECT_DOCUMENT_MAX_BYTES);
  // At the bound the name is still read, and Brass is not Strings; one byte more flips the answer.
  EXPECT_FALSE(sidecar_belongs_to_sfz(of_size(bound, "at.json"), sfz));
  EXPECT_TRUE(sidecar_belongs_to_sfz(of_size(bound + 1, "over.json"), sfz));
}

}  // namespace
}  // namespace qm::app
