// Every rewrite of a sample keeps its sampler data: convert, swap and merge
// over HTTP on files made byte by byte, their `smpl` chunks read back by the
// test's own chunk reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <type_traits>

#include "app/app_routes.hpp"
#include "../../common/sample_bytes.hpp"
#include "processing_support.hpp"
#include "sampler_data_fixture.hpp"

namespace qm::api {
namespace {

using namespace sampler_data;

TEST_F(SamplerData, ConvertKeepsRootTuneAndLoopAndMovesTheLoopWithTheRate) {
  // Three loops of three kinds: forward, ping-pong, reverse.
  const b::Smpl kept{62, kFraction, {{0, 1000, 5999}, {1, 6000, 7999}, {2, 100, 899}}};
  const fs::path mono = looped_file(src("mono.wav"), 48000, 1, kept);
  const fs::path stereo = looped_file(src("stereo.wav"), 48000, 2, kept);
  // 48 kHz to 44.1 kHz: the start 1000 * 0.91875 = 918.75 goes to 919, the
  // length 5000 * 0.91875 = 4593.75 to 4594, so the last frame is 5512;
  // 5512.5 and 1837.5 round to even (5512, 1838), 91.875 and 735 to 92, 735.
  const b::Smpl moved{62, kFraction, {{0, 919, 5512}, {1, 5512, 7349}, {2, 92, 826}}};
  const struct {
    const char* what;
    fs::path file;
    Json options;
    b::Smpl expected;
    std::size_t outputs;
  } cases[] = {
      {"depth only", mono, {{"target_bit_depth", 24}}, kept, 1},
      {"same rate", mono, {{"target_sample_rate", 48000}}, kept, 1},
      {"resampled", mono, {{"target_sample_rate", 44100}, {"target_bit_depth", 16}}, moved, 1},
      {"split", stereo, {{"channel_mode", "split"}, {"only_identical_channels", false}}, kept, 2},
      {"merged to mono", stereo, {{"channel_mode", "merge"}, {"only_identical_channels", false}}, kept, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json body = c.options;
    body["output_dir"] = server.work().string();
    body["items"] = Json::array({Json{{"sample_path", c.file.string()}}});
    const auto reply = server.post("/api/process/convert-format", body);
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    ASSERT_EQ(reply.body["results"].size(), c.outputs);
    for (const Json& result : reply.body["results"]) {
      const b::Smpl got = smpl_of(result["file_path"]);
      EXPECT_EQ(got.root, c.expected.root);
      EXPECT_NEAR(static_cast<double>(got.fraction), kFraction, 4294967296.0 / 200.0) << "the same cents";
      EXPECT_EQ(got.loops, c.expected.loops);
    }
  }
}

TEST_F(SamplerData, ALoopToTheLastFrameStillEndsThereAfterResampling) {
  // Ends on the file's last frame: after resampling it still ends there.
  const fs::path to_end = looped_file(src("to_end.wav"), 48000, 1, {60, 0, {{0, 4800, 9599}}});
  Json body{{"output_dir", server.work().string()},
            {"items", Json::array({Json{{"sample_path", to_end.string()}}})},
            {"target_sample_rate", 22050}};
  const auto reply = server.post("/api/process/convert-format", body);
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  const Json& result = reply.body["results"][0];
  const b::Smpl got = smpl_of(result["file_path"]);
  ASSERT_EQ(got.loops.size(), 1u);
  EXPECT_EQ(got.loops[0].start, 2205u);
  EXPECT_EQ(got.loops[0].end, static_cast<std::uint32_t>(result["frames"].get<std::int64_t>() - 1));
}

TEST_F(SamplerData, SwapKeepsTheSamplerDataAndSwapsOnlyTheSides) {
  const b::Smpl kept{57, kFraction, {{0, 100, 8999}, {1, 200, 4999}, {2, 300, 999}}};
  const fs::path stereo = looped_file(src("pad.wav"), 48000, 2, kept);
  const auto reply = server.post("/api/process/swap-stereo-sides", Json{{"output_dir", server.work().string()},
                                                                        {"paths", Json::array({stereo.string()})}});
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  const Json& swapped = reply.body["swapped"][0];
  const b::Smpl got = smpl_of(swapped["file_path"]);
  EXPECT_EQ(got.root, 57u);
  EXPECT_NEAR(static_cast<double>(got.fraction), kFraction, 4294967296.0 / 200.0);
  EXPECT_EQ(got.loops, kept.loops);
  // The audio: every frame's two samples exchanged, nothing else.
  const std::string in = *b::riff_chunk(b::slurp(stereo), "data");
  const std::string out = *b::riff_chunk(b::slurp(swapped["file_path"].get<std::string>()), "data");
  ASSERT_EQ(in.size(), out.size());
  for (std::size_t at = 0; at + 4 <= in.size(); at += 4) {
    ASSERT_EQ(in.substr(at, 2), out.substr(at + 2, 2)) << at;
    ASSERT_EQ(in.substr(at + 2, 2), out.substr(at, 2)) << at;
  }
}

TEST_F(SamplerData, MergeKeepsTheTargetsRootAndTune) {
  // Beside its loops the target carries the texts of an INFO list, and cue
  // points with their labels and a broadcast extension, which name its own
  // frames and times.
  const fs::path target = src("target.wav");
  fs::create_directories(target.parent_path());
  const std::string info = b::chunk("LIST", "INFO" + b::chunk("INAM", std::string("Choir pad\0", 10)));
  const std::string cue =
      b::chunk("cue ", b::le32(1) + b::le32(1) + b::le32(3000) + "data" + b::le32(0) + b::le32(0) + b::le32(3000));
  const std::string adtl = b::chunk("LIST", "adtl" + b::chunk("labl", b::le32(1) + std::string("in\0", 4)));
  b::spit(target, b::riff(b::fmt_chunk(48000, 1, 16) + b::data_int16(tone(9600, 1)) + info + cue + adtl +
                          b::chunk("bext", std::string(602, '\0')) +
                          b::smpl_chunk({64, kFraction, {{0, 100, 8999}, {1, 200, 999}}}, 48000)));
  const fs::path other = looped_file(src("other.wav"), 48000, 1, {50, 0, {}});
  const auto reply =
      server.post("/api/process/merge-waves", Json{{"output_dir", server.work().string()},
                                                   {"target", Json{{"sample_path", target.string()}}},
                                                   {"sources", Json::array({Json{{"sample_path", other.string()}}})}});
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  const b::Smpl got = smpl_of(reply.body["file_path"]);
  EXPECT_EQ(got.root, 64u);
  EXPECT_NEAR(static_cast<double>(got.fraction), kFraction, 4294967296.0 / 200.0);
  EXPECT_TRUE(got.loops.empty()) << "the target's loop lay in its own file, not in the mix";
  // What stays true of the mix is kept; what is lost is named.
  const std::string mix = b::slurp(reply.body["file_path"].get<std::string>());
  EXPECT_EQ(b::riff_chunk(mix, "LIST"), info.substr(8));
  EXPECT_FALSE(b::riff_chunk(mix, "cue ").has_value());
  EXPECT_FALSE(b::riff_chunk(mix, "bext").has_value());
  EXPECT_EQ(reply.body["warnings"],
            (Json{"The target's 2 loops lay in its own audio and were not carried into the mix, which has no loop.",
                  "The target's \"cue\", \"LIST adtl\", \"bext\" chunks name its own frames and times, not the "
                  "mix's, and were left out."}));
}

}  // namespace
}  // namespace qm::api

namespace qm::api {
namespace {

using namespace sampler_data;

// A take with the chunks recorders and editors write beside the audio:
// cue points, an INFO list, a broadcast extension and iXML. Every rewrite
// keeps the list and iXML byte for byte, and the cue points and broadcast
// extension too where it moves no frame (the moved ones are shown below).
TEST_F(SamplerData, RewritesKeepTheChunksTheyDoNotChange) {
  const std::vector<std::int16_t> take = padded_take();
  const std::string cue =
      b::chunk("cue ", b::le32(1) + b::le32(1) + b::le32(3000) + "data" + b::le32(0) + b::le32(0) + b::le32(3000));
  const std::string list = b::chunk("LIST", "INFO" + b::chunk("INAM", std::string("Cello A2\0", 9)));
  const std::string bext = b::chunk("bext", std::string(602, 'b'));
  const std::string ixml = b::chunk("iXML", "<BWFXML><PROJECT>film</PROJECT></BWFXML>");
  const std::string chunks = cue + list + bext + ixml + b::smpl_chunk({60, 0, {{0, 4000, 9999}}}, 48000);
  const auto write_take = [&](const std::string& name, int channels) {
    return take_file(src(name), take, channels, chunks);
  };
  const struct {
    const char* what;
    const char* route;
    int channels;
    Json extra;
    bool moved;
  } cases[] = {
      {"swap", "/api/process/swap-stereo-sides", 2, Json::object(), false},
      {"normalize", "/api/process/normalize", 1, {{"copy_on_write", true}}, false},
      {"trim", "/api/process/trim", 1, {{"copy_on_write", true}}, false},
      {"head trim", "/api/process/trim", 1, {{"copy_on_write", true}, {"start_point", 1000}}, true},
      {"resample", "/api/process/convert-format", 1, {{"target_sample_rate", 44100}}, true},
      {"pitch shift", "/api/process/synthesis", 1, {{"semitones", 7}, {"preserve_formants", false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = write_take(std::string(c.what) + ".wav", c.channels);
    Json body = c.extra;
    body["output_dir"] = server.work().string();
    if (std::string(c.route) == "/api/process/swap-stereo-sides") body["paths"] = Json::array({file.string()});
    else if (std::string(c.route) == "/api/process/convert-format")
      body["items"] = Json::array({Json{{"sample_path", file.string()}}});
    else body["sample_path"] = file.string();
    const auto reply = server.post(c.route, body);
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    const Json& out = reply.body.contains("swapped")         ? reply.body["swapped"][0]["file_path"]
                      : reply.body.contains("results")       ? reply.body["results"][0]["file_path"]
                      : reply.body.contains("absolute_path") ? reply.body["absolute_path"]
                                                             : reply.body["processed_path"];
    ASSERT_TRUE(out.is_string()) << reply.body.dump();
    const std::string written = b::slurp(out.get<std::string>());
    for (const auto& [id, whole] :
         {std::pair{"LIST", list}, std::pair{"bext", bext}, std::pair{"iXML", ixml}, std::pair{"cue ", cue}}) {
      const auto body_of = b::riff_chunk(written, id);
      ASSERT_TRUE(body_of.has_value()) << id;
      if (!c.moved || std::string(id) == "LIST" || std::string(id) == "iXML") {
        EXPECT_EQ(*body_of, whole.substr(8)) << id;
      }
    }
    EXPECT_TRUE(b::read_smpl(written).has_value());
  }
}

// A trim that cuts away the audio a loop or a cue point lay in says so; one
// that keeps them says nothing.
TEST_F(SamplerData, ATrimNamesTheLoopItCutAway) {
  std::vector<std::int16_t> take = tone(9600, 1);
  take.resize(take.size() + 20000, 0);
  const auto cue_at = [](std::uint32_t frame) {
    return b::chunk("cue ",
                    b::le32(1) + b::le32(1) + b::le32(frame) + "data" + b::le32(0) + b::le32(0) + b::le32(frame));
  };
  const struct {
    const char* what;
    std::uint32_t loop_start, loop_end, cue;
    std::vector<std::string> says;
  } cases[] = {
      {"both inside the tone", 2000, 5999, 3000, {}},
      {"both in the silence cut from the end",
       15000,
       19999,
       25000,
       {"its loop lay outside the kept audio and was dropped",
        "1 cue point(s) and their labels lay outside the kept audio and were dropped"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = src("tail" + std::to_string(n++) + ".wav");
    fs::create_directories(file.parent_path());
    b::spit(file, b::riff(b::fmt_chunk(48000, 1, 16) + b::data_int16(take) + cue_at(c.cue) +
                          b::smpl_chunk({60, 0, {{0, c.loop_start, c.loop_end}}}, 48000)));
    const auto reply = server.post("/api/process/trim", Json{{"sample_path", file.string()}, {"copy_on_write", true}});
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    ASSERT_LT(reply.body["new_length"].get<std::int64_t>(), 15000) << reply.body.dump();
    const Json warnings = reply.body.value("warnings", Json::array());
    ASSERT_EQ(warnings.size(), c.says.size()) << reply.body.dump();
    for (std::size_t i = 0; i < c.says.size(); ++i)
      EXPECT_NE(warnings[i].get<std::string>().find(c.says[i]), std::string::npos) << warnings;
  }
}

// A pitch-shifted copy plays at the pitch it was shifted to, the source's
// own fraction included, keeps its loop where the audio kept its length,
// and says what its 24-bit storage clipped whenever the shift raised the
// peak past full scale.
TEST_F(SamplerData, APitchShiftedCopyKeepsTheFractionAndTheLoopAndSaysWhatItClipped) {
  const fs::path out_dir = server.work() / "shifted";
  // 25 cents above the root; a loop over the middle of the take.
  const b::Smpl smpl{60, 1073741824u, {{0, 4000, 7999}}};
  const struct {
    const char* what;
    double peak;
    double semitones;
    std::uint32_t root;
    std::uint32_t fraction;  // of the copy, in 1/2^32 of a semitone
  } cases[] = {
      {"an octave up", 0.47, 12.0, 72, 1073741824u},
      {"two octaves up, near full scale", 0.97, 24.0, 84, 1073741824u},
      {"a quarter tone down", 0.47, -0.5, 59, 3221225472u},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::int32_t> frames;
    for (std::size_t f = 0; f < 12000; ++f) {
      const double x = std::sin(0.05 * static_cast<double>(f));
      frames.push_back(static_cast<std::int32_t>(std::lround(c.peak * (0.7 * x + 0.3 * x * x * x) * 8388607.0)) * 256);
    }
    const fs::path file = src("shift" + std::to_string(n++) + ".wav");
    fs::create_directories(file.parent_path());
    b::spit(file, b::riff(b::fmt_chunk(48000, 1, 32) + b::data_int32(frames) + b::smpl_chunk(smpl, 48000)));
    const auto reply = server.post("/api/process/synthesis", Json{{"sample_path", file.string()},
                                                                  {"semitones", c.semitones},
                                                                  {"preserve_formants", false},
                                                                  {"output_dir", out_dir.string()}});
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    const std::string written = b::slurp(reply.body["absolute_path"].get<std::string>());
    const auto got = b::read_smpl(written);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->root, c.root);
    EXPECT_NEAR(static_cast<double>(got->fraction), static_cast<double>(c.fraction), 4294967296.0 / 200.0);
    const std::vector<double> samples = b::read_pcm_data(written);
    if (samples.size() == frames.size()) {
      EXPECT_EQ(got->loops, smpl.loops);
    }
    const auto at_full_scale =
        std::count_if(samples.begin(), samples.end(), [](double v) { return std::fabs(v) >= 1.0 - 1.0 / 8388608.0; });
    const Json warnings = reply.body.value("warnings", Json::array());
    const bool named = std::any_of(warnings.begin(), warnings.end(), [](const Json& w) {
      return w.get<std::string>().find("above full scale clipped at PCM_32") != std::string::npos;
    });
    EXPECT_EQ(named, at_full_scale > 0) << at_full_scale << " " << reply.body.dump();
  }
}

// A 24-in-32 extensible take (5.1 on the side speakers, mask 0x60F, which
// no writer picks by itself) keeps its speakers and its valid bits through
// every rewrite, read back by the test's own chunk reader; a rewrite that
// changes no sample keeps every one, and one that does leaves the bits
// below the valid ones zero.
std::vector<std::int32_t> hits_24_in_32(std::size_t frames, int channels) {
  std::vector<std::int32_t> out;
  for (std::size_t f = 0; f < frames; ++f) {
    // Three hits of 0.2 s, 0.3 s of silence between them.
    const bool sounding = (f % 24000) < 9600;
    for (int c = 0; c < channels; ++c) {
      const double v = sounding ? 0.6 * std::sin(0.01 * static_cast<double>(f) * (c + 1)) : 0.0;
      out.push_back(static_cast<std::int32_t>(std::lround(v * 8388607.0)) * 256);
    }
  }
  return out;
}

TEST_F(SamplerData, RewritesKeepTheExtensibleSpeakersAndValidBits) {
  fs::create_directories(src(""));
  const auto take = [&](const std::string& name, int channels, std::uint32_t mask) {
    const std::vector<std::int32_t> words = hits_24_in_32(72000, channels);
    b::spit(src(name), b::riff(b::fmt_extensible_chunk(48000, static_cast<std::uint16_t>(channels), 32, 24, mask) +
                               b::data_int32(words)));
    return src(name);
  };
  const fs::path six = take("surround.wav", 6, 0x60F);
  const fs::path two = take("pair.wav", 2, 0x3);
  const std::string six_data = *b::riff_chunk(b::slurp(six), "data");
  const std::string two_data = *b::riff_chunk(b::slurp(two), "data");
  const struct {
    const char* what;
    const char* route;
    Json body;
    std::uint16_t channels;
    std::uint32_t mask;
    const std::string* same_data;  // the samples a rewrite of no value keeps
    std::uint16_t coding = 1;      // 1 integer, 3 float
  } cases[] = {
      {"normalize",
       "/api/process/normalize",
       {{"sample_path", six.string()}, {"copy_on_write", true}},
       6,
       0x60F,
       nullptr},
      {"trim", "/api/process/trim", {{"sample_path", six.string()}, {"copy_on_write", true}}, 6, 0x60F, nullptr},
      {"same rate",
       "/api/process/convert-format",
       {{"items", Json::array({Json{{"sample_path", six.string()}}})}, {"target_sample_rate", 48000}},
       6,
       0x60F,
       &six_data},
      {"resample",
       "/api/process/convert-format",
       {{"items", Json::array({Json{{"sample_path", six.string()}}})}, {"target_sample_rate", 44100}},
       6,
       0x60F,
       nullptr},
      {"swap", "/api/process/swap-stereo-sides", {{"paths", Json::array({two.string()})}}, 2, 0x3, nullptr},
      {"merge",
       "/api/process/merge-waves",
       {{"target", Json{{"sample_path", six.string()}}},
        {"sources", Json::array({Json{{"sample_path", six.string()}}})}},
       6,
       0x60F,
       nullptr,
       3},
      {"split", "/api/process/split-wave", {{"sample_path", six.string()}}, 6, 0x60F, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json body = c.body;
    body["output_dir"] = server.work().string();
    const auto reply = server.post(c.route, body);
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    const Json& out = reply.body.contains("swapped")     ? reply.body["swapped"][0]["file_path"]
                      : reply.body.contains("results")   ? reply.body["results"][0]["file_path"]
                      : reply.body.contains("slices")    ? reply.body["slices"][0]["file_path"]
                      : reply.body.contains("file_path") ? reply.body["file_path"]
                                                         : reply.body["processed_path"];
    ASSERT_TRUE(out.is_string()) << reply.body.dump();
    const std::string written = b::slurp(out.get<std::string>());
    const auto format = b::read_wav_format(written);
    ASSERT_TRUE(format.has_value());
    EXPECT_EQ(format->tag, 0xFFFE);
    EXPECT_EQ(format->sub_tag, c.coding);
    EXPECT_EQ(format->channels, c.channels);
    EXPECT_EQ(format->bits, 32);
    // Valid bits are those of integer samples: a float mix holds all 32.
    EXPECT_EQ(format->valid_bits, c.coding == 1 ? 24 : 32);
    EXPECT_EQ(format->mask, c.mask);
    const std::string data = *b::riff_chunk(written, "data");
    if (c.same_data != nullptr) {
      EXPECT_EQ(data, *c.same_data) << "no sample changed";
    }
    for (std::size_t at = 0; c.coding == 1 && at + 4 <= data.size(); at += 4)
      ASSERT_EQ(data[at], '\0') << "a sample at byte " << at << " holds bits below its 24 valid ones";
  }
  // What sndfile-info, a reader of its own, makes of the resampled file.
  const auto reply =
      server.post("/api/process/convert-format", Json{{"output_dir", server.work().string()},
                                                      {"items", Json::array({Json{{"sample_path", six.string()}}})},
                                                      {"target_sample_rate", 44100}});
  ASSERT_EQ(reply.status, 200);
  const std::string info =
      test::run("sndfile-info " + test::q(reply.body["results"][0]["file_path"].get<std::string>()));
  EXPECT_NE(info.find("Valid Bits    : 24"), std::string::npos) << info;
  EXPECT_NE(info.find("Channel Mask  : 0x60F"), std::string::npos) << info;
}

// A recorder that never patched its header states 0 bytes of audio before
// all of it: the conversion reads it to the end of the file, says so, and a
// conversion that changes nothing of the samples keeps every one of them.
TEST_F(SamplerData, ConvertReadsAudioAfterADataSizeOfZeroToTheEnd) {
  fs::create_directories(src(""));
  const std::string pcm = b::data_int16(tone(4800, 1)).substr(8);
  b::spit(src("unfinished.wav"), "RIFF" + b::le32(0) + "WAVE" + b::fmt_chunk(48000, 1, 16) + "data" + b::le32(0) + pcm);
  const Json said = Json::array({"'unfinished.wav' states 0 bytes of audio in its header (a recording whose header "
                                 "was never finished); its 9600 bytes of audio were read to the end of the file."});
  const struct {
    Json options;
    std::int64_t frames;
  } cases[] = {{{{"target_bit_depth", 16}}, 4800}, {{{"target_sample_rate", 24000}}, 2400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    Json body = c.options;
    body["output_dir"] = server.work().string();
    body["items"] = Json::array({Json{{"sample_path", src("unfinished.wav").string()}}});
    const auto reply = server.post("/api/process/convert-format", body);
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    EXPECT_EQ(reply.body["warnings"], said);
    EXPECT_EQ(reply.body["results"][0]["frames"], c.frames);
    const std::string written = b::slurp(reply.body["results"][0]["file_path"].get<std::string>());
    if (c.frames == 4800) {
      EXPECT_EQ(b::riff_chunk(written, "data"), pcm);
    }
  }
}

// What is no audio, or audio of no sound file a converter can write, is the
// request's: a 4xx naming the file, with or without a target rate, and
// nothing left behind.
TEST_F(SamplerData, ConvertRefusesFilesThatAreNoAudioWithA4xx) {
  fs::create_directories(src(""));
  const std::string pcm = b::data_int16(tone(100, 1));
  const struct {
    const char* what;
    std::string bytes;
  } files[] = {
      {"empty.wav", ""},
      {"text.wav", "this is a note, not a sample\n"},
      {"rate0.wav", b::riff(b::fmt_chunk(0, 1, 16) + pcm)},
      {"many.wav", b::riff(b::fmt_chunk(44100, 65535, 16) + pcm)},
      {"nodata.wav", b::riff(b::fmt_chunk(44100, 1, 16) + b::chunk("data", ""))},
  };
  for (const auto& f : files) {
    b::spit(src(f.what), f.bytes);
    for (const Json& options : {Json{{"target_sample_rate", 44100}}, Json{{"target_bit_depth", 24}}}) {
      SCOPED_TRACE(std::string(f.what) + " " + options.dump());
      Json body = options;
      body["output_dir"] = server.work().string();
      body["items"] = Json::array({Json{{"sample_path", src(f.what).string()}}});
      const auto reply = server.post("/api/process/convert-format", body);
      EXPECT_GE(reply.status, 400);
      EXPECT_LT(reply.status, 500) << reply.body.dump();
      EXPECT_NE(reply.body.dump().find(f.what), std::string::npos) << reply.body.dump();
    }
  }
  EXPECT_TRUE(test::file_names_in(server.work() / "Samples").empty());
}

}  // namespace
}  // namespace qm::api

namespace qm::api {
namespace {

using namespace sampler_data;

// A DAW's render in float with overs to +6 dBFS: a conversion to integer
// samples clips them and a rate change divides the whole file by its peak.
// The answer carries the gain the file got, measured on what was written,
// and every clipped sample, counted on the source.
std::vector<double> render_with_overs(std::size_t frames) {
  std::vector<double> out(frames);
  for (std::size_t i = 0; i < frames; ++i)
    out[i] = 1.995 * std::sin(6.283185307179586 * static_cast<double>(i) / 100.0 + 0.1);
  return out;
}

TEST_F(SamplerData, ConvertAnswersTheGainItAppliedAndTheSamplesItClipped) {
  fs::create_directories(src(""));
  const std::vector<double> render = render_with_overs(9600);
  std::vector<float> render32(render.begin(), render.end());
  b::spit(src("render64.wav"), b::riff(b::fmt_chunk(48000, 1, 64, true) + b::data_double(render)));
  b::spit(src("render32.wav"), b::riff(b::fmt_chunk(48000, 1, 32, true) + b::data_float(render32)));
  std::int64_t overs = 0;
  double peak = 0.0;
  for (const double v : render) {
    overs += std::fabs(v) > 1.0 ? 1 : 0;
    peak = std::max(peak, std::fabs(v));
  }
  ASSERT_GT(overs, 3000) << "fixture: a third of the render lies above full scale";
  const struct {
    const char* what;
    const char* file;
    Json options;
    std::int64_t clipped;  // -1: those the dither took past the largest code
    bool lowered;          // divided by its peak after the rate change
    int bits;
  } cases[] = {
      {"64-bit float to 16 bits", "render64.wav", {{"target_bit_depth", 16}}, overs, false, 16},
      {"64-bit float to 24 bits", "render64.wav", {{"target_bit_depth", 24}}, overs, false, 24},
      // Lowered to exactly full scale, the noise takes some of the peaks
      // past the largest code: they are stored at full scale, and counted.
      {"32-bit float to 44.1 kHz, 24 bits",
       "render32.wav",
       {{"target_sample_rate", 44100}, {"target_bit_depth", 24}},
       -1,
       true,
       24},
      {"32-bit float to 44.1 kHz, 16 bits",
       "render32.wav",
       {{"target_sample_rate", 44100}, {"target_bit_depth", 16}},
       -1,
       true,
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json body = c.options;
    body["output_dir"] = server.work().string();
    body["items"] = Json::array({Json{{"sample_path", src(c.file).string()}}});
    const auto reply = server.post("/api/process/convert-format", body);
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    const Json& result = reply.body["results"][0];
    EXPECT_NEAR(result["pre_clip_peak_db"].get<double>(), c.lowered ? 0.0 : 20.0 * std::log10(peak), 0.01);
    const std::vector<double> written = b::read_pcm_data(b::slurp(result["file_path"].get<std::string>()));
    ASSERT_FALSE(written.empty());
    double out_peak = 0.0;
    std::int64_t at_full_scale = 0, at_largest_code = 0;
    const double largest = 1.0 - std::ldexp(1.0, 1 - c.bits);
    for (const double v : written) {
      out_peak = std::max(out_peak, std::fabs(v));
      at_full_scale += std::fabs(v) >= 1.0 - 1.0 / 32768.0 ? 1 : 0;
      at_largest_code += v >= largest || v <= -1.0 ? 1 : 0;
    }
    if (c.clipped >= 0) {
      EXPECT_EQ(result["clipped"], c.clipped);
    } else {
      // Every sample counted sits at the largest code; a lowering to
      // exactly full scale puts some there through the noise.
      EXPECT_GT(result["clipped"].get<std::int64_t>(), 0);
      EXPECT_LE(result["clipped"].get<std::int64_t>(), at_largest_code);
    }
    // The gain measured on the written file: its peak against the
    // source's where nothing clipped, a sample below full scale where
    // the overs were cut.
    double measured = 20.0 * std::log10(out_peak / peak);
    if (c.clipped > 0) {
      const std::size_t quiet = 0;  // 0.1 rad past a zero crossing
      measured = 20.0 * std::log10(written[quiet] / render[quiet]);
      EXPECT_GE(at_full_scale, c.clipped);
      EXPECT_LE(at_full_scale, c.clipped + 20) << "only the overs sit at full scale";
    }
    EXPECT_NEAR(result["gain_db"].get<double>(), measured, 0.05);
    const std::string warnings = reply.body.value("warnings", Json::array()).dump();
    EXPECT_NE(warnings.find(result["name"].get<std::string>() + ": " + result["clipped"].dump() + " sample(s)"),
              std::string::npos)
        << warnings;
    EXPECT_EQ(warnings.find("lowered by") != std::string::npos, c.lowered) << warnings;
  }
  // A float output holds the overs: nothing clipped, nothing said.
  const auto kept = server.post("/api/process/convert-format",
                                Json{{"output_dir", server.work().string()},
                                     {"items", Json::array({Json{{"sample_path", src("render32.wav").string()}}})},
                                     {"target_sample_rate", 48000}});
  ASSERT_EQ(kept.status, 200) << kept.body.dump();
  EXPECT_EQ(kept.body["results"][0]["clipped"], 0);
  EXPECT_EQ(kept.body["results"][0]["gain_db"], 0.0);
  EXPECT_FALSE(kept.body.contains("warnings")) << kept.body.dump();
}

}  // namespace
}  // namespace qm::api

#include "api/loops/loop_edit_routes.hpp"

namespace qm::api {
namespace {

using namespace sampler_data;

// An AIFF from a sampler: INST with its ranges, gain, a forward sustain
// loop on markers 1-2 and a ping-pong release loop on markers 3-4, and a
// fifth marker of its own. Every rewrite keeps each field and each marker
// it does not change; a trim moves the markers with the audio, and the
// conversion to WAV writes both loops into `smpl`.
TEST_F(SamplerData, AiffRewritesKeepTheInstrumentAndEveryMarker) {
  install_loop_edit_routes();
  fs::create_directories(src(""));
  const b::FullInst inst{67, 15, 48, 84, 1, 127, -3, 1, 1, 2, 2, 3, 4};
  const std::vector<b::AiffMarker> markers{
      {1, 10000, "sus start"}, {2, 20000, "sus end"}, {3, 22000, "rel start"}, {4, 26000, "rel end"}, {9, 5000, "hit"}};
  const auto aiff_take = [&](const std::string& name, std::uint16_t channels) {
    b::spit(src(name), b::aiff_file(tone(30000, channels),
                                    b::aiff_named_mark_chunk(markers) + b::aiff_full_inst_chunk(inst), channels));
    return src(name);
  };
  const fs::path mono = aiff_take("take.aiff", 1);
  const fs::path stereo = aiff_take("pair.aiff", 2);
  const struct {
    const char* what;
    const char* route;
    Json body;
    std::uint32_t moved_by;  // frames the rewrite cut from the head
  } cases[] = {
      {"normalize", "/api/process/normalize", {{"sample_path", mono.string()}, {"copy_on_write", true}}, 0},
      {"trim",
       "/api/process/trim",
       {{"sample_path", mono.string()}, {"copy_on_write", true}, {"start_point", 2000}},
       2000},
      {"crossfade",
       "/api/process/apply-xfade",
       {{"sample_path", mono.string()}, {"loop_start", 10000}, {"loop_end", 20000}, {"xfade_ms", 20}},
       0},
      {"swap", "/api/process/swap-stereo-sides", {{"paths", Json::array({stereo.string()})}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json body = c.body;
    body["output_dir"] = server.work().string();
    const auto reply = server.post(c.route, body);
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    const Json& out = reply.body.contains("swapped") ? reply.body["swapped"][0]["file_path"]
                                                     : reply.body["processed_path"];
    ASSERT_TRUE(out.is_string()) << reply.body.dump();
    const std::string written = b::slurp(out.get<std::string>());
    EXPECT_EQ(b::read_full_inst(written), inst);
    std::vector<b::AiffMarker> expected = markers;
    std::vector<b::AiffMarker> got = b::read_markers(written);
    std::sort(got.begin(), got.end(), [](const auto& l, const auto& r) { return l.id < r.id; });
    std::sort(expected.begin(), expected.end(), [](const auto& l, const auto& r) { return l.id < r.id; });
    if (c.moved_by > 0) {
      ASSERT_EQ(reply.body["trimmed_head"], c.moved_by);
      for (b::AiffMarker& m : expected) m.position -= c.moved_by;
    }
    EXPECT_EQ(got, expected);
    // sndfile-info, a reader of its own, finds both loops on their markers.
    const std::string info = test::run("sndfile-info " + test::q(out.get<std::string>()));
    EXPECT_NE(info.find("Release"), std::string::npos) << info;
  }

  // To WAV: both loops in `smpl`, the release one ping-pong.
  const auto reply =
      server.post("/api/process/convert-format", Json{{"output_dir", server.work().string()},
                                                      {"items", Json::array({Json{{"sample_path", mono.string()}}})},
                                                      {"target_bit_depth", 24}});
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  const b::Smpl got = smpl_of(reply.body["results"][0]["file_path"]);
  EXPECT_EQ(got.root, 66u) << "67 tuned 15 cents up is stored as 66 and a fraction";
  EXPECT_EQ(got.loops, (std::vector<b::SmplLoop>{{0, 10000, 19999}, {1, 22000, 25999}}));
  // What smpl holds no place for: the ranges and the gain in the WAV's own
  // instrument chunk, every marker a cue point labelled with its name.
  const std::string wav = b::slurp(reply.body["results"][0]["file_path"].get<std::string>());
  const auto wav_inst = b::riff_chunk(wav, "inst");
  ASSERT_TRUE(wav_inst.has_value());
  EXPECT_EQ(*wav_inst, (std::string{67, 15, -3, 48, 84, 1, 127}));
  std::map<std::uint32_t, std::uint32_t> cue_at;
  const auto cue = b::riff_chunk(wav, "cue ");
  ASSERT_TRUE(cue.has_value());
  for (std::uint32_t i = 0; i < b::get_le32(*cue, 0); ++i)
    cue_at[b::get_le32(*cue, 4 + 24 * i)] = b::get_le32(*cue, 8 + 24 * i);
  std::map<std::uint32_t, std::string> named;
  for (const auto& [id, body] : b::riff_chunks(wav)) {
    if (id != "LIST" || body.substr(0, 4) != "adtl") continue;
    for (std::size_t at = 4; at + 12 <= body.size();) {
      const std::uint32_t size = b::get_le32(body, at + 4);
      if (body.substr(at, 4) == "labl") named[b::get_le32(body, at + 8)] = body.substr(at + 12, size - 4).c_str();
      at += 8 + size + (size % 2);
    }
  }
  std::map<std::uint32_t, std::uint32_t> expected_at;
  std::map<std::uint32_t, std::string> expected_names;
  for (const b::AiffMarker& m : markers) {
    expected_at[m.id] = m.position;
    expected_names[m.id] = m.name;
  }
  EXPECT_EQ(cue_at, expected_at);
  EXPECT_EQ(named, expected_names);
}

}  // namespace
}  // namespace qm::api

namespace qm::api {
namespace {

using namespace sampler_data;

std::string le64(std::uint64_t v) {
  return b::le32(static_cast<std::uint32_t>(v)) + b::le32(static_cast<std::uint32_t>(v >> 32));
}
std::uint64_t get_le64(std::string_view d, std::size_t at) {
  return static_cast<std::uint64_t>(b::get_le32(d, at)) | static_cast<std::uint64_t>(b::get_le32(d, at + 4)) << 32;
}

// The cue points of a cue chunk: (id, position), read by our own reader.
std::vector<std::pair<std::uint32_t, std::uint32_t>> cue_points(std::string_view body) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::uint32_t i = 0; i < b::get_le32(body, 0); ++i) {
    const std::size_t at = 4 + 24 * i;
    out.emplace_back(b::get_le32(body, at), b::get_le32(body, at + 4));
    EXPECT_EQ(b::get_le32(body, at + 20), b::get_le32(body, at + 4)) << "the sample offset moves with the position";
  }
  return out;
}

// The cue ids the "labl" entries of a LIST adtl name.
std::vector<std::uint32_t> label_ids(std::string_view body) {
  std::vector<std::uint32_t> out;
  for (std::size_t at = 4; body.substr(0, 4) == "adtl" && at + 12 <= body.size();) {
    const std::uint32_t size = b::get_le32(body, at + 4);
    out.push_back(b::get_le32(body, at + 8));
    at += 8 + size + (size % 2);
  }
  return out;
}

// A field recording at 48 kHz stamped 10:00:00:00 (1,728,000,000 frames
// since midnight) with two labelled cue points, one in its tail of silence,
// and a pause of 0.1 s inside. Every rewrite moves the time reference to its new first frame at its new
// rate, moves the cue points as it moves the audio and drops those it cut
// with their labels, and adds a coding-history line where the rate or word
// length changed: a conversion to 44.1 kHz still reads 10:00:00:00.
TEST_F(SamplerData, BroadcastTakesKeepTheirTimecodeAndCuePointsOnEveryRewrite) {
  std::vector<std::int16_t> take(2000, 0);
  const std::vector<std::int16_t> sound = tone(9600, 1);
  take.insert(take.end(), sound.begin(), sound.begin() + 4000);
  take.resize(take.size() + 4800, 0);
  take.insert(take.end(), sound.begin() + 4000, sound.end());
  take.resize(take.size() + 2000, 0);  // 18,400 frames
  const std::string history = "A=PCM,F=48000,W=16,M=mono,T=FieldRecorder\r\n";
  std::string bext_body = "Scene 4 take 2";
  bext_body.resize(338, '\0');
  bext_body += le64(1728000000) + b::le16(1);
  bext_body.resize(602, '\0');
  bext_body += history;
  const auto point = [](std::uint32_t id, std::uint32_t at) {
    return b::le32(id) + b::le32(at) + "data" + b::le32(0) + b::le32(0) + b::le32(at);
  };
  const std::string cue = b::chunk("cue ", b::le32(2) + point(1, 3000) + point(2, 17900));
  const std::string adtl = b::chunk("LIST", "adtl" + b::chunk("labl", b::le32(1) + std::string("slate\0", 6)) +
                                                b::chunk("labl", b::le32(2) + std::string("tail\0", 5)));
  const struct {
    const char* what;
    const char* route;
    Json extra;
    std::uint64_t reference;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cues;
    const char* added_history;  // nullptr: the history as it was
  } cases[] = {
      {"normalize", "/api/process/normalize", {{"copy_on_write", true}}, 1728000000, {{1, 3000}, {2, 17900}}, nullptr},
      {"trim cutting nothing",
       "/api/process/trim",
       {{"copy_on_write", true}, {"trim_end", false}},
       1728000000,
       {{1, 3000}, {2, 17900}},
       nullptr},
      {"head and tail trim",
       "/api/process/trim",
       {{"copy_on_write", true}, {"start_point", 1000}},
       1728001000,
       {{1, 2000}},
       nullptr},
      // Silence cut from inside leaves no cue point its frame.
      {"inside cut",
       "/api/process/trim",
       {{"copy_on_write", true}, {"start_point", 1000}, {"trim_anywhere", true}},
       1728001000,
       {},
       nullptr},
      {"24 bits",
       "/api/process/convert-format",
       {{"target_bit_depth", 24}},
       1728000000,
       {{1, 3000}, {2, 17900}},
       "A=PCM,F=48000,W=24,M=mono,T=Quillmere\r\n"},
      // 3000 * 0.91875 = 2756.25, 17900 * 0.91875 = 16445.625.
      {"44.1 kHz",
       "/api/process/convert-format",
       {{"target_sample_rate", 44100}},
       1587600000,
       {{1, 2756}, {2, 16446}},
       "A=PCM,F=44100,W=16,M=mono,T=Quillmere\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = src(std::string(c.what) + ".wav");
    fs::create_directories(file.parent_path());
    b::spit(file, b::riff(b::fmt_chunk(48000, 1, 16) + b::chunk("bext", bext_body) + b::data_int16(take) + cue + adtl));
    Json body = c.extra;
    body["output_dir"] = server.work().string();
    if (std::string(c.route) == "/api/process/convert-format")
      body["items"] = Json::array({Json{{"sample_path", file.string()}}});
    else body["sample_path"] = file.string();
    const auto reply = server.post(c.route, body);
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    const Json& out = reply.body.contains("results") ? reply.body["results"][0]["file_path"]
                                                     : reply.body["processed_path"];
    ASSERT_TRUE(out.is_string()) << reply.body.dump();
    const std::string written = b::slurp(out.get<std::string>());

    const auto bext = b::riff_chunk(written, "bext");
    ASSERT_TRUE(bext.has_value());
    EXPECT_EQ(bext->substr(0, 14), "Scene 4 take 2");
    EXPECT_EQ(get_le64(*bext, 338), c.reference);
    std::string got_history = bext->substr(602);
    while (!got_history.empty() && got_history.back() == '\0') got_history.pop_back();
    EXPECT_EQ(got_history, history + (c.added_history ? c.added_history : ""));

    // sndfile-info, a reader of its own, reads the same time and points.
    const auto cues = b::riff_chunk(written, "cue ");
    const std::string broadcast = test::run("sndfile-info --broadcast " + test::q(out.get<std::string>()));
    EXPECT_NE(broadcast.find(c.reference == 1728001000 ? "36000.020833 seconds" : "36000.000000 seconds"),
              std::string::npos)
        << broadcast;
    if (c.cues.empty()) {
      EXPECT_FALSE(cues.has_value());
      EXPECT_FALSE(b::riff_chunk(written, "LIST").has_value()) << "labels of no cue point";
      continue;
    }
    ASSERT_TRUE(cues.has_value());
    EXPECT_EQ(cue_points(*cues), c.cues);
    const auto list = b::riff_chunk(written, "LIST");
    ASSERT_TRUE(list.has_value());
    std::vector<std::uint32_t> ids;
    for (const auto& [id, unused] : c.cues) ids.push_back(id);
    EXPECT_EQ(label_ids(*list), ids) << "a label goes with its cue point";

    const std::string info = test::run("sndfile-info " + test::q(out.get<std::string>()));
    EXPECT_NE(info.find("Count : " + std::to_string(c.cues.size())), std::string::npos) << info;
    EXPECT_NE(info.find("Pos :  " + std::to_string(c.cues[0].second)), std::string::npos) << info;
  }
}

}  // namespace
}  // namespace qm::api

namespace qm::api {
namespace {

using namespace sampler_data;

// A sampler's smpl chunk holds more than a region does: the maker's ids, a
// SMPTE format and offset, a pitch fraction finer than a cent (12.5 cents
// here) and a fraction and play count per loop. A 64-bit float take holds
// samples no 32-bit float can. Every rewrite that leaves them be keeps
// them, read back by our own reader and by sndfile-info.
TEST_F(SamplerData, RewritesKeepTheSmplDetailsAndSixtyFourBitSamples) {
  install_loop_edit_routes();
  constexpr std::uint32_t frames = 30000;
  constexpr std::uint32_t eighth_of_a_semitone = 536870912u;
  const auto smpl_body = [&] {
    std::string b = b::le32(0x47) + b::le32(0x99) + b::le32(20833) + b::le32(60) + b::le32(eighth_of_a_semitone);
    b += b::le32(25) + b::le32(0x01020304) + b::le32(3) + b::le32(0);
    const std::uint32_t loops[3][5] = {{0, 10000, 19999, 7, 0}, {1, 21000, 24999, 8, 2}, {2, 25000, 27999, 9, 0}};
    for (std::uint32_t i = 0; i < 3; ++i)
      b += b::le32(i) + b::le32(loops[i][0]) + b::le32(loops[i][1]) + b::le32(loops[i][2]) + b::le32(loops[i][3]) +
           b::le32(loops[i][4]);
    return b;
  }();
  // Samples of 53 bits, which no 32-bit float holds.
  const auto wave = [&](std::uint16_t channels) {
    std::vector<double> out;
    for (std::uint32_t f = 0; f < frames; ++f)
      for (std::uint16_t c = 0; c < channels; ++c) out.push_back(0.5 * std::sin(0.01 * f + c) + 1e-9 / 3.0);
    return out;
  };
  const auto take = [&](const std::string& name, std::uint16_t channels) {
    const std::vector<double> samples = wave(channels);
    std::string data(samples.size() * 8, '\0');
    std::memcpy(data.data(), samples.data(), data.size());
    std::string fmt = b::le16(3) + b::le16(channels) + b::le32(48000) + b::le32(48000u * 8 * channels) +
                      b::le16(static_cast<std::uint16_t>(8 * channels)) + b::le16(64);
    fs::create_directories(src(""));
    b::spit(src(name), b::riff(b::chunk("fmt ", fmt) + b::chunk("data", data) + b::chunk("smpl", smpl_body)));
    return src(name);
  };
  const fs::path mono = take("double.wav", 1);
  const fs::path stereo = take("double_pair.wav", 2);
  const struct {
    const char* what;
    const char* route;
    Json body;
    bool same_samples;  // every sample (outside the crossfade) as it was
  } cases[] = {
      {"normalize", "/api/process/normalize", {{"sample_path", mono.string()}, {"copy_on_write", true}}, false},
      {"trim cutting nothing",
       "/api/process/trim",
       {{"sample_path", mono.string()}, {"copy_on_write", true}, {"trim_end", false}, {"smooth", false}},
       true},
      {"crossfade",
       "/api/process/apply-xfade",
       {{"sample_path", mono.string()}, {"loop_start", 10000}, {"loop_end", 20000}, {"xfade_ms", 20}},
       true},
      {"swap", "/api/process/swap-stereo-sides", {{"paths", Json::array({stereo.string()})}}, false},
      {"convert to 24 bits",
       "/api/process/convert-format",
       {{"items", Json::array({Json{{"sample_path", mono.string()}}})}, {"target_bit_depth", 24}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json body = c.body;
    body["output_dir"] = server.work().string();
    const auto reply = server.post(c.route, body);
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    const Json& out = reply.body.contains("swapped")   ? reply.body["swapped"][0]["file_path"]
                      : reply.body.contains("results") ? reply.body["results"][0]["file_path"]
                                                       : reply.body["processed_path"];
    ASSERT_TRUE(out.is_string()) << reply.body.dump();
    const std::string written = b::slurp(out.get<std::string>());
    const auto smpl = b::riff_chunk(written, "smpl");
    ASSERT_TRUE(smpl.has_value());
    // Every loop the rewrite wrote back, as the source had it.
    const std::size_t kept = std::min(smpl->size(), smpl_body.size());
    EXPECT_EQ(smpl->substr(0, 28), smpl_body.substr(0, 28)) << "ids, period, note, fraction and SMPTE fields";
    for (std::size_t at = 36; at + 24 <= kept; at += 24)
      EXPECT_EQ(smpl->substr(at + 4, 20), smpl_body.substr(at + 4, 20)) << "loop at byte " << at;
    const std::string info = test::run("sndfile-info --instrument " + test::q(out.get<std::string>()));
    EXPECT_NE(info.find("Mode : alt     Start :  21000   End :  25000   Count :      2"), std::string::npos) << info;
    EXPECT_NE(info.find("Mode : back"), std::string::npos) << info;

    const std::string data = *b::riff_chunk(written, "data");
    if (std::string(c.what) == "convert to 24 bits") continue;
    ASSERT_EQ(b::read_wav_format(written)->bits, 64);
    const std::vector<double> before = wave(std::string(c.what) == "swap" ? 2 : 1);
    ASSERT_EQ(data.size(), before.size() * 8);
    std::vector<double> after(before.size());
    std::memcpy(after.data(), data.data(), data.size());
    // Normalize scales every sample by one gain: the ratios hold to 64 bits.
    const double gain = std::string(c.what) == "normalize" ? after[100] / before[100] : 1.0;
    for (std::size_t i = 0; i < before.size(); ++i) {
      const std::size_t frame = std::string(c.what) == "swap" ? i / 2 : i;
      if (std::string(c.what) == "crossfade" && frame >= 19000 && frame < 20000) continue;
      const double expected = std::string(c.what) == "swap" ? before[i ^ 1] : before[i] * gain;
      if (c.same_samples) {
        ASSERT_EQ(after[i], expected) << "sample " << i;
      } else {
        ASSERT_NEAR(after[i], expected, 1e-12) << "sample " << i;
      }
    }
  }
  // A rate change moves every loop and scales its span: each keeps its type
  // and its play count.
  {
    SCOPED_TRACE("convert to 44.1 kHz");
    const auto reply =
        server.post("/api/process/convert-format", {{"items", Json::array({Json{{"sample_path", mono.string()}}})},
                                                    {"target_sample_rate", 44100},
                                                    {"output_dir", server.work().string()}});
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    const std::string written = b::slurp(reply.body["results"][0]["file_path"].get<std::string>());
    const auto smpl = b::riff_chunk(written, "smpl");
    ASSERT_TRUE(smpl.has_value());
    ASSERT_EQ(smpl->substr(28, 4), smpl_body.substr(28, 4)) << "every loop written back";
    for (std::size_t at = 36; at + 24 <= smpl_body.size(); at += 24) {
      EXPECT_EQ(smpl->substr(at + 4, 4), smpl_body.substr(at + 4, 4)) << "type of the loop at byte " << at;
      EXPECT_NE(smpl->substr(at + 8, 4), smpl_body.substr(at + 8, 4)) << "start of the loop at byte " << at;
      EXPECT_EQ(smpl->substr(at + 20, 4), smpl_body.substr(at + 20, 4)) << "play count of the loop at byte " << at;
    }
  }
}

}  // namespace
}  // namespace qm::api
