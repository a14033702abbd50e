// The X7L export end to end on builder templates with sox-made sources: the
// output read back by the importer, the template's other items kept byte for
// byte, the result record, refusals that write nothing, and streaming with a
// tiny group cache.
#include <sndfile.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "../../common/sample_bytes.hpp"
#include "../scratch_support.hpp"
#include "formats/x7l/x7l_export.hpp"
#include "formats/x7l/x7l_file.hpp"
#include "formats/x7l/x7l_import.hpp"
#include "formats/x7l/x7l_keybank.hpp"
#include "model/audio_convert.hpp"
#include "model/region_schema.hpp"
#include "x7l_builder.hpp"

namespace qm::formats::x7l {
namespace {

namespace fs = std::filesystem;
using scratch::ScratchDir;
using scratch::slurp;

// Drives export_x7l against small template libraries and judges the result from outside: the
// written file is parsed again with X7LFile, imported with read_x7l, or compared byte for byte
// with the template or with another export. The fixture gives each test a scratch folder with a
// template, three tones and a symlink to the first, plus a region list that uses all four. Tests
// either change the options, the regions or the template before exporting, or hook on_region to
// interfere while the PCM is being written. The last suite has no fixture, because each of its
// cases edits the template's elements first.
std::vector<std::string> payloads(const X7LFile& x7l, const std::string& tag) {
  std::vector<std::string> out;
  for (const Item& item : iter_items(x7l.bytes(), *x7l.block_offset(tag))) {
    out.push_back(x7l.bytes().read(item.payload_offset, item.payload_length));
  }
  return out;
}

// Every frame of a file as libsndfile's 16-bit reading gives it, interleaved.
std::vector<short> shorts(const fs::path& path) {
  // libsndfile wants the format field zeroed before a file is opened for reading.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  // The buffer is sized in samples, but sf_readf_short counts frames, so the channel count belongs
  // only here.
  std::vector<short> all(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_short(f, all.data(), info.frames);
  sf_close(f);
  return all;
}

// Members are initialised in the order they are declared, so dir has to stay ahead of the paths
// that are built from it.
class X7LExport : public ::testing::Test {
 protected:
  ScratchDir dir{"x7l-export"};
  std::string tpl = (dir / "template.X7L").string();
  std::string out = (dir / "out.X7L").string();
  fs::path a = dir / "a.wav", b = dir / "b.wav", c = dir / "c.wav", link = dir / "link.wav";

  // The sources differ on purpose: a is 16-bit mono with 2000 frames, b is stereo at 48000 Hz with
  // 1500, c is 24-bit with 1000. Together they trigger the conversion and mixed-rate warnings that
  // the first test expects.
  void SetUp() override {
    x7ltest::write_library(tpl, x7ltest::sample_library());
    scratch::make_tone(a, 2000, "-b 16 -c 1", 44100);
    scratch::make_tone(b, 1500, "-b 16 -c 2", 48000);
    scratch::make_tone(c, 1000, "-b 24 -c 1", 44100);
    fs::create_symlink(a, link);
  }

  // The list is not sorted by key: the link region comes last but plays the lowest notes, 0-35,
  // which shows that the writer keeps the order of the list. The four ranges meet without
  // overlapping and fill 0-127.
  qm::Json regions() const {
    return qm::Json::array({
        {{"absolute_path", a.string()},
         {"lokey", 36},
         {"hikey", 59},
         {"pitch_keycenter", 48},
         {"loop_mode", "loop_forward"},
         {"loop_start", 100},
         {"loop_end", 1500}},
        {{"absolute_path", b.string()},
         {"lokey", 60},
         {"hikey", 84},
         {"pitch_keycenter", 72},
         {"tune", 0.5},
         {"sampleStart", 100},
         {"sampleEnd", 1200}},
        {{"absolute_path", c.string()}, {"lokey", 85}, {"hikey", 127}, {"pitch_keycenter", 96}},
        {{"absolute_path", link.string()}, {"lokey", 0}, {"hikey", 35}, {"pitch_keycenter", 30}},
    });
  }

  // Turns a refusal into its message so that tests can compare text. Only X7LExportError is
  // caught; another exception type escapes and fails the test, and a successful export gives "no
  // refusal".
  std::string refusal(const std::string& template_path, const qm::Json& regs, const std::string& out_path,
                      const X7LExportOptions& options = {}) {
    try {
      export_x7l(template_path, regs, out_path, options);
    } catch (const X7LExportError& e) {
      return e.what();
    }
    return "no refusal";
  }
};

TEST_F(X7LExport, TheLibraryReadsBackWithTheProjectsSamples) {
  X7LExportOptions options;
  options.waveform_name = "My Piano";
  const qm::Json result = export_x7l(tpl, regions(), out, options);

  // The keys are compared as a sequence, so their order in the record is part of what is pinned,
  // not just their presence.
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "size_bytes", "ysfc_version", "blocks_replaced", "template",
                                            "waveform_index", "waveform_replaced", "waveform_name", "regions_exported",
                                            "keybanks_written", "stereo_regions", "template_keybanks_replaced",
                                            "template_elements_muted", "pcm_bytes", "warnings", "hardware_verified"}));
  EXPECT_EQ(result["blocks_replaced"], qm::Json({"DPFM", "DWFM", "DWIM", "EWFM"}));
  EXPECT_EQ(result["waveform_index"], 0);
  EXPECT_EQ(result["waveform_replaced"], "Grand Piano");
  EXPECT_EQ(result["waveform_name"], "My Piano");
  EXPECT_EQ(result["regions_exported"], 4);
  // Four regions need five key banks because the stereo file takes one for each channel: index 0
  // is a, 1 and 2 are b, 3 is c and 4 is the link.
  EXPECT_EQ(result["keybanks_written"], 5);
  EXPECT_EQ(result["stereo_regions"], 1);
  EXPECT_EQ(result["template_keybanks_replaced"], 2);
  EXPECT_EQ(result["template_elements_muted"], qm::Json({"part 1 element 2 (Stereo Pad)"}));
  // Two bytes for each of 8000 samples, 16000 in all. The stereo file counts its 1500 frames
  // twice, and the linked file is stored again with its own 2000.
  EXPECT_EQ(result["pcm_bytes"], 2 * (2000 + 2 * 1500 + 1000 + 2000));
  EXPECT_EQ(result["hardware_verified"], false);
  const qm::Json& w = result["warnings"];
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[0], "1 sample(s) were converted to 16-bit: the container's wave format is 16-bit linear and cannot "
                  "hold more.");
  // The dither line is optional, so next points at the line expected after it: index 1 without it,
  // 2 with it. The size check at the end then rules out extra warnings in both cases.
  std::size_t next = 1;
  if (w[1].get<std::string>().find("with dither") != std::string::npos) {
    EXPECT_EQ(w[1].get<std::string>().rfind("1 sample(s) reduced to 16-bit with dither (", 0), 0u);
    next = 2;
  }
  EXPECT_EQ(w[next], "Samples use more than one sample rate (44100 Hz, 48000 Hz); each key bank keeps its own rate, "
                     "which some hardware may not expect.");
  EXPECT_EQ(w[next + 1], "1 element(s) of the template performance that played other waves on top of your samples "
                         "were switched off: part 1 element 2 (Stereo Pad).");
  EXPECT_EQ(w.size(), next + 2);

  const X7LFile written(out);
  EXPECT_EQ(written.waveforms[0]["name"], "My Piano");
  EXPECT_EQ(written.waveforms[0]["keybank_count"], 5);
  const qm::Json& kb = written.waveforms[0]["keybanks"];
  // In a key bank 0 is the looping mode; a bank without a loop holds 1.
  EXPECT_EQ(kb[0]["loop_mode"], 0);
  EXPECT_EQ(kb[0]["loop_start"], 100);
  EXPECT_EQ(kb[0]["loop_end"], 1500);
  // The region's tune is in semitones, so 0.5 comes back as 50 cents.
  EXPECT_EQ(kb[1]["fine_tune_cents"], 50.0);
  EXPECT_EQ(kb[1]["play_start"], 100);
  // Without a loop this field marks the last frame played, while sampleEnd is the frame after it:
  // 1200 is stored as 1199, and the import below turns it back into 1200.
  EXPECT_EQ(kb[1]["loop_end"], 1199);
  // Sample numbers start at 1 and run on through both channels of the stereo file, so the bank at
  // index 2 has number 3.
  EXPECT_EQ(kb[2]["sample_number"], 3);
  EXPECT_EQ(kb[4]["root_key"], 30);
  const auto imported = read_x7l(out, (dir / "extract").string());
  ASSERT_TRUE(imported.has_value());
  const qm::Json& r = (*imported)["regions"];
  // The two banks of the stereo file come back as one region, so five banks give four regions
  // again.
  ASSERT_EQ(r.size(), 4u);
  struct Want {
    int lokey, hikey, root;
    double tune;
    const char* loop_mode;
    int offset;
    fs::path source;
    std::int64_t end;  // the frame after the last one played; -1: the sample's end
  };
  // The fourth row names a as its source, since the link leads to the same audio.
  const std::vector<Want> wants = {{36, 59, 48, 0.0, "loop_forward", 0, a, -1},
                                   {60, 84, 72, 0.5, "loop_off", 100, b, 1200},
                                   {85, 127, 96, 0.0, "loop_off", 0, c, -1},
                                   {0, 35, 30, 0.0, "loop_off", 0, a, -1}};
  for (std::size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i]["lokey"], wants[i].lokey);
    EXPECT_EQ(r[i]["hikey"], wants[i].hikey);
    EXPECT_EQ(r[i]["pitch_keycenter"], wants[i].root);
    EXPECT_DOUBLE_EQ(r[i]["tune"].get<double>(), wants[i].tune);
    EXPECT_EQ(r[i]["loop_mode"], wants[i].loop_mode);
    EXPECT_EQ(r[i]["offset"], wants[i].offset);
    // The span a zone plays of the sample it shares, as every writer reads it.
    const std::int64_t frames = r[i]["sample_length"].get<std::int64_t>();
    EXPECT_EQ(model::region_trim(r[i], frames),
              model::FrameSpan(wants[i].offset, wants[i].end < 0 ? frames : wants[i].end));
    // The 24-bit file is left out of the sample comparison: its reduction to 16 bits may include
    // dither, so its values need not match a plain 16-bit reading.
    if (wants[i].source != c) {
      EXPECT_EQ(shorts(r[i]["absolute_path"].get<std::string>()), shorts(wants[i].source));
    }
  }
  EXPECT_EQ(r[0]["loop_start"], 100);
  EXPECT_EQ(r[0]["loop_end"], 1500);

  // The whole-library reader is a second way in, and it must show the new waveform name as its
  // first layer.
  const qm::Json library = read_x7l_library(out, (dir / "extract").string());
  EXPECT_EQ(library["layers"][0], "My Piano");
}

