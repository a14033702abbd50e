// Every export route of the route table (the routes its export pass wraps),
// and the rack's processed export, against the real backend with a region
// whose source holds a sample that is no number (a float file another
// program wrote): none writes it into a file as silence or full scale of
// its own making and answers success with nothing said; each refuses or
// names it.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>

#include "../../../http/http_backend_process.hpp"
#include "../../../http/http_test_client.hpp"
#include "app/app_routes.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

constexpr const char* kToken = "nonfinite-export-token";

// Mono 32-bit float at 44.1 kHz: 0.2 s of a 0.5 sine with one sample NaN.
void write_spoiled(const fs::path& path) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  std::vector<float> data(8820);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(0.5 * std::sin(0.06 * i));
  data[1000] = std::numeric_limits<float>::quiet_NaN();
  sf_writef_float(f, data.data(), static_cast<sf_count_t>(data.size()));
  sf_close(f);
}

class NonFiniteExports : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_nonfinite_exports_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    src_ = root_ / "allowed" / "src";
    for (const fs::path& d : {src_, root_ / "home", root_ / "data", root_ / "tmp"}) fs::create_directories(d);
    std::ofstream(root_ / "data" / ".allowed_roots.json")
        << "[\"" << fs::canonical(root_ / "allowed").string() << "\"]";
    write_spoiled(src_ / "spoiled.wav");
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()},
                                           {"HOME", (root_ / "home").string()},
                                           {"TMPDIR", (root_ / "tmp").string()}},
        free_port());
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }
  void TearDown() override {
    backend_.reset();
    fs::remove_all(root_);
  }
  qm::testing::ClientResponse post(const std::string& target, const Json& body) {
    return http_request(backend_->port(), "POST", target,
                        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                        qm::to_json_text(body, qm::JsonStyle::Http));
  }
  Json region() const {
    return Json{{"sample", "spoiled.wav"},
                {"absolute_path", (src_ / "spoiled.wav").string()},
                {"pitch_keycenter", 60},
                {"lokey", 0},
                {"hikey", 127},
                {"lovel", 1},
                {"hivel", 127}};
  }

  fs::path root_, src_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(NonFiniteExports, NoExportWritesASampleThatIsNoNumberUnsaid) {
  const Json regions = Json::array({region()});
  Json drum = region();
  drum["lokey"] = drum["hikey"] = drum["pitch_keycenter"] = 36;
  const Json kit_layers = Json::array({Json{{"name", "Kick"}, {"regions", Json::array({drum})}}});
  using Body = std::function<Json(const std::string& folder)>;
  const Body plain = [&](const std::string& f) { return Json{{"output_dir", f}, {"regions", regions}}; };
  const Body named = [&](const std::string& f) {
    return Json{{"project_name", "Set"}, {"output_dir", f}, {"regions", regions}};
  };
  const Body kit = [&](const std::string& f) {
    return Json{{"output_dir", f}, {"regions", regions}, {"layers", kit_layers}};
  };
  // The body each export carries out; a route the table gains needs one here.
  const std::map<std::string, Body> bodies{
      {"/api/project/export-sf2", plain},
      {"/api/project/export",
       [&](const std::string& f) {
         return Json{
             {"project_name", "Set"}, {"output_dir", f}, {"regions", regions}, {"format", "sfz"}, {"bit_depth", "24"}};
       }},
      {"/api/project/export-sfz-drumkit", named},
      {"/api/project/export-txprog", plain},
      {"/api/project/export-exs24", plain},
      {"/api/project/export-gig", plain},
      {"/api/project/export-kontakt-v3", plain},
      {"/api/project/export-nsmpproj", plain},
      {"/api/project/export-kmp", plain},
      {"/api/project/export-x7l", nullptr},  // needs a template of the instrument's own
      {"/api/project/export-medeli-voi", plain},
      {"/api/project/export-medeli-kit", kit},
      {"/api/project/export-ppf", plain},
      {"/api/project/export-ppf-drumkit", kit},
      {"/api/project/export-txperf-drumkit",
       [&](const std::string& f) {
         return Json{{"kit_name", "Kit"}, {"output_dir", f}, {"layers", kit_layers}};
       }},
      {"/api/project/export-corvane", nullptr},  // closed by its product gate in this build
      {"/api/project/export-wave", named},
      {"/api/fx/export-processed", nullptr},  // the rack's own test covers it: its render refuses first
  };
  std::vector<std::string> targets;
  for (const app::RouteRow& row : app::route_table())
    if (row.export_label != nullptr) targets.emplace_back(row.path);
  targets.emplace_back("/api/project/export-wave");
  ASSERT_FALSE(targets.empty());
  int n = 0;
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const auto body = bodies.find(target);
    ASSERT_NE(body, bodies.end()) << "no body for " << target;
    if (!body->second) continue;
    const fs::path out = root_ / "allowed" / ("out" + std::to_string(n++));
    fs::create_directories(out);
    const auto answer = post(target, body->second(out.string()));
    const Json reply = Json::parse(answer.body, nullptr, false);
    bool wrote_audio = false;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      wrote_audio = wrote_audio || (it->is_regular_file() && it->path().extension() != ".json" &&
                                    it->path().extension() != ".sfz" && fs::file_size(it->path()) > 0);
    EXPECT_LT(answer.status, 500) << answer.body.substr(0, 600);
    // Refused, or written and named: the answer says what it could not write.
    if (answer.status >= 400) {
      EXPECT_FALSE(wrote_audio) << "a refused export leaves nothing";
    }
    EXPECT_NE(answer.body.find("NaN"), std::string::npos)
        << answer.status << (wrote_audio ? " wrote files: " : " wrote nothing: ") << answer.body.substr(0, 600);
  }
}

}  // namespace
}  // namespace qm::api
