// Monolith tables of contents built byte for byte, the extraction of their
// payloads into a private folder (byte-exact, reused, concurrent), the
// sample-name hints and family names, and the octave conventions checked
// against tones made by sox.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "formats/kontakt/nki_monolith_extract.hpp"
#include "formats/kontakt/nki_monolith_toc.hpp"
#include "formats/kontakt/nki_name_hints.hpp"
#include "formats/kontakt/nki_octave.hpp"
#include "nki_fixture.hpp"
#include "../scratch_support.hpp"

namespace qm::formats::kontakt {
namespace {

namespace fs = std::filesystem;
using namespace fixture;
using scratch::ScratchDir;
using scratch::slurp;
using scratch::spit;

// The first three bytes mark a payload as "ncw". The 29 filler bytes bring it to 32, above the 12
// bytes that recognition needs.
const std::string NCW("\x01\xA8\x9E" + std::string(29, '\x0C'));
// The size field counts what follows the first 8 bytes, so aiff(50) stores 42. Keep total at 12 or
// more: below that the resize cuts into the "AIFF" tag, and below 8 the subtraction wraps.
std::string aiff(std::size_t total) {
  std::string out = "FORM" + le32(static_cast<std::uint32_t>(total - 8)) + "AIFF";
  out.resize(total, '\x0D');
  return out;
}

TEST(MonolithToc, Refusals) {
  const std::string good = monolith({{"a.wav", riff_blob(64)}});
  // The intact table has to be read first, because the refusals below would prove nothing if the
  // fixture they are derived from were unreadable itself.
  ASSERT_FALSE(read_monolith_toc(good).is_null());
  // 896 bytes of header plus one entry of 640 bytes make 1536, so this data stops exactly where
  // the table does and holds no payload area.
  std::string ends_after_table = good.substr(0, 896 + 640);
  struct Case {
    std::string name;
    std::string data;
  };
  // The last argument of monolith sets the stored entry count apart from the real one. For the
  // count of 2^64 - 1, multiplying by 640 wraps to -640 and adding 896 gives 256, an offset inside
  // the file, so a bounds check made on the wrapped sum would pass.
  const std::vector<Case> cases = {
      {"287 bytes", good.substr(0, 287)},
      {"288 bytes: the table does not fit", good.substr(0, 288)},
      {"count 0", monolith({{"a.wav", riff_blob(64)}}, 1, std::nullopt, 0, 0)},
      {"count 100001", monolith({{"a.wav", riff_blob(64)}}, 1, std::nullopt, 0, 100001)},
      {"count near 2^64", monolith({{"a.wav", riff_blob(64)}}, 1, std::nullopt, 0, ~std::uint64_t{0})},
      {"no block after the table", ends_after_table},
      {"nothing recognised", monolith({{"a.wav", std::string(64, 'x')}})},
  };
  for (const Case& c : cases) EXPECT_TRUE(read_monolith_toc(c.data).is_null()) << c.name;
}

TEST(MonolithToc, EntriesKindsAndSizes) {
  // The surrogate D800 is stored low byte first, so it begins with a NUL and needs the explicit
  // length of 2. The reader drops it and trims the ends, which turns "  Lead " and "x.wav" into
  // "Lead x.wav".
  std::string raw_name = utf16le("  Lead ") + std::string("\x00\xD8", 2) + utf16le("x.wav");  // unpaired surrogate
  // The last argument puts 6 filler bytes between payloads, which separates the slot size from the
  // payload size: the WAV of 100 bytes gets a slot of 106, the AIFF of 50 one of 56.
  const std::string data = monolith({{"  Piano C3.wav  ", riff_blob(100)},
                                     {"Pad", aiff(50)},
                                     {"Tail.ncw", NCW},
                                     {"", riff_blob(40), std::nullopt, raw_name},
                                     {"Junk", std::string(30, 'j')}},
                                    1, std::nullopt, 6);
  const Json toc = read_monolith_toc(data);
  ASSERT_FALSE(toc.is_null());
  // Header, five table entries and one further block: 896 + 3200 + 640 = 4736. Relative offsets
  // count from here.
  const std::uint64_t base = 896 + 5 * 640 + 640;
  EXPECT_EQ(toc["data_base"], base);
  const Json& e = toc["entries"];
  ASSERT_EQ(e.size(), 5u);
  std::vector<std::string> keys;
  for (const auto& item : e[0].items()) keys.push_back(item.key());
  // The vector compares the order of the keys as well as their names, so adding or moving a field
  // in the entry record fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"index", "rel_offset", "name", "slot_size", "abs_offset", "kind", "size"}));
  EXPECT_EQ(e[0]["name"], "Piano C3.wav");
  EXPECT_EQ(e[0]["kind"], "wav");
  EXPECT_EQ(e[0]["slot_size"], 106);
  EXPECT_EQ(e[0]["size"], 100) << "a WAV is cut to its RIFF length, dropping the filler";
  EXPECT_EQ(e[1]["kind"], "aiff");
  EXPECT_EQ(e[1]["size"], 56) << "other kinds keep their slot";
  EXPECT_EQ(e[2]["kind"], "ncw");
  EXPECT_EQ(e[3]["name"], "Lead x.wav");
  // An unrecognised payload keeps its place in the list with a null kind. It does not spoil the
  // table as long as another entry is recognised; compare the "nothing recognised" refusal.
  EXPECT_TRUE(e[4]["kind"].is_null());
  EXPECT_EQ(e[4]["abs_offset"], base + e[4]["rel_offset"].get<std::uint64_t>());
  EXPECT_EQ(e[4]["size"], 30) << "the last slot ends at the payload-area size";
}

TEST(MonolithToc, TheDataBaseCandidates) {
  // Two RIFF blobs of 640 bytes directly after the table: both the first
  // and the second candidate recognise one payload, and the first tried wins.
  const std::string two = riff_blob(640) + riff_blob(640);
  const Json tie = read_monolith_toc(monolith({{"a.wav", two, 0}}, 0));
  ASSERT_FALSE(tie.is_null());
  // The candidate one block past the table, at 2176, is tried before the one directly at its end,
  // at 1536. With a RIFF header at both places the score is equal and the earlier try stays.
  EXPECT_EQ(tie["data_base"], 896 + 640 + 640);
  // With two entries the table ends at 2176, so the expected bases are 2176, 3456 and 4096. One
  // extra block is the layout the other tests use.
  for (int extra : {0, 2, 3}) {
    // Payloads long enough that the block after the table exists without extra blocks.
    const std::string data = monolith({{"a.wav", riff_blob(400)}, {"b.wav", riff_blob(400)}}, extra);
    EXPECT_EQ(read_monolith_toc(data)["data_base"], 896 + 2 * 640 + extra * 640) << extra;
  }
}

TEST(MonolithToc, SlotsOfEqualAndOddOffsets) {
  // Index 0 and 1 share an offset; the payload-area size lies below the last offset.
  const std::string data = monolith({{"a.ncw", NCW, 0}, {"b.ncw", NCW, 0}, {"c.wav", riff_blob(50), 100}}, 1, 60);
  const Json e = read_monolith_toc(data)["entries"];
  // A slot runs to the offset of the next entry: 0 - 0 = 0 here, then 100 - 0 = 100 for the
  // second. The last one would be 60 - 100, which has to be held at 0 instead of wrapping to a
  // huge unsigned size.
  EXPECT_EQ(e[0]["slot_size"], 0);
  EXPECT_EQ(e[0]["size"], 0);
  EXPECT_EQ(e[1]["slot_size"], 100);
  EXPECT_EQ(e[2]["slot_size"], 0);
  EXPECT_EQ(e[2]["size"], 50) << "an empty slot takes the RIFF length when it fits the file";

  struct Case {
    std::uint32_t riff_size;
    std::uint64_t expected;
  };
  // Slot of 80 bytes followed by another payload.
  for (const Case& c : std::vector<Case>{{72, 80}, {100, 80}, {32, 40}}) {
    const std::string d = monolith({{"a.wav", riff_blob(80, c.riff_size)}, {"b.ncw", NCW}});
    EXPECT_EQ(read_monolith_toc(d)["entries"][0]["size"], c.expected) << c.riff_size;
  }
  // A relative offset near 2^64 neither wraps nor reads outside the file.
  const std::string far = monolith({{"a.wav", riff_blob(64)}, {"b.wav", "", ~std::uint64_t{0} - 5}});
  const Json fe = read_monolith_toc(far)["entries"];
  EXPECT_TRUE(fe[1]["kind"].is_null());
  EXPECT_EQ(fe[1]["size"], 0);
}

TEST(MonolithToc, PayloadRecognition) {
  // Three payloads start at 0, 12 and 24. The last has 3 + 8 = 11 bytes, one too few until the "9"
  // is appended below. Its digits stand in a literal of their own because a \x escape takes in
  // every hex digit that follows.
  const std::string data = riff_blob(12) + std::string("RIFF\x04\x00\x00\x00WAVX", 12) + "\x01\xA8\x9E" + "12345678";
  EXPECT_EQ(mono_audio_kind(data, 0), "wav");
  // The form tag at byte 8 counts as well: "RIFF" followed by "WAVX" is not a WAV.
  EXPECT_EQ(mono_audio_kind(data, 12), std::nullopt);
  EXPECT_EQ(mono_audio_kind(data, 24), std::nullopt) << "NCW needs 12 bytes too";
  EXPECT_EQ(mono_audio_kind(data + "9", 24), "ncw");
  EXPECT_EQ(mono_audio_kind(aiff(12), 0), "aiff");
  // At offset 2^64 - 1 the sum offset + 12 wraps to 11, which a plain comparison with the data
  // length would accept.
  EXPECT_EQ(mono_audio_kind(data, ~std::uint64_t{0}), std::nullopt);
  // A name field without any NUL gives all 256 units.
  std::string full = utf16le(std::string(254, 'n') + "  ");
  const Json toc = read_monolith_toc(monolith({{"", riff_blob(64), std::nullopt, full}}));
  EXPECT_EQ(toc["entries"][0]["name"], std::string(254, 'n'));
}

TEST(MonolithToc, TheLargestTableIsRead) {
  // 100000 is the highest count accepted, one below the refused 100001. The table alone takes
  // 64,000,000 bytes, so this test needs memory to match.
  std::vector<MonoEntry> entries(100000, MonoEntry{"n", NCW});
  const std::string data = monolith(entries);
  const Json toc = read_monolith_toc(data);
  ASSERT_FALSE(toc.is_null());
  EXPECT_EQ(toc["entries"].size(), 100000u);
  EXPECT_EQ(toc["entries"][99999]["kind"], "ncw");
}

TEST(MonolithSafeName, Cleaning) {
  // Only the part after the last slash or backslash is kept, and outer spaces and dots are
  // trimmed. Forbidden and control characters each become an underscore, while inner spaces and
  // non-ASCII letters stay. If nothing is left, as with "Folder/" or null, the result is
  // "sample.wav". The literal after \x01 is split because the "b" would otherwise be read as part
  // of the escape.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"Piano C3.wav", "Piano C3.wav"},
      {R"(C:\Lib\Kick:1?.wav)", "Kick_1_.wav"},
      {"  . . ", "sample.wav"},
      {"Folder/", "sample.wav"},
      {nullptr, "sample.wav"},
      {"a\x01"
       "b|c*d\"e<f>g.wav",
       "a_b_c_d_e_f_g.wav"},
      {" .hidden.wav. ", "hidden.wav"},
      {"Ünï  cödé.aif", "Ünï  cödé.aif"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mono_safe_name(in), out) << in.dump();
}

// Supplies a real stereo tone of 500 frames as payload bytes in wav_ and an output folder in
// dest_. The folder is created here because the extraction fails when it does not exist.
class MonolithExtract : public ::testing::Test {
 protected:
  MonolithExtract() : dir_("kontakt-extract") {
    scratch::make_tone(dir_.path() / "tone.wav", 500, "-b 16 -c 2");
    wav_ = slurp(dir_.path() / "tone.wav");
    dest_ = dir_.path() / "out";
    fs::create_directories(dest_);
  }
  ScratchDir dir_;
  std::string wav_;
  fs::path dest_;
};

TEST_F(MonolithExtract, NamesAreSafeAndUniqueAndFilesEqualTheirSlices) {
  // Clashes are numbered from the table index plus one and compared without regard to case. Entry
  // 7, the second "Kick.wav", would be 0008, but entry 4 already has that name, so it gets 0009.
  // Entry 8, "KICK.WAV", would then be 0009 and moves on to 0010. An extension is added only where
  // the name has none: "Tail" becomes "Tail.ncw", yet "Pad.wav" stays although it holds NCW data.
  const std::string data = monolith({{"Piano C3.wav", wav_},
                                     {"Tail", NCW},
                                     {"Body", aiff(40)},
                                     {"Kick.wav", wav_},
                                     {"Kick__0008.wav", wav_},
                                     {"nothing", std::string(20, 'z')},
                                     {"Pad.wav", NCW},
                                     {"Kick.wav", wav_},
                                     {"KICK.WAV", wav_},
                                     {" . ", aiff(40)}},
                                    1, std::nullopt, 4);
  const Json toc = read_monolith_toc(data);
  const Json out = extract_monolith_samples(data, toc, dest_.string());
  std::vector<std::string> names;
  for (const Json& s : out["samples"]) names.push_back(s["file_name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Piano C3.wav", "Tail.ncw", "Body.aif", "Kick.wav", "Kick__0008.wav",
                                             "Pad.wav", "Kick__0009.wav", "KICK__0010.WAV", "sample.wav"}))
      << "a clash takes the entry's number, or the next free one";
  // Nine of the ten entries are written. The unrecognised one, "nothing", is passed over and does
  // not count as a failure.
  EXPECT_EQ(out["written"], 9);
  EXPECT_EQ(out["reused"], 0);
  EXPECT_EQ(out["verified"], 9);
  EXPECT_EQ(out["failed"], Json::array());
  for (const Json& s : out["samples"]) {
    // The sample's own index must be used for the lookup. After the skipped entry 5, positions in
    // the sample list no longer match those in the table.
    const Json& entry = toc["entries"][s["index"].get<std::size_t>()];
    EXPECT_EQ(slurp(s["path"].get<std::string>()),
              data.substr(entry["abs_offset"].get<std::size_t>(), entry["size"].get<std::size_t>()))
        << s["file_name"];
  }
  int rc = 0;
  // The exit status of a pipeline is that of its last command, so rc tells whether grep found the
  // frame count of the fixture's tone.
  scratch::sh("sndfile-info " + scratch::q(dest_ / "Piano C3.wav") + " | grep -q 'Frames      : 500'", &rc);
  EXPECT_EQ(rc, 0);
  // No temporary is left beside the samples.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dest_)) files += entry.is_regular_file();
  EXPECT_EQ(files, 9u);

