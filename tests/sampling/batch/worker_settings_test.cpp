// A sampling payload read once at the door: defaults, the "default" and
// "or" readings, the order in which bad values fail, values that only fail
// where they are used, and the bounds a run refuses at set-up.
#include <gtest/gtest.h>

#include <limits>

#include "common/errors.hpp"
#include "sampling/engine/sampling_settings.hpp"

namespace qm::sampling {
namespace {

Json minimal() { return Json{{"path", "/x/Synth.vst3"}, {"output_dir", "/tmp/out"}, {"project_name", "P"}}; }

TEST(SamplingWorkerSettings, MinimalPayloadReadsTheDefaults) {
  SamplingSettings s = SamplingSettings::from_payload(minimal());
  EXPECT_EQ(s.sample_rate, 48000);
  EXPECT_EQ(s.velocities, Json::array({127}));
  EXPECT_EQ(s.round_robins, 1);
  EXPECT_DOUBLE_EQ(s.per_take_seconds(), 1.5);
  EXPECT_EQ(s.bit_depth, "24");
  EXPECT_EQ(s.active_plugin_name, "Synth.vst3");
  EXPECT_EQ(s.live_instance_id, "unknown");
  EXPECT_FALSE(s.plugin_reloaded_before_render.has_value());
  EXPECT_FALSE(s.settle_time_ms.get().has_value());
  // 36, 42, ..., 84 at velocity 127.
  ASSERT_EQ(s.jobs.size(), 9u);
  EXPECT_EQ(s.jobs.front()["note"], 36);
  EXPECT_EQ(s.jobs.back()["note"], 84);
  EXPECT_EQ(s.record, minimal());
}

TEST(SamplingWorkerSettings, DefaultAndOrReadingsDiffer) {
  struct Case {
    Json extra;
    std::int64_t start_note;
    std::int64_t blocksize;
    Json velocities;
    std::string active_name;
  };
  std::vector<Case> cases = {
      // "or": empty values take the default; "default": only absence does.
      {{{"start_note", 0}, {"blocksize", 0}, {"velocities", Json::array()}, {"active_plugin_name", ""}},
       36,
       0,
       Json::array({127}),
       "Synth.vst3"},
      {{{"start_note", "48"}, {"blocksize", 256}, {"velocities", {64, 100}}, {"active_plugin_name", "Keys"}},
       48,
       256,
       Json::array({64, 100}),
       "Keys"},
      {{{"start_note", nullptr}, {"velocities", nullptr}, {"path", ""}}, 36, 0, Json::array({127}), "plugin"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Json p = minimal();
    for (auto& [k, v] : cases[i].extra.items()) p[k] = v;
    SamplingSettings s = SamplingSettings::from_payload(p);
    EXPECT_EQ(s.start_note, cases[i].start_note) << i;
    EXPECT_EQ(s.blocksize, cases[i].blocksize) << i;
    EXPECT_EQ(s.velocities, cases[i].velocities) << i;
    EXPECT_EQ(s.active_plugin_name, cases[i].active_name) << i;
  }
  // A given null is kept for "default" keys and fails their conversion.
  Json p = minimal();
  p["round_robins"] = nullptr;
  EXPECT_THROW(SamplingSettings::from_payload(p), TypeError);
}

TEST(SamplingWorkerSettings, BadValuesFailInTheBatchOrder) {
  // Each payload holds two bad values; the one a batch meets first wins.
  struct Case {
    Json bad;
    std::string first_key;
  };
  std::vector<Case> cases = {
      {{{"sample_rate", "44.1k"}, {"sustain_time", "long"}}, "44.1k"},
      {{{"sustain_time", "long"}, {"trim_threshold", "low"}}, "long"},
      {{{"trim_threshold", "low"}, {"step_size", 0}}, "low"},
      {{{"skip_job_keys", Json::array({Json::array({"a", 1, 1})})}, {"auto_loop_start_pct", "x"}}, "'a'"},
  };
  for (const auto& c : cases) {
    Json p = minimal();
    for (auto& [k, v] : c.bad.items()) p[k] = v;
    try {
      SamplingSettings::from_payload(p);
      ADD_FAILURE() << "expected a failure for " << c.bad.dump();
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.first_key), std::string::npos) << e.what();
    }
  }
}

TEST(SamplingWorkerSettings, SettleTimeFailsOnlyWhereItIsUsed) {
  Json p = minimal();
  p["settle_time_ms"] = "soon";
  SamplingSettings s = SamplingSettings::from_payload(p);
  EXPECT_THROW(s.settle_time_ms.get(), ValueError);
  p["settle_time_ms"] = "75";
  EXPECT_EQ(SamplingSettings::from_payload(p).settle_time_ms.get(), std::optional<double>(75.0));
  p["settle_time_ms"] = 0;
  EXPECT_FALSE(SamplingSettings::from_payload(p).settle_time_ms.get().has_value());
}

TEST(SamplingWorkerSettings, SampleRateAboveTheHighestSupportedIsRefused) {
  Json p = minimal();
  for (Json rate : {Json(384000), Json("384000")}) {
    p["sample_rate"] = rate;
    EXPECT_EQ(SamplingSettings::from_payload(p).sample_rate, 384000);
  }
  for (Json rate : {Json(384001), Json(1e11)}) {
    p["sample_rate"] = rate;
    try {
      SamplingSettings::from_payload(p);
      ADD_FAILURE() << rate.dump();
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("384000"), std::string::npos) << e.what();
    }
  }
}