TEST_F(X7LExport, EverythingElseIsTheTemplates) {
  const qm::Json result = export_x7l(tpl, regions(), out);
  // No name was given in the options, so the waveform keeps the one it had in the template.
  EXPECT_EQ(result["waveform_name"], result["waveform_replaced"]);
  const X7LFile before(tpl), after(out);
  // Only waveform 0 is the target; the key banks and PCM of waveform 1 must come through
  // untouched.
  EXPECT_EQ(payloads(after, "DWFM")[1], payloads(before, "DWFM")[1]);
  EXPECT_EQ(payloads(after, "DWIM")[1], payloads(before, "DWIM")[1]);
  for (const char* tag : {"EWFM", "EWIM"}) {
    const auto old_entries = payloads(before, tag), new_entries = payloads(after, tag);
    ASSERT_EQ(old_entries.size(), new_entries.size());
    // The first eight bytes of an entry are the size and offset of its data. These change when the
    // target's data gets a new length, so the comparison starts behind them, at the program id.
    for (std::size_t i = 0; i < old_entries.size(); ++i) EXPECT_EQ(new_entries[i].substr(8), old_entries[i].substr(8));
  }
  // Performance entries are compared in full, size and offset included, because switching an
  // element off overwrites a byte in place and moves nothing.
  EXPECT_EQ(payloads(after, "EPFM"), payloads(before, "EPFM"));
  // The new key-bank table and PCM item of the target.
  const std::string dwfm = payloads(after, "DWFM")[0];
  // The table opens with its count in little-endian order, 5, followed by 64 bytes for each key
  // bank: 4 + 5 * 64 = 324.
  EXPECT_EQ(dwfm.substr(0, 4), std::string("\x05\0\0\0", 4));
  EXPECT_EQ(dwfm.size(), 4u + 5 * 64);
  const std::string dwim = payloads(after, "DWIM")[0];
  // The PCM item counts in big-endian order, unlike the table above: five blobs, the first of 4000
  // bytes for the 2000 frames of a.
  EXPECT_EQ(dwim.substr(0, 8), x7ltest::be32(5) + x7ltest::be32(4000));
  // In the performance only the switched-off element's switch differs.
  const std::string old_perf = payloads(before, "DPFM")[0], new_perf = payloads(after, "DPFM")[0];
  ASSERT_EQ(old_perf.size(), new_perf.size());
  // The offset comes from parsing the template, and the equal sizes checked above make it valid in
  // the new payload too.
  const std::size_t muted = before.performances[0]["elements"][1]["raw_offset"].get<std::size_t>();
  for (std::size_t i = 0; i < old_perf.size(); ++i) {
    if (i != muted) {
      EXPECT_EQ(old_perf[i], new_perf[i]) << i;
    }
  }
  EXPECT_EQ(new_perf[muted], '\0');
}