  // Again: everything is reused; a file of the wrong size is replaced.
  spit(dest_ / "Tail.ncw", "stale");
  // Reuse is decided per file: the 5 bytes of "stale" do not match the expected size, so that one
  // file is rewritten and the other eight are kept, yet all nine are verified again.
  const Json again = extract_monolith_samples(data, toc, dest_.string());
  EXPECT_EQ(again["written"], 1);
  EXPECT_EQ(again["reused"], 8);
  EXPECT_EQ(again["verified"], 9);
  // Only the front is compared, because an NCW payload keeps its whole slot and the file therefore
  // ends with filler bytes.
  EXPECT_EQ(slurp(dest_ / "Tail.ncw").substr(0, NCW.size()), NCW);
}

TEST_F(MonolithExtract, AWavSlotShorterThanItsHeaderIsWrittenAndReported) {
  // The next table entry starts 8 bytes in, so the slot holds only "RIFF" and the size.
  const std::string data = monolith({{"Short.wav", riff_blob(12, 100), 0}, {"junk", "WAVE" + std::string(20, 'j'), 8}});
  const Json toc = read_monolith_toc(data);
  ASSERT_EQ(toc["entries"][0]["size"], 8);
  const Json out = extract_monolith_samples(data, toc, dest_.string());
  // The short file is still listed as a sample. The failure is reported beside it, not in its
  // place.
  EXPECT_EQ(out["samples"].size(), 1u);
  EXPECT_EQ(out["verified"], 0);
  EXPECT_EQ(out["failed"], Json::array({Json{{"name", "Short.wav"}, {"error", "bad RIFF header"}}}));
}

TEST_F(MonolithExtract, AMissingFolderFailsEveryPayload) {
  const std::string data = monolith({{"a.wav", wav_}, {"b.ncw", NCW}});
  const Json out = extract_monolith_samples(data, read_monolith_toc(data), (dir_.path() / "missing").string());
  EXPECT_TRUE(out["samples"].empty());
  // Each payload gets its own failure record; the first error does not end the run. The wording of
  // the error is left open and only has to be non-empty.
  ASSERT_EQ(out["failed"].size(), 2u);
  EXPECT_EQ(out["failed"][0]["name"], "a.wav");
  EXPECT_FALSE(out["failed"][0]["error"].get<std::string>().empty());
}

TEST_F(MonolithExtract, TwoExtractionsAtOnceLeaveOnlyCompleteFiles) {
  std::vector<MonoEntry> entries;
  for (int i = 0; i < 40; ++i) entries.push_back({"S" + std::to_string(i) + ".wav", wav_});
  const std::string data = monolith(entries);
  const Json toc = read_monolith_toc(data);
  Json a, b;
  // Both threads only read data and toc and each assigns its own result, so the output folder is
  // the one thing they contend for. Both must be joined before a and b are read.
  std::thread first([&] { a = extract_monolith_samples(data, toc, dest_.string()); });
  std::thread second([&] { b = extract_monolith_samples(data, toc, dest_.string()); });
  first.join();
  second.join();
  EXPECT_EQ(a["failed"], Json::array());
  EXPECT_EQ(b["failed"], Json::array());
  std::size_t files = 0;
  // Every directory entry is counted and compared, so a leftover temporary or a half-written file
  // fails the test. The written and reused counts depend on how the threads interleave and are not
  // checked.
  for (const auto& entry : fs::directory_iterator(dest_)) {
    ++files;
    EXPECT_EQ(slurp(entry.path()), wav_) << entry.path();
  }
  EXPECT_EQ(files, 40u);
}

TEST_F(MonolithExtract, ThePrivateFolderIsNamedByTheContent) {
  const char* saved = std::getenv("QUILLMERE_USER_DATA");
  // The value is copied before setenv, which may invalidate the pointer from getenv. Afterwards
  // the pointer serves only to tell an unset variable from a set one.
  const std::string saved_value = saved ? saved : "";
  ::setenv("QUILLMERE_USER_DATA", (dir_.path() / "appdata").c_str(), 1);
  const auto folder = mono_extract_dir("monolith bytes");
  const auto other = mono_extract_dir("other bytes");
  // The environment belongs to the whole process, so it is restored before the first assertion: a
  // failing ASSERT_TRUE returns at once and would leave later tests with the changed folder.
  if (saved) ::setenv("QUILLMERE_USER_DATA", saved_value.c_str(), 1);
  else ::unsetenv("QUILLMERE_USER_DATA");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(fs::is_directory(*folder));
  // sha256("monolith bytes")
  const std::string digest = scratch::trimmed(scratch::sh("printf 'monolith bytes' | sha256sum | cut -d' ' -f1"));
  EXPECT_EQ(fs::path(*folder).filename().string(), digest + "-m1");
  EXPECT_EQ(fs::path(*folder).parent_path().filename(), "NKI");
  EXPECT_NE(folder, other);
}

TEST(MonolithNames, NotesAndHints) {
  using Note = std::optional<std::pair<int, int>>;
  // A note is a semitone and an octave and must be the last thing before the extension, with a
  // separator or accidental in front. The accidental may stand on either side of the letter. The
  // semitone is not folded into 0..11: Cb4 gives -1 and B#2 gives 12, both with the octave as
  // written. In "C#b3" the match is "#b3", 11 + 1 = 12.
  const std::vector<std::pair<std::string, Note>> notes = {
      {"Piano_C3.wav", Note({0, 3})},   {"Piano C#3.wav", Note({1, 3})},    {"Piano_Db-1.wav", Note({1, -1})},
      {"Piano-c-2.wav", Note({0, -2})}, {"Strings_bB2.wav", Note({10, 2})}, {"Synth#C3.wav", Note({1, 3})},
      {"E3.wav", Note({4, 3})},         {"Flute A3 .wav", Note({9, 3})},    {"Flute_Cb4.wav", Note({-1, 4})},
      {"Flute_B#2.wav", Note({12, 2})}, {"PianoC3.wav", std::nullopt},      {"Piano_C10.wav", std::nullopt},
      {"Piano_H3.wav", std::nullopt},   {"Piano_C3_2.wav", std::nullopt},   {"Piano_C#b3.wav", Note({12, 3})},
  };
  for (const auto& [name, note] : notes) EXPECT_EQ(mono_note_from_name(name), note) << name;

  const auto hint = [](Json s, Json o, Json v, Json r) {
    return Json{{"semitone", s}, {"octave", o}, {"vel_high", v}, {"round_robin", r}};
  };
  // Six hex digits may follow the note, and the first two are the velocity ceiling: "C37F0000" is
  // C3 with 7F = 127, "A#24000FF" is A#2 with 40 = 64. A value of 00 or FF lies outside 1..127 and
  // gives null, but the note still counts. A number after the underscore is the round robin.
  const std::vector<std::pair<std::string, Json>> hints = {
      {"Piano C37F0000_2.wav", hint(0, 3, 127, 2)},
      {"Piano_A#24000FF.wav", hint(10, 2, 64, nullptr)},
      {"Piano_C-17F0000.wav", hint(0, -1, 127, nullptr)},
      {"Piano_C3000000.wav", hint(0, 3, nullptr, nullptr)},
      {"Piano_C3FF0000.wav", hint(0, 3, nullptr, nullptr)},
      {"Piano C3.wav", hint(0, 3, nullptr, nullptr)},
      {"PianoC37F0000.wav", hint(nullptr, nullptr, nullptr, nullptr)},
  };
  for (const auto& [name, expected] : hints) EXPECT_EQ(mono_name_hints(name), expected) << name;
}

TEST(MonolithNames, FamilyNames) {
  // Notes, dynamics and numbers are taken off the end, but not without limit:
  // "Piano_C3_ff_p_mp_pp" loses three marks and keeps "_ff". A name with nothing left, such as
  // "C3" or "123", falls back to the fixed family name.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"Piano C37F0000_2.wav", "Piano"},
      {"Cello ff C2.wav", "Cello"},
      {"Pad_mf.wav", "Pad"},
      {"Bass_01.wav", "Bass"},
      {"Violin Sus #2.wav", "Violin Sus"},
      {"Bass pp3 C1 ff.wav", "Bass"},
      {"Strings_A3_mf_2.wav", "Strings_A3_mf"},
      {"Piano_C3_ff_p_mp_pp.wav", "Piano_C3_ff"},
      {"Harp.wav", "Har"},
      {"Staff_C3.wav", "Sta"},
      {"C3.wav", "Kontakt Auto-Named"},
      {"123.wav", "Kontakt Auto-Named"},
      {"", "Kontakt Auto-Named"},
      {nullptr, "Kontakt Auto-Named"},
  };
  for (const auto& [name, family] : cases) EXPECT_EQ(mono_group_name(name), family) << name.dump();
}

