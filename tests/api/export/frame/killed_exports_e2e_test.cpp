// Every export of the route table killed -9 at several points of its run,
// against the real backend, into an empty folder and over an earlier export
// of the same set: once a new backend has started (and swept what the killed
// one left), the folder holds the earlier set whole or the new one whole,
// never a part of it nor a mix of the two, and nothing hidden; the export run
// again then leaves what a clean run leaves. Each route is a case of its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../formats/x7l/x7l_builder.hpp"
#include "../../../http/http_backend_process.hpp"
#include "../../../http/http_test_client.hpp"
#include "app/app_routes.hpp"
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"
#include "common/value.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using qm::testing::BackendProcess;
using qm::testing::free_port;
using qm::testing::http_request;

constexpr const char* kToken = "killed-exports-token";
// Enough zones that publishing a set takes many renames.
constexpr int kZones = 96;

// The export routes: every row that writes a project, a kit or a sample set.
std::vector<const app::RouteRow*> export_rows() {
  std::vector<const app::RouteRow*> rows;
  for (const app::RouteRow& row : app::route_table()) {
    const std::string path = row.path;
    if (row.kind == app::RequestKind::Body && path.starts_with("/api/project/export")) rows.push_back(&row);
  }
  return rows;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What a file holds: a sound file's frames (its chunks may carry the time
// it was written), any other file's bytes.
std::string content_of(const fs::path& p) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (f == nullptr) return slurp(p);
  std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  return "sound " + std::to_string(info.channels) + " " + std::to_string(info.samplerate) + " " +
         std::string(reinterpret_cast<const char*>(frames.data()), frames.size() * sizeof(float));
}

// Everything below `folder`, hidden entries too: each file's content by its
// path from the folder ("<dir>" for a folder, "-> target" for a link).
using Tree = std::map<std::string, std::string>;
Tree tree_of(const fs::path& folder) {
  Tree out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(folder).string();
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(st)) out[rel] = "<dir>";
    else out[rel] = content_of(it->path());
  }
  return out;
}

std::vector<std::string> names_of(const Tree& tree) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : tree) names.push_back(name);
  return names;
}

bool hidden(const std::string& rel) {
  for (const auto& part : fs::path(rel))
    if (part.string().starts_with(".")) return true;
  return false;
}

// A mono 16-bit wave of a tone, a tenth of a second.
void write_tone(const fs::path& path, double hz) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<short> frames(4410);
  for (std::size_t i = 0; i < frames.size(); ++i)
    frames[i] = static_cast<short>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 44100.0));
  sf_write_short(f, frames.data(), static_cast<sf_count_t>(frames.size()));
  sf_close(f);
}

// Watches a folder and every folder made below it, and calls `on_event`
// with each name made, closed after writing or moved in (its path from the
// folder, and whether it was moved in) until stopped.
class FolderWatch {
 public:
  using OnEvent = std::function<void(const std::string& rel, bool moved_in)>;
  FolderWatch(const fs::path& folder, OnEvent on_event) : folder_(folder), on_event_(std::move(on_event)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    watch(folder_);
    thread_ = std::thread([this] { loop(); });
  }
  ~FolderWatch() {
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (const int fd : {fd_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }

 private:
  // A folder made meanwhile may have been filled before its watch was
  // added: what it holds by then counts as made in it.
  void watch(const fs::path& dir, bool made = false) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
    if (wd >= 0) dirs_[wd] = dir;
    if (!made) return;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (fs::is_directory(it->symlink_status(kind))) watch(it->path(), true);
      else on_event_(it->path().lexically_relative(folder_).string(), false);
    }
  }
  void loop() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        const auto dir = dirs_.find(e->wd);
        if (dir == dirs_.end() || e->len == 0) continue;
        const fs::path path = dir->second / e->name;
        if ((e->mask & IN_ISDIR) != 0) {
          if ((e->mask & IN_CREATE) != 0) watch(path, true);
          else if ((e->mask & IN_MOVED_TO) != 0) watch(path);
          continue;
        }
        on_event_(path.lexically_relative(folder_).string(), (e->mask & IN_MOVED_TO) != 0);
      }
    }
  }
  fs::path folder_;
  OnEvent on_event_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::map<int, fs::path> dirs_;
  std::thread thread_;
};

