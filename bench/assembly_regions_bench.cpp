// Binds and dumps an export request of 10,000 saved regions (107 fields
// each), the largest body the front-end sends; reports regions per second.
#include <benchmark/benchmark.h>

#include "app/models/request_model.hpp"
#include "common/json_text.hpp"

namespace {

using qm::Json;
using qm::app::FieldType;

constexpr int REGIONS = 10000;

Json value_for(const FieldType& t, int i) {
  switch (t.kind) {
    case FieldType::Kind::String: return "sample_" + std::to_string(i) + ".wav";
    case FieldType::Kind::Integer: return i % 128;
    case FieldType::Kind::Number: return (i % 100) * 0.25;
    case FieldType::Kind::Boolean: return i % 2 == 0;
    case FieldType::Kind::Object: return Json{{"k", i}};
    case FieldType::Kind::Map: return Json{{"attack", i % 7}, {"release", 0.5}};
    case FieldType::Kind::Any: return i;
    case FieldType::Kind::IntOrStr: return i;
    case FieldType::Kind::List: return Json::array();
    case FieldType::Kind::Model: return Json::object();
  }
  // Reached only for a kind outside the cases above, since the switch has no default.
  return nullptr;
}

Json export_body() {
  const auto& region = qm::app::ModelCatalog::instance().get("SaveSFZRegion");
  Json regions = Json::array();
  for (int i = 0; i < REGIONS; ++i) {
    Json r = Json::object();
    // The field names come from the model catalog, so the body follows the model's definition
    // without a list kept here.
    for (const auto& f : region.fields()) r[f.name] = value_for(f.type, i);
    regions.push_back(std::move(r));
  }
  return Json{{"regions", std::move(regions)}, {"output_dir", "/tmp/out"}, {"project_name", "Bench"}};
}

// The body is built once before the loop, so only binding and dumping are timed.
void BM_BindAndDumpSavedRegions(benchmark::State& state) {
  const Json body = export_body();
  for (auto _ : state) {
    Json bound = qm::app::bind_model("ExportSF2Payload", body);
    std::string text = qm::to_json_text(bound, qm::JsonStyle::Http);
    benchmark::DoNotOptimize(text);
  }
  // This takes the total over all iterations, while the counter below takes one iteration's amount
  // and scales it itself.
  state.SetItemsProcessed(state.iterations() * REGIONS);
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(REGIONS), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BindAndDumpSavedRegions)->Unit(benchmark::kMillisecond);

// Here parsing the text is timed together with binding, and dumping it is not.
void BM_BindSavedRegionsFromText(benchmark::State& state) {
  const std::string text = qm::to_json_text(export_body(), qm::JsonStyle::Http);
  for (auto _ : state) {
    Json bound = qm::app::bind_model("ExportSF2Payload", qm::parse_json(text));
    benchmark::DoNotOptimize(bound);
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(REGIONS), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BindSavedRegionsFromText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
