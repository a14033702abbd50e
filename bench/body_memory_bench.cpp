// The memory a large JSON body costs the real backend, each case end to end
// on a fresh backend process, sent as a client sends it:
// - 32 MiB bodies to POST /api/fx/restore whose bulk is one long list under
//   a key the route does not read: of numbers ([0,0,...]) and of records;
// - 32 MiB of one-digit notes ([0,0,...]) to POST /api/plugins/keyswitch-hold,
//   a list the route reads and sends on to a live plug-in host;
// - 32 MiB of one-digit velocities to POST /api/hardware/preflight, which
//   plans the run from them and has the hardware worker check the rig (with
//   no instrument attached it answers its report of what is not ready);
// - exports of about 8 MiB and 31 MiB through POST /api/project/export
//   (SFZ), and of 12 MiB through POST /api/project/export-sf2 (a bank holds
//   at most 65,535 generators, which 31 MiB of regions pass), and of 8 MiB
//   through each of the other sampler-format exports (EXS24, GIG, KMP,
//   Kontakt v3, Nord, MEDELI voice, TXPROG, PPF voice, WAV set): the
//   TimGM6mb bank's regions, as its import answered them, several times over;
//   the same sent as one instrument; and about 4 MiB of them through every
//   one of those exports with each region cut to eight fields (sample, file,
//   name, root key and ranges), as a client that knows little of them sends;
// - about 3.5 MiB of the same regions through two drum-kit routes, which
//   keep their records as sent (but for the notes a bank's import leaves on
//   each, which no kit reads) and spread each range drum onto every key of
//   it: sent loose to the export POST /api/project/export-ppf-drumkit, and as
//   one layer to POST /api/project/export-txperf-drumkit's judgement; and
//   about 3.5 and 9 MiB of them through the SFZ drum kit (loose and in four
//   layers), the leveling of POST /api/process/leveling and the X7L export;
// - about 8 MiB of them through POST /api/fx/export-processed, rendered
//   through a rack of one real effect;
// - 4 MiB naming one short wave over and over as the sources of
//   POST /api/process/merge-waves, each source placed at its own offset;
// - 4 MiB of items naming 64 short waves through POST
//   /api/process/analyze-loudness and POST /api/process/trim/batch, each
//   item answered with a record of its own.
// Reported: the peak resident size during the request (the peak is reset
// just before it) minus the resident size before it, per byte of the body
// (target: at most 4, but for bodies of valid region records, whose records
// stay JSON documents: theirs is reported with no target), and for the
// export also the resident size kept a second after the answer (target: at
// most 30 MB); and what a load of many
// clients leaves held once it has ended. A request the backend refuses is
// not scored. There is no peer: the figures are the backend's own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/http/free_form_bodies.hpp"
#include "../tests/http/http_test_client.hpp"
#include "backend_bench_env.hpp"
#include "common/json_text.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Json;
using qm::testing::FreeFormBody;
using qm::testing::free_form_body;

constexpr const char* kToken = "body-memory-bench-token";
constexpr const char* kBank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr const char* kExampleSynth = "/work/shared/vst3-examples/note-expression-synth.vst3";
constexpr const char* kExampleEffect = "/work/shared/vst3-examples/again-sample-accurate.vst3";
constexpr std::size_t kMiB = 1048576;

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