TEST_F(X7LExport, TheSameInputGivesTheSameFile) {
  export_x7l(tpl, regions(), out);
  const std::string first = slurp(out);
  // A region of the first file after the others: the file is read again
  // when the cache cannot keep it.
  qm::Json regs = regions();
  regs.push_back(regs[0]);
  X7LExportOptions tiny;
  // One byte is too little to hold any decoded file, so the repeated first file has to be read a
  // second time.
  tiny.group_cache_bytes = 1;
  std::vector<std::size_t> ticks;
  tiny.on_region = [&](std::size_t done) { ticks.push_back(done); };
  const std::string out2 = (dir / "out2.X7L").string(), out3 = (dir / "out3.X7L").string();
  export_x7l(tpl, regs, out2, tiny);
  export_x7l(tpl, regs, out3);
  EXPECT_EQ(slurp(out2), slurp(out3));
  // The callback gets the number of regions already finished, before the next one starts: five
  // regions give 0 to 4, and no call reports 5.
  EXPECT_EQ(ticks, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  // The earlier output is still at this path, so this also covers replacing an existing file.
  export_x7l(tpl, regions(), out, tiny);
  EXPECT_EQ(slurp(out), first);
}

// The route hands the writer records of its own, which it lets go once its
// key banks are planned: the library and the answer must be those of the
// same records lent, whatever the records hold.
TEST_F(X7LExport, RecordsTakenOverWriteTheLibraryOfTheSameRecordsLent) {
  qm::Json regs = regions();
  regs.push_back(regs[0]);  // its file again, from the cache
  regs.push_back({{"absolute_path", b.string()},
                  {"lokey", 61},
                  {"hikey", 61},
                  {"pitch_keycenter", 61},
                  {"pitch_keytrack", 50},
                  {"chokeGroup", 2}});  // folded onto its key, choke said
  regs.push_back({{"absolute_path", c.string()}, {"lokey", 20}, {"hikey", 30}, {"pitch_keytrack", 0}});
  regs.push_back({{"absolute_path", a.string()}, {"trigger", "release"}});  // no note-on: left out
  regs.push_back({{"absolute_path", nullptr}, {"lokey", 10}});              // no audio: left out
  const qm::Json lent = export_x7l(tpl, regs, out);
  const std::string taken_out = (dir / "taken.X7L").string();
  // The taking call empties the array it is given, so it gets a copy and regs stays usable.
  qm::Json handed = regs;
  qm::Json taken = export_x7l_taking(tpl, handed, taken_out);
  EXPECT_EQ(slurp(taken_out), slurp(out));
  EXPECT_EQ(taken["path"], taken_out);
  // The path is the one field that has to differ between the two runs; it is checked first and
  // then levelled so the rest can be compared as a whole.
  taken["path"] = lent["path"];
  EXPECT_EQ(taken, lent);
  EXPECT_GE(lent["warnings"].size(), 2u) << lent;
  // After the call the caller's array is null or empty, so nothing may read the records from it
  // any more.
  EXPECT_TRUE(handed.is_null() || handed.empty()) << "the records were kept: " << handed.size();
}

TEST_F(X7LExport, LoopsPastTheEndAndOtherKeyBankLayoutsAreWarnedOf) {
  x7ltest::write_library(tpl, x7ltest::sample_library("motif"));
  // The loop runs from 2500 to 3000 in a file of 2000 frames, so it cannot be kept. The region is
  // still exported, which the loop mode of 1 below confirms.
  qm::Json regs = qm::Json::array(
      {{{"absolute_path", a.string()}, {"loop_mode", "loop_forward"}, {"loop_start", 2500}, {"loop_end", 3000}}});
  const qm::Json result = export_x7l(tpl, regs, out);
  const qm::Json& w = result["warnings"];
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[0], "1 region(s) loop past the end of their sample; they were written without a loop.");
  // The layout warning names the waveform being replaced, and the export goes on all the same.
  EXPECT_EQ(w[1], "The template's waveform 'Grand Piano' uses the MOTIF key-bank layout, but the new key banks are "
                  "written in the MONTAGE layout; an instrument of that family may not read this library.");
  const X7LFile written(out);
  EXPECT_EQ(written.waveforms[0]["keybanks"][0]["loop_mode"], 1);
  EXPECT_EQ(written.waveforms[1]["keybank_count"], 2);  // the MOTIF waveform that stays reads as before
}

