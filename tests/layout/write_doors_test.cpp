// One door writes and one door registers roots. Outside the storage layer and the writers below it (the
// shared toolkit, the audio model, the format writers, the sampling engine's
// takes, the plug-in bakes, the runtime's state store), no source opens a
// file for writing by itself. A route gets its place from the write gate and
// opens through app::open_for_writing, or hands the path to a writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
// GCC 12 reports std::regex's own internals as maybe uninitialized once
// they are inlined here; the library is not ours to change.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

namespace fs = std::filesystem;

namespace {

fs::path source_root() { return fs::weakly_canonical(fs::path(QM_TEST_FIXTURES) / ".." / ".."); }

// The folders whose code writes files for the others: a path reaches them
// from a caller that took it from the gate.
const std::vector<std::string>& writer_folders() {
  static const std::vector<std::string> folders = {
      "backend/app/storage/", "backend/common/",  "backend/model/",   "backend/formats/",
      "backend/sampling/",    "backend/plugins/", "backend/runtime/",
  };
  return folders;
}

// The text with comments and string contents kept apart: comments become
// blanks (newlines stay, so line numbers hold), strings stay as written (a
// mode such as "w" is in one).
std::string without_comments(const std::string& text) {
  std::string out = text;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '"') {
      for (++i; i < out.size() && out[i] != '"' && out[i] != '\n'; ++i)
        if (out[i] == '\\') ++i;
    } else if (out[i] == '/' && out[i + 1] == '/') {
      for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
    } else if (out[i] == '/' && out[i + 1] == '*') {
      for (; i + 1 < out.size() && !(out[i] == '*' && out[i + 1] == '/'); ++i)
        if (out[i] != '\n') out[i] = ' ';
      if (i + 1 < out.size()) out[i] = out[i + 1] = ' ';
    }
  }
  return out;
}

struct Opening {
  int line;
  std::string statement;
};

// Every statement of `text` that opens a file for writing: a stream for
// output, fopen in a writing mode, open/openat/creat with a writing flag,
// libsndfile's own open for writing.
std::vector<Opening> writing_opens(const std::string& text) {
  static const std::vector<std::regex> forms = {
      std::regex(R"(\bstd::(o|)fstream\b)"),
      std::regex(R"(\bfopen\s*\([^;]*"[^"]*[wa+][^"]*")"),
      std::regex(R"((^|[^\w])(::)?open(at)?\s*\([^;]*\b(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|O_APPEND|O_TMPFILE)\b)"),
      std::regex(R"((^|[^\w])(::)?creat\s*\()"),
      std::regex(R"(\bsf_open\s*\([^;]*\bSFM_(WRITE|RDWR)\b)"),
  };
  const std::string code = without_comments(text);
  std::vector<Opening> out;
  std::size_t start = 0;
  int line = 1;
  while (start < code.size()) {
    std::size_t end = code.find_first_of(";{}", start);
    if (end == std::string::npos) end = code.size();
    std::string statement = code.substr(start, end - start);
    const int first_line =
        line +
        static_cast<int>(std::count(
            statement.begin(),
            statement.begin() + static_cast<long>(std::min(statement.find_first_not_of(" \t\n"), statement.size())),
            '\n'));
    line += static_cast<int>(std::count(statement.begin(), statement.end(), '\n'));
    std::replace(statement.begin(), statement.end(), '\n', ' ');
    // Most statements name no opening at all: the patterns are asked only
    // of those that might.
    const bool may_open = statement.find("open") != std::string::npos || statement.find("creat") != std::string::npos ||
                          statement.find("fstream") != std::string::npos;
    for (const std::regex& form : may_open ? forms : std::vector<std::regex>{}) {
      if (std::regex_search(statement, form)) {
        const std::size_t first = statement.find_first_not_of(" \t");
        out.push_back({first_line, first == std::string::npos ? statement : statement.substr(first)});
        break;
      }
    }
    start = end + 1;
  }
  return out;
}

TEST(WriteDoors, TheScanSeesEachWayOfOpeningAFileForWriting) {
  struct Case {
    const char* code;
    bool opens;
  };
  const Case cases[] = {
      {"std::ofstream out(path);", true},
      {"std::fstream io(path, std::ios::in | std::ios::out);", true},
      {"FILE* f = fopen(p.c_str(), \"wb\");", true},
      {"FILE* f = std::fopen(p, \"a\");", true},
      {"FILE* f = fopen(p, \"r+\");", true},
      {"int fd = ::open(p.c_str(),\n    O_WRONLY | O_CREAT, 0644);", true},
      {"fd_.reset(open(p, O_RDWR));", true},
      {"int fd = openat(dir, name, O_CREAT | O_EXCL, 0600);", true},
      {"int fd = creat(p, 0644);", true},
      {"SNDFILE* s = sf_open(p.c_str(), SFM_WRITE, &info);", true},
      {"int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);", false},
      {"FILE* f = fopen(p, \"rb\");", false},
      {"std::ifstream in(path);", false},
      {"SNDFILE* s = sf_open(p.c_str(), SFM_READ, &info);", false},
      {"SNDFILE* s = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);", false},
      {"int fd = app::open_for_writing(p, O_WRONLY | O_CREAT, 0644);", false},
      {"zip_t* z = zip_open(p, ZIP_CREATE, &e);", false},
      {"// std::ofstream out(path);\nint x = 1;", false},
      {"/* ::open(p, O_CREAT) */ int y = 2;", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!writing_opens(c.code).empty(), c.opens) << c.code;
  const std::vector<Opening> found = writing_opens("int a = 0;\n\nstd::ofstream out(\n  path);\n");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.front().line, 3);
}

TEST(WriteDoors, NoSourceOutsideTheWritersOpensAFileForWritingByItself) {
  const fs::path root = source_root();
  ASSERT_TRUE(fs::is_directory(root / "backend" / "api")) << root;
  std::size_t scanned = 0;
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root / "backend")) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    if (std::any_of(writer_folders().begin(), writer_folders().end(),
                    [&](const std::string& folder) { return rel.rfind(folder, 0) == 0; }))
      continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    ++scanned;
    for (const Opening& opening : writing_opens(text.str()))
      found.push_back(rel + ":" + std::to_string(opening.line) + ": " + opening.statement);
  }
  // The routes at least: a scan of nothing would pass for any tree.
  EXPECT_GT(scanned, 100u);
  std::string listed;
  for (const std::string& line : found) listed += "\n  " + line;
  EXPECT_TRUE(found.empty()) << "files opened for writing outside the storage layer and the writers (open them "
                                "through app::open_for_writing with a place from the write gate):"
                             << listed;
}

// Routes hand the places a request chose to the storage layer
// (app::keep_place), which decides whether they become roots: none
// registers one itself.
TEST(WriteDoors, NoRouteRegistersARootItself) {
  static const std::regex registering(
      R"(\bregister_(allowed|session|chosen|searched)_root\s*\(|\bregister_sample_parent\s*\()");
  const fs::path root = source_root();
  std::vector<std::string> found;
  std::size_t scanned = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root / "backend" / "api")) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    ++scanned;
    std::istringstream lines(without_comments(text.str()));
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number)
      if (std::regex_search(line, registering))
        found.push_back(fs::relative(entry.path(), root).generic_string() + ":" + std::to_string(number) + ": " + line);
  }
  EXPECT_GT(scanned, 100u);
  std::string listed;
  for (const std::string& line : found) listed += "\n  " + line;
  EXPECT_TRUE(found.empty()) << "routes that register a root themselves (hand the place to app::keep_place):" << listed;
}

}  // namespace
