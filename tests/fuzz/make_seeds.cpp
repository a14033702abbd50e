// Writes the seed corpora of the fuzz targets with our own writers and the
// test helpers: make_seeds <corpus folder>. Rerun it when a format's writer
// changes; the corpora under tests/fuzz/corpus are its output.
#include <fcntl.h>
#include <plist/plist.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>
#include <string>
#include <vector>

#include "../formats/exs24/exs24_builder.hpp"
#include "../formats/korg/korg_test_support.hpp"
#include "../formats/kontakt/nki_fixture.hpp"
#include "api/project_package.hpp"
#include "app/request_model.hpp"
#include "common/json_text.hpp"
#include "formats/exs24/exs24_exporter.hpp"
#include "formats/gig/gig_exporter.hpp"
#include "formats/nord/nsmpproj_text.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "formats/sfz/sfz_document.hpp"
#include "model/sample_metadata.hpp"

namespace fs = std::filesystem;
using qm::Json;

namespace {

fs::path root;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const std::string& target, const std::string& name, const std::string& bytes) {
  const fs::path dir = root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
}

// A short sine tone in the given container.
fs::path tone(const fs::path& file, int format, int channels, int frames) {
  SF_INFO info{};
  info.samplerate = 22050;
  info.channels = channels;
  info.format = format;
  SNDFILE* sf = sf_open(file.c_str(), SFM_WRITE, &info);
  if (sf == nullptr) throw std::runtime_error(sf_strerror(nullptr));
  std::vector<short> pcm(static_cast<std::size_t>(frames * channels));
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<short>(8000 * std::sin(0.2 * double(i)));
  sf_write_short(sf, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  sf_close(sf);
  return file;
}

void metadata_seeds(const fs::path& scratch) {
  const auto wav = tone(scratch / "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 64);
  put("wav_metadata", "plain.wav", slurp(wav));
  qm::model::WavSamplerOptions wo;
  wo.loop_start = 4;
  wo.loop_end = 40;
  wo.loop_mode = "loop_bidi";
  wo.tune_cents = 12.5;
  qm::model::embed_wav_sampler_metadata(wav, 57, wo);
  put("wav_metadata", "looped.wav", slurp(wav));
  const auto aiff = tone(scratch / "a.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 48);
  put("wav_metadata", "plain.aif", slurp(aiff));
  qm::model::AiffSamplerOptions ao;
  ao.loop_start = 2;
  ao.loop_end = 30;
  ao.loop_mode = "loop_forward";
  ao.low_note = 50;
  ao.high_note = 70;
  qm::model::embed_aiff_sampler_metadata(aiff, 60, ao);
  put("wav_metadata", "looped.aif", slurp(aiff));
}

void sf2_seeds(const fs::path& scratch) {
  const auto mono = tone(scratch / "m.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 80);
  const auto stereo = tone(scratch / "s.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 60);
  auto region = [](const fs::path& f, int root, Json extra) {
    Json r = {{"absolute_path", f.string()}, {"pitch_keycenter", root}, {"lokey", root - 2},
              {"hikey", root + 2}, {"lovel", 0}, {"hivel", 127}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  const Json regions = Json::array({region(mono, 60, {{"loop_start", 5}, {"loop_end", 70}, {"loop_mode", "loop_continuous"}}),
                                    region(stereo, 67, Json::object())});
  qm::formats::sf2::write_sf2(scratch / "bank.sf2", regions);
  put("sf2_reader", "bank.sf2", slurp(scratch / "bank.sf2"));
  qm::formats::sf2::Sf2WriteOptions kit;
  kit.drum_kit = true;
  qm::formats::sf2::write_sf2(scratch / "kit.sf2", Json::array({region(mono, 36, {{"chokeGroup", 1}})}), kit);
  put("sf2_reader", "kit.sf2", slurp(scratch / "kit.sf2"));

  const Json gig_regions = Json::array({region(mono, 60, {{"loop_start", 5}, {"loop_end", 70}, {"lovel", 0}, {"hivel", 90}}),
                                        region(stereo, 60, {{"lovel", 91}, {"hivel", 127}}),
                                        region(mono, 72, Json::object())});
  qm::formats::gig::export_gig(gig_regions, scratch / "seed.gig", "Seed");
  put("gig", "instrument.gig", slurp(scratch / "seed.gig"));
}

void text_seeds() {
  namespace sfz = qm::formats::sfz;
  sfz::SfzDocument doc({"seed"});
  doc.add(sfz::SfzSection("control")).set("default_path", "Samples/");
  doc.add(sfz::SfzSection("group")).set("ampeg_release", 0.5).set("loop_mode", "loop_continuous");
  doc.add(sfz::SfzSection("region")).set("sample", "a b.wav").set("lokey", 48).set("pitch_keycenter", 60);
  put("sfz_parser", "document.sfz", sfz::serialize_sfz(doc));

  const std::vector<Json> values = {
      Json::parse(R"({"a": [1, 2.5, -3e300, true, null, "t\u00e9xt\n"], "b": {"c": {}}})"),
      Json::parse(R"([[[[[[[[[[[]]]]]]]]]]])"),
      Json::parse(R"("\ud83c\udfb9 keys")"),
  };
  int n = 0;
  for (const auto& v : values) {
    put("json_text", "value" + std::to_string(++n) + ".json", qm::to_json_text(v, qm::JsonStyle::FileUnicode));
  }
  put("json_text", "nonfinite.json", "[NaN, Infinity, -Infinity, 1.0e-7]");

  const Json payload = {{"path", "/x/Synth.vst3"}, {"output_dir", "/tmp/out"}, {"project_name", "P"},
                        {"start_note", "48"}, {"end_note", 72}, {"blocksize", 256},
                        {"velocities", {64, 100}}, {"active_plugin_name", "Keys"},
                        {"precomputed_jobs", {{{"note", 60}}, {{"note", 48}}}}};
  put("sampling_payload", "batch.json", qm::to_json_text(payload, qm::JsonStyle::FileUnicode));
  put("sampling_payload", "minimal.json", R"({"path": "/x/Synth.vst3", "output_dir": "/tmp/out", "project_name": "P"})");

  const auto names = qm::app::ModelCatalog::instance().names();
  for (std::size_t i = 0; i < names.size() && i < 256; ++i) {
    put("request_binder", names[i] + ".json", std::string(1, static_cast<char>(i)) + "{}");
  }
}

// Nord projects, ours and one shaped like another program's, and Korg files
// from the writer's building blocks: KMPs naming the KSFs of the fuzz
// targets' fixed folder (tests/fuzz/korg_fixture.hpp), KSFs as written and
// refused ones by hand, and a KSC list with a hostile entry.
void nord_korg_seeds(const fs::path& scratch) {
  const Json nord_regions = Json::array({Json{{"lokey", 48}, {"hikey", 59}, {"pitch_keycenter", 55},
                                              {"sample", "Samples/low.wav"}, {"sample_rate", 44100},
                                              {"loop_start", 10}, {"loop_end", 900}, {"frames", 1000}},
                                         Json{{"lokey", 60}, {"hikey", 72}, {"pitch_keycenter", 66},
                                              {"sample", "Samples/high.wav"}, {"sample_rate", 48000}}});
  try {
    const std::string ours = qm::formats::nord::build_nsmpproj_text(nord_regions, "Seed");
    put("nsmpproj", "project.nsmpproj", ours);
    std::string foreign;
    for (char c : ours) {
      if (c == '\n') foreign += '\r';
      foreign += c;
    }
    const std::string product = "Quillmere";
    if (const auto at = foreign.find(product); at != std::string::npos) foreign.replace(at, product.size(), "Other Editor");
    put("nsmpproj", "foreign.nsmpproj", foreign);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nord seed: %s\n", e.what());
  }

  namespace korg = qm::formats::korg;
  put("kmp_parse", "multisample.kmp",
      korg::test::kmp_bytes("Seed", {{60, 64, 0, "MS000000.KSF"}, {67, 100, -12, "MS000002.KSF"},
                                     {72, 110, 30, "MS000003.KSF"}, {80, 127, 5, "MS000001.KSF"}}));
  put("kmp_parse", "placeholder.kmp",
      korg::test::kmp_bytes("Gaps", {{60, 70, 0, std::string(korg::SKIPPED_SAMPLE)}, {75, 127, 0, "../x.KSF"}}));

  std::vector<std::int16_t> pcm(40);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(1000 * std::sin(0.3 * double(i)));
  korg::write_ksf((scratch / "loop.KSF").string(), pcm, 44100, "Loop", 4, 36);
  put("ksf_read", "loop.KSF", slurp(scratch / "loop.KSF"));
  korg::write_ksf((scratch / "plain.KSF").string(), pcm, 22050, "Plain", std::nullopt, std::nullopt);
  put("ksf_read", "plain.KSF", slurp(scratch / "plain.KSF"));
  put("ksf_read", "eight-bit.KSF", korg::test::ksf_bytes({1, 2}, 32000, 0, 0, 1, 1, 8));
  put("ksf_read", "stereo.KSF", korg::test::ksf_bytes({1, 2, 3, 4}, 32000, 0, 0, 1, 2));
  put("ksf_read", "compressed.KSF", korg::test::ksf_bytes({1, 2, 3}, 32000, 0x10, 1, 2));

  put("ksc_parse", "list.ksc",
      "\xEF\xBB\xBF#KORG Script Version 1.0\r\n// comment\r\nA.KMP\r\n\r\n  B.KMP  \r\nmissing.KMP\r\n../Escape.KMP\r\nx/..\r\n");
}

std::string plist_bytes() {
  plist_t dict = plist_new_dict();
  plist_t array = plist_new_array();
  plist_array_append_item(array, plist_new_uint(7));
  plist_array_append_item(array, plist_new_uint(static_cast<uint64_t>(-300000)));
  plist_array_append_item(array, plist_new_real(0.25));
  plist_array_append_item(array, plist_new_bool(1));
  plist_array_append_item(array, plist_new_data("\x01\x02\x03", 3));
  plist_array_append_item(array, plist_new_string("Gr\xc3\xbc\xc3\x9f"));
  plist_array_append_item(array, plist_new_uid(3));
  plist_array_append_item(array, plist_new_date(700000000, 0));
  plist_dict_set_item(dict, "items", array);
  plist_t inner = plist_new_dict();
  plist_dict_set_item(inner, "big", plist_new_uint(0x1234567890ULL));
  plist_dict_set_item(dict, "inner", inner);
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bin, &length);
  std::string out(bin, length);
  plist_to_bin_free(bin);
  plist_free(dict);
  return out;
}

// Instruments of the EXS24 export: round-robin groups with their links, a
// release group, a choke group and a loop; and a linked instrument.
void exs24_export_seeds(const fs::path& scratch) {
  const auto a = tone(scratch / "rr-a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 100);
  const auto b = tone(scratch / "rr-b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 120);
  const Json first = {{"absolute_path", a.string()}, {"lokey", 60}, {"hikey", 64}, {"roundRobinIndex", 1},
                      {"layerIndex", 0}, {"layerName", "Keys"}, {"loop_mode", "loop_forward"},
                      {"loop_start", 10}, {"loop_end", 90}, {"chokeGroup", 2}};
  const Json second = {{"absolute_path", b.string()}, {"lokey", 60}, {"hikey", 64}, {"roundRobinIndex", 2},
                       {"layerIndex", 0}, {"layerName", "Keys"}};
  const Json release = {{"absolute_path", b.string()}, {"lokey", 60}, {"hikey", 64}, {"trigger", "release"}};
  qm::formats::exs24::export_exs24(Json::array({first, second, release}), (scratch / "rr.exs").string());
  put("exs24", "export-round-robin.exs", slurp(scratch / "rr.exs"));
  qm::formats::exs24::ExportOptions linked;
  linked.copy_samples = false;
  qm::formats::exs24::export_exs24(Json::array({first, release}), (scratch / "linked.exs").string(), linked);
  put("exs24", "export-linked.exs", slurp(scratch / "linked.exs"));
}

void exs24_seeds() {
  const std::string plist = plist_bytes();
  put("exs24_bplist", "tree.bplist", plist);
  put("exs24_bplist", "prefixed.bplist", std::string(16, '\x07') + plist);

  for (bool big : {true, false}) {
    const std::string order = big ? "be" : "le";
    const char flag = big ? '\x80' : '\x00';
    exs24test::Instrument inst;
    inst.values[1] = 1;
    inst.values[2] = 1;
    inst.values[3] = 1;
    exs24test::Zone zone;
    zone.options = 0x42;
    zone.sample_end = 1000;
    zone.loop_end = 900;
    exs24test::Group group;
    group.round_robin = 2;
    exs24test::Sample sample;
    sample.path = "/Samples";
    sample.file_name = "low.wav";
    exs24test::Parameters params;
    params.old_pairs = {{7, 100}, {0, 3}, {45, 2}};
    params.new_pairs = std::vector<std::pair<std::uint16_t, std::uint16_t>>{{173, 1}, {174, 5}, {411, 2}};
    const std::string payloads[] = {
        exs24test::instrument_payload(big, inst), exs24test::zone_payload(big, zone),
        exs24test::group_payload(big, group),     exs24test::sample_payload(big, sample),
        plist,                                    exs24test::parameters_payload(big, params)};
    const char* names[] = {"instrument", "zone", "group", "sample", "plist", "parameters"};
    for (int i = 0; i < 6; ++i) {
      put("exs24_records", std::string(names[i]) + "-" + order, std::string(1, char(flag | i)) + payloads[i]);
    }
    auto blk = [&](std::uint8_t type, const std::string& payload, std::uint32_t index, const std::string& name) {
      exs24test::Header h;
      h.big_endian = big;
      h.raw_type = type;
      h.index = index;
      h.name = name;
      return exs24test::block(h, payload);
    };
    put("exs24", "instrument-" + order + ".exs",
        blk(0, payloads[0], 0, "Inst") + blk(1, payloads[1], 0, "Zone") + blk(2, payloads[2], 0, "Group") +
            blk(3, payloads[3], 0, "low") + blk(4, payloads[5], 0, "") + blk(10, plist, 0, ""));
  }
}

// One seed folder for every Kontakt target: v3 files, chunk-tree
// containers, raw zone records and sample names as text.
void kontakt_seeds() {
  namespace nki = qm::formats::kontakt::fixture;
  nki::Zone zone;
  zone.low_key = 48;
  zone.high_key = 52;
  zone.file_ex2 = nki::file_ex2("Piano Samples", "Piano C3.wav");
  zone.loop = std::make_pair(100L, 50L);
  zone.levels = "<V name=\"zoneVolume\" value=\"0.5\"/><V name=\"zonePan\" value=\"-0.25\"/><V name=\"zoneTune\" value=\"2\"/>";
  const std::string xml = nki::program_xml("Seed &amp; Co", {zone, zone});
  put("kontakt", "v3-head.nki", nki::v3_file(nki::zlib_stream(xml, 6)));
  put("kontakt", "v3-fast.nki", nki::v3_file(nki::zlib_stream(xml, 1), 20));
  put("kontakt", "program.xml", xml);
  const std::string body = nki::frame16("4KIN", 2, nki::dsin(5, std::string("\x00\x00\x01\x02zone\x30\x40\x3c\x01\x7f", 13)) +
                                                       nki::dsin(6, std::string(40, '\x11')));
  std::string container = nki::le32(0) + nki::le32(0) + nki::le32(1) + "hsin" + body;
  container.replace(0, 4, nki::le32(static_cast<std::uint32_t>(container.size())));
  put("kontakt", "container.nki", container);
  std::string names = "C:\\Lib\\Samples\\Kick (1).wav\x01Pad.AIFF\xff";
  for (char c : std::string("Strings\\Viola A3.ncw")) names += std::string{c, '\0'};
  put("kontakt", "names.bin", names);
}

// Project packages as the package writer makes them: a saved project with
// samples, one with a member name long enough to be shortened when
// unpacked, and an autosave-like document without samples.
void qmp_package_seeds(const fs::path& scratch) {
  const auto package = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& members) {
    const fs::path file = scratch / name;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + file.string());
    {
      qm::api::PackageWriter writer(fd);
      for (const auto& [member, bytes] : members) writer.add_bytes(member, bytes, 1600000000);
      writer.close();
    }
    ::close(fd);
    put("qmp_package", name, slurp(file));
  };
  const qm::Json project = {
      {"format", "quillmere"},
      {"version", 1},
      {"project_name", "Seed"},
      {"regions", qm::Json::array({qm::Json{{"package_sample", "samples/kick.wav"}, {"sample", "kick.wav"},
                                            {"absolute_path", "/old/kick.wav"}}})},
      {"instruments", qm::Json::array({qm::Json{{"layers", qm::Json::array({qm::Json{
                                                    {"regions", qm::Json::array({qm::Json{{"absolute_path", "/old/kick.wav"}}})}}})}}})},
      {"output_dir", "~/Projects"}};
  const std::string wav = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + std::string(20, '\x01') + "data" + std::string(4, '\0');
  package("saved.qmp", {{"samples/kick.wav", wav},
                        {"processed/.keep", ""},
                        {"assets/.keep", ""},
                        {"project.json", qm::api::package_document_text(project)}});
  package("long-name.qmp", {{"samples/" + std::string(230, 'n') + ".wav", wav},
                            {"project.json", qm::api::package_document_text(qm::Json{{"regions", qm::Json::array()}})}});
  const qm::Json snapshot = {{"project_name", "Auto"},
                             {"instruments", qm::Json::array()},
                             {"__autosave", {{"schema_version", 1}, {"session_id", "s1"}, {"generation", 3}}}};
  package("autosave.qmp", {{"project.json", qm::api::package_document_text(snapshot)}});
}

// Autosave snapshots for the snapshot reader: a byte 1 and a document for
// the packages the target builds itself, a byte 0 and a whole snapshot file.
void autosave_snapshot_seeds(const fs::path& scratch) {
  const qm::Json snapshot = {
      {"project_name", "Auto"},
      {"instruments", qm::Json::array()},
      {"regions", qm::Json::array({qm::Json{{"sample", "a.wav"}, {"lokey", 36}}})},
      {"output_dir", "~/Out"},
      {"__autosave",
       {{"schema_version", 1}, {"session_id", "fuzz-session"}, {"timestamp", 1700000000.5}, {"revision", 3},
        {"server_generation", 7}, {"workspace_mode", "auto-sample"}, {"sampler_map_mode", "instrument"}}}};
  const std::string text = qm::api::package_document_text(snapshot);
  put("autosave_snapshot", "document.json", std::string(1, '\x01') + text);
  put("autosave_snapshot", "edges.json",
      std::string(1, '\x01') +
          R"({"instruments":[],"regions":"r\u00e9g","__autosave":{"schema_version":1.0,"session_id":"fuzz-session",)"
          R"("timestamp":"2","server_generation":9007199254740993,"revision":-1}})");
  const fs::path file = scratch / "snapshot.qmp";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + file.string());
  {
    qm::api::PackageWriter writer(fd);
    writer.add_bytes("processed/.keep", "", 1600000000);
    writer.add_bytes("assets/.keep", "", 1600000000);
    writer.add_bytes("project.json", text, 1600000000);
    writer.close();
  }
  ::close(fd);
  put("autosave_snapshot", "snapshot.qmp", std::string(1, '\0') + slurp(file));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
    return 2;
  }
  root = argv[1];
  const fs::path scratch = fs::temp_directory_path() / ("qm-seeds-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  metadata_seeds(scratch);
  sf2_seeds(scratch);
  text_seeds();
  nord_korg_seeds(scratch);
  exs24_seeds();
  exs24_export_seeds(scratch);
  kontakt_seeds();
  qmp_package_seeds(scratch);
  autosave_snapshot_seeds(scratch);
  fs::remove_all(scratch);
  return 0;
}
