// The TX16Wx program reader: a 128-zone drum program naming 128 wave
// matrices of 8 rows x 4 cells (4,096 waves resolved against two search
// folders, the samples in the program's Samples folder so each wave walks
// past the candidates before it), and a 32 MiB program of plain zones.
// Counters: time, file-system queries per wave, peak memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "bench_support.hpp"
#include "common/paths.hpp"
#include "formats/tx16wx/tx_program_parse.hpp"
#include "formats/tx16wx/tx_reader.hpp"
#include "model/decode_probe.hpp"
#include "formats/tx16wx/tx_values.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm::formats::tx16wx;

// Generates TX16Wx programs, wave matrices and sample files in scratch folders and times the
// reader on them. Two benchmarks call the document parser alone, on a drum kit made of matrices
// and on a program close to the size limit. The other two run the whole import over real WAV files
// and share one function for their counters. Text fixtures go through this helper, which creates
// the parent folder and replaces an older file, and all fixtures are complete before the timed
// loops start.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Starts with a space so that it can be appended straight to a tag name.
const std::string NS = " xmlns:tx=\"" + tx_namespace("program") + "\"";

// Lays out Kit.txprog with a Matrices and a Samples folder beside it and returns the program's
// path. Each of the 128 keys gets its own matrix file of 32 waves.
fs::path make_drum_program(const fs::path& dir) {
  std::string prog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tx:program" + NS + " tx:name=\"Kit\">\n";
  for (int key = 0; key < 128; ++key) {
    const std::string k = std::to_string(key);
    std::string m = "<tx:wavematrix xmlns:tx=\"" + tx_namespace("wavematrix") + "\" tx:name=\"B_Key" + k + "\">\n";
    for (int row = 0; row < 8; ++row)
      for (int rr = 0; rr < 4; ++rr) {
        // Numbers the waves 0 to 31 by row and cell, so row 2, cell 3 is wave 11. The row loop
        // below repeats the formula, and a cell points at a declared wave only while the two
        // agree.
        const std::string id = std::to_string(row * 4 + rr);
        // The declared folder is not where the file is written, so the path cannot be used as it
        // stands and the wave has to be searched for.
        m += "  <tx:wave tx:id=\"" + id + "\" tx:path=\"C:\\Kits\\Key" + k + "_" + id + ".wav\"/>\n";
        // Four bytes are enough for a file that only has to exist: this program is parsed, but its
        // audio is never decoded.
        write(dir / "Samples" / ("Key" + k + "_" + id + ".wav"), "RIFF");
      }
    for (int row = 0; row < 8; ++row) {
      m += "  <tx:row tx:value=\"" + std::to_string(row * 16) + "\">";
      for (int rr = 0; rr < 4; ++rr) m += "<tx:cell tx:wave=\"" + std::to_string(row * 4 + rr) + "\"/>";
      m += "</tx:row>\n";
    }
    write(dir / "Matrices" / ("Key" + k + ".txmatrix"), m + "</tx:wavematrix>\n");
    prog += "  <tx:wavematrix tx:id=\"" + k + "\" tx:path=\"Key" + k + ".txmatrix\"/>\n";
  }
  prog += "  <tx:group tx:name=\"Kit\">\n";
  // One region per key, with equal low and high key, ties each matrix to a single note.
  for (int key = 0; key < 128; ++key) {
    const std::string k = std::to_string(key);
    prog += "    <tx:region tx:matrix=\"" + k + "\"><tx:bounds tx:low-key=\"" + k + "\" tx:high-key=\"" + k +
            "\"/></tx:region>\n";
  }
  write(dir / "Kit.txprog", prog + "  </tx:group>\n</tx:program>\n");
  return dir / "Kit.txprog";
}