struct Backend : qm::bench::BackendBenchEnv {
  Backend() : BackendBenchEnv("qm_body_memory_bench", kToken) {}
  std::string proc(const std::string& file) const { return "/proc/" + std::to_string(backend->pid()) + "/" + file; }
  double status_mib(const std::string& field) const {
    std::ifstream in(proc("status"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    return 0;
  }
  // Sets the peak resident size back to the present one.
  void reset_peak() const { std::ofstream(proc("clear_refs")) << "5"; }
  qm::testing::ClientResponse get(const std::string& route) const {
    return qm::testing::http_request(backend->port(), "GET", route,
                                     {{"Authorization", std::string("Bearer ") + kToken}});
  }
  // Selects the plug-in and waits up to a minute for its live host.
  bool load_plugin(const std::string& path) const {
    if (post("/api/plugins/select", qm::to_json_text(Json{{"path", path}}, qm::JsonStyle::Http)).status != 200)
      return false;
    for (int i = 0; i < 600; ++i) {
      const auto status = qm::try_parse_json(get("/api/plugins/status").body);
      if (status && status->is_object() && status->value("state", "") == "ready") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Ends the backend, and with it the plug-in host it started.
  void shutdown() const {
    post("/api/shutdown", "");
    backend->wait_exit(std::chrono::seconds(15));
  }
  qm::testing::ClientResponse post(const std::string& route, const std::string& text) const {
    return qm::testing::http_request(
        backend->port(), "POST", route,
        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}}, text);
  }
};

struct Cost {
  double per_body_byte = 0, kept_mib = 0, peak_mib = 0, body_mib = 0;
  std::string refused;  // empty: the request succeeded
};

Cost measure(const Backend& backend, const std::string& route, const std::string& text) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = backend.status_mib("VmRSS");
  backend.reset_peak();
  const qm::testing::ClientResponse reply = backend.post(route, text);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Cost c;
  c.body_mib = static_cast<double>(text.size()) / kMiB;
  c.peak_mib = backend.status_mib("VmHWM");
  c.per_body_byte = (c.peak_mib - before) / c.body_mib;
  c.kept_mib = backend.status_mib("VmRSS") - before;
  if (reply.status != 200) c.refused = std::to_string(reply.status) + " " + reply.body.substr(0, 300);
  return c;
}

void report(benchmark::State& state, const Cost& c, const char* label) {
  if (!c.refused.empty()) {
    state.SkipWithError(("the request was refused: " + c.refused).c_str());
    return;
  }
  state.SetLabel(label);
  state.counters["peak_per_body_byte"] = c.per_body_byte;
  state.counters["kept_MiB"] = c.kept_mib;
  state.counters["peak_MiB"] = c.peak_mib;
  state.counters["body_MiB"] = c.body_mib;
  state.counters["load1"] = load_average();
}

// {"rack_state": {"slots": []}, "slot_states": [item, item, ...]} of about 32 MiB.
std::string restore_body(const std::string& item) {
  std::string text = R"({"rack_state": {"slots": []}, "slot_states": [)";
  const std::size_t target = 32 * kMiB;
  text.reserve(target + item.size() + 4);
  text += item;
  while (text.size() + item.size() + 3 < target) {
    text += ',';
    text += item;
  }
  return text + "]}";
}

void BM_BodyOfAnUnreadListOfNumbers(benchmark::State& state) {
  const std::string text = restore_body("0");
  Cost c;
  for (auto _ : state) {
    Backend backend;
    c = measure(backend, "/api/fx/restore", text);
  }
  report(state, c, "route POST /api/fx/restore end to end, 32 MiB list of numbers (no peer)");
}

void BM_BodyOfAnUnreadListOfRecords(benchmark::State& state) {
  const std::string text = restore_body(R"({"slot":0,"state":"QU1WMQ==","bypass":false})");
  Cost c;
  for (auto _ : state) {
    Backend backend;
    c = measure(backend, "/api/fx/restore", text);
  }
  report(state, c, "route POST /api/fx/restore end to end, 32 MiB list of records (no peer)");
}

// A list the route reads, of one-digit numbers (two bytes of text an item):
// 32 MiB of notes to POST /api/plugins/keyswitch-hold, which binds them and
// sends them on to the live plug-in host, here the VST3 SDK's Note
// Expression Synth on a JACK dummy server.
void BM_BodyOfAKeyswitchHoldOfNotes(benchmark::State& state) {
  if (!fs::exists(kExampleSynth)) {
    state.SkipWithError("the VST3 SDK's example plug-ins are not here");
    return;
  }
  std::string text = R"({"notes": [0)";
  text.reserve(32 * kMiB + 8);
  while (text.size() + 4 < 32 * kMiB) text += ",0";
  text += "]}";
  Cost c;
  for (auto _ : state) {
    Backend backend;
    std::ofstream(backend.root / "data" / "plugin_search_paths.json")
        << "[\"" << fs::path(kExampleSynth).parent_path().string() << "\"]";
    if (!backend.load_plugin(kExampleSynth)) {
      state.SkipWithError("the example synth did not load (is a JACK server running?)");
      return;
    }
    c = measure(backend, "/api/plugins/keyswitch-hold", text);
    backend.shutdown();
  }
  report(state, c, "route POST /api/plugins/keyswitch-hold end to end, 32 MiB list of one-digit notes (no peer)");
}

// A velocity list the route reads, of one-digit numbers: the automatic plan
// of a hardware run merges them into its layers, and the preflight checks
// the plan's jobs on the rig. No instrument is attached: the report says so.
void BM_BodyOfAHardwarePreflightOfVelocities(benchmark::State& state) {
  Cost c;
  for (auto _ : state) {
    Backend backend;
    std::string text = R"({"output_dir": ")" + (backend.samples / "out").string() +
                       R"(", "project_name": "Poly", "sustain_time": 1, "release_time": 0.5, "sample_rate": 0,
        "trim_silence": false, "trim_threshold": -60, "hardware": {"midi_port_name": "none"}, "velocities": [9)";
    text.reserve(32 * kMiB + 8);
    while (text.size() + 4 < 32 * kMiB) text += ",9";
    text += "]}";
    c = measure(backend, "/api/hardware/preflight", text);
  }
  report(state, c, "route POST /api/hardware/preflight end to end, 32 MiB list of one-digit velocities (no peer)");
}

