// The merge renders its waves one at a time; its mix must be the one made
// by holding every wave at once and summing them together, to the bit, and
// it must be refused for the fault the whole-at-once render meets first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <typeinfo>

#include "common/errors.hpp"
#include "common/value.hpp"
#include "conversion_test_util.hpp"
#include "model/audio_convert.hpp"
#include "model/resample.hpp"
#include "model/wave_edit.hpp"
#include "model/wave_merge.hpp"

using namespace qm::model;
using namespace conversion_test;
using qm::AudioBuffer;
using qm::Json;

namespace {

// The render as it was when it held every wave: every wave decoded, then
// every one edited, the common loop, every one unrolled, retuned and fitted,
// then all placed and summed at once. The reference the streamed render is
// held to.
Json whole_at_once(const Json& target, const Json& sources, const std::string& out, bool loop_merge,
                   const LoopCrossfadeFn& crossfade, std::string_view clip_policy) {
  // The target is wave 0 and the sources follow in their order; the rate choice and the i > 0
  // tests below rest on this.
  std::vector<Json> specs = {target};
  for (const Json& s : sources) specs.push_back(s);
  std::vector<AudioBuffer<double>> audios;
  std::vector<double> rates;
  // Decoding is finished for the whole list before the first edit, so an unreadable last source is
  // reported ahead of a bad volume on the target.
  for (const Json& spec : specs) {
    auto read = read_channel_first(spec.at("sample_path").get<std::string>());
    audios.push_back(std::move(read.audio));
    rates.push_back(static_cast<double>(read.sample_rate));
  }
  for (std::size_t i = 0; i < specs.size(); ++i) audios[i] = apply_wave_edits(audios[i], specs[i]);
  // The target sets the output rate, which is why it needs no rate conversion of its own further
  // down.
  const double out_sr = rates[0];
  std::optional<CommonLoop> loop;
  // Runs on edited audio still at its own rates: trims have already moved the loop bounds, and the
  // loop's scale accounts for the later change of rate and pitch.
  if (loop_merge) loop = AudioMergeRenderer().common_loop(specs, audios, rates, out_sr);
  if (loop)
    for (std::size_t i = 0; i < loop->waves.size(); ++i) {
      const auto& w = loop->waves[i];
      // A wave without a valid loop has an empty entry here and keeps its own length.
      if (!w) continue;
      // Converts the distance from the wave's place to the common end back into frames of the
      // source, with 32 to spare for the resampling that follows. A wave at 150 with scale 1 and a
      // common end of 180 needs 30 + 32 = 62 frames; at scale 0.5, place 0 and end 1500 it needs
      // 3000 + 32 = 3032.
      const auto length = static_cast<std::int64_t>(std::ceil(static_cast<double>(loop->end - w->at) / w->scale)) + 32;
      audios[i] = unroll_loop(audios[i], w->loop.first, w->loop.second, length);
    }
  bool resampled = false;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // Retuning takes both rates and so covers the rate change as well; the plain resampling is for
    // waves that are not retuned.
    const Json* semis = qm::find_key(specs[i], "semitones");
    if (semis != nullptr && qm::truthy(*semis)) audios[i] = retune_channel_first(audios[i], rates[i], out_sr, *semis);
    else if (i > 0 && static_cast<std::int64_t>(rates[i]) != static_cast<std::int64_t>(out_sr))
      audios[i] = resample_channel_first(audios[i], rates[i], out_sr);
    // Depends on the rates alone: a 48 kHz source in a 44.1 kHz merge counts as resampled even if
    // it went through the retuning, and a retuned wave at the target's rate does not.
    if (i > 0 && static_cast<std::int64_t>(rates[i]) != static_cast<std::int64_t>(out_sr)) resampled = true;
  }
  auto [fitted, channels] = unify_channel_layout_many(audios);
  // Offsets are first looked at here, after the edits, retuning and layout, so without a loop
  // merge a bad offset gives way to a fault in any of those steps. A wave without one is placed at
  // 0.
  Json offsets = Json::array();
  for (const Json& spec : specs) offsets.push_back(spec.value("offset", Json(0)));
  AudioBuffer<double> sum = place_and_sum_many(fitted, offsets);
  if (loop) {
    // The mix ends at the loop end; the clamp keeps the copy below within the frames the sum
    // really has.
    const auto keep =
        static_cast<std::size_t>(std::clamp<std::int64_t>(loop->end, 0, static_cast<std::int64_t>(sum.frames())));
    AudioBuffer<double> cut(sum.channels(), keep);
    for (std::size_t c = 0; c < sum.channels(); ++c) std::copy_n(sum.channel(c).begin(), keep, cut.channel(c).begin());
    sum = seam_crossfade(cut, loop->start, loop->end, out_sr, crossfade);
  }
  // The peak is taken after the seam crossfade, since that may change the level the clip policy
  // has to deal with.
  const PeakRecord before = AudioPeakAnalyzer::analyze(sum);
  auto [audio, gain] = apply_clip_policy(sum, clip_policy, before.peak_amp);
  write_audio(out, audio, out_sr, "FLOAT");
  return Json{{"channels", channels},
              {"output_frames", audio.frames()},
              {"pre_clip_peak_db", before.peak_db},
              {"applied_gain_db", gain},
              {"resampled", resampled},
              {"loop_start", loop ? Json(loop->start) : Json()},
              {"loop_end", loop ? Json(loop->end) : Json()}};
}

