// Names from hostile files: one clean component, no device stem, bounded
// length; note names; containment after resolving links.
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>

#include "formats/roland/roland_binary_utils.hpp"

namespace qm::formats::roland {
namespace {

namespace fs = std::filesystem;

TEST(SafeName, Table) {
  struct Case {
    // Json rather than a string, because null and numbers are names too: null gives the fallback
    // and 12 gives "12".
    Json name;
    std::string expected;
  };
  const std::string letters130(130, 'k');
  // Only the part after the last slash or backslash counts, so "snare 1/2" becomes "2". Outer dots
  // and spaces are trimmed, and an empty result becomes "sample". A device stem is matched up to
  // the first dot, ignoring case. The 120-character limit applies after the prefix: "con." plus
  // 116 'x' is 120 long, '_' makes it 121, and one 'x' is cut.
  const std::vector<Case> cases{
      {"../../etc/passwd", "passwd"},
      {"C:\\Samples\\Piano A4.wav", "Piano A4.wav"},
      {"snare 1/2", "2"},
      {"Kick #1?.wav", "Kick _1_.wav"},
      {"bass~1.wav", "bass_1.wav"},
      {"lead (soft).wav", "lead _soft_.wav"},
      {"\xE5\xA4\xAA\xE9\xBC\x93 \xC2\xBD.wav", "\xE5\xA4\xAA\xE9\xBC\x93 \xC2\xBD.wav"},  // CJK and the ½ sign
      {"e\xCC\x81.wav", "e_.wav"},                                                         // decomposed é
      {"\xC3\xA9.wav", "\xC3\xA9.wav"},                                                    // precomposed é
      {"CON.wav", "_CON.wav"},
      {"nul", "_nul"},
      {"Lpt3.txt.gz", "_Lpt3.txt.gz"},
      {"com10.wav", "com10.wav"},
      {"lpt0", "lpt0"},
      {"Console", "Console"},
      {"", "sample"},
      {nullptr, "sample"},
      {"..", "sample"},
      {"...", "sample"},
      {" . . ", "sample"},
      {"dir/", "sample"},
      {" .hidden. ", "hidden"},
      {"a\tb", "a\tb"},
      {"dir/\tfoo", "\tfoo"},
      {letters130, std::string(120, 'k')},
      {"con." + std::string(116, 'x'), "_con." + std::string(115, 'x')},
      {12, "12"},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_name(c.name), c.expected) << c.name.dump();
  // The second argument replaces "sample" as the fallback.
  EXPECT_EQ(safe_name("..", "tone"), "tone");
}

TEST(NoteName, Table) {
  // The octave is note / 12 - 1, so 127 gives 10 - 1 = 9 with remainder 7, G9. Numbers are clamped
  // to 0..127 and fractions cut off, while text must be a whole number: "60.5" falls back to C3.
  const std::vector<std::pair<Json, std::string>> cases{
      {60, "C4"},   {0, "C-1"},     {127, "G9"},   {-5, "C-1"},    {300, "G9"},     {60.9, "C4"},
      {"62", "D4"}, {" 21 ", "A0"}, {"abc", "C3"}, {"60.5", "C3"}, {nullptr, "C3"}, {61, "C#4"},
  };
  for (const auto& [note, name] : cases) EXPECT_EQ(note_name(note), name) << note.dump();
  // '#' becomes 's' because `safe_name` would turn it into '_'.
  EXPECT_EQ(file_note_name(61), "Cs4");
  EXPECT_EQ(file_note_name(0), "C-1");
}

TEST(IsInside, ResolvesLinksBeforeComparing) {
  const fs::path root = fs::temp_directory_path() / ("qm-inside-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "outside");
  fs::create_directory_symlink(root / "outside", root / "a" / "b" / "link");
  const fs::path b = root / "a" / "b";
  EXPECT_TRUE(is_inside(b, b));
  EXPECT_FALSE(is_inside(b, root / "a" / "b" / ".." / "c"));
  // "bc" begins with the text "b", so the comparison has to go by whole components.
  EXPECT_FALSE(is_inside(b, root / "a" / "bc"));
  EXPECT_FALSE(is_inside(b, b / "link" / "x.wav"));
  // The target need not exist; the missing tail is judged by where its existing parent leads.
  EXPECT_TRUE(is_inside(b, b / "new" / "file"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace qm::formats::roland