// TimGM6mb's regions, as its import on another backend answered them, over
// and over until their text passes `body_bytes`, their waves copied under
// the measured backend's allowed folder, so that it has done nothing before
// the export. Nothing (and the benchmark skipped) when the import fails.
// The source backend is kept until the export is measured: its folders and
// the measured one's are ended together.
// With `kept` given, each region keeps only those of its members.
std::optional<Json> bank_regions(const Backend& backend, const Backend& source, std::size_t body_bytes,
                                 benchmark::State& state, const std::vector<std::string>* kept = nullptr) {
  Json regions = Json::array();
  const auto reply = source.post("/api/sf2/load", qm::to_json_text(Json{{"sf2_path", kBank}}, qm::JsonStyle::Http));
  if (reply.status != 200) {
    state.SkipWithError("the bank's import was refused");
    return std::nullopt;
  }
  Json bank = qm::parse_json(reply.body);
  const fs::path waves = bank["extracted_samples_dir"].get<std::string>();
  const fs::path copy = backend.samples / "waves";
  fs::copy(waves, copy, fs::copy_options::recursive);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(copy)) files += e.is_regular_file() ? 1 : 0;
  state.counters["waves"] = static_cast<double>(files);
  const std::string from = waves.string(), to = copy.string();
  std::size_t text = 0;
  while (text < body_bytes) {
    for (Json region : bank["regions"]) {
      for (auto it = region.begin(); it != region.end(); ++it) {
        if (!it->is_string()) continue;
        std::string s = it->get<std::string>();
        if (s.rfind(from, 0) == 0) *it = to + s.substr(from.size());
      }
      if (kept != nullptr) {
        Json few = Json::object();
        for (const std::string& key : *kept)
          if (region.contains(key)) few[key] = std::move(region[key]);
        region = std::move(few);
      }
      text += qm::to_json_text(region, qm::JsonStyle::Http).size();
      regions.push_back(std::move(region));
    }
  }
  return regions;
}

// The bank's regions as the records of one instrument: one source preset,
// instrument and layer, so that a writer of a file per instrument holds all
// of them in one.
void as_one_instrument(Json& regions) {
  for (Json& region : regions) {
    for (const char* key : {"sf2PresetIndex", "sf2PresetBank", "sf2PresetProgram", "sf2InstrumentIndex",
                            "sf2PresetZoneIndex", "layerIndex"})
      region[key] = 0;
    for (const char* key : {"sf2PresetName", "sf2InstrumentName", "layerName"}) region[key] = "One";
  }
}

