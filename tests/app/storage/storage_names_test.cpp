// File names, unique paths, SFZ keys, download headers and session keys.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/storage/autosave_key.hpp"
#include "app/storage/file_names.hpp"
#include "app/storage/workspace.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "storage_support.hpp"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using test::StorageSandbox;
using test::write_bytes;

// Only the last path component counts. It is split into stem and extension, both are cleaned, the
// extension is put in lower case, and gaps are filled with "sample" and ".audio".
TEST(StorageNames, SafeFilename) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {"My:Take?.WAV", "My_Take.wav"},
      {std::nullopt, "sample.audio"},
      {"", "sample.audio"},
      {"folder/sub/Piano C4.aif", "Piano C4.aif"},
      {"back\\slash.wav", "back_slash.wav"},  // only "/" separates components
      {"noext", "noext.audio"},
      {"::??.wav", "sample.wav"},
      {"..::.wav", "sample.wav"},
      {".wav", "wav.audio"},
      {"name.", "name."},
      {"x.W<A>V", "x.wav"},
      {"x.tar.gz", "x.tar.gz"},
      {"  _.Lead**Synth._ .flac", "Lead_Synth.flac"},
      {std::string("ctl\x01\x02name.wav"), "ctl_name.wav"},
      {"Fl\xc3\xbcgel.wav", "Fl\xc3\xbcgel.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_filename(c.in), c.out) << c.in.value_or("<null>");
}

TEST(StorageNames, SafeStemAndPpfName) {
  // There is no default name here: a text with nothing usable gives an empty stem, which the
  // caller has to deal with.
  EXPECT_EQ(safe_stem(" ._. _"), "");
  EXPECT_EQ(safe_stem(std::nullopt), "");
  // A slash is just another unfit character to safe_stem(), while ppf_filename() below keeps only
  // what follows it.
  EXPECT_EQ(safe_stem("a/b"), "a_b");
  EXPECT_EQ(safe_stem("Kit: Rock|Pop."), "Kit_ Rock_Pop");

  struct Case {
    std::optional<std::string> in;
    std::string out;
  } ppf[] = {
      {std::nullopt, "Quillmere_Export.ppf"}, {"", "Quillmere_Export.ppf"}, {"Kit.AUDIO", "Kit.ppf"},
      {"packs/My Kit", "My Kit.ppf"},         {".audio", "ppf.audio"},
  };
  for (const auto& c : ppf) EXPECT_EQ(ppf_filename(c.in), c.out) << c.in.value_or("<null>");
}