// A float source above full scale is lowered to it; the answer names it
// with the gain.
TEST_F(X7LExport, ASourceLoweredToFullScaleIsNamed) {
  x7ltest::write_library(tpl, x7ltest::sample_library());
  const fs::path hot = fs::path(a).parent_path() / "hot.wav";
  namespace b = qm::test::bytes;
  // The float samples peak at 1.5, above the full scale of 1.0 that 16-bit audio can hold.
  b::spit(hot, b::riff(b::fmt_chunk(44100, 1, 32, true) + b::data_float(b::float_overs(2000, 1.5f))));
  const qm::Json result = export_x7l(tpl, qm::Json::array({{{"absolute_path", hot.string()}}}), out);
  const qm::Json& w = result["warnings"];
  // The line is searched for by its start because its position among the warnings and the exact
  // gain are not pinned.
  const auto said = std::find_if(w.begin(), w.end(), [](const qm::Json& line) {
    return line.get<std::string>().rfind("hot.wav: lowered by ", 0) == 0;
  });
  ASSERT_NE(said, w.end()) << w.dump();
  EXPECT_NE(said->get<std::string>().find(" dB to full scale"), std::string::npos);

  // Many such sources are one line, counted with the first names.
  qm::Json many = qm::Json::array();
  for (int k = 0; k < 5; ++k) {
    const fs::path one = fs::path(a).parent_path() / ("hot" + std::to_string(k) + ".wav");
    b::spit(one, b::riff(b::fmt_chunk(44100, 1, 32, true) + b::data_float(b::float_overs(2000, 1.5f + 0.1f * k))));
    // Each source gets two keys of its own, 40-41 for the first up to 48-49 for the fifth, so no
    // region overlaps another.
    many.push_back({{"absolute_path", one.string()}, {"lokey", 40 + 2 * k}, {"hikey", 41 + 2 * k}});
  }
  const qm::Json all = export_x7l(tpl, many, out)["warnings"];
  std::vector<std::string> lowered;
  for (const qm::Json& line : all)
    if (line.get<std::string>().find("lowered") != std::string::npos) lowered.push_back(line.get<std::string>());
  // Five lowered files must give exactly one line: three names and "2 more". A separate line for a
  // single file would also contain "lowered" and make the list too long.
  EXPECT_EQ(lowered, (std::vector<std::string>{"5 source(s) peaked above full scale and were lowered to it (hot0.wav, "
                                               "hot1.wav, hot2.wav and 2 more)."}))
      << all.dump();
}