// How the bank's regions are sent: spread over its presets, as one
// instrument, or each with only the few fields a client may know of it.
enum class Regions { Spread, OneInstrument, Sparse };

// The fields a client that knows little of a region sends: its sample, its
// file and its name, its root key and its key and velocity ranges.
const std::vector<std::string> kSparseFields{"sample", "absolute_path", "name",  "pitch_keycenter",
                                             "lokey",  "hikey",         "lovel", "hivel"};

void export_of_regions(benchmark::State& state, Regions sent) {
  const bool one_instrument = sent == Regions::OneInstrument;
  if (!fs::exists(kBank)) {
    state.SkipWithError("TimGM6mb.sf2 is not installed");
    return;
  }
  const std::size_t body_bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
  // 0: the SFZ project export; 1: the SoundFont 2 export, whose region
  // records hold only the fields sent with a value; from 2 on, the other
  // sampler-format exports, whose records are bound so too.
  static constexpr const char* kRoutes[] = {"/api/project/export",          "/api/project/export-sf2",
                                            "/api/project/export-exs24",    "/api/project/export-gig",
                                            "/api/project/export-kmp",      "/api/project/export-kontakt-v3",
                                            "/api/project/export-nsmpproj", "/api/project/export-medeli-voi",
                                            "/api/project/export-txprog",   "/api/project/export-ppf",
                                            "/api/project/export-wave"};
  const auto pick = static_cast<std::size_t>(state.range(1));
  if (pick >= std::size(kRoutes)) {
    state.SkipWithError("no such route");
    return;
  }
  const bool sfz = pick == 0;
  const char* route = kRoutes[pick];
  Cost c;
  for (auto _ : state) {
    Backend backend;
    Backend source;
    std::optional<Json> bank =
        bank_regions(backend, source, body_bytes, state, sent == Regions::Sparse ? &kSparseFields : nullptr);
    if (!bank) return;
    Json regions = std::move(*bank);
    if (one_instrument) as_one_instrument(regions);
    Json request{
        {"project_name", "Bank"}, {"output_dir", (backend.samples / "out").string()}, {"regions", std::move(regions)}};
    if (sfz) {
      request["format"] = "sfz";
      request["bit_depth"] = "24";
    }
    c = measure(backend, route, qm::to_json_text(request, qm::JsonStyle::Http));
  }
  std::string label =
      sfz ? std::string("route POST /api/project/export end to end, TimGM6mb's regions over and over; the peak "
                        "holds the export's own work (no peer)")
          : std::string("route POST ") + route +
                " end to end, TimGM6mb's regions over and over, bound without their null fields; the peak holds "
                "the export's own work (no peer)";
  if (one_instrument) label += "; all of them one instrument";
  if (sent == Regions::Sparse) label += "; each with only its sample, file, name, root key and ranges";
  report(state, c, label.c_str());
}

void BM_BodyOfAnExportOfRegions(benchmark::State& state) { export_of_regions(state, Regions::Spread); }

// The same bodies as one instrument of ten thousand zones: what a writer
// holds for each instrument it writes is held for all the zones at once.
void BM_BodyOfAnExportOfOneInstrument(benchmark::State& state) { export_of_regions(state, Regions::OneInstrument); }

// The same regions with eight fields each, as a client that knows only a
// region's sample and place sends them: each record is bound with the fields
// its model always holds, so a short record weighs more for its text.
void BM_BodyOfAnExportOfSparseRegions(benchmark::State& state) { export_of_regions(state, Regions::Sparse); }