// Names made from a user's text stay within what a file system holds for
// one name (255 bytes), leaving room for the tails added to them, and never
// end in half a character.
TEST(StorageNames, LongTextsAreCutToAFileName) {
  const std::string a300(300, 'a');
  std::string u300;  // 150 two-byte characters
  // In "x" + u300 the one-byte "x" shifts the characters to odd offsets. The 200-byte limit then
  // falls inside one, and the cut goes back to 199 bytes: "x" and 99 whole characters.
  for (int i = 0; i < 150; ++i) u300 += "\xc3\xa9";
  // The cut at 200 bytes leaves 198 letters and two dots; the dots are trimmed after it, so
  // trimming has to follow cutting.
  std::string e_then_dots = std::string(198, 'e') + "....tail";
  struct Case {
    const char* label;
    std::string made;
    std::string expected;
  } cases[] = {
      {"short text unchanged", cut_name_text("Song"), "Song"},
      {"exactly the limit", cut_name_text(std::string(200, 'b')), std::string(200, 'b')},
      {"ASCII cut", cut_name_text(a300), std::string(200, 'a')},
      {"two-byte characters cut whole", cut_name_text("x" + u300), "x" + u300.substr(0, 198)},
      {"dots the cut leaves trimmed", cut_name_text(e_then_dots), std::string(198, 'e')},
      {"stem", safe_stem(a300 + ": x"), std::string(200, 'a')},
      {"file name keeps its extension", safe_filename(a300 + ".WAV"), std::string(200, 'a') + ".wav"},
      {"long extension cut", safe_filename("take." + a300), "take." + std::string(15, 'a')},
      {"project folder", project_folder_name(a300), std::string(200, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.made, c.expected);
    // The longest parts seen here, a stem of 200 bytes and a dot with 15 more, come to 216 and
    // leave 39 for added tails.
    EXPECT_LE(c.made.size(), 255u);
  }
}

TEST(StorageNames, ExtensionSplit) {
  using P = std::pair<std::string, std::string>;
  // The split is at the last dot, which stays with the extension, so joining the two parts gives
  // the input back. Leading dots belong to the name, and a dot in a folder's name does not count.
  EXPECT_EQ(split_extension("x.tar.gz"), (P{"x.tar", ".gz"}));
  EXPECT_EQ(split_extension(".wav"), (P{".wav", ""}));
  EXPECT_EQ(split_extension("..wav"), (P{"..wav", ""}));
  EXPECT_EQ(split_extension("a."), (P{"a", "."}));
  EXPECT_EQ(split_extension("dir.d/file"), (P{"dir.d/file", ""}));
  EXPECT_EQ(split_extension(".hidden.wav"), (P{".hidden", ".wav"}));
}

TEST(StorageNames, UniquePathSkipsTakenNames) {
  StorageSandbox box;
  const std::string dir = box.work().string();
  EXPECT_EQ(unique_path(dir, "a.wav"), dir + "/a.wav");
  write_bytes(box.work() / "a.wav", "");
  // Numbering starts at 2 and goes before the extension. With "a.wav" and "a_2.wav" taken, the
  // next free name is "a_3.wav".
  write_bytes(box.work() / "a_2.wav", "");
  EXPECT_EQ(unique_path(dir, "a.wav"), dir + "/a_3.wav");
  fs::create_symlink(box.work() / "nowhere", box.work() / "b.wav");
  EXPECT_EQ(unique_path(dir, "b.wav"), dir + "/b_2.wav");  // writing through a dangling link would land elsewhere
  EXPECT_FALSE(fs::exists(box.work() / "nowhere"));
  fs::create_directories(box.work() / "c");
  EXPECT_EQ(unique_path(dir, "c"), dir + "/c_2");
  // unique_path() names a free path without claiming it, so two callers may get the same one.
  // reserve_unique_path() creates the file as well.
  EXPECT_FALSE(fs::exists(box.work() / "a_3.wav"));
}

TEST(StorageNames, ReserveUniquePathClaimsTheName) {
  StorageSandbox box;
  const std::string dir = box.work().string();
  write_bytes(box.work() / "a.wav", "taken");
  // With an empty mask the file shows the very mode it was created with; a usual mask of 022 would
  // make 0666 look like 0644 too. The mask is shared by the whole process, so it is put back right
  // after the call.
  mode_t old_mask = ::umask(0);
  std::string path = reserve_unique_path(dir, "a.wav");
  ::umask(old_mask);
  EXPECT_EQ(path, dir + "/a_2.wav");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 0);

  fs::create_symlink(box.work() / "nowhere", box.work() / "d.wav");
  EXPECT_EQ(reserve_unique_path(dir, "d.wav"), dir + "/d_2.wav");  // a dangling link is taken
  EXPECT_FALSE(fs::exists(box.work() / "nowhere"));
  EXPECT_THROW(reserve_unique_path(dir + "/missing", "a.wav"), qm::FileNotFoundError);
}

