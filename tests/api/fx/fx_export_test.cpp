// The processed-sample export against a stand-in rack that halves the audio
// of group "g1" and adds a tail of 100 frames: which group each region is
// rendered for, the span and loop arithmetic, names, sample formats and what
// a failing region leaves behind.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "api/export/frame/export_steps.hpp"
#include "api/fx/fx_export.hpp"
#include "app/models/request_model.hpp"
#include "app/storage/allowed_roots.hpp"
#include "http/http_core.hpp"
#include "common/files.hpp"
#include "model/audio_convert.hpp"
#include "model/sample_metadata.hpp"
#include "../../common/file_size_limit.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t TAIL = 100;

class StandInRack : public ExportFxRack {
 public:
  bool has_any_fx() const override { return live; }
  double tail_ms() const override { return 1234.0; }
  AudioBuffer<double> process_with_tail(const AudioBuffer<double>& audio, double, const Json& group_id,
                                        double tail) override {
    std::lock_guard lock(mutex);
    groups.push_back(group_id);
    tails.push_back(tail);
    inputs.push_back(audio.frames());
    if (fail) throw qm::RuntimeError("the plug-in failed");
    if (no_channels) return AudioBuffer<double>();  // no WAV can hold it
    if (group_id != "g1") return audio;
    AudioBuffer<double> out(audio.channels(), audio.frames() + TAIL);
    for (std::size_t c = 0; c < audio.channels(); ++c)
      for (std::size_t f = 0; f < audio.frames(); ++f) out.at(c, f) = 0.5 * audio.at(c, f);
    return out;
  }
  bool live = true, fail = false, no_channels = false;
  std::mutex mutex;
  std::vector<Json> groups;
  std::vector<double> tails;
  std::vector<std::size_t> inputs;
};

SF_INFO info_of(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f) sf_close(f);
  return info;
}