TEST(MonolithLayout, KeyRanges) {
  using Ranges = std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>>;
  // The border between neighbouring roots is their midpoint rounded down, and it belongs to the
  // lower one: (60 + 64) / 2 = 62. The outer ranges reach to 0 and 127. Roots may come unsorted or
  // repeated.
  EXPECT_EQ(mono_spread_key_ranges({60, 64}), (Ranges{{60, {0, 62}}, {64, {63, 127}}}));
  EXPECT_EQ(mono_spread_key_ranges({63, 60}), (Ranges{{60, {0, 61}}, {63, {62, 127}}}));
  EXPECT_EQ(mono_spread_key_ranges({60, 61}), (Ranges{{60, {0, 60}}, {61, {61, 127}}}));
  EXPECT_EQ(mono_spread_key_ranges({48, 60, 60, 72}), (Ranges{{48, {0, 54}}, {60, {55, 66}}, {72, {67, 127}}}));
  EXPECT_EQ(mono_spread_key_ranges({5}), (Ranges{{5, {0, 127}}}));
  EXPECT_TRUE(mono_spread_key_ranges({}).empty());
}

TEST(MonolithLayout, VelocityBands) {
  // The group is taken by value because mono_velocity_bands writes low_vel and high_vel into its
  // argument. The members keep their order, so results can be compared by position.
  const auto bands = [](Json group) {
    mono_velocity_bands(group);
    std::vector<std::pair<int, int>> out;
    for (const Json& m : group) out.emplace_back(m["low_vel"].get<int>(), m["high_vel"].get<int>());
    return out;
  };
  const auto members = [](std::vector<Json> ceilings) {
    Json g = Json::array();
    for (const Json& c : ceilings) g.push_back(Json{{"vel_high", c}});
    return g;
  };
  using V = std::vector<std::pair<int, int>>;
  // Distinct ceilings are sorted, and each band starts one above the ceiling before it: 40 gives
  // 1..40, and 100 starts at 41. The highest band is stretched to 127, and a member with no
  // ceiling beside others that have one gets the full range.
  EXPECT_EQ(bands(members({100, 40, nullptr})), (V{{41, 127}, {1, 40}, {1, 127}}));
  EXPECT_EQ(bands(members({30})), (V{{1, 127}}));
  // Equal ceilings share one band, so both members with 2 get 2..2.
  EXPECT_EQ(bands(members({1, 2, 3, 2})), (V{{1, 1}, {2, 2}, {3, 127}, {2, 2}}));
  // Without any ceiling the range is split evenly, band i of n ending at 127 * i / n rounded: 63.5
  // gives 64 for two members, 42.33 and 84.67 give 42 and 85 for three. A ceiling of 0 counts as
  // none.
  EXPECT_EQ(bands(members({nullptr, nullptr})), (V{{1, 64}, {65, 127}}));
  EXPECT_EQ(bands(members({nullptr, 0, nullptr})), (V{{1, 42}, {43, 85}, {86, 127}}));
  EXPECT_EQ(bands(members({nullptr, nullptr, nullptr, nullptr})), (V{{1, 32}, {33, 64}, {65, 95}, {96, 127}}));
  EXPECT_EQ(bands(members(std::vector<Json>(5, nullptr))), (V{{1, 25}, {26, 51}, {52, 76}, {77, 102}, {103, 127}}));
  EXPECT_EQ(bands(members({nullptr})), (V{{1, 127}}));
  // More members than velocities: every band stays inside 1..127, low <= high.
  for (std::size_t n : {128u, 200u, 300u}) {
    const V many = bands(members(std::vector<Json>(n, nullptr)));
    for (const auto& [lo, hi] : many) {
      EXPECT_GE(lo, 1);
      EXPECT_LE(lo, hi);
      EXPECT_LE(hi, 127);
    }
    EXPECT_EQ(many.back().second, 127);
  }
}