TEST(SamplingWorkerSettings, TakeWatchdogIsGenerousByDefaultAndMustBePositive) {
  Json p = minimal();
  EXPECT_EQ(SamplingSettings::from_payload(p).take_watchdog_s, DEFAULT_TAKE_WATCHDOG_S);
  EXPECT_GE(DEFAULT_TAKE_WATCHDOG_S, 60.0);
  p["take_watchdog_s"] = 2.5;
  EXPECT_EQ(SamplingSettings::from_payload(p).take_watchdog_s, 2.5);
  for (Json bad : {Json(0), Json(-1), Json(std::numeric_limits<double>::infinity())}) {
    p["take_watchdog_s"] = bad;
    EXPECT_THROW(SamplingSettings::from_payload(p), ValueError) << bad.dump();
  }
}

TEST(SamplingWorkerSettings, ParallelRequestAndShardKeys) {
  Json p = minimal();
  EXPECT_FALSE(ParallelRequest::from_payload(p).vetoed);
  p["parallel_render"] = false;
  p["parallel_render_workers"] = "3";
  ParallelRequest r = ParallelRequest::from_payload(p);
  EXPECT_TRUE(r.vetoed);
  EXPECT_EQ(r.workers, std::optional<std::int64_t>(3));
  p["parallel_render"] = 0;  // only the boolean false vetoes
  p["parallel_render_workers"] = "many";
  r = ParallelRequest::from_payload(p);
  EXPECT_FALSE(r.vetoed);
  EXPECT_EQ(r.workers, std::optional<std::int64_t>(0));

  Json shard = minimal();
  EXPECT_THROW(ShardSettings::from_payload(shard), ValueError);
  shard["precomputed_jobs"] = Json::array({Json{{"note", 60}, {"velocity", 100}}});
  shard["plugin_state_file"] = "/tmp/state.bin";
  ShardSettings s = ShardSettings::from_payload(shard);
  EXPECT_EQ(s.precomputed_jobs.size(), 1u);
  EXPECT_EQ(s.plugin_state_file, std::optional<std::string>("/tmp/state.bin"));
  EXPECT_TRUE(s.cancel_file.empty());
  // Claims on disk unless the coordinator says the folder is the shard's own.
  EXPECT_FALSE(s.private_output);
  shard["private_output"] = true;
  EXPECT_TRUE(ShardSettings::from_payload(shard).private_output);
}

}  // namespace
}  // namespace qm::sampling

namespace qm::sampling {
namespace {

TEST(SamplingWorkerSettings, DuplicateVelocitiesAreOneLayerWithAWarning) {
  struct Case {
    Json velocities;
    std::vector<std::int64_t> layers;
    bool warned;
  };
  std::vector<Case> cases = {
      {Json::array({127, 127}), {127}, true},
      {Json::array({200, 127, 64}), {64, 127}, true},  // 200 clamps onto 127
      {Json::array({0, 1, 100}), {1, 100}, true},      // 0 clamps onto 1
      {Json::array({64, 127}), {64, 127}, false},
  };
  for (const auto& c : cases) {
    Json p = minimal();
    p["start_note"] = 60;
    p["end_note"] = 60;
    p["velocities"] = c.velocities;
    SamplingSettings s = SamplingSettings::from_payload(p);
    ASSERT_EQ(s.jobs.size(), c.layers.size()) << c.velocities.dump();
    for (std::size_t i = 0; i < s.jobs.size(); ++i) {
      const Json& job = s.jobs[i];
      EXPECT_EQ(job["velocity"], c.layers[i]) << c.velocities.dump();
      EXPECT_LE(job["lo_vel"].get<std::int64_t>(), job["hi_vel"].get<std::int64_t>()) << job.dump();
    }
    EXPECT_EQ(s.jobs.back()["hi_vel"], 127);
    EXPECT_EQ(s.warnings.size(), c.warned ? 1u : 0u) << c.velocities.dump();
    if (c.warned) {
      EXPECT_NE(s.warnings[0].find("merged"), std::string::npos) << s.warnings[0];
    }
  }
}

}  // namespace
}  // namespace qm::sampling