class FxExport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm_fx_export_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
    app::register_session_root((dir_ / "src").string());
    AudioBuffer<double> audio(2, 2000, 0.25);
    model::write_audio(dir_ / "src" / "Kick 01.wav", audio, 44100, "PCM_16");
    rack_ = std::make_shared<StandInRack>();
    set_fx_rack(rack_);
  }
  void TearDown() override {
    set_fx_rack(nullptr);
    fs::remove_all(dir_);
  }
  Json region(Json extra = Json::object()) {
    Json r{{"absolute_path", (dir_ / "src" / "Kick 01.wav").string()},
           {"sample", "kick/Kick 01.wav"},
           {"pitch_keycenter", 48}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
  Json body(Json regions, Json extra = Json::object()) {
    Json b{{"output_dir", (dir_ / "out").string()},
           {"project_name", "P"},
           {"regions", std::move(regions)},
           {"bit_depth", "24"},
           {"tail_ms", nullptr},
           {"layer_group_ids", Json::array({"g1", nullptr})}};
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  }
  fs::path processed() const { return dir_ / "out" / "Processed Samples"; }
  fs::path dir_;
  std::shared_ptr<StandInRack> rack_;
};

TEST_F(FxExport, EachRegionIsRenderedForTheGroupOfItsLayer) {
  Json regions = Json::array();
  for (Json layer : {Json(0), Json(1), Json(-1), Json(2), Json(nullptr)})
    regions.push_back(region({{"layerIndex", layer}}));
  const Json reply = fx_export_processed(body(regions, {{"tail_ms", 500}}));
  EXPECT_EQ(rack_->groups, (std::vector<Json>{"g1", nullptr, nullptr, nullptr, nullptr}));
  EXPECT_EQ(rack_->tails, (std::vector<double>(5, 500.0)));
  ASSERT_EQ(reply["results"].size(), 5u);
  EXPECT_EQ(info_of(processed() / "Kick 01_fx.wav").frames, 2000 + static_cast<sf_count_t>(TAIL));
  // Unprocessed, no tail, still an "_fx" file; later names are numbered.
  EXPECT_EQ(info_of(processed() / "Kick 01_fx__01.wav").frames, 2000);
  EXPECT_EQ(reply["results"][4]["processed_sample"], "Processed Samples/Kick 01_fx__04.wav");
  EXPECT_EQ(reply["results"][0]["original_path"], (dir_ / "src" / "Kick 01.wav").string());
  // No tail length given: the rack's own.
  fx_export_processed(body(Json::array({region()})));
  EXPECT_EQ(rack_->tails.back(), 1234.0);
}

TEST_F(FxExport, SpansAndLoopsAreMovedIntoTheWrittenFile) {
  struct Case {
    Json fields;
    sf_count_t rendered;  // frames handed to the rack
    std::optional<std::pair<int, int>> loop;
  } cases[] = {
      {{{"start", -10}, {"end", 999999}}, 2000, std::nullopt},
      {{{"start", 1000}, {"end", 2000}, {"loop_start", 1500}, {"loop_end", 1800}, {"loop_mode", "loop_continuous"}},
       1000,
       std::pair{500, 800}},
      {{{"start", 1000}, {"loop_start", 900}, {"loop_end", 1800}, {"loop_mode", "loop_continuous"}},
       1000,
       std::nullopt},
      // Ends exactly at the last frame written, the tail included.
      {{{"start", 1000}, {"loop_start", 1000}, {"loop_end", 2100}, {"loop_mode", "loop_continuous"}},
       1000,
       std::pair{0, 1100}},
      {{{"start", 1000}, {"loop_start", 1000}, {"loop_end", 2101}, {"loop_mode", "loop_continuous"}},
       1000,
       std::nullopt},
  };
  for (const auto& c : cases) {
    Json fields = c.fields;
    fields["layerIndex"] = 0;
    const Json reply = fx_export_processed(body(Json::array({region(fields)})));
    ASSERT_EQ(reply["results"].size(), 1u) << c.fields << reply;
    EXPECT_EQ(rack_->inputs.back(), static_cast<std::size_t>(c.rendered)) << c.fields;
    const fs::path out = reply["results"][0]["processed_path"].get<std::string>();
    const std::optional<Json> smpl = model::read_wav_sampler_metadata(out);
    ASSERT_TRUE(smpl.has_value()) << c.fields;
    EXPECT_EQ((*smpl)["pitch_keycenter"], 48);
    if (c.loop) {
      EXPECT_EQ((*smpl)["loop_start"], c.loop->first) << c.fields << *smpl;
      EXPECT_EQ((*smpl)["loop_end"], c.loop->second) << c.fields << *smpl;
    } else {
      EXPECT_TRUE(!smpl->contains("loop_start") || (*smpl)["loop_start"].is_null()) << c.fields << *smpl;
    }
  }
}

// Each file holds exactly its own region's span, channel by channel: sources
// are read ahead of the render, so a mixed-up region or a misplaced cut shows.
TEST_F(FxExport, EachFileHoldsItsOwnSpanOfItsOwnSource) {
  struct Source {
    const char* name;
    double scale;
    std::int64_t start, end;
  } sources[] = {
      {"A.wav", 1.0, 0, 3000}, {"B.wav", -1.0, 700, 2300}, {"C.wav", 0.5, 2999, 5000}, {"D.wav", 0.25, 1, 2}};
  Json regions = Json::array();
  for (const auto& s : sources) {
    AudioBuffer<double> audio(2, 3000);
    for (std::size_t f = 0; f < audio.frames(); ++f) {
      audio.at(0, f) = s.scale * static_cast<double>(f) / 4096.0;
      audio.at(1, f) = -s.scale * static_cast<double>(f % 97) / 128.0;
    }
    model::write_audio(dir_ / "src" / s.name, audio, 48000, "FLOAT");
    regions.push_back(region(
        {{"absolute_path", (dir_ / "src" / s.name).string()}, {"sample", s.name}, {"start", s.start}, {"end", s.end}}));
  }
  const Json reply = fx_export_processed(body(regions, {{"bit_depth", "32"}}));
  ASSERT_EQ(reply["results"].size(), std::size(sources)) << reply;
  for (std::size_t i = 0; i < std::size(sources); ++i) {
    const auto& s = sources[i];
    const fs::path out = reply["results"][i]["processed_path"].get<std::string>();
    EXPECT_EQ(out.filename(), fs::path(s.name).stem().string() + "_fx.wav");
    const model::ChannelFirstRead got = model::read_channel_first(out);
    const auto first = static_cast<std::size_t>(s.start);
    const auto frames = static_cast<std::size_t>(std::min<std::int64_t>(s.end, 3000) - s.start);
    ASSERT_EQ(got.audio.frames(), frames) << s.name;
    for (std::size_t f = 0; f < frames; ++f) {
      ASSERT_EQ(got.audio.at(0, f), static_cast<float>(s.scale * static_cast<double>(first + f) / 4096.0))
          << s.name << " frame " << f;
      ASSERT_EQ(got.audio.at(1, f), static_cast<float>(-s.scale * static_cast<double>((first + f) % 97) / 128.0))
          << s.name << " frame " << f;
    }
  }
}

TEST_F(FxExport, PcmOnlyForExactly24) {
  struct Case {
    Json bit_depth;
    int subtype;
  } cases[] = {{"24", SF_FORMAT_PCM_24}, {"16", SF_FORMAT_FLOAT}, {"32", SF_FORMAT_FLOAT}, {nullptr, SF_FORMAT_FLOAT}};
  for (const auto& c : cases) {
    const Json reply =
        fx_export_processed(body(Json::array({region({{"layerIndex", 0}})}), {{"bit_depth", c.bit_depth}}));
    const SF_INFO info = info_of(reply["results"][0]["processed_path"].get<std::string>());
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.subtype) << c.bit_depth;
    EXPECT_EQ(info.samplerate, 44100);
  }
}

