// The JSON text of a large sampling record, as a finished run of 480
// regions sends it: the regions, then each again as a sample, in one
// protocol line of about 1.5 MB, and the regions alone as an indented
// sidecar file. Parse, write in both styles, and free the parsed record.
// The body of an export request of 10,000 such regions, read, parsed and
// bound as a route receives it, with the peak memory it costs per body byte
// and where the bound record's bytes are, and the peak of bodies at the
// limit that are refused for what they cost.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "http/http_core.hpp"
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"

// Every allocation of the program is counted, so the peak a parse reaches
// is read exactly instead of through the resident size, which the
// allocator's own caching blurs.
namespace {
std::atomic<std::int64_t> g_heap_now{0};
std::atomic<std::int64_t> g_heap_peak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::int64_t now = g_heap_now += static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void* counted_aligned(std::size_t n, std::size_t alignment) {
  void* p = nullptr;
  if (::posix_memalign(&p, std::max(alignment, sizeof(void*)), n == 0 ? 1 : n) != 0) throw std::bad_alloc();
  const std::int64_t now = g_heap_now += static_cast<std::int64_t>(malloc_usable_size(p));
  std::int64_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void uncounted(void* p) noexcept {
  if (p == nullptr) return;
  g_heap_now -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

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
  for (const char* key :
       {"loop_start", "loop_end", "trigger", "loop_crossfade", "loopEnabled", "loopCreatedBy", "loopQualityScore",
        "loopStatus", "loopCrossfadeSamples", "loopSeamScore", "loopProcessedFile"}) {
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

void BM_WriteSidecarFile(benchmark::State& state) { write_repeatedly(state, record().regions, qm::JsonStyle::File); }
BENCHMARK(BM_WriteSidecarFile)->Unit(benchmark::kMillisecond);

// An export request as the editor sends it: compact text, the project's
// regions as the sampling run reported them.
const std::string& export_body() {
  static const std::string body = [] {
    qm::Json request = qm::Json::object();
    request["project_name"] = "Bench";
    request["output_dir"] = "/work/benchout/export";
    qm::Json regions = qm::Json::array();
    for (int i = 0; i < 10000; ++i) regions.push_back(region(i));
    request["regions"] = std::move(regions);
    return qm::to_json_text(request, qm::JsonStyle::Http);
  }();
  return body;
}

// Hands the body out in the socket's chunk size without a copy of it whole,
// as the connection does.
class ChunkedBody : public qm::http::BodySource {
 public:
  explicit ChunkedBody(std::string_view data) : data_(data) {}
  std::optional<std::string> next_chunk() override {
    if (pos_ >= data_.size()) return std::nullopt;
    const std::size_t n = std::min<std::size_t>(65536, data_.size() - pos_);
    std::string chunk(data_.substr(pos_, n));
    pos_ += n;
    return chunk;
  }
  bool complete() const override { return pos_ >= data_.size(); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Peak heap from the first byte of the body read until `work` returns,
// per body byte, with what `work` keeps counted at its peak.
template <typename Work>
void peak_per_body_byte(benchmark::State& state, Work work) {
  const std::string& body = export_body();
  double worst = 0.0;
  double kept_ratio = 0.0;
  for (auto _ : state) {
    const std::int64_t before = g_heap_now.load();
    g_heap_peak.store(before);
    {
      auto kept = work(body);
      benchmark::DoNotOptimize(kept);
      const auto size = static_cast<double>(body.size());
      worst = std::max(worst, static_cast<double>(g_heap_peak.load() - before) / size);
      kept_ratio = static_cast<double>(g_heap_now.load() - before) / size;
    }
  }
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["kept_per_body_byte"] = kept_ratio;
  state.counters["peak_per_body_byte"] = worst;
}

// The text alone turned into a whole document (the body text counted as
// held). No route reads a body this way any more: the binder's read keeps
// only the members its model declares, so this shows what that saves.
void BM_ParseExportBodyPeak(benchmark::State& state) {
  peak_per_body_byte(state, [](const std::string& body) {
    std::string text = body;
    return qm::parse_json(text, qm::JsonRoom::Exact);
  });
}
BENCHMARK(BM_ParseExportBodyPeak)->Unit(benchmark::kMillisecond)->Iterations(3);

// Where a bound record's bytes are, block by block as the allocator hands
// them out: the member and item slots, the keys and texts too long to be
// held in their slot, the texts' own blocks, and the containers' blocks.
struct RecordParts {
  double slots = 0;
  double long_keys = 0;
  double texts = 0;
  double containers = 0;
};

std::size_t block(const void* p) { return malloc_usable_size(const_cast<void*>(p)); }
std::size_t chars(const std::string& s) { return s.capacity() > 15 ? block(s.data()) : 0; }

void add_parts(const qm::Json& v, RecordParts& parts) {
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    parts.texts += static_cast<double>(block(&text) + chars(text));
  } else if (v.is_array()) {
    const auto& items = v.get_ref<const qm::Json::array_t&>();
    parts.containers += static_cast<double>(block(&items));
    if (items.capacity() > 0) parts.slots += static_cast<double>(block(items.data()));
    for (const auto& item : items) add_parts(item, parts);
  } else if (v.is_object()) {
    const auto& members = v.get_ref<const qm::Json::object_t&>();
    parts.containers += static_cast<double>(block(&members));
    if (members.capacity() > 0) parts.slots += static_cast<double>(block(members.data()));
    for (const auto& [key, value] : members) {
      parts.long_keys += static_cast<double>(chars(key));
      add_parts(value, parts);
    }
  }
}

// The whole way a route's body goes: read off the connection, parsed and
// bound as the SF2 export's request model.
qm::Json bind_export_body(const std::string& body) {
  qm::http::Request request;
  request.method = "POST";
  request.headers.emplace_back("content-length", std::to_string(body.size()));
  request.body = std::make_shared<ChunkedBody>(body);
  return qm::app::bind_request_body("ExportSF2Payload", request);
}

void BM_BindExportBodyPeak(benchmark::State& state) {
  // The catalogue of request models is built once for the process, by its
  // first binding: no cost of this body.
  qm::app::ModelCatalog::instance();
  peak_per_body_byte(state, bind_export_body);
  state.counters["target_per_body_byte"] = 4;
  RecordParts parts;
  add_parts(bind_export_body(export_body()), parts);
  const auto size = static_cast<double>(export_body().size());
  state.counters["record_slots_per_body_byte"] = parts.slots / size;
  state.counters["record_long_keys_per_body_byte"] = parts.long_keys / size;
  state.counters["record_texts_per_body_byte"] = parts.texts / size;
  state.counters["record_containers_per_body_byte"] = parts.containers / size;
}
BENCHMARK(BM_BindExportBodyPeak)->Unit(benchmark::kMillisecond)->Iterations(3);

// Bodies at the 64 MiB limit whose documents or records would cost many
// times their size: empty arrays (sixteen times their text as a document,
// read though dropped, as the model does not declare them) and regions of
// six fields (each given its model's hundred as a record). Both are
// answered 413 once their budget is spent; the peak is what they cost until
// then.
const std::string& hostile_body(int kind) {
  static const std::array<std::string, 2> bodies = [] {
    constexpr std::size_t SIZE = 64u << 20;
    std::string arrays = R"({"path": "p", "extra": [[])";
    while (arrays.size() < SIZE - 8) arrays += ",[]";
    arrays += "]}";
    std::string regions = R"({"output_dir": "/work/benchout/export", "regions": [)";
    const std::string one = R"({"sample":"a.wav","pitch_keycenter":60,"lokey":60,"hikey":60,"lovel":0,"hivel":127})";
    regions += one;
    while (regions.size() < SIZE - one.size() - 8) regions += "," + one;
    regions += "]}";
    return std::array<std::string, 2>{std::move(arrays), std::move(regions)};
  }();
  return bodies[kind];
}

void BM_RefusedBodyPeak(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& body = hostile_body(kind);
  double worst = 0.0;
  int status = 0;
  for (auto _ : state) {
    const std::int64_t before = g_heap_now.load();
    g_heap_peak.store(before);
    qm::http::Request request;
    request.method = "POST";
    request.headers.emplace_back("content-length", std::to_string(body.size()));
    request.body = std::make_shared<ChunkedBody>(body);
    try {
      benchmark::DoNotOptimize(
          qm::app::bind_request_body(kind == 0 ? "OpenEditorPayload" : "ExportSF2Payload", request));
    } catch (const qm::http::HttpError& e) {
      status = e.status();
    }
    worst = std::max(worst, static_cast<double>(g_heap_peak.load() - before) / static_cast<double>(body.size()));
  }
  state.SetLabel(kind == 0 ? "empty arrays" : "six-field regions");
  state.counters["body_MB"] = static_cast<double>(body.size()) / 1e6;
  state.counters["status"] = status;
  state.counters["peak_per_body_byte"] = worst;
}
BENCHMARK(BM_RefusedBodyPeak)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
