// The answer mapping of both dialog families, the extension test, PowerShell
// quoting and the open-dialog filter.
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "platform/pickers/pickers.hpp"

namespace qm::pickers {
namespace {

// Comparing dumped text also pins the order of the keys: path or paths, then cancelled, then
// error.
std::string text(const Json& j) { return j.dump(); }

// The empty reply decides the shape of the result: null for one path here, an empty list for
// several below.
const Json kSingle = Json::parse(R"({"path":null})");
const Json kMulti = Json::parse(R"({"paths":[]})");

// The order of the rules: no run at all means a timeout, then a cancel marker in either stream
// counts as a cancel, then the trimmed stderr is the error, and last comes a text with the exit
// code.
TEST(PickerFailure, TimeoutCancelMarkersAndExitTexts) {
  struct Case {
    // nullopt stands for a dialog that was closed because it did not answer in time.
    std::optional<DialogRun> run;
    Json empty;
    const char* want;
  };
  // Exit code 1 alone is a failure here, unlike zenity's cancel; it takes a marker such as "-128"
  // or "user cancelled", in any case and with one l or two. In the last row the path on stdout is
  // ignored and "  disk gone " is trimmed to "disk gone".
  const Case cases[] = {
      {std::nullopt, kSingle,
       R"({"path":null,"cancelled":false,"error":"The file picker did not respond and was closed after 10 minutes."})"},
      {std::nullopt, kMulti,
       R"({"paths":[],"cancelled":false,"error":"The file picker did not respond and was closed after 10 minutes."})"},
      {DialogRun{1, "", "0:40: execution error: User canceled. (-128)\n"}, kSingle,
       R"({"path":null,"cancelled":true})"},
      {DialogRun{1, "USER CANCELLED\n", ""}, kSingle, R"({"path":null,"cancelled":true})"},
      {DialogRun{1, "", "error -128"}, kMulti, R"({"paths":[],"cancelled":true})"},
      {DialogRun{1, "", ""}, kSingle,
       R"({"path":null,"cancelled":false,"error":"The file picker failed (exit code 1)."})"},
      {DialogRun{3, "/some/path\n", "  disk gone \n"}, kSingle,
       R"({"path":null,"cancelled":false,"error":"disk gone"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(picker_failure(c.run, c.empty)), c.want);
}

TEST(WindowsPickerResult, LinesBlanksAndFailures) {
  // Windows line ends, a blank line in the middle and a path with spaces around it, read once as a
  // list and once as a single path.
  const DialogRun blanks{0, "C:\\a.wav\r\n\r\n  C:\\b c.wav  \r\n", ""};
  // In a list the line ends and blank lines go, but the spaces around a path stay.
  EXPECT_EQ(text(windows_picker_result(blanks, kMulti, true)),
            R"({"paths":["C:\\a.wav","  C:\\b c.wav  "],"cancelled":false})");
  // A single reply takes the first line that is not blank and ignores the rest.
  EXPECT_EQ(text(windows_picker_result(blanks, kSingle, false)), R"({"path":"C:\\a.wav","cancelled":false})");
  // Exit 0 with nothing but white space is how a cancel looks here, so no error is reported.
  EXPECT_EQ(text(windows_picker_result(DialogRun{0, "\n  \r\n\t", ""}, kSingle, false)),
            R"({"path":null,"cancelled":true})");
  EXPECT_EQ(text(windows_picker_result(DialogRun{0, "  \n", ""}, kMulti, true)), R"({"paths":[],"cancelled":true})");
  // Unlike a list entry, a single path loses its outer spaces.
  EXPECT_EQ(text(windows_picker_result(DialogRun{0, "  C:\\x \n", ""}, kSingle, false)),
            R"({"path":"C:\\x","cancelled":false})");
  // A failing exit code outweighs a path on stdout.
  EXPECT_EQ(text(windows_picker_result(DialogRun{1, "C:\\x", "\n  Access denied \r\n"}, kSingle, false)),
            R"({"path":null,"cancelled":false,"error":"Access denied"})");
  EXPECT_EQ(text(windows_picker_result(DialogRun{1, "", ""}, kMulti, true)),
            R"({"paths":[],"cancelled":false,"error":"The file picker failed (exit code 1)."})");
  EXPECT_EQ(
      text(windows_picker_result(std::nullopt, kSingle, false)),
      R"({"path":null,"cancelled":false,"error":"The file picker did not respond and was closed after 10 minutes."})");
}

TEST(RequirePickedExtension, AcceptsRefusesAndPassesThrough) {
  struct Case {
    const char* path;
    const char* extensions;
    const char* want;  // nullptr: the reply unchanged
  };
  // Case and a leading dot do not count in the comparison. The error names the wanted extensions
  // as they were given, joined by a slash, and then the one found, which is a bare "." if the name
  // has none. A null or empty list accepts every file.
  const Case cases[] = {
      {"/a/b/kit.SFZ", R"(["sfz"])", nullptr},
      {"/a/b/kit.sfz", R"([".SFZ"])", nullptr},
      {"/a/b/loop.wav", R"([".SF2","sfz"])",
       R"({"path":null,"cancelled":false,"error":"Expected .SF2/sfz file, got .wav"})"},
      {"/a/b/README", R"(["sfz"])", R"({"path":null,"cancelled":false,"error":"Expected sfz file, got ."})"},
      // A leading dot marks a hidden name, not an extension.
      {"/a/b/.sfz", R"(["sfz"])", R"({"path":null,"cancelled":false,"error":"Expected sfz file, got ."})"},
      {"/a/b/..x.sfz", R"(["sfz"])", nullptr},
      // The dot of a folder name is no extension of the file.
      {"/a/b.sfz/kit", R"(["sfz"])", R"({"path":null,"cancelled":false,"error":"Expected sfz file, got ."})"},
      {"/a/b/loop.wav", "null", nullptr},
      {"/a/b/loop.wav", "[]", nullptr},
  };
  for (const auto& c : cases) {
    Json reply = {{"path", c.path}, {"cancelled", false}};
    Json got = require_picked_extension(reply, Json::parse(c.extensions));
    // A row without an expected text must give back the reply exactly as it went in.
    EXPECT_EQ(text(got), c.want ? c.want : text(reply)) << c.path << " " << c.extensions;
  }
  // Cancelled, failed and unavailable answers carry no path to test.
  for (const char* reply : {R"({"path":null,"cancelled":true})", R"({"path":null,"cancelled":false,"error":"x"})",
                            R"({"path":"","cancelled":false})"}) {
    // An empty path counts as no path, just like null.
    EXPECT_EQ(text(require_picked_extension(Json::parse(reply), Json::parse(R"(["sfz"])"))), reply);
  }
}

// PowerShell also accepts the curly quotes U+2018 to U+201B as single quotes, so each of them
// could end the literal early and must be doubled too. Inside single quotes `$x` and backticks are
// not expanded and can stay.
TEST(PsQuote, DoublesEverySingleQuoteAndNothingElse) {
  struct Case {
    Json value;
    const char* want;
  };
  // Null becomes an empty literal, and a number is quoted as its text.
  const Case cases[] = {
      {nullptr, "''"},
      {"", "''"},
      {"O'Brien", "'O''Brien'"},
      {"\u2018a\u2019", "'\u2018\u2018a\u2019\u2019'"},
      {"\u201A\u201B", "'\u201A\u201A\u201B\u201B'"},
      {"say \"hi\" $x `n", "'say \"hi\" $x `n'"},
      {"line\nbreak", "'line\nbreak'"},
      {7, "'7'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ps_quote(c.value), c.want) << c.value.dump();
}

// The filter is a label and its patterns, divided by "|", with the patterns joined by ";". All
// leading dots go, so "..sfz" gives "*.sfz". Without extensions the prompt's entry is left out,
// since it would have no pattern.
TEST(WindowsFilter, PromptPatternsAndAllFiles) {
  EXPECT_EQ(windows_filter("Pick", Json::parse(R"(["wav",".aiff"])")), "Pick|*.wav;*.aiff|All files|*.*");
  EXPECT_EQ(windows_filter("Pick", Json::parse(R"(["..sfz"])")), "Pick|*.sfz|All files|*.*");
  EXPECT_EQ(windows_filter("Pick", Json::parse("[]")), "All files|*.*");
  EXPECT_EQ(windows_filter("Pick", Json()), "All files|*.*");
}

// windows_script takes only the kind, so no path or prompt can end up in the script text.
TEST(WindowsScript, PreludeMultiselectAndNoValuesInText) {
  // Sets the output to UTF-8 without a byte order mark before anything is printed, so that paths
  // with other letters survive the pipe.
  const std::string prelude =
      "try { [Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false } catch {}; "
      "Add-Type -AssemblyName System.Windows.Forms | Out-Null; ";
  for (auto kind : {PickerKind::Folder, PickerKind::File, PickerKind::AudioFiles, PickerKind::Save})
    EXPECT_EQ(windows_script(kind).rfind(prelude, 0), 0u);
  // Both open-file scripts carry the line, and only its value differs, so one path or several can
  // come back.
  EXPECT_NE(windows_script(PickerKind::File).find("$d.Multiselect = $false;"), std::string::npos);
  EXPECT_NE(windows_script(PickerKind::AudioFiles).find("$d.Multiselect = $true;"), std::string::npos);
}

// An empty text counts as not given. The save defaults are the same title and file name that the
// zenity arguments show.
TEST(PickerValues, EmptyPromptAndNameTakeTheDefaults) {
  EXPECT_EQ(picker_values(PickerKind::File, "/h", "").prompt, "Select a file");
  EXPECT_EQ(picker_values(PickerKind::AudioFiles, "/h", "").prompt, "Select audio files to link");
  auto save = picker_values(PickerKind::Save, "/h", "", "");
  EXPECT_EQ(save.prompt, "Save file as");
  EXPECT_EQ(save.suggested, "instrument.sfz");
  EXPECT_EQ(picker_values(PickerKind::Save, "/h", "P", "x.sfz").suggested, "x.sfz");
}

}  // namespace
}  // namespace qm::pickers