TEST_F(FxExport, AFailingRegionLeavesNoFileAndTheOthersGoOn) {
  const Json regions =
      Json::array({region({{"start", 1500}, {"end", 1500}, {"sample", "Empty.wav"}}),
                   region({{"absolute_path", nullptr}, {"sample", "Nothing.wav"}}),
                   region({{"absolute_path", (dir_ / "Outside.wav").string()}, {"sample", "Outside.wav"}}),
                   region({{"pitch_keycenter", -1}, {"sample", "Low.wav"}}), region()});
  AudioBuffer<double> audio(1, 100, 0.1);
  model::write_audio(dir_ / "Outside.wav", audio, 44100, "PCM_16");
  const Json reply = fx_export_processed(body(regions));
  EXPECT_EQ(reply["success"], true) << "some regions were written";
  ASSERT_EQ(reply["errors"].size(), 3u) << reply;
  EXPECT_EQ(reply["errors"][0], "Empty.wav: the region's span is empty");
  EXPECT_EQ(reply["errors"][1], "Source not found: Nothing.wav");
  EXPECT_EQ(reply["errors"][2], "Outside.wav: Path is outside allowed directories.");
  // The refused region's advice comes once, for the whole export.
  EXPECT_TRUE(reply["allowed_roots"].is_array()) << reply;
  EXPECT_NE(reply.value("hint", std::string()).find("POST /api/browse-folder"), std::string::npos) << reply;
  EXPECT_FALSE(fs::exists(processed() / "Empty_fx.wav"));
  // A root the sampler chunk cannot hold: the audio is kept and the region named.
  ASSERT_EQ(reply["results"].size(), 2u);
  EXPECT_EQ(reply["results"][0]["processed_sample"], "Processed Samples/Low_fx.wav");
  EXPECT_EQ(reply["warnings"], Json::array({"Low.wav: root key and loop could not be written"}));
  EXPECT_EQ(info_of(processed() / "Low_fx.wav").frames, 2000);
  EXPECT_EQ(reply["results"][1]["processed_sample"], "Processed Samples/Kick 01_fx.wav");

  rack_->fail = true;
  const Json failed = fx_export_processed(body(Json::array({region()})));
  EXPECT_EQ(failed["errors"], Json::array({"kick/Kick 01.wav: the plug-in failed"}));
  EXPECT_EQ(failed["success"], false) << "every region was refused";
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(processed())) ++files;
  EXPECT_EQ(files, 2u);
  // A file that cannot be written: the name reserved for it goes away again.
  rack_->fail = false;
  rack_->no_channels = true;
  const Json unwritable = fx_export_processed(body(Json::array({region()})));
  EXPECT_EQ(unwritable["results"], Json::array());
  EXPECT_EQ(unwritable["success"], false);
  ASSERT_EQ(unwritable["errors"].size(), 1u);
  EXPECT_FALSE(fs::exists(processed() / "Kick 01_fx__01.wav"));
}