// What a call threw, as type and text; empty when it returned.
std::string fault_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    // typeid on the reference names the thrown type, not std::exception, so two faults with the
    // same text but different types compare as different.
    return std::string(typeid(e).name()) + ": " + e.what();
  }
  return {};
}

// The shapes are compared first, so memcmp reads no further than both buffers reach. Comparing
// bytes is stricter than ==: 0.0 and -0.0 count as different.
bool same_samples(const AudioBuffer<double>& a, const AudioBuffer<double>& b) {
  return a.channels() == b.channels() && a.frames() == b.frames() &&
         std::memcmp(a.data(), b.data(), a.channels() * a.frames() * sizeof(double)) == 0;
}

// A crossfade that changes the seam, so that a wrong loop or a wrong call
// shows in the mix.
SampleArray<float> halving_crossfade(const SampleArray<float>& a, std::int64_t start, std::int64_t end,
                                     const LoopCrossfadeSettings& settings) {
  SampleArray<float> out = a;
  const auto ch = static_cast<std::int64_t>(a.shape[1]);
  // Samples lie frame by frame, so channel c of frame f is at f * ch + c. With an end of 5000 and
  // a length of 1000, frames 4000 to 4999 are halved; a length beyond the end starts at frame 0.
  for (std::int64_t f = std::max<std::int64_t>(0, end - settings.xfade_len); f < end; ++f)
    for (std::int64_t c = 0; c < ch; ++c) out.data[static_cast<std::size_t>(f * ch + c)] *= 0.5f;
  (void)start;
  return out;
}

}  // namespace

