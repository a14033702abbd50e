// The folders of the tree form layers: a file may include its own folder and
// the folders of lower layers, never a peer or a folder above it. The table
// below is the one place that says which layer a folder sits on; a new
// folder is added to it, and an include that runs the wrong way fails here
// with the file and the line that wrote it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
// GCC 12 reports std::regex's own internals as maybe uninitialized once
// they are inlined here; the library is not ours to change.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path source_root() { return fs::weakly_canonical(fs::path(QM_TEST_FIXTURES) / ".." / ".."); }

// Folder (relative to the root) -> layer. A folder not named here takes the
// layer of its nearest named parent.
const std::map<std::string, int>& layers() {
  static const std::map<std::string, int> table = {
      {"backend/common", 0},
      {"backend/runtime", 1},
      {"backend/devices", 1},
      {"platform/vst3", 1},
      {"platform/macos", 1},
      {"platform/pickers", 1},
      {"platform/output", 1},
      {"platform/au", 1},
      {"platform/plughost", 2},
      {"backend/model", 2},
      {"backend/analysis", 3},
      {"engine", 3},
      {"auhost", 3},
      // The SFZ drum-kit value rules are shared by the formats that write
      // drum kits; every other format folder is a peer of the others.
      {"backend/formats/sfz", 4},
      {"backend/formats", 5},
      {"backend/http", 5},
      {"backend/app/storage", 6},
      {"backend/app/models", 6},
      {"backend/app", 7},
      {"backend/sampling/engine", 5},
      {"backend/sampling/legato", 6},
      {"backend/sampling/batch", 7},
      {"backend/sampling/live", 8},
      {"backend/sampling/hardware", 8},
      {"backend/sampling/native", 8},
      // What the plug-in concerns share lies in plugins/ itself.
      {"backend/plugins", 9},
      {"backend/plugins/catalogue", 10},
      {"backend/plugins/fx_rack", 11},
      {"backend/plugins/native_bake", 11},
      {"backend/host_control", 12},
      {"backend/api/sampling", 13},
      {"backend/api/loops", 13},
      {"backend/api/playback", 13},
      {"backend/api/desktop", 13},
      {"backend/api/processing", 14},
      {"backend/api/readiness", 14},
      // Every export shares the frame; the kits write sample sets, and the
      // SoundFont 2 route writes kits and sample sets beside its bank.
      {"backend/api/export/frame", 15},
      {"backend/api/export/sample_sets", 16},
      {"backend/api/export/kits", 17},
      {"backend/api/export/sampler_formats", 18},
      {"backend/api/import", 19},
      {"backend/api/fx", 20},
      {"backend/api/project", 20},
      {"backend", 30},  // main.cpp and the bindings it makes
  };
  return table;
}

// The unit a file belongs to: the deepest folder of the table above it, or
// for the format libraries the format's own folder.
std::optional<std::string> unit_of(const std::string& rel) {
  if (rel.rfind("backend/formats/", 0) == 0) {
    auto slash = rel.find('/', std::string("backend/formats/").size());
    if (slash != std::string::npos) return rel.substr(0, slash);
  }
  std::string best;
  for (const auto& [folder, layer] : layers()) {
    if (rel.rfind(folder + "/", 0) == 0 && folder.size() > best.size()) best = folder;
  }
  if (best.empty()) return std::nullopt;
  return best;
}

int layer_of(const std::string& unit) {
  std::string key = unit;
  while (!layers().count(key)) key = key.substr(0, key.rfind('/'));
  return layers().at(key);
}

struct Include {
  std::string from;  // relative path of the including file
  int line;
  std::string to;  // relative path of the included file
};

std::vector<Include> project_includes(const fs::path& root) {
  static const std::regex include_re(R"(^\s*#\s*include\s+"([^"]+)\")");
  std::vector<Include> out;
  for (const char* top : {"backend", "platform", "engine", "auhost"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
      if (!entry.is_regular_file()) continue;
      auto ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
      std::ifstream in(entry.path());
      std::string text;
      int number = 0;
      while (std::getline(in, text)) {
        ++number;
        std::smatch m;
        if (!std::regex_search(text, m, include_re)) continue;
        // Resolved the way the build resolves it: beside the file, then from
        // backend/, then from the root.
        for (const fs::path& base : {entry.path().parent_path(), root / "backend", root}) {
          fs::path candidate = (base / m[1].str()).lexically_normal();
          if (fs::exists(candidate)) {
            out.push_back({fs::relative(entry.path(), root).generic_string(), number,
                           fs::relative(candidate, root).generic_string()});
            break;
          }
        }
      }
    }
  }
  return out;
}

TEST(IncludeLayers, NoFolderIncludesAPeerOrAFolderAboveIt) {
  const fs::path root = source_root();
  ASSERT_TRUE(fs::exists(root / "backend" / "main.cpp")) << root;
  std::vector<Include> includes = project_includes(root);
  ASSERT_FALSE(includes.empty());
  std::ostringstream wrong;
  std::set<std::string> unplaced;
  for (const Include& inc : includes) {
    auto from = unit_of(inc.from);
    auto to = unit_of(inc.to);
    if (!from) unplaced.insert(inc.from);
    if (!to) unplaced.insert(inc.to);
    if (!from || !to || *from == *to) continue;
    if (layer_of(*to) >= layer_of(*from)) {
      wrong << inc.from << ":" << inc.line << " includes " << inc.to << " (" << *from << " on layer " << layer_of(*from)
            << ", " << *to << " on layer " << layer_of(*to) << ")\n";
    }
  }
  for (const auto& file : unplaced) wrong << file << " lies in no folder of the layer table\n";
  EXPECT_EQ(wrong.str(), "");
}

TEST(IncludeLayers, NoFileIncludesItselfRoundACircle) {
  const fs::path root = source_root();
  std::map<std::string, std::vector<std::string>> graph;
  for (const Include& inc : project_includes(root)) graph[inc.from].push_back(inc.to);
  // Depth-first walk; a file met again while still on the path closes a circle.
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::string circle;
  std::function<void(const std::string&)> visit = [&](const std::string& file) {
    state[file] = 1;
    path.push_back(file);
    for (const auto& next : graph[file]) {
      if (!circle.empty()) break;
      if (state[next] == 1) {
        auto start = std::find(path.begin(), path.end(), next);
        for (auto it = start; it != path.end(); ++it) circle += *it + " -> ";
        circle += next;
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    path.pop_back();
    state[file] = 2;
  };
  for (const auto& [file, targets] : graph) {
    if (circle.empty() && state[file] == 0) visit(file);
  }
  EXPECT_EQ(circle, "");
}

}  // namespace