// The drum-kit routes, whose records are kept as sent but for the bank
// import's notes no kit reads: the TimGM6mb bank's regions, about 3.5 MiB
// of them, each region over a key range spread onto every key of it:
// 0. the PPF drum kit exported, the regions sent loose (a kit of one layer
//    of them all);
// 1. the TX16Wx drum kit judged (its answer to validate_only, what the kit
//    editor asks before it exports), the regions sent as one layer. The
//    bank's rates are no TX16Wx rates, so a real export of it is refused:
//    the judgement is what a user gets from such a body;
// 2. the MEDELI kit exported, the regions sent as one layer (the kit takes
//    its drums in layers only);
// 3. the SFZ drum kit exported, the regions sent loose;
// 4. the SFZ drum kit exported, the regions dealt into four layers;
// 5. the leveling of the regions (POST /api/process/leveling), whose answer
//    is a whole record per region, some three times the body;
// 6. the X7L export of the regions into a copy of a small template library.
// The rows from 3 on are also measured at 9 MiB, the size of the region
// exports above, where the reader's fixed costs weigh less.
void BM_BodyOfAKitExportOfRegions(benchmark::State& state) {
  if (!fs::exists(kBank)) {
    state.SkipWithError("TimGM6mb.sf2 is not installed");
    return;
  }
  const std::size_t body_bytes = static_cast<std::size_t>(state.range(0)) * kMiB / 2;
  // How the regions are sent: loose, with an output folder; as one layer,
  // judged only; as one layer, with an output folder.
  enum class Sent { Loose, JudgedLayer, Layer };
  // The body, where a case is none of those.
  enum class Body { AsSent, FourLayers, Leveling, X7lTemplate };
  struct KitCase {
    const char* route;
    const char* label;
    Sent sent;
    Body body = Body::AsSent;
  };
  static constexpr KitCase kKitCases[] = {
      {"/api/project/export-ppf-drumkit", "as one loose kit, kept as sent; the peak holds the export's own work",
       Sent::Loose},
      {"/api/project/export-txperf-drumkit",
       "(validate_only) as one layer of a kit, kept as sent; the peak holds the judgement's own work",
       Sent::JudgedLayer},
      {"/api/project/export-medeli-kit", "as one layer of a kit, bound as sent; the peak holds the export's own work",
       Sent::Layer},
      {"/api/project/export-sfz-drumkit", "as one loose kit, bound as sent; the peak holds the export's own work",
       Sent::Loose},
      {"/api/project/export-sfz-drumkit", "dealt into four layers, bound as sent; the peak holds the export's own work",
       Sent::Loose, Body::FourLayers},
      {"/api/process/leveling", "bound as saved regions are; the peak holds the leveling and its answer", Sent::Loose,
       Body::Leveling},
      {"/api/project/export-x7l",
       "into a small template library, bound without their null fields; the peak holds the export's own work",
       Sent::Loose, Body::X7lTemplate},
  };
  const auto pick = static_cast<std::size_t>(state.range(1));
  if (pick >= std::size(kKitCases)) {
    state.SkipWithError("no such route");
    return;
  }
  const KitCase& kit = kKitCases[pick];
  Cost c;
  for (auto _ : state) {
    Backend backend;
    Backend source;
    std::optional<Json> regions = bank_regions(backend, source, body_bytes, state);
    if (!regions) return;
    Json request{{"project_name", "Bank"}};
    if (kit.body == Body::FourLayers) {
      // Region i into layer i mod 4: each layer a quarter of the bank.
      Json layers = Json::array();
      for (int l = 0; l < 4; ++l)
        layers.push_back(Json{{"name", "Layer " + std::to_string(l)}, {"regions", Json::array()}});
      for (std::size_t i = 0; i < regions->size(); ++i) layers[i % 4]["regions"].push_back(std::move((*regions)[i]));
      const fs::path out = backend.samples / "out";
      fs::create_directories(out);
      request["output_dir"] = out.string();
      request["layers"] = std::move(layers);
    } else if (kit.body == Body::Leveling) {
      request = Json{{"regions", std::move(*regions)},
                     {"anchor_note", 60},
                     {"tilt_db", 1.5},
                     {"output_dir", (backend.samples / "out").string()}};
    } else if (kit.body == Body::X7lTemplate) {
      const fs::path library = backend.samples / "lib" / "Template.X7L";
      fs::create_directories(library.parent_path());
      fs::copy_file(QM_X7L_TEMPLATE, library);
      request["output_dir"] = (backend.samples / "out").string();
      request["template_path"] = library.string();
      request["regions"] = std::move(*regions);
    } else {
      if (kit.sent == Sent::JudgedLayer) {
        request["validate_only"] = true;
      } else {
        const fs::path out = backend.samples / "out";
        fs::create_directories(out);
        request["output_dir"] = out.string();
      }
      if (kit.sent == Sent::Loose) request["regions"] = std::move(*regions);
      else request["layers"] = Json::array({Json{{"name", "Kit"}, {"regions", std::move(*regions)}}});
    }
    c = measure(backend, kit.route, qm::to_json_text(request, qm::JsonStyle::Http));
  }
  const std::string label = std::string("route POST ") + kit.route + " end to end, TimGM6mb's regions over and over " +
                            kit.label + " (no peer)";
  report(state, c, label.c_str());
}