void BM_DrumProgram128x32(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm-tx-reader-");
  const fs::path program = make_drum_program(scratch.dir / "kit");
  std::size_t waves = 0, queries = 0;
  for (auto _ : state) {
    const auto prog = parse_txprog_document(program.string());
    // Reset in each pass, so the counters describe one parse and not the sum of the iterations.
    waves = 0;
    queries = 0;
    for (const auto& [id, matrix] : prog->matrices) {
      for (const auto& [wid, wave] : matrix->waves) {
        ++waves;
        // The walk stops at the first regular file among the candidates.
        const auto candidates = wave_candidates(wave.path, {qm::parent_folder(program.string()) + "/Matrices",
                                                            prog->txprog_dir, prog->extract_dir});
        // Replays the search to count its steps: a wave found at the third non-empty candidate
        // adds 3, and one that matches none adds them all. This recount runs inside the timed
        // loop, so the reported time is more than the parse alone.
        for (const auto& c : candidates) {
          if (c.empty()) continue;
          ++queries;
          if (qm::abs_path(c) == wave.resolved_path) break;
        }
      }
    }
  }
  state.counters["waves"] = static_cast<double>(waves);
  state.counters["fs_queries_per_wave"] = static_cast<double>(queries) / static_cast<double>(waves);
  qm::bench::report_memory(state);
}
BENCHMARK(BM_DrumProgram128x32)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Program32MiB(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm-tx-big-");
  std::string prog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tx:program" + NS + " tx:name=\"Big\">\n";
  prog += "  <tx:group tx:name=\"All\">\n";
  // The zones name wave 0, which this program does not declare. Only the parser runs here, so no
  // sample is needed.
  const std::string zone =
      "    <tx:region tx:wave=\"0\" tx:fine=\"3\" tx:pan=\"10%\" tx:attenuation=\"-3 dB\"><tx:bounds "
      "tx:high-vel=\"127\" tx:high-key=\"G9\" tx:low-vel=\"1\" tx:low-key=\"C-1\"/></tx:region>\n";
  // The 64 bytes held back leave room for the closing tags, which take 28, so the finished
  // document stays below the parser's limit.
  const std::size_t cap = static_cast<std::size_t>(MAX_TXPROG_XML_BYTES) - 64;
  while (prog.size() + zone.size() < cap) prog += zone;
  prog += "  </tx:group>\n</tx:program>\n";
  const fs::path file = scratch.dir / "Big.txprog";
  write(file, prog);
  std::size_t zones = 0;
  for (auto _ : state) {
    const auto parsed = parse_txprog_document(file.string());
    // Throws if the parse yields no group, so a program that lost its content cannot pass as a
    // fast run.
    zones = parsed->groups.at(0).regions.size();
  }
  state.counters["zones"] = static_cast<double>(zones);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * prog.size()));
  qm::bench::report_memory(state);
  // Must follow report_memory, which fills the counter read here; before that call the lookup
  // would create it as 0. Multiplying by 1048576 turns MiB into bytes.
  state.counters["peak_rss_per_doc_byte"] = state.counters["peak_rss_MiB"] * 1048576.0 /
                                            static_cast<double>(prog.size());
}
BENCHMARK(BM_Program32MiB)->Unit(benchmark::kMillisecond)->Iterations(2);

// --- Imports end to end ---

void write_wav(const fs::path& path, int frames) {
  fs::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
  // Holds two interleaved samples per frame, because sf_write_short counts single values: 5 s at
  // 44.1 kHz is 220,500 frames but 441,000 items.
  std::vector<short> pcm(static_cast<std::size_t>(frames) * 2, 100);
  sf_write_short(sf, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  sf_close(sf);
}

// 500 stereo 5 s WAVs shared by the kit's 4,096 cells.
fs::path make_kit_import(const fs::path& dir) {
  for (int i = 0; i < 500; ++i) write_wav(dir / "Samples" / ("s" + std::to_string(i) + ".wav"), 5 * 44100);
  std::string prog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tx:program" + NS + " tx:name=\"Kit\">\n";
  for (int key = 0; key < 128; ++key) {
    const std::string k = std::to_string(key);
    // Waves are spread over the 500 files by (key * 32 + c) % 500, so key 15, wave 20 wraps to
    // s0.wav. The 4,096 cells use the first 96 files nine times and the others eight.
    std::string m = "<tx:wavematrix xmlns:tx=\"" + tx_namespace("wavematrix") + "\" tx:name=\"B_Key" + k + "\">\n";
    for (int c = 0; c < 32; ++c)
      m += "  <tx:wave tx:id=\"" + std::to_string(c) + "\" tx:path=\"s" + std::to_string((key * 32 + c) % 500) +
           ".wav\"/>\n";
    for (int row = 0; row < 8; ++row) {
      m += "  <tx:row tx:value=\"" + std::to_string(row * 16) + "\">";
      for (int rr = 0; rr < 4; ++rr) m += "<tx:cell tx:wave=\"" + std::to_string(row * 4 + rr) + "\"/>";
      m += "</tx:row>\n";
    }
    write(dir / "Matrices" / ("Key" + k + ".txmatrix"), m + "</tx:wavematrix>\n");
    prog += "  <tx:wavematrix tx:id=\"" + k + "\" tx:path=\"Key" + k + ".txmatrix\"/>\n";
  }
  prog += "  <tx:group tx:name=\"Kit\">\n";
  for (int key = 0; key < 128; ++key)
    prog += "    <tx:region tx:matrix=\"" + std::to_string(key) + "\"><tx:bounds tx:low-key=\"" + std::to_string(key) +
            "\" tx:high-key=\"" + std::to_string(key) + "\"/></tx:region>\n";
  write(dir / "Kit.txprog", prog + "  </tx:group>\n</tx:program>\n");
  return dir / "Kit.txprog";
}

// Works out throughput from the import's result and wall time, then probes the files again to
// estimate what part of the import the probing takes. It runs after the timed loop, when the files
// have already been read once.
void import_counters(benchmark::State& state, const qm::Json& result, const fs::path& samples, double seconds) {
  std::set<std::string> files;
  // The set drops repeats, so a file shared by several regions counts once in the bytes and is
  // probed once.
  for (const auto& r : result["regions"]) files.insert(r["absolute_path"].get<std::string>());
  double bytes = 0.0;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& f : files) {
    // The size query sits inside the probe timing as well, and it throws if a resolved file does
    // not exist.
    bytes += static_cast<double>(fs::file_size(f));
    benchmark::DoNotOptimize(qm::model::probe_audio(f));
  }
  const double probe_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double regions = static_cast<double>(result["regions"].size());
  state.counters["regions"] = regions;
  state.counters["regions_per_s"] = regions / seconds;
  // Uses the size of the distinct files, not of the regions. 500 files of about 882 KB are 441 MB,
  // so an import of 2 s would show roughly 220 MB/s.
  state.counters["sample_MB_per_s"] = bytes / 1e6 / seconds;
  state.counters["distinct_files"] = static_cast<double>(files.size());
  // The reader probes each distinct file once (a memo per import): this is
  // the cost of those probes against the whole import.
  state.counters["probe_share"] = probe_seconds / seconds;
  (void)samples;
  qm::bench::report_memory(state);
}