TEST(MonolithOctave, NoteNames) {
  // The convention fixes the octave number of MIDI 60, and an unknown one behaves like the
  // scientific one. There 127 is 10 * 12 + 7, a G in octave 10 - 1 = 9. Values outside 0..127 are
  // clamped first, so -5 reads as 0 and 200 as 127.
  const std::vector<std::tuple<std::int64_t, std::string, std::string>> cases = {
      {60, "kontakt_c3_60", "C3"},    {60, "scientific_c4_60", "C4"},  {60, "middle_c_c2_60", "C2"},
      {60, "middle_c_c5_60", "C5"},   {60, "nonsense", "C4"},          {61, "scientific_c4_60", "C#4"},
      {0, "scientific_c4_60", "C-1"}, {0, "kontakt_c3_60", "C-2"},     {127, "scientific_c4_60", "G9"},
      {127, "middle_c_c5_60", "G10"}, {-5, "scientific_c4_60", "C-1"}, {200, "scientific_c4_60", "G9"},
  };
  for (const auto& [midi, convention, name] : cases) EXPECT_EQ(midi_to_note_name(midi, convention), name);
  EXPECT_EQ(midi_to_note_name(60), "C4");
  EXPECT_EQ(format_source_note(1, 3), "C#3");
  EXPECT_EQ(format_source_note(10, 2), "A#2");
  // The semitone is folded into 0..11 and the octave is printed as given.
  EXPECT_EQ(format_source_note(-1, 4), "B4");
  EXPECT_EQ(format_source_note(12, 2), "C2");
}

