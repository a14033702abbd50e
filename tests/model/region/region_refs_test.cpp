// Cleaning of stored sample references and the extension tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "model/region_schema.hpp"

namespace qm::model {
namespace {

// Table-driven checks that turn a stored sample reference into a usable path and then classify it
// by extension. normalize_sample_reference accepts any Json value and answers with text, where an
// empty string means no usable reference. native_absolute_reference takes the same input but
// yields nullopt unless the value names a path from the root without a drive letter. The segment
// and extension tests work on plain strings. SCOPED_TRACE puts the failing input in the message,
// so a new rule needs only another row.
TEST(RegionSampleReference, NormalisedForm) {
  struct Case {
    Json ref;
    const char* expected;
  };
  // Backslashes become slashes and a drive prefix goes only together with its slash, so "c:/x.wav"
  // gives "x.wav" but "C:x.wav" stays whole. Malformed escapes remain literal, while invalid UTF-8
  // becomes U+FFFD. The strings with NULs carry explicit lengths because a plain literal would end
  // at the first NUL.
  const Case cases[] = {
      {nullptr, ""},
      {"   ", ""},
      {false, ""},
      {0, ""},
      {"file:///Users/me/My%20Samples/a.wav", "/Users/me/My Samples/a.wav"},
      {"C:\\Samples\\Piano\\C4.wav", "Samples/Piano/C4.wav"},
      {"file:///C:/Samples/x.wav", "Samples/x.wav"},
      {"c:/x.wav", "x.wav"},
      {"C:x.wav", "C:x.wav"},
      {"Samples\\..\\Other\\.\\x.wav", "Other/x.wav"},
      {"..\\x.wav", "../x.wav"},
      {"/../x.wav", "/x.wav"},
      {"a//b///c.wav", "a/b/c.wav"},
      {"FILE://a.wav", "a.wav"},
      {"mix%20a.wav", "mix a.wav"},
      {"100%.wav", "100%.wav"},
      {"%zz%4", "%zz%4"},
      {"a+b.wav", "a+b.wav"},
      {"caf%C3%A9.wav", "caf\xC3\xA9.wav"},
      {"bad%FF.wav", "bad\xEF\xBF\xBD.wav"},
      {"a%E2%82b.wav", "a\xEF\xBF\xBD"
                       "b.wav"},
      {"%C3%28.wav", "\xEF\xBF\xBD(.wav"},
      {std::string("\0\0 a.wav \0", 10), " a.wav "},
      {std::string(" a.wav \0", 8), "a.wav "},
      {12, "12"},
      // A reference that decodes to an embedded NUL names no usable file.
      {"a%00.wav", ""},
      {std::string("dir/a\0b.wav", 11), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref.dump());
    EXPECT_EQ(normalize_sample_reference(c.ref), c.expected);
  }
}

TEST(RegionSampleReference, CollapseSegments) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // In "a/../../b" the first ".." removes "a" and the second has nothing left to remove, so a
  // relative path keeps it as "../b". Under a root the surplus is dropped: "/a/../../b" gives
  // "/b".
  const Case cases[] = {{"", ""},
                        {"/", "/"},
                        {"a/./b/../c", "a/c"},
                        {"a/../../b", "../b"},
                        {"../../a", "../../a"},
                        {"/a/../../b", "/b"},
                        {"a/..", ""},
                        {"/a/..", "/"},
                        {"./", ""},
                        {"a/b/", "a/b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(collapse_path_segments(c.path), c.expected);
  }
}

TEST(RegionSampleReference, NativeAbsolutePath) {
  struct Case {
    Json ref;
    std::optional<std::string> expected;
  };
  // Exactly two leading slashes survive, while three fold into one. Unlike the normalised form, a
  // backslash after the root is kept as part of the name.
  const Case cases[] = {
      {"/Users/me//x/./a.wav", "/Users/me/x/a.wav"},
      {"file:///Users/me/a%20b.wav", "/Users/me/a b.wav"},
      {"Samples/a.wav", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
      {"file:///C:/x.wav", std::nullopt},
      {"C:\\x.wav", std::nullopt},
      {"//server/share/a.wav", "//server/share/a.wav"},
      {"///a//b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/../a/../../b/.", "/b"},
      {"/", "/"},
      {"/a\\b.wav", "/a\\b.wav"},
      {"/x%00.wav", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref.dump());
    EXPECT_EQ(native_absolute_reference(c.ref), c.expected);
  }
}

TEST(RegionSampleReference, ExtensionTests) {
  struct Case {
    std::optional<std::string> path;
    bool audio, playable, unsupported;
  };
  // An extension needs a name before its dot, so ".wav" has none but ".hidden.wav" does. In these
  // rows an audio path is either playable or unsupported, not both.
  const Case cases[] = {
      {"A.WAV", true, true, false},          {"x.aifc", true, true, false},
      {"inst/y.ncw", true, false, true},     {"Piano.NCW", true, false, true},
      {"z.M4A", true, true, false},          {"x.txt", false, false, false},
      {".wav", false, false, false},         {"", false, false, false},
      {std::nullopt, false, false, false},   {".hidden.wav", true, true, false},
      {"dir.wav/file", false, false, false}, {"a.", false, false, false},
      {"a.wav.bak", false, false, false},    {"/abs/path/take.flac", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("<none>"));
    // The view borrows the string held by the case, which outlives it, and keeps a missing path
    // distinct from an empty one.
    const auto view = c.path ? std::optional<std::string_view>(*c.path) : std::nullopt;
    EXPECT_EQ(is_audio_sample_path(view), c.audio);
    EXPECT_EQ(is_playable_sample(view), c.playable);
    EXPECT_EQ(is_unsupported_container(view), c.unsupported);
  }
}

}  // namespace
}  // namespace qm::model
