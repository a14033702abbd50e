#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../scratch_support.hpp"
#include "formats/medeli/medeli_spilled_records.hpp"

namespace qm::formats::medeli {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchDir;

// TMPDIR set for the length of a case.
class TempFolderIs {
 public:
  explicit TempFolderIs(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempFolderIs() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

// The open files of this process that lie in `dir`.
std::size_t open_files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(fd.path(), error);
    if (!error && target.string().starts_with(dir.string() + "/")) ++n;
  }
  return n;
}

std::vector<Json> read_back(const SpilledRecords& records) {
  std::vector<Json> out;
  records.each([&](Json&& record) { out.push_back(std::move(record)); });
  return out;
}

// Records of every kind come back value for value and in their order,
// whether they stay in memory, go to a file in pieces (one record cut
// across two pieces, one larger than a piece) or cannot go to a file; the
// file lies beside the kit when it can, else in the temporary folder, has
// no name there at any time, and goes with the list.
TEST(MedeliSpilledRecords, RecordsComeBackInOrderWhereverTheyWereHeld) {
  ScratchDir dir("medeli-spilled");
  fs::create_directories(dir / "tmp");
  std::ofstream(dir / "not-a-folder") << "x";
  fs::create_directories(dir / "beside");
  struct Case {
    std::string name;
    fs::path beside;  // where the list is asked to keep its file
    fs::path temp;
    std::size_t records;
    std::size_t text_bytes;
    bool spills;
  };
  const Case cases[] = {
      {"a few, in memory", {}, dir / "tmp", 3, 10, false},
      {"many, in pieces of the file", {}, dir / "tmp", 3000, 90, true},
      {"each larger than a piece", {}, dir / "tmp", 4, 100000, true},
      {"no temporary folder", {}, dir / "missing", 3000, 90, false},
      {"the temporary folder a file", {}, dir / "not-a-folder", 3000, 90, false},
      {"beside the kit", dir / "beside", dir / "not-a-folder", 3000, 90, true},
      {"beside a folder that is gone", dir / "gone", dir / "tmp", 3000, 90, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolderIs temp(c.temp.string());
    std::vector<Json> sent;
    {
      SpilledRecords records(c.beside);
      // The file lies where it was asked for, when it can.
      const fs::path& lies = fs::is_directory(c.beside) ? c.beside : c.temp;
      for (std::size_t i = 0; i < c.records; ++i) {
        Json record{{"region", std::string(c.text_bytes, static_cast<char>('a' + i % 26))},
                    {"count", i},
                    {"signed", -static_cast<std::int64_t>(i)},
                    {"db", 0.5 * static_cast<double>(i)},
                    {"dither", i % 3 == 0 ? Json(nullptr) : Json("tpdf")},
                    {"nested", Json::array({i, Json::object({{"k", true}})})}};
        records.push_back(record);
        sent.push_back(std::move(record));
      }
      EXPECT_EQ(records.size(), c.records);
      EXPECT_EQ(open_files_in(lies), c.spills ? 1u : 0u);
      for (const fs::path& folder : {c.beside, c.temp})
        if (!folder.empty() && fs::is_directory(folder)) {
          EXPECT_TRUE(fs::is_empty(folder)) << folder;
        }
      const std::vector<Json> once = read_back(records), twice = read_back(records);
      ASSERT_EQ(once.size(), sent.size());
      for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(once[i].dump(), sent[i].dump()) << i;
        EXPECT_EQ(once[i]["count"].is_number_unsigned(), sent[i]["count"].is_number_unsigned()) << i;
      }
      EXPECT_EQ(twice, once);

      SpilledRecords moved = std::move(records);
      EXPECT_TRUE(records.empty());
      EXPECT_TRUE(read_back(records).empty());
      EXPECT_EQ(read_back(moved), once);
      moved.clear();
      EXPECT_TRUE(moved.empty());
      EXPECT_TRUE(read_back(moved).empty());
      EXPECT_EQ(open_files_in(lies), 0u);
      moved.push_back(Json{{"after", 1}});
      const std::vector<Json> after{Json{{"after", 1}}};
      EXPECT_EQ(read_back(moved), after);
    }
    EXPECT_EQ(open_files_in(c.temp), 0u);
    if (!c.beside.empty()) {
      EXPECT_EQ(open_files_in(c.beside), 0u);
    }
  }
}

}  // namespace
}  // namespace qm::formats::medeli