// A sox tone with a smpl chunk whose unity note is `unity` (none: no chunk).
void tone_with_unity(const fs::path& path, double hz, std::optional<std::uint32_t> unity, double seconds = 0.2) {
  int rc = 0;
  const std::string out = scratch::sh("sox -n -r 44100 -b 16 -c 1 " + scratch::q(path) + " synth " +
                                          std::to_string(seconds) + " sine " + std::to_string(hz) + " vol 0.5",
                                      &rc);
  if (rc != 0) throw std::runtime_error(out);
  if (!unity) return;
  std::string wav = slurp(path);
  // Nine 32-bit fields make up the 36 bytes. The unity note is the fourth, after the sample period
  // in nanoseconds, and the loop count is zero.
  std::string smpl = "smpl" + le32(36);
  for (std::uint32_t v : {0u, 0u, 22675u, *unity, 0u, 0u, 0u, 0u, 0u}) smpl += le32(v);
  wav += smpl;
  // The RIFF size must be brought up to date after the append, or a reader that goes by it stops
  // before the new chunk.
  wav.replace(4, 4, le32(static_cast<std::uint32_t>(wav.size() - 8)));
  spit(path, wav);
}

TEST(MonolithOctave, TheFileConventionFollowsTheMetadata) {
  ScratchDir dir("kontakt-octave");
  // The tone is 440 Hz whatever the name or unity note says, so the answers below can come only
  // from the metadata. The unity note is part of the path to keep items of one name in separate
  // files.
  const auto item = [&](const std::string& name, std::optional<std::uint32_t> unity, const std::string& kind = "wav") {
    const fs::path path = dir.path() / (name + "-" + std::to_string(unity.value_or(999)) + ".wav");
    tone_with_unity(path, 440.0, unity, 0.05);
    return Json{{"kind", kind}, {"file_name", name}, {"path", path.string()}};
  };
  using R = std::pair<int, bool>;
  // The number is the octave offset in unity = 12 * (octave + 1 + offset) + semitone. For C3 and
  // 60 that is 12 * (3 + 1 + 1), offset 1. The flag tells whether any file gave evidence; without
  // it the offset is 1.
  EXPECT_EQ(mono_calibrate_octave(Json::array({item("Piano_C3.wav", 60)})), R(1, true));
  EXPECT_EQ(mono_calibrate_octave(Json::array({item("Piano_C3.wav", 48)})), R(0, true));
  EXPECT_EQ(mono_calibrate_octave(Json::array({item("Piano_C3.wav", 72)})), R(2, true));
  EXPECT_EQ(mono_calibrate_octave(Json::array({item("Piano_C3.wav", 36)})), R(-1, true));
  EXPECT_EQ(mono_calibrate_octave(Json::array({item("Piano_C3.wav", 0)})), R(1, false));
  EXPECT_EQ(mono_calibrate_octave(Json::array({item("Piano_C3.wav", std::nullopt)})), R(1, false));
  EXPECT_EQ(mono_calibrate_octave(Json::array({item("Piano_C3.wav", 48, "aiff")})), R(1, false));
  // One vote each for offset 0 (C3 at 48) and offset 1 (D3 at 62 = 12 * 5 + 2): the tie goes to 1.
  EXPECT_EQ(mono_calibrate_octave(Json::array({item("Piano_C3.wav", 48), item("Piano_D3.wav", 62)})), R(1, true));
  // 50 is two semitones away from any C, which no octave offset explains, so the file gives no
  // vote.
  EXPECT_EQ(mono_calibrate_octave(Json::array({item("Piano_C3.wav", 50)})), R(1, false));
}