// A rack whose render narrows to 32 bits, as the real one does, through the
// 64-bit call, the float call, or into the export's own buffers the way the
// real rack renders into them (reshaped over whatever an earlier region left
// there). The files must equal the 64-bit route's (narrow, render, widen,
// write) byte for byte, clipped 24-bit samples and regions cut out of their
// sources included.
class NarrowingRack : public ExportFxRack {
 public:
  enum class Route { Wide, Floats, Into };
  bool has_any_fx() const override { return true; }
  AudioBuffer<double> process_with_tail(const AudioBuffer<double>& audio, double, const Json&, double) override {
    AudioBuffer<float> out;
    render(converted<float>(audio), out);
    return converted<double>(out);
  }
  AudioBuffer<float> process_with_tail_float(AudioBuffer<float> audio, double sample_rate, const Json& group_id,
                                             double tail_ms) override {
    if (route == Route::Wide)
      return ExportFxRack::process_with_tail_float(std::move(audio), sample_rate, group_id, tail_ms);
    AudioBuffer<float> out;
    render(audio, out);
    return out;
  }
  void process_with_tail_float_into(AudioBuffer<float> audio, double sample_rate, const Json& group_id, double tail_ms,
                                    AudioBuffer<float>& out) override {
    if (route != Route::Into)
      return ExportFxRack::process_with_tail_float_into(std::move(audio), sample_rate, group_id, tail_ms, out);
    render(audio, out);
  }
  static void render(const AudioBuffer<float>& in, AudioBuffer<float>& out) {
    out.reshape(in.channels(), in.frames() + 37);
    for (std::size_t c = 0; c < in.channels(); ++c)
      for (std::size_t f = 0; f < out.frames(); ++f)
        out.at(c, f) = f < in.frames() ? in.at(c, f) * 1.37f + 1e-7f * static_cast<float>(f % 11) : 0.0f;
  }
  Route route = Route::Wide;
};

// A float file's PEAK chunk carries the second it was written in; files
// written on either side of a second's turn differ there only.
std::string without_peak_time(std::string bytes) {
  const std::size_t peak = bytes.find("PEAK");
  if (peak != std::string::npos && peak + 16 <= bytes.size()) bytes.replace(peak + 12, 4, 4, '\0');
  return bytes;
}

// A 48 kHz 24-bit stereo source: a loud sine (clipped once the stand-in rack
// raises it) and a sawtooth-like row that touches every low bit.
void write_busy_stereo(const fs::path& path, std::size_t frames, double step) {
  AudioBuffer<double> stereo(2, frames);
  for (std::size_t f = 0; f < frames; ++f) {
    stereo.at(0, f) = std::sin(step * static_cast<double>(f)) * 0.99;
    stereo.at(1, f) = std::fmod(0.618034 * static_cast<double>(f), 1.0) - 0.5;
  }
  model::write_audio(path, stereo, 48000, "PCM_24");
}

// More regions than the export keeps buffers for, of different lengths, so
// buffers come back and are reused; regions sharing a stem are numbered in
// region order although their names are claimed on the writers' threads.
TEST_F(FxExport, TheFloatRendersWriteTheBytesOfTheWideningRender) {
  write_busy_stereo(dir_ / "src" / "Pad.wav", 3001, 0.013);
  AudioBuffer<double> mono(1, 1200);
  for (std::size_t f = 0; f < mono.frames(); ++f) mono.at(0, f) = std::cos(0.07 * static_cast<double>(f)) * 0.8;
  model::write_audio(dir_ / "src" / "Bell.wav", mono, 44100, "PCM_16");
  Json regions = Json::array({region({{"absolute_path", (dir_ / "src" / "Pad.wav").string()},
                                      {"sample", "Pad.wav"},
                                      {"start", 13},
                                      {"end", 2990}}),
                              region({{"absolute_path", (dir_ / "src" / "Bell.wav").string()}, {"sample", "Bell.wav"}}),
                              region()});
  std::vector<std::int64_t> frames = {2990 - 13 + 37, 1200 + 37, 2000 + 37};
  for (std::int64_t k = 1; k <= 9; ++k) {
    const std::int64_t start = k % 2 ? 0 : 100 * k, end = 3001 - 230 * k;
    regions.push_back(region({{"absolute_path", (dir_ / "src" / (k % 3 ? "Pad.wav" : "Bell.wav")).string()},
                              {"sample", "Pad.wav"},
                              {"start", start},
                              {"end", end}}));
    frames.push_back(std::min<std::int64_t>(end, k % 3 ? 3001 : 1200) - start + 37);
  }
  const auto name_of = [](std::size_t i) -> std::string {
    if (i == 1) return "Bell_fx.wav";
    if (i == 2) return "Kick 01_fx.wav";
    return i == 0 ? "Pad_fx.wav" : "Pad_fx__0" + std::to_string(i - 2) + ".wav";
  };
  auto rack = std::make_shared<NarrowingRack>();
  set_fx_rack(rack);
  for (const char* depth : {"24", "32"}) {
    std::vector<std::string> bytes[3];
    for (const auto route : {NarrowingRack::Route::Wide, NarrowingRack::Route::Floats, NarrowingRack::Route::Into}) {
      rack->route = route;
      const int r = static_cast<int>(route);
      const fs::path out = dir_ / (std::string(depth) + "_" + std::to_string(r));
      const Json reply = fx_export_processed(body(regions, {{"output_dir", out.string()}, {"bit_depth", depth}}));
      ASSERT_EQ(reply["results"].size(), regions.size()) << reply;
      for (std::size_t i = 0; i < regions.size(); ++i) {
        const fs::path path = reply["results"][i]["processed_path"].get<std::string>();
        EXPECT_EQ(path.filename(), name_of(i)) << depth << " route " << r;
        EXPECT_EQ(info_of(path).frames, frames[i]) << depth << " route " << r << " region " << i;
        bytes[r].push_back(without_peak_time(qm::read_file(path)));
      }
    }
    for (std::size_t i = 0; i < regions.size(); ++i) {
      EXPECT_TRUE(bytes[0][i] == bytes[1][i]) << depth << " region " << i;
      EXPECT_TRUE(bytes[0][i] == bytes[2][i]) << depth << " region " << i;
    }
  }
}

