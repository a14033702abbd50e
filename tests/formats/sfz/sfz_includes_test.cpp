// The SFZ preprocessor over folders of our own written the way players'
// libraries are laid out: a program of #include lines over map files in
// other folders, #define values, and the hostile cases (cycles, deep
// nesting, endless repeats, definitions that double, FIFOs).
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "formats/sfz/sfz_includes.hpp"
#include "sfz_test_support.hpp"

namespace qm::formats::sfz {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Folder {
  test::ScratchDir dir{"includes"};
  std::string write(const std::string& relative, const std::string& text) {
    const fs::path path = dir.path() / relative;
    fs::create_directories(path.parent_path());
    test::spit(path, text);
    return path.string();
  }
  std::string path(const std::string& relative) const { return (dir.path() / relative).string(); }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; from = end + 1, end = text.find('\n', from))
    lines.push_back(text.substr(from, end - from));
  return lines;
}

std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(SfzIncludes, IncludedTextTakesThePlaceOfItsLine) {
  Folder f;
  // The program beside the maps' folder, as libraries ship them; the nested
  // map names its neighbour relative to its own folder, another one relative
  // to the program.
  f.write("Lib/Maps/kick.sfz", "\xEF\xBB\xBF<region> sample=kick.wav\r\n#include \"parts\\snare.sfz\"\r\n");
  f.write("Lib/Maps/parts/snare.sfz", "<region> sample=snare.wav\r#include \"Maps/hat.sfz\"");
  f.write("Lib/Maps/hat.sfz", "<region> sample=hat.wav\n");
  const std::string program = f.write("Lib/Program.sfz", "// program\n"
                                                         "#include \"Maps\\kick.sfz\" // the kit\n"
                                                         "<group> lovel=64\n"
                                                         "#include    \"Maps/hat.sfz\"\n"
                                                         "#includes are not directives\n");
  const SfzExpandedDocument doc = read_sfz_document(program);
  EXPECT_THAT(lines_of(doc.text), ElementsAre("// program", "<region> sample=kick.wav", "<region> sample=snare.wav",
                                              "<region> sample=hat.wav", "<group> lovel=64", "<region> sample=hat.wav",
                                              "#includes are not directives"));
  EXPECT_THAT(doc.warnings, IsEmpty());
}

// A directive is read wherever a player reads it: after a header and its
// opcodes on the same line, after a region's opcodes, before more text; not
// inside a value, nor after "//". The line before it is read first, so its
// header's opcodes reach the included regions.
TEST(SfzIncludes, DirectivesAfterHeadersAndOpcodesOnALineAreRead) {
  struct Case {
    std::string line;
    std::vector<std::string> lines;
  };
  // clang-format off
  const std::vector<Case> cases{
      {"<master> loprog=0 hiprog=0 master_label=Grand #include \"Melodic/001 Piano.sfz\"",
       {"<master> loprog=0 hiprog=0 master_label=Grand", "<region> sample=piano.wav"}},
      {"<region> sample=a.wav lokey=36 #include \"Melodic/001 Piano.sfz\"",
       {"<region> sample=a.wav lokey=36", "<region> sample=piano.wav"}},
      {"<group> #include\"Melodic/001 Piano.sfz\" <region> sample=after.wav",
       {"<group>", "<region> sample=piano.wav", "<region> sample=after.wav"}},
      {"<control> #define $KEY 60", {"<control>"}},
      {"<region> sample=a#include.wav", {"<region> sample=a#include.wav"}},
      {"<region> sample=a.wav // not #include \"Melodic/001 Piano.sfz\"",
       {"<region> sample=a.wav // not #include \"Melodic/001 Piano.sfz\""}},
      {"# notes #include \"Melodic/001 Piano.sfz\"", {"# notes #include \"Melodic/001 Piano.sfz\""}},
  };
  // clang-format on
  for (const Case& c : cases) {
    Folder f;
    f.write("Bank/Melodic/001 Piano.sfz", "<region> sample=piano.wav\n");
    const SfzExpandedDocument doc = read_sfz_document(f.write("Bank/Bank.sfz", c.line + "\n"));
    EXPECT_EQ(lines_of(doc.text), c.lines) << c.line;
    EXPECT_THAT(doc.warnings, IsEmpty()) << c.line;
  }
}