TEST(StorageNames, ConcurrentReservationsNeverShareAName) {
  StorageSandbox box;
  const std::string dir = box.work().string();
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::set<std::string> names;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // Called outside the lock so that the threads really compete for names; the mutex guards
        // the set alone.
        std::string p = reserve_unique_path(dir, "take.wav");
        std::lock_guard lock(mutex);
        names.insert(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Eight threads take ten names each. The set drops duplicates, so 80 entries mean that no name
  // was handed out twice: "take.wav" and then "_2" up to "_80".
  EXPECT_EQ(names.size(), 80u);
  EXPECT_TRUE(names.count(dir + "/take.wav"));
  EXPECT_TRUE(names.count(dir + "/take_80.wav"));
}

TEST(StorageNames, UniquePathsStayInTheFolder) {
  StorageSandbox box;
  const std::string dir = box.work().string();
  // A name must be a single component that stays in the folder, so anything with a slash is
  // refused, and so is "..".
  for (const char* name : {"../escape.wav", "sub/x.wav", "/etc/passwd", ".."}) {
    EXPECT_THROW(unique_path(dir, name), qm::ValueError) << name;
    EXPECT_THROW(reserve_unique_path(dir, name), qm::ValueError) << name;
  }
  EXPECT_FALSE(fs::exists(box.root() / "escape.wav"));
  // Leading dots alone do no harm: "..wav" is an ordinary file name.
  EXPECT_EQ(unique_path(dir, "..wav"), dir + "/..wav");
}

TEST(StorageNames, SfzKeyValue) {
  // A note is 12 * (octave + 1) plus its step from C: "A4" gives 60 + 9 = 69 and " e3 " gives 48 +
  // 4 = 52. Notes are held to 0..127, so "Cb-1" (-1) gives 0 and "B#9" (132) gives 127. Plain
  // numbers such as 200 and -5 pass unchanged.
  struct Case {
    Json in;
    std::int64_t out;
  } cases[] = {
      {60, 60},    {"60", 60},   {200, 200},  {-5, -5},     {"-5", -5},      {"1_0", 10},
      {"c4", 60},  {"C#4", 61},  {"Db4", 61}, {"db4", 61},  {"A4", 69},      {"c-1", 0},
      {"Cb-1", 0}, {"B#9", 127}, {"G9", 127}, {" e3 ", 52}, {"\tF#2\n", 42},
  };
  for (const auto& c : cases) EXPECT_EQ(sfz_key_value(c.in), c.out) << c.in.dump();
  // A note needs a letter from A to G, at most one accidental and an octave, with no blank inside.
  // The flat sign is a lower-case "b", so "CB4" fails, and a number must be whole.
  for (const Json& bad :
       {Json("C"), Json("H4"), Json("C 4"), Json("C##4"), Json("CB4"), Json(""), Json(60.5), Json(nullptr)}) {
    EXPECT_THROW(sfz_key_value(bad), qm::ValueError) << bad.dump();
  }
  try {
    sfz_key_value("H4");
    FAIL();
  } catch (const qm::ValueError& e) {
    EXPECT_STREQ(e.what(), "unparseable SFZ key value 'H4'");
  }
}

TEST(StorageNames, ContentDisposition) {
  // The name is sent twice. The quoted form drops characters outside ASCII, turns quotes and
  // backslashes into "_" and uses "export" when no stem is left; the second form keeps the full
  // name as percent-encoded UTF-8.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Grand Piano.sf2", "attachment; filename=\"Grand Piano.sf2\"; filename*=UTF-8''Grand%20Piano.sf2"},
      {"Fl\xc3\xbcgel.sf2", "attachment; filename=\"Flgel.sf2\"; filename*=UTF-8''Fl%C3%BCgel.sf2"},
      {"\xc3\xa9\xc3\xa9.sf2", "attachment; filename=\"export.sf2\"; filename*=UTF-8''%C3%A9%C3%A9.sf2"},
      {"a\"b\\c.nki", "attachment; filename=\"a_b_c.nki\"; filename*=UTF-8''a%22b%5Cc.nki"},
      {"noext", "attachment; filename=\"noext\"; filename*=UTF-8''noext"},
      {".sf2", "attachment; filename=\"export.sf2\"; filename*=UTF-8''.sf2"},
      {"a+b~c_d-e.x", "attachment; filename=\"a+b~c_d-e.x\"; filename*=UTF-8''a%2Bb~c_d-e.x"},
      {"dir/x.gig", "attachment; filename=\"dir/x.gig\"; filename*=UTF-8''dir%2Fx.gig"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_disposition_attachment(c.in), c.out) << c.in;
}

TEST(StorageNames, ContentDispositionKeepsControlCharactersOutOfTheHeader) {
  // A raw CR LF would end the header line and let the rest pass for a header of its own. The
  // quoted form drops such characters, the encoded one writes them as %0D%0A.
  std::string value = content_disposition_attachment("evil\r\nSet-Cookie: a=b\t.wa\nv");
  EXPECT_EQ(value.find_first_of("\r\n\t"), std::string::npos);
  EXPECT_EQ(value, "attachment; filename=\"evilSet-Cookie: a=b.wav\"; "
                   "filename*=UTF-8''evil%0D%0ASet-Cookie%3A%20a%3Db%09.wa%0Av");
  EXPECT_EQ(content_disposition_attachment(std::string("\x7f\x01.wav")),
            "attachment; filename=\"export.wav\"; filename*=UTF-8''%7F%01.wav");
}

// A name of any length a request admits is offered cut to the 255 bytes a
// file name takes, at a character, its extension kept: the header stays a
// few kilobytes however long the project's name was.
TEST(StorageNames, ContentDispositionOfALongNameStaysWithinAFileNamesBytes) {
  // 251 + 4 is exactly 255 bytes, the longest name that passes uncut.
  const std::string at_limit = std::string(251, 'a') + ".sf2";
  EXPECT_EQ(content_disposition_attachment(at_limit),
            "attachment; filename=\"" + at_limit + "\"; filename*=UTF-8''" + at_limit);
  // With ".sf2" kept, 251 bytes remain for the stem. In the last one "b" and 83 three-byte
  // characters make 250, and the next character would not fit whole.
  for (const std::string& stem : {std::string(200000, 'a'), std::string(100000, 'x') + "\xc3\xa9", "b" + [] {
                                    std::string wide;
                                    for (int i = 0; i < 30000; ++i) wide += "\xe2\x82\xac";
                                    return wide;
                                  }()}) {
    const std::string value = content_disposition_attachment(stem + ".sf2");
    // At worst each of the 255 bytes is encoded as three characters, 765 in all. With a quoted
    // form of up to 255 and the fixed text, that stays below 1200.
    EXPECT_LT(value.size(), 1200u);
    const std::string marker = "filename*=UTF-8''";
    const std::string encoded = value.substr(value.find(marker) + marker.size());
    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '%') {
        decoded.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
        // Skips the two hex digits; the loop's own step passes the last of the three characters.
        i += 2;
      } else {
        decoded.push_back(encoded[i]);
      }
    }
    EXPECT_LE(decoded.size(), 255u);
    EXPECT_TRUE(decoded.ends_with(".sf2")) << decoded.substr(decoded.size() - 8);
    EXPECT_TRUE(qm::is_valid_utf8(decoded));
    // Apart from the extension, the result must be the beginning of the given stem, so the name
    // was shortened and not altered.
    EXPECT_EQ(stem.substr(0, decoded.size() - 4), decoded.substr(0, decoded.size() - 4));
  }
}

TEST(StorageNames, AutosaveSessionKey) {
  // Blanks at the ends are trimmed, then each character other than an ASCII letter, a digit, "-"
  // or "_" becomes "_". Runs are not merged, unlike in file names: "../../etc" gives six
  // underscores. The key is cut at 80 characters, and a null or blank session gets the default
  // key.
  struct Case {
    Json in;
    std::string out;
  } cases[] = {
      {"My Session.1", "My_Session_1"},
      {"  keep-this_ID  ", "keep-this_ID"},
      {nullptr, "session_default"},
      {"   ", "session_default"},
      {"", "session_default"},
      {"\xc3\xa9t\xc3\xa9", "_t_"},  // one "_" per character, not per byte
      {"../../etc", "______etc"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {42, "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(autosave_safe_session(c.in), c.out) << c.in.dump();
}

}  // namespace
}  // namespace qm::app