// Where a run is killed: at the n-th file written anywhere (its staging
// included), or at the n-th file that appears under a name of the folder
// itself (a final name). A point the export never reaches (a set published
// by one rename, a single file) lets it answer, and the folder is checked
// the same way.
struct KillPoint {
  const char* name;
  bool final_names;
  // The n-th event, as a share of the files of a clean run (at least 1).
  double share;
};
const KillPoint kKillPoints[] = {
    {"while its files are written", false, 0.25},
    {"at its first final name", true, 0.0},
    {"halfway through its final names", true, 0.5},
};

class KilledExports : public ::testing::TestWithParam<const app::RouteRow*> {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qm_killed_exports_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "allowed");
    root_ = fs::canonical(root_);
    qm::testing::write_allowed_roots(root_ / "data", root_ / "allowed");
    // Two sets of the same names: the earlier export's sounds and the new one's.
    for (const char* set : {"old", "new"}) {
      fs::create_directories(src(set));
      for (int i = 0; i < kZones; ++i)
        write_tone(src(set) / zone_name(i), (std::string(set) == "old" ? 110.0 : 165.0) * (1 + i % 7));
    }
    x7ltest::write_library((root_ / "allowed" / "Template.X7L").string(), x7ltest::sample_library());
    start();
  }
  void TearDown() override {
    backend_.reset();
    fs::remove_all(root_);
  }

  void start() {
    backend_.reset();
    backend_ = std::make_unique<BackendProcess>(
        std::map<std::string, std::string>{{"QM_INTERNAL_TOKEN", kToken},
                                           {"QUILLMERE_USER_DATA", (root_ / "data").string()},
                                           {"HOME", (root_ / "home").string()},
                                           {"QM_DOCUMENTS_ROOT", (root_ / "home" / "Documents").string()}},
        free_port(), QM_BACKEND_EXE, root_ / "work");
    ASSERT_TRUE(backend_->wait_ready()) << backend_->err();
  }

  fs::path src(const std::string& set) const { return root_ / "allowed" / ("src_" + set); }
  static std::string zone_name(int i) { return "zone " + std::to_string(100 + i) + ".wav"; }

  qm::testing::ClientResponse post(const Json& body) {
    return http_request(backend_->port(), "POST", GetParam()->path,
                        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
                        qm::to_json_text(body, qm::JsonStyle::Http));
  }

  // The request of a careful client: the fields every export shares, the
  // kit fields, the set's sources, an overwrite where the model has one
  // (over an earlier export), and each other required field as a plain
  // value.
  Json body(const std::string& set, const fs::path& output_dir) const {
    const app::RouteRow& row = *GetParam();
    Json regions = Json::array();
    for (int i = 0; i < kZones; ++i) {
      const int key = 24 + i;
      regions.push_back(Json{{"sample", zone_name(i)},
                             {"absolute_path", (src(set) / zone_name(i)).string()},
                             {"pitch_keycenter", key},
                             {"lokey", key},
                             {"hikey", key},
                             {"lovel", 1},
                             {"hivel", 127}});
    }
    Json b = {{"project_name", "Set"},
              {"kit_name", "Kit"},
              {"output_dir", output_dir.string()},
              {"regions", regions},
              {"layers", Json::array({Json{{"name", "Kick"}, {"regions", regions}}})}};
    if (std::string(row.path) == "/api/project/export-x7l")
      b["template_path"] = (root_ / "allowed" / "Template.X7L").string();
    if (std::string(row.path) == "/api/project/export") b["format"] = "sfz";
    const app::ModelSpec* spec = row.model != nullptr ? app::ModelCatalog::instance().find(row.model) : nullptr;
    if (spec != nullptr) {
      for (const app::FieldSpec& f : spec->fields()) {
        if (f.name == "overwrite") b["overwrite"] = true;
        if (!f.required() || b.contains(f.name)) continue;
        b[f.name] = f.type.kind == app::FieldType::Kind::Integer ? Json(1) : Json("a");
      }
    }
    return b;
  }

  // A clean export of `set` into `folder` (made afresh, the earlier set
  // exported into it first when `over_earlier`).
  qm::testing::ClientResponse clean_run(const fs::path& folder, bool over_earlier) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (over_earlier) {
      const auto earlier = post(body("old", folder));
      EXPECT_EQ(earlier.status, 200) << earlier.body;
    }
    return post(body("new", folder));
  }

  // Exports the new set into `folder` and kills the backend at `point`:
  // whether it was killed before it answered.
  bool killed_run(const fs::path& folder, const KillPoint& point, std::size_t files) {
    const std::size_t at = std::max<std::size_t>(1, static_cast<std::size_t>(point.share * files));
    std::atomic<std::size_t> seen{0};
    std::atomic<bool> killed{false};
    std::mutex once;
    const pid_t pid = backend_->pid();
    FolderWatch watch(folder, [&](const std::string& rel, bool) {
      if (point.final_names && hidden(rel)) return;
      if (++seen != at) return;
      std::lock_guard lock(once);
      // Stopped at once, then killed: what the folder holds is what a kill
      // there leaves.
      ::kill(pid, SIGSTOP);
      ::kill(pid, SIGKILL);
      killed = true;
    });
    try {
      post(body("new", folder));
    } catch (const std::exception&) {
      // The connection ends with the killed backend.
    }
    if (!killed) return false;
    backend_->wait_exit();
    return true;
  }

  fs::path root_;
  std::unique_ptr<BackendProcess> backend_;
};