// What libsndfile writes when it is handed the whole render at once, straight
// to its own file: the export's writes must leave the same bytes.
std::string written_in_one_call(const fs::path& path, const AudioBuffer<float>& audio, int rate, bool pcm24,
                                const Json& root) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(audio.channels());
  info.format = SF_FORMAT_WAV | (pcm24 ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT);
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return "cannot open " + path.string();
  if (pcm24) sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  std::vector<double> frames(audio.channels() * audio.frames());
  for (std::size_t c = 0; c < audio.channels(); ++c)
    for (std::size_t i = 0; i < audio.frames(); ++i) frames[i * audio.channels() + c] = audio.at(c, i);
  sf_writef_double(f, frames.data(), static_cast<sf_count_t>(audio.frames()));
  sf_close(f);
  model::add_wav_sampler_metadata(path, root);
  return without_peak_time(qm::read_file(path));
}

// Files of more than a megabyte (written in several gathered pieces, the
// header completed out of order at the end) and a small one, in both sample
// formats, clipped samples included.
TEST_F(FxExport, GatheredWritesLeaveTheBytesOfOneDirectWrite) {
  write_busy_stereo(dir_ / "src" / "Long.wav", 210000, 0.0031);
  const Json regions = Json::array(
      {region({{"absolute_path", (dir_ / "src" / "Long.wav").string()}, {"sample", "Long.wav"}}), region()});
  auto rack = std::make_shared<NarrowingRack>();
  rack->route = NarrowingRack::Route::Into;
  set_fx_rack(rack);
  for (const bool pcm24 : {true, false}) {
    const fs::path out = dir_ / (pcm24 ? "out24" : "out32");
    const Json reply =
        fx_export_processed(body(regions, {{"output_dir", out.string()}, {"bit_depth", pcm24 ? "24" : "32"}}));
    ASSERT_EQ(reply["results"].size(), 2u) << reply;
    for (std::size_t i = 0; i < 2; ++i) {
      const fs::path path = reply["results"][i]["processed_path"].get<std::string>();
      AudioBuffer<float> rendered;
      NarrowingRack::render(
          model::read_channel_first_span(regions[i]["absolute_path"].get<std::string>(), 0, std::nullopt).audio,
          rendered);
      const std::string expected = written_in_one_call(dir_ / "expected.wav", rendered, i == 0 ? 48000 : 44100, pcm24,
                                                       regions[i]["pitch_keycenter"]);
      EXPECT_TRUE(without_peak_time(qm::read_file(path)) == expected) << path << (pcm24 ? " 24-bit" : " float");
    }
  }
}