// Every line of the text says the file and line it was written on, so a
// reader can name them; the files read are listed once each.
TEST(SfzIncludes, EachLineKnowsWhereItWasWritten) {
  Folder f;
  f.write("Kit/Maps/drums.sfz", "// drums\n<region> sample=kick.wav\r\n\n<region> sample=snare.wav\n");
  const std::string program = f.write("Kit/Kit.sfz", "<control> default_path=Samples/\n"
                                                     "<master> volume=-3 #include \"Maps/drums.sfz\"\n"
                                                     "#include \"Maps/drums.sfz\"\n"
                                                     "<region> sample=hat.wav\n");
  const SfzExpandedDocument doc = read_sfz_document(program);
  const std::vector<std::string> lines = lines_of(doc.text);
  ASSERT_EQ(doc.lines, lines.size());
  std::vector<std::string> where;
  for (std::size_t i = 0; i < lines.size(); ++i) where.push_back(doc.where(i) + " " + lines[i]);
  EXPECT_THAT(where,
              ElementsAre("Kit.sfz:1 <control> default_path=Samples/", "Kit.sfz:2 <master> volume=-3",
                          "Maps/drums.sfz:1 // drums", "Maps/drums.sfz:2 <region> sample=kick.wav", "Maps/drums.sfz:3 ",
                          "Maps/drums.sfz:4 <region> sample=snare.wav", "Maps/drums.sfz:1 // drums",
                          "Maps/drums.sfz:2 <region> sample=kick.wav", "Maps/drums.sfz:3 ",
                          "Maps/drums.sfz:4 <region> sample=snare.wav", "Kit.sfz:4 <region> sample=hat.wav"));
  EXPECT_THAT(doc.files, ElementsAre("Kit.sfz", "Maps/drums.sfz"));
}

// A file read straight through is one run of lines whatever its length, so
// a document of millions of empty lines costs no more than its text.
TEST(SfzIncludes, LinesReadStraightThroughAreOneRun) {
  Folder f;
  f.write("Kit/inc.sfz", std::string(5000, '\n'));
  const std::string program =
      f.write("Kit/Kit.sfz", std::string(10000, '\n') + "#include \"inc.sfz\"\n" + std::string(3000, '\n'));
  const SfzExpandedDocument doc = read_sfz_document(program);
  ASSERT_EQ(doc.lines, 18000u);
  EXPECT_EQ(doc.origins.size(), 3u);
  EXPECT_EQ(doc.where(0), "Kit.sfz:1");
  EXPECT_EQ(doc.where(9999), "Kit.sfz:10000");
  EXPECT_EQ(doc.where(10000), "inc.sfz:1");
  EXPECT_EQ(doc.where(14999), "inc.sfz:5000");
  EXPECT_EQ(doc.where(15000), "Kit.sfz:10002");
  EXPECT_EQ(doc.line_of(17999), 13001u);
  EXPECT_EQ(doc.file_of(12000), "inc.sfz");
  EXPECT_EQ(doc.where(18000), "line 18001");
  EXPECT_EQ(doc.file_of(18000), "");
}

TEST(SfzIncludes, DefinesReplaceLaterValuesLongestNameFirst) {
  Folder f;
  f.write("defs.sfz", "#define $KICK kick\n#define $DIR Samples // where the drums are\n");
  const std::string program = f.write("Kit.sfz", "<region> sample=$KICK.wav\n"
                                                 "#include \"defs.sfz\"\n"
                                                 "#define $KICKKEY 36\n"
                                                 "#define $ROOT $KICKKEY\n"
                                                 "<region> sample=$DIR/$KICK.wav key=$KICKKEY pitch_keycenter=$ROOT\n"
                                                 "#define $KICK bd\n"
                                                 "<region> sample=$KICK_soft.wav lokey=$UNKNOWN hikey=$ cost=$$KICK\n"
                                                 "#define KICK 1\n"
                                                 "#define $\n");
  const SfzExpandedDocument doc = read_sfz_document(program);
  EXPECT_THAT(lines_of(doc.text),
              ElementsAre("<region> sample=$KICK.wav", "<region> sample=Samples/kick.wav key=36 pitch_keycenter=36",
                          "<region> sample=bd_soft.wav lokey=$UNKNOWN hikey=$ cost=$bd"));
  ASSERT_EQ(doc.warnings.size(), 2u);
  EXPECT_THAT(doc.warnings[0], HasSubstr("#define in Kit.sfz ignored: '#define KICK 1'"));
  EXPECT_THAT(doc.warnings[1], HasSubstr("'#define $'"));

  // A definition names the file an include reads.
  f.write("Maps/piano.sfz", "<region> sample=piano.wav\n");
  const std::string by_name = f.write("ByName.sfz", "#define $MAP piano\n#include \"Maps/$MAP.sfz\"\n");
  EXPECT_EQ(read_sfz_document(by_name).text, "<region> sample=piano.wav\n");
}