TEST_F(X7LExport, RefusalsWriteNothing) {
  // A marker stands where the output would go, so that any write by a refused export shows up as
  // changed bytes.
  x7ltest::write_bytes(out, "earlier export");
  const fs::path alias = dir / "alias.X7L";
  fs::create_symlink(tpl, alias);
  // Differs from the template's name only in case. It must be refused even where the file system
  // tells the two apart and no such file exists.
  const std::string upper = (dir / "TEMPLATE.X7L").string();
  qm::Json release = regions();
  for (auto& region : release) region["release_trigger"] = true;
  X7LExportOptions bad_waveform;
  // The template has two waveforms, so the valid indices are 0 and 1.
  bad_waveform.waveform = 9;
  struct Case {
    std::string template_path, out_path;
    qm::Json regions;
    X7LExportOptions options;
    std::string message;
  };
  const std::vector<Case> cases = {
      {(dir / "none.X7L").string(), out, regions(), {}, "Template X7L not found: " + (dir / "none.X7L").string()},
      {tpl,
       alias.string(),
       regions(),
       {},
       "'alias.X7L' is the template library itself; choose another project name or folder."},
      {tpl,
       upper,
       regions(),
       {},
       "'TEMPLATE.X7L' is the template library itself; choose another project name or folder."},
      {tpl, out, qm::Json::array(), {}, "No region has a resolved audio file to export"},
      {tpl,
       out,
       qm::Json::parse(R"([{"lokey": 1, "absolute_path": ""}])"),
       {},
       "No region has a resolved audio file to export"},
      {tpl, out, release, {}, ""},
      {tpl, out, regions(), bad_waveform, "Template waveform index 9 out of range (0..1)"},
  };
  for (const Case& c : cases) {
    const std::string message = refusal(c.template_path, c.regions, c.out_path, c.options);
    // An empty message marks the release case, where only the beginning of the text is compared;
    // its count of 4 shows that every region was left out.
    if (c.message.empty()) {
      EXPECT_EQ(message.rfind("Nothing X7L can play at note-on: 4 Note Off (release) region(s) were left out", 0), 0u)
          << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(slurp(out), "earlier export");
  }
  // The refused name must not have been created either.
  EXPECT_FALSE(fs::exists(upper));
}

TEST_F(X7LExport, AFailureWhileThePcmIsWrittenLeavesNothing) {
  x7ltest::write_bytes(out, "earlier export");
  X7LExportOptions stop;
  // Throwing from the callback is how a caller cancels. By the third call two regions have been
  // written, so the export stops with PCM already put out, and the exception reaches the caller
  // with its own type.
  stop.on_region = [](std::size_t done) {
    if (done == 2) throw qm::RuntimeError("cancelled");
  };
  EXPECT_THROW(export_x7l(tpl, regions(), out, stop), qm::RuntimeError);
  X7LExportOptions shorter;
  shorter.on_region = [&](std::size_t done) {
    // Replaces c after the first region, when its length is already planned but its samples are
    // still to be read: 500 frames are found where 1000 were counted. The export must notice
    // instead of writing a library whose sizes are wrong.
    if (done == 1) scratch::make_tone(c, 500, "-b 24 -c 1", 44100);
  };
  EXPECT_EQ(refusal(tpl, regions(), out, shorter), c.string() + " changed while it was exported; nothing was written.");
  EXPECT_EQ(slurp(out), "earlier export");
  std::vector<std::string> names;
  // Listing the folder proves that neither failed run left a partial or temporary file beside the
  // old output. The names are sorted because directory order is unspecified.
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.wav", "b.wav", "c.wav", "link.wav", "out.X7L", "template.X7L"}));
}

}  // namespace
}  // namespace qm::formats::x7l