// A disk that fills part-way through a file: once in a piece written before
// the end, once only in what waits when libsndfile closes the file. The
// region is reported with the system's reason and leaves no file; a small
// region beside it is written.
TEST_F(FxExport, AWriteRefusedPartWayIsReportedAndLeavesNoFile) {
  struct Case {
    std::size_t frames;
    rlim_t limit;
  } cases[] = {{400000, 1500000}, {100000, 400000}};
  auto rack = std::make_shared<NarrowingRack>();
  rack->route = NarrowingRack::Route::Into;
  set_fx_rack(rack);
  for (const Case& c : cases) {
    const std::string name = "Big" + std::to_string(c.frames);
    model::write_audio(dir_ / "src" / (name + ".wav"), AudioBuffer<double>(2, c.frames, 0.3), 48000, "PCM_16");
    const Json regions = Json::array(
        {region({{"absolute_path", (dir_ / "src" / (name + ".wav")).string()}, {"sample", name + ".wav"}}), region()});
    Json reply;
    {
      const test::FileSizeLimit limit(c.limit);
      reply = fx_export_processed(body(regions, {{"output_dir", (dir_ / name).string()}}));
    }
    ASSERT_EQ(reply["errors"].size(), 1u) << c.frames << " " << reply;
    const std::string error = reply["errors"][0].get<std::string>();
    EXPECT_EQ(error.rfind(name + ".wav: Error writing ", 0), 0u) << error;
    EXPECT_NE(error.find(std::strerror(EFBIG)), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(fs::path(reply["processed_dir"].get<std::string>()) / (name + "_fx.wav"))) << c.frames;
    ASSERT_EQ(reply["results"].size(), 1u) << c.frames;
    EXPECT_EQ(reply["results"][0]["processed_sample"], "Processed Samples/Kick 01_fx.wav");
  }
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The route binds its regions without the fields left null. A region so
// bound renders for the same group, from the same span, into a file of the
// same bytes (its root and loop included) and under the same name as the
// whole record of a saved region, however it was sent.
TEST_F(FxExport, RegionsBoundWithoutTheirNullsExportAsTheirWholeRecords) {
  const Json keys{{"lokey", 40}, {"hikey", 50}, {"lovel", 1}, {"hivel", 127}};
  struct Case {
    const char* what;
    Json fields;
  } cases[] = {
      {"the required fields only", Json::object()},
      {"explicit nulls",
       {{"start", nullptr},
        {"end", nullptr},
        {"loop_start", nullptr},
        {"loop_end", nullptr},
        {"loop_mode", nullptr},
        {"layerIndex", nullptr}}},
      {"a span, a loop and a layer",
       {{"start", 1000},
        {"end", 2000},
        {"loop_start", 1500},
        {"loop_end", 1800},
        {"loop_mode", "loop_continuous"},
        {"layerIndex", 0}}},
      {"texts that convert", {{"start", "1000"}, {"loop_start", "1500"}, {"loop_end", 1900}, {"layerIndex", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json sent = region(c.fields);
    for (auto& [k, v] : keys.items()) sent[k] = v;
    Json bound = app::bind_model("FXExportPayload", body(Json::array({sent}), {{"output_dir", (dir_ / "a").string()}}));
    ASSERT_FALSE(bound["regions"][0].contains("sampleStart")) << bound["regions"][0];
    const Json whole_region = app::bind_model("SaveSFZRegion", sent);
    ASSERT_TRUE(whole_region.contains("sampleStart"));
    const Json whole = body(Json::array({whole_region}), {{"output_dir", (dir_ / "b").string()}});

    rack_->groups.clear();
    rack_->inputs.clear();
    const Json from_bound = fx_export_processed(std::move(bound));
    const Json from_whole = fx_export_processed(whole);
    ASSERT_EQ(from_bound["results"].size(), 1u) << from_bound;
    ASSERT_EQ(from_whole["results"].size(), 1u) << from_whole;
    EXPECT_EQ(rack_->groups[0], rack_->groups[1]);
    EXPECT_EQ(rack_->inputs[0], rack_->inputs[1]);
    EXPECT_EQ(from_bound["results"][0]["processed_sample"], from_whole["results"][0]["processed_sample"]);
    EXPECT_EQ(from_bound["errors"], from_whole["errors"]);
    EXPECT_EQ(from_bound["warnings"], from_whole["warnings"]);
    const std::string a = bytes_of(from_bound["results"][0]["processed_path"].get<std::string>());
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, bytes_of(from_whole["results"][0]["processed_path"].get<std::string>()));
    fs::remove_all(dir_ / "a");
    fs::remove_all(dir_ / "b");
  }
}

TEST_F(FxExport, RefusedRequestsWriteNothing) {
  rack_->live = false;
  try {
    fx_export_processed(body(Json::array({region()})));
    FAIL();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.detail(), "No active FX slots to process through.");
  }
  rack_->live = true;
  for (const char* folder : {"", "relative/out"}) {
    try {
      fx_export_processed(body(Json::array({region()}), {{"output_dir", folder}}));
      FAIL() << folder;
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.detail(), "output_dir must be an absolute folder.") << folder;
    }
  }
  EXPECT_FALSE(fs::exists(processed()));
}

}  // namespace
}  // namespace qm::api