// Runs the reference and the renderer on the same input and compares fault, report and stored
// samples. No expected value is written down: whatever the reference gives or throws is what the
// renderer has to match.
TEST(ConversionMergeOrder, WavesAddedOneAtATimeGiveTheWholeAtOnceMixAndFault) {
  TempDir dir("merge_order");
  auto wave = [&](const std::string& name, const AudioBuffer<double>& audio, int rate,
                  int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    const auto path = dir.path() / name;
    write_sound(path, audio, rate, format);
    return path.string();
  };
  // The waves differ in length, level, pitch, rate, channel count and sample format, so one wave
  // taken for another changes the mix.
  const std::string m44 = wave("m44.wav", sine(1, 20000, 441, 44100, 0.4), 44100);
  const std::string m44b = wave("m44b.wav", sine(1, 15000, 317, 44100, 0.6), 44100);
  const std::string s44 = wave("s44.wav", sine(2, 18000, 523, 44100, 0.5), 44100);
  const std::string m48 = wave("m48.wav", sine(1, 22000, 300, 48000, 0.5), 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  const std::string s22 = wave("s22.wav", sine(2, 9000, 700, 22050, 0.7), 22050, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
  const std::string tri = wave("tri.wav", sine(3, 5000, 200, 44100, 0.3), 44100);
  const std::string not_audio = (dir.path() / "text.wav").string();
  // The temporary stream closes at the end of this statement, so the text is on disk before a case
  // opens the file.
  std::ofstream(not_audio) << "no audio here\n";
  auto w = [](const std::string& path, Json more = Json::object()) {
    more["sample_path"] = path;
    return more;
  };
  // Many waves of each kind: more audio than the merge keeps from its first
  // reading, so most are read a second time when their turn comes.
  Json many = Json::array();
  const std::string kinds[] = {m44, m44b, s44, m48, s22};
  // The remainders run out of step, so the settings mix. Wave 7 is s44 with offset 55433 % 9000 -
  // 2000 = -567, volume -2.5, pan 0.25 and 5 semitones, untrimmed. Offsets range from -2000 to
  // 6999, so some waves begin ahead of the target.
  for (int i = 0; i < 600; ++i)
    many.push_back(w(kinds[i % 5], {{"offset", (i * 7919) % 9000 - 2000},
                                    {"volume", (i % 3) * -2.5},
                                    {"pan", (i % 4) * 0.25 - 0.5},
                                    {"semitones", i % 7 == 0 ? 5.0 : 0.0},
                                    {"sample_start", i % 5 == 1 ? Json(300) : Json()}}));
  // A file cut short: its header names more frames than it holds.
  const std::string cut = wave("cut.wav", sine(2, 30000, 600, 44100, 0.5), 44100);
  // A frame here is 4 bytes, two channels of 16 bits, so 40001 bytes are 10000 frames and one
  // byte: the cut falls inside a frame.
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 40001);
  Json many_then_cut = many;
  many_then_cut.push_back(w(cut, {{"offset", 50}}));
  // The fault stands at the very end, behind 600 readable waves, and its case also gives the
  // target a bad volume; the decode fault must still win.
  Json many_then_unreadable = many;
  many_then_unreadable.push_back(w(not_audio));
  Json many_looped = Json::array();
  // Loop starts and lengths both vary: wave 0 loops 100 to 4000, wave 199 loops 299 to 4597 at
  // offset 2587. The common loop therefore has to be worked out over the whole list.
  for (int i = 0; i < 200; ++i)
    many_looped.push_back(w(kinds[i % 5], {{"offset", i * 13}, {"loop_start", 100 + i}, {"loop_end", 4000 + 3 * i}}));

  struct Case {
    const char* name;
    Json target;
    Json sources;
    bool loop_merge = false;
    const char* clip_policy = "prevent";
  };
  // The refusals pair two faults so that their order matters. In "bad edit after a bad offset" the
  // offset "x" comes first in the list, but offsets are used when placing, so the pan "left" of
  // the later wave is the fault to report.
  const Case cases[] = {
      {"two waves", w(m44), Json::array({w(m44b)})},
      {"mono and stereo", w(m44), Json::array({w(s44), w(m44b)})},
      {"stereo target", w(s44), Json::array({w(m44)})},
      {"three rows and mono", w(tri), Json::array({w(m44b), w(m44, {{"offset", 100}})})},
      {"other rates", w(m44), Json::array({w(m48), w(s22)})},
      {"target at 48 kHz", w(m48), Json::array({w(m44), w(s22)})},
      {"semitones", w(m44, {{"semitones", -2.5}}),
       Json::array({w(m44b, {{"semitones", 3}}), w(m48, {{"semitones", 12}})})},
      {"offsets both ways", w(m44, {{"offset", -700}}),
       Json::array({w(m44b, {{"offset", 1500}}), w(s44, {{"offset", -2000}}), w(s22, {{"offset", 30000}})})},
      {"trims, gain and pan", w(m44, {{"sample_start", 1000}, {"sample_end", 9000}, {"volume", -6}, {"pan", -0.3}}),
       Json::array({w(m44b, {{"sample_start", 200}, {"volume", 3}, {"pan", 75}}), w(s44, {{"sample_end", 4000}})})},
      {"loud mix prevented", w(m44b, {{"volume", 6}}), Json::array({w(m44b), w(m44b, {{"offset", 10}})})},
      {"loud mix kept", w(m44b, {{"volume", 6}}), Json::array({w(m44b), w(m44b, {{"offset", 10}})}), false, "keep"},
      {"loop merge", w(m44, {{"loop_start", 2000}, {"loop_end", 12000}}),
       Json::array({w(m44b, {{"loop_start", 500}, {"loop_end", 6000}, {"semitones", 2}}),
                    w(m48, {{"loop_start", 100}, {"loop_end", 9000}}), w(s44)}),
       true},
      {"loop merge, trimmed and placed", w(m44, {{"sample_start", 1000}, {"loop_start", 2000}, {"loop_end", 12000}}),
       Json::array({w(m44b, {{"loop_start", 500}, {"loop_end", 6000}, {"offset", 300}})}), true},
      {"many waves", w(s44), many},
      {"many waves and one cut short", w(s44), many_then_cut},
      {"many waves and one unreadable", w(s44, {{"volume", "loud"}}), many_then_unreadable},
      {"many looped waves", w(m44, {{"loop_start", 2000}, {"loop_end", 12000}}), many_looped, true},
      // Refusals: the first fault in the whole-at-once order, whatever the
      // streamed render meets on its way.
      {"unreadable after a bad edit", w(m44, {{"volume", "loud"}}), Json::array({w(m44b), w(not_audio)})},
      {"unreadable after a span too wide", w(tri), Json::array({w(m44b, {{"offset", 900000000}}), w(not_audio)})},
      {"bad edit after a bad offset", w(m44), Json::array({w(m44b, {{"offset", "x"}}), w(m44b, {{"pan", "left"}})})},
      {"bad retune after a bad offset", w(m44),
       Json::array({w(m44b, {{"offset", "x"}}), w(m44b, {{"semitones", "up"}})})},
      {"bad retune after a wave of three rows", w(s44), Json::array({w(tri), w(m44b, {{"semitones", "up"}})})},
      {"span too wide after a wave of three rows", w(s44),
       Json::array({w(tri), w(m44b, {{"offset", 300000000}}), w(m44)})},
      {"span too wide, stereo", w(s44), Json::array({w(m44b, {{"offset", -300000000}}), w(m44)})},
      {"three rows into stereo", w(tri), Json::array({w(s44), w(m44b)})},
      {"bad loop bound", w(m44), Json::array({w(m44b, {{"loop_start", "q"}, {"loop_end", 40}})}), true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want_path = (dir.path() / ("want" + std::to_string(n) + ".wav")).string();
    // The number goes up here, on the second use, so that both files of a case share it.
    const std::string got_path = (dir.path() / ("got" + std::to_string(n++) + ".wav")).string();
    Json want;
    const std::string want_fault = fault_of(
        [&] { want = whole_at_once(c.target, c.sources, want_path, c.loop_merge, halving_crossfade, c.clip_policy); });
    Json got;
    // Must be given the same crossfade as the reference, or looped cases would differ at the seam.
    const AudioMergeRenderer renderer(halving_crossfade);
    const std::string got_fault =
        fault_of([&] { got = renderer.render(c.target, nullptr, got_path, c.clip_policy, c.sources, c.loop_merge); });
    // Also fails when just one of the two throws, since a call that returned gives an empty text.
    EXPECT_EQ(got_fault, want_fault);
    if (!want_fault.empty()) {
      // A refused merge must leave no output behind, and there is nothing further to compare.
      EXPECT_FALSE(std::filesystem::exists(got_path));
      continue;
    }
    ASSERT_TRUE(got.is_object());
    // Goes over the reference's keys, a part of what the renderer reports; further keys in its
    // result are not compared.
    for (const auto& [key, value] : want.items()) EXPECT_EQ(got.at(key), value) << key;
    const Sound a = read_sound(want_path);
    const Sound b = read_sound(got_path);
    EXPECT_EQ(a.rate, b.rate);
    EXPECT_TRUE(same_samples(a.audio, b.audio));
  }
}

// A wave read a second time at its turn must be the wave the merge was laid
// out for: one that changed in between refuses the merge, and nothing is
// written.
TEST(ConversionMergeOrder, AWaveThatChangedBetweenItsReadingsRefusesTheMerge) {
  // Stands in for a file that is rewritten during the merge: the file on disk stays at 4000
  // frames, while decoding it gives 10 frames of another signal.
  struct Shifting : AudioMergeRenderer {
    std::pair<AudioBuffer<double>, std::int64_t> decode(const std::string& path) const override {
      auto [audio, rate] = AudioMergeRenderer::decode(path);
      // The third wave is first read for its length only; at its turn it is
      // another wave.
      if (path.find("third") != std::string::npos) return {AudioBuffer<double>(1, 10, 0.1), rate};
      // The structured binding has to be moved explicitly, or the whole buffer would be copied
      // into the pair.
      return {std::move(audio), rate};
    }
  };
  TempDir dir("merge_changed");
  const auto path = [&](const char* name) {
    const auto p = dir.path() / name;
    write_sound(p, sine(1, 4000, 441, 44100, 0.3), 44100);
    return p.string();
  };
  const std::string first = path("first.wav"), second = path("second.wav"), third = path("third.wav");
  const std::string out = (dir.path() / "out.wav").string();
  const Shifting renderer;
  try {
    renderer.render(Json{{"sample_path", first}}, nullptr, out, "prevent",
                    Json::array({Json{{"sample_path", second}}, Json{{"sample_path", third}}}));
    // Reached when the merge went through, which is a failure in itself.
    FAIL() << "a changed wave was merged";
  } catch (const qm::ValueError& e) {
    // Waves are counted from 1 with the target first, so the second source is wave 3.
    EXPECT_STREQ(e.what(), "wave 3 of the merge changed while it was merged");
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}