namespace qm::formats::x7l {
namespace {

// A template whose piano element plays only notes 40-80, velocity 20-127:
// samples reaching past it are cut to it on the instrument, and the answer
// says which notes and velocities are lost, whether or not another element
// was switched off on the way.
TEST(X7LExportLimits, RegionsPastTheKeptElementsLimitsAreNamed) {
  ScratchDir dir("x7l-limits");
  const fs::path wav = dir / "a.wav";
  scratch::make_tone(wav, 2000, "-b 16 -c 1", 44100);
  struct Case {
    const char* what;
    bool with_pad;  // a second element on another wave, switched off by the export
    int lokey, hikey, lovel;
    std::string lost;                                   // empty: no warning
    std::string kept = "notes 40-80, velocity 20-127";  // what the piano plays once written
  };
  // The lost range is the smallest box around all that is cut off. With keys 30-90 on a piano
  // playing 40-80, notes 30-39 and 81-90 are lost and reported together as 30-90. In the second
  // case every note sounds but velocities 1-19 do not, so only those are named.
  const std::vector<Case> cases = {
      {"alone, keys past both ends", false, 30, 90, 20, "notes 30-90, velocity 20-127"},
      {"alone, soft velocities", false, 40, 80, 1, "notes 40-80, velocity 1-19"},
      {"alone, inside", false, 45, 70, 30, ""},
      // The piano is widened over the pad's notes 35-85 but no further.
      {"beside a muted pad", true, 30, 90, 20, "notes 30-90, velocity 20-127", "notes 35-85, velocity 1-127"},
      {"beside a muted pad, inside its range", true, 35, 85, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    x7ltest::Library lib = x7ltest::sample_library();
    x7ltest::Element& piano = lib.performances[0].parts[0].elements[0];
    piano.note_low = 40;
    piano.note_high = 80;
    piano.velocity_low = 20;
    // Removing the last element leaves the piano reference valid, since it points at the first
    // one.
    if (!c.with_pad) lib.performances[0].parts[0].elements.pop_back();
    else {
      lib.performances[0].parts[0].elements[1].note_low = 35;
      lib.performances[0].parts[0].elements[1].note_high = 85;
    }
    const std::string tpl = (dir / "t.X7L").string(), out = (dir / "o.X7L").string();
    x7ltest::write_library(tpl, lib);
    // One region reaches as far as the case asks, with the top velocity fixed at 127, so only the
    // keys and the low velocity decide what is lost.
    const qm::Json regions = qm::Json::array({{{"absolute_path", wav.string()},
                                               {"lokey", c.lokey},
                                               {"hikey", c.hikey},
                                               {"lovel", c.lovel},
                                               {"hivel", 127},
                                               {"pitch_keycenter", 60}}});
    const qm::Json result = export_x7l(tpl, regions, out);
    // Stays empty when no warning has this opening, which is what the cases without a lost range
    // expect.
    std::string found;
    for (const qm::Json& w : result["warnings"])
      if (w.get<std::string>().starts_with("Your samples reach")) found = w.get<std::string>();
    if (c.lost.empty()) {
      EXPECT_EQ(found, "") << result["warnings"].dump();
    } else {
      EXPECT_EQ(found, "Your samples reach " + c.lost +
                           ", where the template's element(s) playing them do not sound (part 1 element 1 plays " +
                           c.kept +
                           "): those notes and velocities are cut off; widen the "
                           "element(s) on the instrument or choose another template.")
          << result["warnings"].dump();
    }
  }
}

}  // namespace
}  // namespace qm::formats::x7l