// The processed-sample export (POST /api/fx/export-processed) of the
// TimGM6mb bank's regions over and over, through a rack of one real effect
// (the VST3 SDK's AGain Sample Accurate): every region read, rendered and
// written as a file of its own.
void BM_BodyOfAnFxExportOfRegions(benchmark::State& state) {
  if (!fs::exists(kBank) || !fs::exists(kExampleEffect)) {
    state.SkipWithError("TimGM6mb.sf2 or the VST3 SDK's example effect is not here");
    return;
  }
  const std::size_t body_bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
  Cost c;
  for (auto _ : state) {
    Backend backend;
    Backend source;
    std::optional<Json> regions = bank_regions(backend, source, body_bytes, state);
    if (!regions) return;
    std::ofstream(backend.root / "data" / "plugin_search_paths.json")
        << "[\"" << fs::path(kExampleEffect).parent_path().string() << "\"]";
    const auto loaded =
        backend.post("/api/fx/load",
                     qm::to_json_text(Json{{"slot_index", 0}, {"plugin_path", kExampleEffect}}, qm::JsonStyle::Http));
    if (loaded.status != 200) {
      state.SkipWithError(("the example effect did not load: " + loaded.body.substr(0, 200)).c_str());
      return;
    }
    Json request{
        {"project_name", "Bank"}, {"output_dir", (backend.samples / "out").string()}, {"regions", std::move(*regions)}};
    c = measure(backend, "/api/fx/export-processed", qm::to_json_text(request, qm::JsonStyle::Http));
  }
  report(state, c,
         "route POST /api/fx/export-processed end to end through one real effect, TimGM6mb's regions over and over, "
         "bound without their null fields; the peak holds the render and the writing (no peer)");
}