void BM_ImportDrumKit4096Cells(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm-tx-import-");
  const fs::path program = make_kit_import(scratch.dir / "kit");
  std::optional<qm::Json> result;
  double seconds = 0.0;
  for (auto _ : state) {
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    // From the second pass on, the assignment also frees the previous result within the measured
    // span.
    result = read_txprog(program.string());
    // Overwritten in each pass, so the derived counters rest on the last import, while the
    // benchmark's own time is averaged over the iterations.
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  import_counters(state, *result, scratch.dir / "kit" / "Samples", seconds);
}
BENCHMARK(BM_ImportDrumKit4096Cells)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ImportLayered500Zones(benchmark::State& state) {
  qm::bench::ScratchDir scratch("qm-tx-layered-");
  const fs::path dir = scratch.dir / "layered";
  std::string prog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tx:program" + NS + " tx:name=\"Layers\">\n";
  for (int i = 0; i < 500; ++i) {
    // The 1 s files lie beside the program and are named without a folder, unlike the kit, which
    // keeps its samples in a subfolder.
    write_wav(dir / ("z" + std::to_string(i) + ".wav"), 44100);
    prog += "  <tx:wave tx:id=\"" + std::to_string(i) + "\" tx:path=\"z" + std::to_string(i) + ".wav\" tx:root=\"" +
            std::to_string(i % 128) + "\"/>\n";
  }
  for (int g = 0; g < 5; ++g) {
    prog += "  <tx:group tx:name=\"Layer " + std::to_string(g) + "\">\n";
    // Group g takes waves g * 100 to g * 100 + 99. Wave 230 falls in group 2, on key 230 % 128 =
    // 102, with a low velocity of 1 + 2 * 25 = 51. No upper velocity is written, so that bound is
    // left to the reader.
    for (int i = g * 100; i < g * 100 + 100; ++i)
      prog += "    <tx:region tx:wave=\"" + std::to_string(i) + "\"><tx:bounds tx:low-key=\"" +
              std::to_string(i % 128) + "\" tx:high-key=\"" + std::to_string(i % 128) + "\" tx:low-vel=\"" +
              std::to_string(1 + g * 25) + "\"/></tx:region>\n";
    prog += "  </tx:group>\n";
  }
  write(dir / "Layers.txprog", prog + "</tx:program>\n");
  std::optional<qm::Json> result;
  double seconds = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    result = read_txprog((dir / "Layers.txprog").string());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // The result is set by now, because the fixed iteration count runs the loop body before this
  // dereference.
  import_counters(state, *result, dir, seconds);
}
BENCHMARK(BM_ImportLayered500Zones)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