// A definition takes its name and one value, the next word; what follows it
// on the line is read on as players read it: opcodes of the open region, an
// include (whose file name may use the value), another definition.
TEST(SfzIncludes, ADefinitionTakesOneValueAndTheLineGoesOn) {
  struct Case {
    std::string document;
    std::vector<std::string> lines;
  };
  // clang-format off
  const std::vector<Case> cases{
      {"<region> #define $KEY 21 lokey=21 hikey=22 #include \"Data/s.txt\"",
       {"<region>", "lokey=21 hikey=22", "sample=s.wav pitch_keycenter=21"}},
      {"#define $KEY 60 <region> lokey=$KEY hikey=$KEY",
       {"<region> lokey=60 hikey=60"}},
      {"<region> lokey=60 hikey=$KEY #define $KEY 62 pitch_keycenter=$KEY",
       {"<region> lokey=60 hikey=$KEY", "pitch_keycenter=62"}},
      {"#define $KEY 64 #define $DIR Data <region> #include \"$DIR/s.txt\"",
       {"<region>", "sample=s.wav pitch_keycenter=64"}},
      {"#define $KEY 65 // the root\n<region> #include \"Data/s.txt\"",
       {"<region>", "sample=s.wav pitch_keycenter=65"}},
      {"#define $KEY\t67\tlokey=1",
       {"lokey=1"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    Folder f;
    f.write("Lib/Data/s.txt", "sample=s.wav pitch_keycenter=$KEY\n");
    const SfzExpandedDocument doc = read_sfz_document(f.write("Lib/Piano.sfz", c.document + "\n"));
    EXPECT_EQ(lines_of(doc.text), c.lines) << c.document;
    EXPECT_THAT(doc.warnings, IsEmpty()) << c.document;
  }
}

TEST(SfzIncludes, UnreadableIncludesBecomeWarningsNamingThem) {
  Folder f;
  f.write("loop/a.sfz", "<region> sample=a.wav\n#include \"b.sfz\"\n");
  f.write("loop/b.sfz", "<region> sample=b.wav\n#include \"a.sfz\"\n#include \"../Self.sfz\"\n");
  fs::create_directories(f.dir.path() / "folder.sfz");
  ASSERT_EQ(::mkfifo(f.path("pipe.sfz").c_str(), 0600), 0);
  const std::string program = f.write("Self.sfz", "#include \"loop/a.sfz\"\n"
                                                  "#include \"missing/map.sfz\"\n"
                                                  "#include \"folder.sfz\"\n"
                                                  "#include \"pipe.sfz\"\n"
                                                  "#include \"\"\n"
                                                  "<region> sample=last.wav\n");
  const SfzExpandedDocument doc = read_sfz_document(program);
  EXPECT_THAT(lines_of(doc.text),
              ElementsAre("<region> sample=a.wav", "<region> sample=b.wav", "<region> sample=last.wav"));
  ASSERT_EQ(doc.warnings.size(), 6u);
  EXPECT_EQ(doc.warnings[0], "#include 'a.sfz' in loop/b.sfz refused: it includes a file that is already being read "
                             "(an include cycle); the 1 region it holds is not read");
  EXPECT_THAT(doc.warnings[1], HasSubstr("#include '../Self.sfz' in loop/b.sfz refused: "));
  EXPECT_EQ(doc.warnings[2], "#include 'missing/map.sfz' in Self.sfz was not found; its regions are missing");
  EXPECT_EQ(doc.warnings[3], "#include 'folder.sfz' in Self.sfz refused: not a regular file");
  EXPECT_EQ(doc.warnings[4], "#include 'pipe.sfz' in Self.sfz refused: not a regular file");
  EXPECT_EQ(doc.warnings[5], "#include in Self.sfz names no file");

  // The caller's rule for where an included file may lie.
  f.write("secret/keys.sfz", "token=1\n");
  const std::string reaching = f.write("Reach.sfz", "#include \"secret/keys.sfz\"\n<region> sample=x.wav\n");
  const SfzIncludeRefusal refuse_secret = [](const std::string& real) -> std::optional<std::string> {
    if (real.find("/secret/") != std::string::npos) return "a folder that may not be read";
    return std::nullopt;
  };
  const SfzExpandedDocument refused = read_sfz_document(reaching, refuse_secret);
  EXPECT_EQ(refused.text, "<region> sample=x.wav\n");
  EXPECT_THAT(refused.warnings, ElementsAre("#include 'secret/keys.sfz' in Reach.sfz refused: a folder that may not "
                                            "be read"));

  EXPECT_THAT(error_of([&] { read_sfz_document(f.path("nothing.sfz")); }), HasSubstr("nothing.sfz"));
  EXPECT_THAT(error_of([&] { read_sfz_document(f.path("folder.sfz")); }), HasSubstr("folder.sfz"));
}

std::size_t regions_of(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("<region>"); at != std::string::npos; at = text.find("<region>", at + 1)) ++count;
  return count;
}

// Includes are bounded by what they cost, never by how often one file is
// used: each shape answers the regions it read, the regions a refusal cost
// (counted and named in the warning), and the bound that refused it.
TEST(SfzIncludes, IncludeShapesAreBoundedByWhatTheyCost) {
  Folder f;
  std::string repeated;
  for (int i = 0; i < 300; ++i) repeated += "#include \"map.sfz\"\n";
  f.write("repeat/map.sfz", "<region> sample=m.wav\n");
  f.write("repeat/Program.sfz", repeated);

  for (int i = 0; i < 20; ++i)
    f.write("deep/" + std::to_string(i) + ".sfz",
            "<region> sample=" + std::to_string(i) + ".wav\n#include \"" + std::to_string(i + 1) + ".sfz\"\n");

  f.write("cycle/a.sfz", "<region> sample=a.wav\n<region> sample=a2.wav\n#include \"b.sfz\"\n");
  f.write("cycle/b.sfz", "<region> sample=b.wav\n#include \"a.sfz\"\n");

  std::string distinct;
  for (int i = 0; i < 300; ++i) {
    f.write("distinct/" + std::to_string(i) + ".sfz", "<region> sample=" + std::to_string(i) + ".wav\n");
    distinct += "#include \"" + std::to_string(i) + ".sfz\"\n";
  }
  f.write("distinct/Program.sfz", distinct);

  std::string huge;
  while (huge.size() < (1u << 17)) huge += "<region> sample=h.wav\n";
  f.write("huge/Program.sfz", "#include \"huge.sfz\"\n");
  f.write("huge/huge.sfz", huge);

  // Ten levels of a thousand includes each that produce no text: nothing
  // grows, yet the scanning alone is refused long before it could run on.
  std::string fan;
  for (int i = 0; i < 1000; ++i) fan += "#include \"1.sfz\"\n";
  f.write("silent/0.sfz", fan);
  for (int level = 1; level < 10; ++level) {
    std::string next;
    for (int i = 0; i < 1000; ++i) next += "#include \"" + std::to_string(level + 1) + ".sfz\"\n";
    f.write("silent/" + std::to_string(level) + ".sfz", next);
  }
  f.write("silent/10.sfz", "");

  SfzIncludeLimits small;
  small.max_bytes = 1 << 16;
  struct Shape {
    std::string name;
    std::string program;
    SfzIncludeLimits limits;
    std::size_t read;
    std::size_t refused;
    std::string bound;  // in the one warning, or in the error when `read` is 0
  };
  const std::vector<Shape> shapes = {
      {"one file included 300 times", "repeat/Program.sfz", {}, 300, 0, ""},
      {"a chain 20 deep",
       "deep/0.sfz",
       {},
       17,
       1,
       "'17.sfz' in 16.sfz refused: includes nest deeper than 16 files; the 1 region it holds is not read"},
      {"a cycle",
       "cycle/a.sfz",
       {},
       3,
       2,
       "refused: it includes a file that is already being read (an include cycle); the 2 regions it holds are not "
       "read"},
      {"300 distinct small files",
       "distinct/Program.sfz",
       {},
       256,
       44,
       "refused: the document includes more than 256 distinct files; the 1 region it holds is not read"},
      {"one huge file", "huge/Program.sfz", small, 0, 0, "grows past"},
      {"nested includes of nothing", "silent/0.sfz", small, 0, 0, "grows past 0 MB"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    if (shape.read == 0) {
      EXPECT_THAT(error_of([&] { read_sfz_document(f.path(shape.program), {}, shape.limits); }),
                  HasSubstr(shape.bound));
      continue;
    }
    const SfzExpandedDocument doc = read_sfz_document(f.path(shape.program), {}, shape.limits);
    EXPECT_EQ(regions_of(doc.text), shape.read);
    EXPECT_EQ(doc.refused_regions, shape.refused);
    if (shape.bound.empty()) {
      EXPECT_THAT(doc.warnings, IsEmpty());
    } else {
      ASSERT_FALSE(doc.warnings.empty());
      EXPECT_THAT(doc.warnings.front(), HasSubstr(shape.bound));
    }
  }
  // The repeated map is one file however often it is used.
  EXPECT_EQ(read_sfz_document(f.path("repeat/Program.sfz")).files.size(), 2u);
}

TEST(SfzIncludes, HostileDocumentsStayWithinTheirBounds) {
  Folder f;
  // Two files that include each other twice a level: the depth and count
  // bounds end it long before it could grow.
  f.write("fan/x.sfz", "#include \"y.sfz\"\n#include \"y.sfz\"\n<region> sample=x.wav\n");
  f.write("fan/y.sfz", "#include \"x.sfz\"\n#include \"x.sfz\"\n<region> sample=y.wav\n");
  const SfzExpandedDocument fan = read_sfz_document(f.path("fan/x.sfz"));
  EXPECT_FALSE(fan.warnings.empty());

  // A name as long as a line is shown cut short.
  const SfzExpandedDocument longer = read_sfz_document(
      f.write("long.sfz", "#include \"" + std::string(100000, 'n') + "\"\n#define " + std::string(100000, 'd') + "\n"));
  ASSERT_EQ(longer.warnings.size(), 2u);
  for (const std::string& warning : longer.warnings) EXPECT_LT(warning.size(), 400u);

  // Definitions that double at each line, and a text of many includes,
  // refused at the byte bound instead of filling memory.
  SfzIncludeLimits small;
  small.max_bytes = 1 << 16;
  std::string doubling = "#define $A0 xxxxxxxx\n";
  for (int i = 1; i < 40; ++i)
    doubling += "#define $A" + std::to_string(i) + " $A" + std::to_string(i - 1) + "$A" + std::to_string(i - 1) + "\n";
  doubling += "<region> sample=$A39.wav\n";
  const std::string bomb = f.write("bomb.sfz", doubling);
  EXPECT_THAT(error_of([&] { read_sfz_document(bomb, {}, small); }), HasSubstr("grows past 0 MB"));
  f.write("wide/big.sfz", std::string(1 << 14, 'x') + "\n");
  std::string wide;
  for (int i = 0; i < 8; ++i) wide += "#include \"big.sfz\"\n";
  const std::string wide_program = f.write("wide/Program.sfz", wide);
  EXPECT_THAT(error_of([&] { read_sfz_document(wide_program, {}, small); }), HasSubstr("grows past"));
  EXPECT_THAT(error_of([&] { read_sfz_document(f.write("huge.sfz", std::string(1 << 17, 'x')), {}, small); }),
              HasSubstr("is larger than"));
}

}  // namespace
}  // namespace qm::formats::sfz