// Sixteen clients for 20 seconds (each at most 5,000 requests), each in
// turn: the rack, a rack restore of a 256 KiB body, and the TimGM6mb bank's
// import (a 2 MB answer). Reported: the resident size before the load, its
// peak, and 15 seconds after the last answer, once the threads a load
// starts have ended (they end 10 seconds after the pool last needed them).
// A mono 16-bit wave of `frames` frames at 44.1 kHz, a sine of its own
// pitch for each `frames`.
void write_tone(const fs::path& wave, std::size_t frames) {
  std::vector<std::int16_t> pcm(frames);
  for (std::size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(8000.0 * std::sin(0.05 * static_cast<double>(i)));
  std::ofstream out(wave, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  out << "RIFF";
  u32(36 + bytes);
  out << "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(44100), u32(88200), u16(2), u16(16);
  out << "data";
  u32(bytes);
  out.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

// 4 MiB of items, each naming one of 64 short waves and a region of its
// own, for the loudness analysis (state.range(0) 0: a key and a range each)
// or the batch trim (1: grouped by their wave, 64 trims): both answer every
// item with a record of its own, longer than the item.
void BM_BodyOfALongListOfItems(benchmark::State& state) {
  const bool trim = state.range(0) == 1;
  Cost c;
  std::size_t items = 0;
  for (auto _ : state) {
    Backend backend;
    std::vector<std::string> waves;
    for (std::size_t w = 0; w < 64; ++w) {
      const fs::path wave = backend.samples / ("tone" + std::to_string(w) + ".wav");
      write_tone(wave, 2000 + 500 * w);
      waves.push_back(qm::to_json_text(Json(wave.string()), qm::JsonStyle::Http));
    }
    std::string text = trim ? R"({"output_suffix": "_t", "items": [)" : R"({"items": [)";
    text.reserve(4 * kMiB + 256);
    items = 0;
    while (text.size() + 160 < 4 * kMiB) {
      if (items > 0) text += ',';
      const std::string& wave = waves[items % waves.size()];
      const std::string id = std::to_string(items);
      text += trim ? R"({"sample_path": )" + wave + R"(, "region_id": "region-)" + id + R"(", "start_point": 0})"
                   : R"({"key": "region-)" + id + R"(", "path": )" + wave + R"(, "sample_start": 0, "sample_end": )" +
                         std::to_string(1500 + items % 7) + "}";
      ++items;
    }
    text += "]}";
    c = measure(backend, trim ? "/api/process/trim/batch" : "/api/process/analyze-loudness", text);
  }
  report(state, c,
         trim ? "route POST /api/process/trim/batch end to end, 4 MiB of items naming 64 short waves"
              : "route POST /api/process/analyze-loudness end to end, 4 MiB of items naming 64 short waves");
  state.counters["items"] = static_cast<double>(items);
}

// A merge body naming one wave of 2,000 frames as its target and, at
// offsets up to a second apart, as every one of its sources, to 4 MiB: the
// merge reads the waves one at a time, so the mix, not the sum of the
// waves, is what it holds beside its body.
void BM_BodyOfAMergeOfManyWaves(benchmark::State& state) {
  Cost c;
  std::size_t waves = 0;
  for (auto _ : state) {
    Backend backend;
    const fs::path wave = backend.samples / "tone.wav";
    write_tone(wave, 2000);
    const std::string path = qm::to_json_text(Json(wave.string()), qm::JsonStyle::Http);
    std::string text = R"({"output_dir": )" +
                       qm::to_json_text(Json((backend.samples / "out").string()), qm::JsonStyle::Http) +
                       R"(, "commit": false, "target": {"sample_path": )" + path + R"(}, "sources": [)";
    text.reserve(4 * kMiB + 256);
    waves = 0;
    while (text.size() + 128 < 4 * kMiB) {
      if (waves > 0) text += ',';
      text += R"({"sample_path": )" + path + R"(, "offset": )" + std::to_string((waves * 7919) % 44100) + "}";
      ++waves;
    }
    text += "]}";
    c = measure(backend, "/api/process/merge-waves", text);
  }
  report(state, c, "route POST /api/process/merge-waves end to end, 4 MiB naming one short wave as every source");
  state.counters["waves"] = static_cast<double>(waves);
}

void BM_KeptAfterManyClients(benchmark::State& state) {
  if (!fs::exists(kBank)) {
    state.SkipWithError("TimGM6mb.sf2 is not installed");
    return;
  }
  constexpr int kClients = 16;
  constexpr int kMostRequests = 5000;
  const auto kLoad = std::chrono::seconds(20);
  std::string restore = R"({"rack_state": {"slots": []}, "slot_states": [0)";
  while (restore.size() < 256 * 1024) restore += ",0";
  restore += "]}";
  const std::string import = qm::to_json_text(Json{{"sf2_path", kBank}}, qm::JsonStyle::Http);
  double before = 0, peak = 0, after = 0;
  std::atomic<long> answered{0}, refused{0};
  for (auto _ : state) {
    Backend backend;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    before = backend.status_mib("VmRSS");
    const auto until = std::chrono::steady_clock::now() + kLoad;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kMostRequests && std::chrono::steady_clock::now() < until; ++i) {
          const int which = (c + i) % 3;
          qm::testing::ClientResponse reply;
          if (which == 0) {
            reply = qm::testing::http_request(backend.backend->port(), "GET", "/api/fx/rack",
                                              {{"Authorization", std::string("Bearer ") + kToken}});
          } else {
            reply = backend.post(which == 1 ? "/api/fx/restore" : "/api/sf2/load", which == 1 ? restore : import);
          }
          (reply.status == 200 ? answered : refused).fetch_add(1);
        }
      });
    }
    for (std::thread& t : clients) t.join();
    peak = backend.status_mib("VmHWM");
    std::this_thread::sleep_for(std::chrono::seconds(15));
    after = backend.status_mib("VmRSS");
  }
  if (answered.load() == 0) {
    state.SkipWithError("every request was refused");
    return;
  }
  state.SetLabel("16 clients for 20 s end to end, resident size before, at the peak and 15 s after (no peer)");
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_peak_MiB"] = peak;
  state.counters["rss_after_MiB"] = after;
  state.counters["kept_MiB"] = after - before;
  state.counters["answered"] = static_cast<double>(answered.load());
  state.counters["refused"] = static_cast<double>(refused.load());
  state.counters["load1"] = load_average();
}

}  // namespace

