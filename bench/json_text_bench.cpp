// The JSON text of a large sampling record, as a finished run of 480
// regions sends it: the regions, then each again as a sample, in one
// protocol line of about 1.5 MB, and the regions alone as an indented
// sidecar file. Parse, write in both styles, and free the parsed record.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <utility>

#include "common/json_text.hpp"

namespace {

qm::Json region(int i) {
  const int note = 21 + i / 6;
  const int layer = i % 6;
  const std::string take = "Bench_N" + std::to_string(note) + "_v" + std::to_string(16 * (layer + 1)) + "_rr" +
                           std::to_string(1 + i % 2) + ".wav";
  const double peak = -6.0 - std::fmod(i * 0.7316502914, 18.0);
  const double rms = peak - 3.801802891283;
  qm::Json r = qm::Json::object();
  r["id"] = "region_" + std::to_string(i + 1) + "_on";
  r["sample"] = "Samples/" + take;
  r["absolute_path"] = "/work/benchout/Samples/" + take;
  r["path"] = "/work/benchout/Samples/" + take;
  r["fileName"] = take;
  r["filename"] = "Samples/" + take;
  for (const char* key : {"pitch_keycenter", "rootKey", "lokey", "loKey", "key"}) r[key] = note;
  for (const char* key : {"hikey", "hiKey"}) r[key] = note + 1;
  for (const char* key : {"lovel", "loVel"}) r[key] = 16 * layer;
  for (const char* key : {"hivel", "hiVel"}) r[key] = 16 * layer + 15;
  for (const char* key : {"seq_length", "numberOfChannels", "channels"}) r[key] = 2;
  for (const char* key : {"seq_position", "roundRobin", "round_robin", "roundRobinIndex"}) r[key] = 1 + i % 2;
  for (const char* key : {"loop_start", "loop_end", "trigger", "loop_crossfade", "loopEnabled", "loopCreatedBy",
                          "loopQualityScore", "loopStatus", "loopCrossfadeSamples", "loopSeamScore",
                          "loopProcessedFile"}) {
    r[key] = nullptr;
  }
  r["loop_mode"] = "loop_off";
  for (const char* key : {"peak_db", "peakDb"}) r[key] = peak;
  for (const char* key : {"rms_db", "rmsDb"}) r[key] = rms;
  for (const char* key : {"clipping", "clipped", "tailCaptured", "pluginStateCaptured", "pluginStateRestored"}) {
    r[key] = false;
  }
  r["layerIndex"] = layer;
  r["layerName"] = "Sustain_RR" + std::to_string(1 + i % 2);
  for (const char* key : {"volume", "pan", "ampeg_attack", "attack"}) r[key] = 0.0;
  for (const char* key : {"fine_tune", "coarse_tune", "captureHeadTrimFrames"}) r[key] = 0;
  for (const char* key : {"ampeg_decay", "decay"}) r[key] = 2.0;
  for (const char* key : {"ampeg_sustain", "sustain"}) r[key] = 100.0;
  for (const char* key : {"ampeg_release", "release"}) r[key] = 0.5;
  for (const char* key : {"captureVelocity", "capture_velocity"}) r[key] = 16 * layer + 8;
  r["sampling_zone_id"] = "zone_1";
  r["group"] = "default";
  r["channels_str"] = "Stereo";
  r["sampleRate"] = 44100;
  r["bitDepth"] = 24;
  r["format"] = "WAV";
  r["roundRobinName"] = "RR" + std::to_string(1 + i % 2);
  r["articulation"] = "Sustain";
  r["type"] = "sustain";
  return r;
}

struct Record {
  qm::Json regions = qm::Json::array();
  std::string line;

  Record() {
    for (int i = 0; i < 480; ++i) regions.push_back(region(i));
    qm::Json complete = qm::Json::object();
    complete["type"] = "complete";
    complete["sfz_path"] = "/work/benchout/Bench.sfz";
    complete["success"] = true;
    complete["regions"] = regions;
    complete["samples"] = regions;
    complete["layers"] = qm::Json::array({"Sustain_RR1", "Sustain_RR2"});
    complete["failed_jobs"] = qm::Json::array();
    line = qm::to_json_text(complete, qm::JsonStyle::Protocol);
  }
};

const Record& record() {
  static const Record made;
  return made;
}

void BM_ParseCompleteLine(benchmark::State& state) {
  const std::string& line = record().line;
  for (auto _ : state) {
    state.PauseTiming();
    qm::Json parsed;
    state.ResumeTiming();
    parsed = qm::parse_json(line);
    benchmark::DoNotOptimize(parsed);
    state.PauseTiming();
    parsed = nullptr;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseCompleteLine)->Unit(benchmark::kMillisecond);

void BM_FreeParsedLine(benchmark::State& state) {
  const std::string& line = record().line;
  for (auto _ : state) {
    state.PauseTiming();
    qm::Json parsed = qm::parse_json(line);
    state.ResumeTiming();
    parsed = nullptr;
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_FreeParsedLine)->Unit(benchmark::kMillisecond);

// Writes `value` in `style` over and over, counting the bytes written.
void write_repeatedly(benchmark::State& state, const qm::Json& value, qm::JsonStyle style) {
  std::size_t size = 0;
  for (auto _ : state) {
    std::string text = qm::to_json_text(value, style);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_WriteProtocolLine(benchmark::State& state) {
  write_repeatedly(state, qm::parse_json(record().line), qm::JsonStyle::Protocol);
}
BENCHMARK(BM_WriteProtocolLine)->Unit(benchmark::kMillisecond);

void BM_WriteSidecarFile(benchmark::State& state) {
  write_repeatedly(state, record().regions, qm::JsonStyle::File);
}
BENCHMARK(BM_WriteSidecarFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