// The files of `clean` whose bytes do not depend on the run (paths and dates
// written into an instrument file do): those two clean runs wrote alike.
std::map<std::string, std::string> steady_files(const Tree& one, const Tree& other) {
  std::map<std::string, std::string> out;
  for (const auto& [name, bytes] : one)
    if (const auto it = other.find(name); it != other.end() && it->second == bytes) out[name] = bytes;
  return out;
}

TEST_P(KilledExports, AKillLeavesTheEarlierSetOrTheWholeNewOneAndTheRetryIsAsAClean) {
  const fs::path base = root_ / "allowed" / "runs";
  for (const bool over_earlier : {false, true}) {
    SCOPED_TRACE(over_earlier ? "over an earlier export" : "into an empty folder");
    // Two clean runs: the names and steady bytes any whole new set has.
    const auto first = clean_run(base / "clean_a", over_earlier);
    if (first.status != 200) GTEST_SKIP() << GetParam()->path << " refuses the set: " << first.body;
    ASSERT_EQ(clean_run(base / "clean_b", over_earlier).status, 200);
    const Tree clean = tree_of(base / "clean_a");
    const auto steady = steady_files(clean, tree_of(base / "clean_b"));
    for (const auto& [name, bytes] : clean) EXPECT_FALSE(hidden(name)) << "a clean run leaves " << name;

    int point_index = 0;
    for (const KillPoint& point : kKillPoints) {
      SCOPED_TRACE(point.name);
      const fs::path folder = base / ("killed_" + std::to_string(point_index++));
      fs::remove_all(folder);
      fs::create_directories(folder);
      if (over_earlier) {
        ASSERT_EQ(post(body("old", folder)).status, 200);
      }
      const Tree before = tree_of(folder);
      const bool killed = killed_run(folder, point, clean.size());
      start();
      if (HasFatalFailure()) return;
      const Tree after = tree_of(folder);
      bool whole_new = names_of(after) == names_of(clean);
      for (const auto& [name, bytes] : steady)
        if (whole_new && after.at(name) != bytes) whole_new = false;
      EXPECT_TRUE(after == before || whole_new)
          << (killed ? "killed" : "not killed, answered") << "; left " << ::testing::PrintToString(names_of(after))
          << "\nbefore " << ::testing::PrintToString(names_of(before));
      // The retry names its files as a clean run does.
      const auto retry = post(body("new", folder));
      ASSERT_EQ(retry.status, 200) << retry.body;
      EXPECT_EQ(names_of(tree_of(folder)), names_of(clean));
    }
  }
}

std::string row_name(const ::testing::TestParamInfo<const app::RouteRow*>& info) {
  std::string name = std::string(info.param->path).substr(std::string("/api/project/").size());
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryExport, KilledExports, ::testing::ValuesIn(export_rows()), row_name);

}  // namespace
}  // namespace qm::api