TEST(MonolithOctave, AFamilyNamedAnOctaveOffIsCorrectedByMeasuredPitch) {
  ScratchDir dir("kontakt-family");
  // Tones at MIDI 48, 52 and 55 (C3, E3, G3) named as if they were an octave higher.
  Json members = Json::array();
  const std::vector<std::pair<double, int>> tones = {{130.8128, 60}, {164.8138, 64}, {195.9977, 67}};
  for (std::size_t i = 0; i < tones.size(); ++i) {
    const fs::path path = dir.path() / ("Tone" + std::to_string(i) + ".wav");
    // Without a smpl chunk the pitch can be learned only from the sound itself, here a full second
    // of it.
    tone_with_unity(path, tones[i].first, std::nullopt, 1.0);
    members.push_back(Json{
        {"root_source", "filename"}, {"root", tones[i].second}, {"item", {{"kind", "wav"}, {"path", path.string()}}}});
  }
  const Json result = calibrate_family_octave(members);
  // Each probe compares the measured note with the named root, 48 - 60 = -12, and all three agree
  // on the same whole octave.
  EXPECT_EQ(result["shift"], -12) << result.dump();
  EXPECT_EQ(result["probes"], 3);
  EXPECT_EQ(result["agreed"], 3);
  EXPECT_EQ(result["deltas"], Json::array({-12, -12, -12}));

  // One candidate only: nothing is measured.
  EXPECT_EQ(calibrate_family_octave(Json::array({members[0]})),
            (Json{{"shift", 0}, {"probes", 0}, {"agreed", 0}, {"deltas", Json::array()}}));
  // A file that is no audio gives no root.
  spit(dir.path() / "empty.wav", "");
  EXPECT_EQ(detect_root_from_audio((dir.path() / "empty.wav").string()),
            std::make_pair(std::optional<std::int64_t>(), 0.0));
  const auto [root, confidence] = detect_root_from_audio(members[0]["item"]["path"].get<std::string>());
  EXPECT_EQ(root, 48);
  EXPECT_GE(confidence, PITCH_MIN_CONFIDENCE);
}

}  // namespace
}  // namespace qm::formats::kontakt