// The free-form lists a client may send at any length, each about 24 MiB
// of text, end to end on a fresh backend; a body the backend refuses is
// scored too here, as its refusal is what the body cost:
// 0. POST /api/project/save-package, the project's bulk one list of
//    distinct numbers in a member no model declares (numbers that pack too
//    well would be refused by the package's own open);
// 1. POST /api/autosave/write, the same project as an autosave with no
//    lease claimed (refused, after its body was read);
// 2. POST /api/fx/restore, a list of numbers as its slot_states (refused
//    item by item as the reader meets it);
// 3. POST /api/process/analyze-loudness, paths of files that are not there.
void BM_BodyOfAFreeFormList(benchmark::State& state) {
  const auto pick = static_cast<int>(state.range(0));
  constexpr std::size_t kTarget = 24 * kMiB;
  Cost c;
  const char* route = "";
  for (auto _ : state) {
    Backend backend;
    const FreeFormBody body = free_form_body(pick, kTarget, (backend.samples / "p.qmp").string(), "s1",
                                             (backend.samples / "missing" / "take.wav").string());
    route = body.route;
    c = measure(backend, route, body.text);
  }
  const std::string label = std::string("route POST ") + route + " end to end, 24 MiB free-form list" +
                            (c.refused.empty() ? "" : " (refused: " + c.refused.substr(0, 120) + ")") + " (no peer)";
  state.SetLabel(label);
  state.counters["peak_per_body_byte"] = c.per_body_byte;
  state.counters["kept_MiB"] = c.kept_mib;
  state.counters["peak_MiB"] = c.peak_mib;
  state.counters["body_MiB"] = c.body_mib;
  state.counters["load1"] = load_average();
}

BENCHMARK(BM_KeptAfterManyClients)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BodyOfAnUnreadListOfNumbers)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BodyOfAnUnreadListOfRecords)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BodyOfAKeyswitchHoldOfNotes)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BodyOfAHardwarePreflightOfVelocities)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BodyOfAnExportOfRegions)
    ->Args({8, 0})
    ->Args({31, 0})
    ->Args({12, 1})
    ->ArgsProduct({{8}, {2, 3, 4, 5, 6, 7, 8, 9, 10}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
// The first argument is the body in half MiB.
// The writers that write a file per instrument, and the SFZ project's.
BENCHMARK(BM_BodyOfAnExportOfOneInstrument)
    ->ArgsProduct({{8}, {0, 2, 3, 4, 5, 6, 7, 8, 9, 10}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_BodyOfAnExportOfSparseRegions)
    ->ArgsProduct({{4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_BodyOfAKitExportOfRegions)
    ->ArgsProduct({{7}, {0, 1, 2}})
    ->ArgsProduct({{7, 18}, {3, 4, 5, 6}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_BodyOfAMergeOfManyWaves)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BodyOfALongListOfItems)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BodyOfAnFxExportOfRegions)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BodyOfAFreeFormList)->DenseRange(0, 3)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
