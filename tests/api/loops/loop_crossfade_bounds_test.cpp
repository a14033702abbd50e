// The crossfade's curve and filter as every route that takes them declares
// them: each value the door lets through is the one the crossfade runs
// with. The rows are the routes of the route table whose request holds a
// `curve_amount` or a `filter_frequency`, so a route added later is a row
// with no edit here. A declaration wider than what the crossfade holds to
// (the curve once declared from 0, where anything under 0.05 ran at 0.05;
// the filter from 0, where anything under 20 Hz swept from 20) fails here.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analysis/loop_crossfade.hpp"
#include "analysis/synth_quick_loop.hpp"
#include "app/app_routes.hpp"
#include "app/models/request_model.hpp"

namespace qm::api {
namespace {

using app::FieldSpec;
using app::FieldType;

// Each end of the declared range, a step inside each, and the one value
// the field takes beside it.
std::vector<double> declared_values(const app::FieldBounds& b) {
  std::vector<double> out;
  if (!b.minimum || !b.maximum) return out;
  const double step = (*b.maximum - *b.minimum) / 1000.0;
  out = {*b.minimum, *b.minimum + step, *b.maximum - step, *b.maximum};
  if (b.also) out.push_back(*b.also);
  return out;
}

// Two seconds of a bright two-tone take at 48 kHz, looped over its middle.
analysis::FramesChannels take() {
  const std::size_t frames = 96000;
  std::vector<float> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    samples[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 220.0 * t) + 0.3 * std::sin(2 * M_PI * 7040.0 * t));
  }
  return analysis::FramesChannels::owned(std::move(samples), frames, 1);
}

// The crossfade as the routes ask for it: the filter is on below 20000 Hz.
std::vector<float> crossfaded(const analysis::FramesChannels& audio, double filter_frequency) {
  analysis::LoopCrossfadeOptions o;
  o.xfade_len = 4800;
  o.style.sample_rate = 48000;
  o.style.filter_active = filter_frequency < 20000.0;
  o.style.filter_frequency = filter_frequency;
  const analysis::FramesChannels out = analysis::apply_loop_crossfade(audio, 24000, 72000, o);
  return std::vector<float>(out.data(), out.data() + out.size());
}

struct Row {
  std::string route;
  const FieldSpec* field;
};

std::vector<Row> rows_named(const char* name) {
  std::vector<Row> rows;
  for (const app::RouteRow& row : app::route_table()) {
    if (row.model == nullptr) continue;
    const app::ModelCatalog& catalog = row.kind == app::RequestKind::Body ? app::ModelCatalog::instance()
                                                                          : app::route_parameter_catalog();
    const app::ModelSpec* model = catalog.find(row.model);
    if (model == nullptr) continue;
    if (const FieldSpec* f = model->field(name)) rows.push_back({std::string(row.method) + " " + row.path, f});
  }
  return rows;
}

TEST(CrossfadeBounds, EveryDeclaredCurveAmountIsTheOneTheCrossfadeRunsWith) {
  const std::vector<Row> rows = rows_named("curve_amount");
  ASSERT_GE(rows.size(), 4u);  // the audio route, the crossfade, the quick loop and the loop search
  for (const Row& row : rows) {
    SCOPED_TRACE(row.route);
    ASSERT_EQ(row.field->type.kind, FieldType::Kind::Number);
    ASSERT_TRUE(row.field->type.bounds && row.field->type.bounds->minimum && row.field->type.bounds->maximum);
    const app::FieldBounds& b = *row.field->type.bounds;
    for (const double v : declared_values(b)) {
      SCOPED_TRACE(v);
      // The value beside the range asks for the field's default.
      const double expected = b.also && v == *b.also ? row.field->default_value->get<double>() : v;
      EXPECT_EQ(analysis::effective_curve_amount(v), expected);
    }
  }
}

TEST(CrossfadeBounds, EveryDeclaredFilterFrequencyIsTheOneTheCrossfadeRunsWith) {
  const std::vector<Row> rows = rows_named("filter_frequency");
  ASSERT_GE(rows.size(), 4u);
  const analysis::FramesChannels audio = take();
  const std::vector<float> unfiltered = crossfaded(audio, 20000.0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.route);
    ASSERT_EQ(row.field->type.kind, FieldType::Kind::Number);
    ASSERT_TRUE(row.field->type.bounds && row.field->type.bounds->minimum && row.field->type.bounds->maximum);
    for (const double v : declared_values(*row.field->type.bounds)) {
      SCOPED_TRACE(v);
      if (v >= 20000.0) {
        // From 20000 Hz the filter is off.
        EXPECT_EQ(crossfaded(audio, v), unfiltered);
        continue;
      }
      // A cut-off a little higher sweeps differently: the value is not
      // held to a floor.
      const std::vector<float> at = crossfaded(audio, v);
      EXPECT_NE(at, unfiltered);
      EXPECT_NE(at, crossfaded(audio, v + std::max(0.5, v * 0.01)));
    }
  }
}

// The period-locked quick loop's target as every route that takes it
// declares it: a loop of about the length asked for (whole periods of the
// tone, within half a period), the default's for the value beside the
// range. A target the search holds to its 40 to 80 ms comes back another.
TEST(SynthLoopBounds, EveryDeclaredTargetIsTheLengthTheLoopIsMadeTo) {
  const std::vector<Row> rows = rows_named("target_loop_ms");
  ASSERT_GE(rows.size(), 1u);
  // Two seconds of a 200 Hz tone at 48 kHz: a period of 5 ms.
  const std::size_t frames = 96000;
  std::vector<float> samples(frames);
  for (std::size_t i = 0; i < frames; ++i)
    samples[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 200.0 * static_cast<double>(i) / 48000.0));
  const analysis::FramesChannels tone = analysis::FramesChannels::owned(std::move(samples), frames, 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.route);
    ASSERT_TRUE(row.field->type.bounds && row.field->type.bounds->minimum && row.field->type.bounds->maximum);
    const app::FieldBounds& b = *row.field->type.bounds;
    for (const double v : declared_values(b)) {
      SCOPED_TRACE(v);
      analysis::QuickLoopOptions o;
      o.target_ms = b.also && v == *b.also ? row.field->default_value->get<double>() : v;
      const analysis::QuickLoopResult found = analysis::find_synth_quick_loop(tone, 48000, o);
      ASSERT_TRUE(found.success);
      EXPECT_NEAR(static_cast<double>(found.loop_length) / 48.0, o.target_ms, 2.6);
    }
  }
}

}  // namespace
}  // namespace qm::api
