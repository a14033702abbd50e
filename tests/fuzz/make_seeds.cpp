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
#include "api/project/project_package.hpp"
#include "../formats/tx16wx/tx_fixture.hpp"
#include "../formats/ppf/ppf_test_support.hpp"
#include "../formats/medeli/medeli_fixture.hpp"
#include "../formats/x7l/x7l_builder.hpp"
#include "app/models/request_model.hpp"
#include "common/json_text.hpp"
#include "formats/exs24/exs24_exporter.hpp"
#include "formats/gig/gig_exporter.hpp"
#include "formats/nord/nsmpproj_text.hpp"
#include "formats/ppf/ppf_container.hpp"
#include "formats/ppf/ppf_ids.hpp"
#include "formats/sf2/sf2_writer.hpp"
#include "formats/sfz/sfz_document.hpp"
#include "formats/tx16wx/txprog_writer.hpp"
#include "model/sample_metadata.hpp"

namespace fs = std::filesystem;
using qm::Json;

namespace {

// Every put() call resolves its target below this folder. main sets it from the command line
// before it calls the first seed function; until then it is empty, and seeds would land relative
// to the current directory.
fs::path root;

// Reads the whole file unchanged; binary mode keeps zero bytes and line ends as they are. A path
// that cannot be opened gives an empty string, not an error, so whatever writes the file has to
// have finished and closed it before this is called.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes one seed as root/target/name, making the folder when it is not there yet. A seed of the
// same name is replaced, while files left by earlier runs under other names stay. The stream is a
// temporary, so the file is closed when the statement ends.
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
  // sf_open gives no handle on failure, so the error text has to be asked for with a null handle,
  // which yields the library's last open error.
  if (sf == nullptr) throw std::runtime_error(sf_strerror(nullptr));
  std::vector<short> pcm(static_cast<std::size_t>(frames * channels));
  // The sine runs over the interleaved index, not over frames. In a stereo file the left channel
  // takes indexes 0, 2, 4 and the right 1, 3, 5, so the two channels differ slightly instead of
  // being copies.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<short>(8000 * std::sin(0.2 * double(i)));
  // sf_write_short counts single samples, not frames: 48 stereo frames are 96 items, which is just
  // pcm.size().
  sf_write_short(sf, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  // Closing completes the header, so it must come before the path is returned: callers read the
  // file back or embed metadata in it at once.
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
  // The metadata goes into the same file, so the plain seed has to be copied out before this call;
  // afterwards the untouched form is gone. The loop from 4 to 40 lies inside the 64 frames of the
  // tone. The AIFF pair below follows the same order, with a loop from 2 to 30 in 48 frames.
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
  // Builds one region spanning two keys either side of its root at full velocity: root 60 covers
  // keys 58 to 62. Inside the lambda `root` is that key and hides the corpus folder of the same
  // name.
  auto region = [](const fs::path& f, int root, Json extra) {
    Json r = {{"absolute_path", f.string()},
              {"pitch_keycenter", root},
              {"lokey", root - 2},
              {"hikey", root + 2},
              {"lovel", 0},
              {"hivel", 127}};
    // Extras are laid over the defaults last, so a key given in both takes the extra's value. The
    // GIG regions below use this to narrow lovel and hivel; an empty object changes nothing.
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  };
  // The roots 60 and 67 give key ranges 58 to 62 and 65 to 69, which do not overlap. Only the mono
  // region loops, and its loop end of 70 stays inside the 80 frames written above.
  const Json regions =
      Json::array({region(mono, 60, {{"loop_start", 5}, {"loop_end", 70}, {"loop_mode", "loop_continuous"}}),
                   region(stereo, 67, Json::object())});
  qm::formats::sf2::write_sf2(scratch / "bank.sf2", regions);
  put("sf2_reader", "bank.sf2", slurp(scratch / "bank.sf2"));
  qm::formats::sf2::Sf2WriteOptions kit;
  kit.drum_kit = true;
  qm::formats::sf2::write_sf2(scratch / "kit.sf2", Json::array({region(mono, 36, {{"chokeGroup", 1}})}), kit);
  put("sf2_reader", "kit.sf2", slurp(scratch / "kit.sf2"));

  // The first two regions share keys 58 to 62 and split the velocities at 90 and 91 without gap or
  // overlap, one mono and one stereo. The third sits alone on keys 70 to 74 with the default full
  // velocity range.
  const Json gig_regions =
      Json::array({region(mono, 60, {{"loop_start", 5}, {"loop_end", 70}, {"lovel", 0}, {"hivel", 90}}),
                   region(stereo, 60, {{"lovel", 91}, {"hivel", 127}}), region(mono, 72, Json::object())});
  qm::formats::gig::export_gig(gig_regions, scratch / "seed.gig", "Seed");
  put("gig", "instrument.gig", slurp(scratch / "seed.gig"));
}

void text_seeds() {
  namespace sfz = qm::formats::sfz;
  sfz::SfzDocument doc({"seed"});
  doc.add(sfz::SfzSection("control")).set("default_path", "Samples/");
  // SFZ opcodes set on a group apply to the regions that follow it, so the group has to be added
  // before the region for the region to inherit the release and loop mode. The sample name holds a
  // space on purpose of coverage: SFZ values may contain one.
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
  // Written as plain text because the library's Json::parse takes no NaN or Infinity, so this
  // document cannot go through the list above.
  put("json_text", "nonfinite.json", "[NaN, Infinity, -Infinity, 1.0e-7]");

  // start_note is text while end_note is a number, so one seed carries both kinds. In the brace
  // lists, {64, 100} becomes an array, whereas {{"note", 60}} becomes an object, because the JSON
  // library makes an object when every element is a pair that starts with a string.
  const Json payload = {{"path", "/x/Synth.vst3"},
                        {"output_dir", "/tmp/out"},
                        {"project_name", "P"},
                        {"start_note", "48"},
                        {"end_note", 72},
                        {"blocksize", 256},
                        {"velocities", {64, 100}},
                        {"active_plugin_name", "Keys"},
                        {"precomputed_jobs", {{{"note", 60}}, {{"note", 48}}}}};
  put("sampling_payload", "batch.json", qm::to_json_text(payload, qm::JsonStyle::FileUnicode));
  put("sampling_payload", "minimal.json",
      R"({"path": "/x/Synth.vst3", "output_dir": "/tmp/out", "project_name": "P"})");

  const auto names = qm::app::ModelCatalog::instance().names();
  // The seed's first byte is the model's position in the catalogue, followed by an empty JSON
  // object. One byte holds 0 to 255, so the loop stops at 256 models; a later index would wrap
  // round to one already used. The bytes depend on the order of names(), so a reordered catalogue
  // needs new seeds.
  for (std::size_t i = 0; i < names.size() && i < 256; ++i) {
    put("request_binder", names[i] + ".json", std::string(1, static_cast<char>(i)) + "{}");
  }
}

// Nord projects, ours and one shaped like another program's, and Korg files
// from the writer's building blocks: KMPs naming the KSFs of the fuzz
// targets' fixed folder (tests/fuzz/korg_fixture.hpp), KSFs as written and
// refused ones by hand, and a KSC list with a hostile entry.
void nord_korg_seeds(const fs::path& scratch) {
  const Json nord_regions = Json::array({Json{{"lokey", 48},
                                              {"hikey", 59},
                                              {"pitch_keycenter", 55},
                                              {"sample", "Samples/low.wav"},
                                              {"sample_rate", 44100},
                                              {"loop_start", 10},
                                              {"loop_end", 900},
                                              {"frames", 1000}},
                                         Json{{"lokey", 60},
                                              {"hikey", 72},
                                              {"pitch_keycenter", 66},
                                              {"sample", "Samples/high.wav"},
                                              {"sample_rate", 48000}}});
  // A failure of this writer is reported and costs only the seeds not yet written in this block;
  // the Korg seeds below are still made.
  try {
    const std::string ours = qm::formats::nord::build_nsmpproj_text(nord_regions, "Seed");
    put("nsmpproj", "project.nsmpproj", ours);
    std::string foreign;
    // Turns each line feed into carriage return plus line feed, so "a\nb" becomes "a\r\nb" and the
    // second project has the other line-end style.
    for (char c : ours) {
      if (c == '\n') foreign += '\r';
      foreign += c;
    }
    const std::string product = "Quillmere";
    // Only the first occurrence of the name is replaced. If the text does not hold it, the seed
    // differs from ours by its line ends alone.
    if (const auto at = foreign.find(product); at != std::string::npos)
      foreign.replace(at, product.size(), "Other Editor");
    put("nsmpproj", "foreign.nsmpproj", foreign);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nord seed: %s\n", e.what());
  }

  namespace korg = qm::formats::korg;
  // The four names cover the cases of the fixed folder: MS000000 exists both beside the input and
  // in its stem folder, MS000002 only in the stem folder, MS000003 is the 8-bit file, and MS000001
  // has no loop.
  put("kmp_parse", "multisample.kmp",
      korg::test::kmp_bytes("Seed", {{60, 64, 0, "MS000000.KSF"},
                                     {67, 100, -12, "MS000002.KSF"},
                                     {72, 110, 30, "MS000003.KSF"},
                                     {80, 127, 5, "MS000001.KSF"}}));
  // One zone names the writer's marker for a skipped sample instead of a file, and the other a
  // path that climbs out of the folder.
  put("kmp_parse", "placeholder.kmp",
      korg::test::kmp_bytes("Gaps", {{60, 70, 0, std::string(korg::SKIPPED_SAMPLE)}, {75, 127, 0, "../x.KSF"}}));

  std::vector<std::int16_t> pcm(40);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(1000 * std::sin(0.3 * double(i)));
  // The loop from 4 to 36 lies inside the 40 samples. The same audio is written again below
  // without loop points, so the two seeds differ in loop and rate.
  korg::write_ksf((scratch / "loop.KSF").string(), pcm, 44100, "Loop", 4, 36);
  put("ksf_read", "loop.KSF", slurp(scratch / "loop.KSF"));
  korg::write_ksf((scratch / "plain.KSF").string(), pcm, 22050, "Plain", std::nullopt, std::nullopt);
  put("ksf_read", "plain.KSF", slurp(scratch / "plain.KSF"));
  // The test helper builds these three because write_ksf, as called above, is given neither a bit
  // depth nor a channel count.
  put("ksf_read", "eight-bit.KSF", korg::test::ksf_bytes({1, 2}, 32000, 0, 0, 1, 1, 8));
  put("ksf_read", "stereo.KSF", korg::test::ksf_bytes({1, 2, 3, 4}, 32000, 0, 0, 1, 2));
  put("ksf_read", "compressed.KSF", korg::test::ksf_bytes({1, 2, 3}, 32000, 0x10, 1, 2));

  // The list starts with a UTF-8 byte order mark, then mixes comment lines, an empty line and a
  // name padded with spaces. In the fixed folder B.KMP lies beside the input and A.KMP in its stem
  // folder; missing.KMP is in neither. The last two entries try a parent path and a name that ends
  // in "..".
  put("ksc_parse", "list.ksc",
      "\xEF\xBB\xBF#KORG Script Version 1.0\r\n// comment\r\nA.KMP\r\n\r\n  B.KMP  \r\nmissing.KMP\r\n../Escape.KMP\r\nx/..\r\n");
}

// Builds one binary property list with a node of each kind the seeds need. Adding a node to an
// array or dictionary hands it over to that container, so freeing the outermost dictionary
// releases the whole tree, and no child may be freed separately.
std::string plist_bytes() {
  plist_t dict = plist_new_dict();
  plist_t array = plist_new_array();
  plist_array_append_item(array, plist_new_uint(7));
  // The cast wraps to 18446744073709251616, which is 2^64 minus 300000 and lies above the signed
  // 64-bit range.
  plist_array_append_item(array, plist_new_uint(static_cast<uint64_t>(-300000)));
  plist_array_append_item(array, plist_new_real(0.25));
  plist_array_append_item(array, plist_new_bool(1));
  plist_array_append_item(array, plist_new_data("\x01\x02\x03", 3));
  plist_array_append_item(array, plist_new_string("Gr\xc3\xbc\xc3\x9f"));
  plist_array_append_item(array, plist_new_uid(3));
  plist_array_append_item(array, plist_new_date(700000000, 0));
  plist_dict_set_item(dict, "items", array);
  plist_t inner = plist_new_dict();
  // 0x1234567890 does not fit in 32 bits, so the binary form has to store it as a wider integer
  // than the small numbers above.
  plist_dict_set_item(inner, "big", plist_new_uint(0x1234567890ULL));
  plist_dict_set_item(dict, "inner", inner);
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bin, &length);
  // The length is passed because binary property lists contain zero bytes. The copy must be taken
  // before the library's buffer is freed on the next line.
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
  // The first two regions share keys, layer index and layer name and differ in roundRobinIndex, 1
  // and 2, which makes them alternates of one layer. Only this one has a loop, 10 to 90 within 100
  // frames, and a choke group.
  const Json first = {{"absolute_path", a.string()},
                      {"lokey", 60},
                      {"hikey", 64},
                      {"roundRobinIndex", 1},
                      {"layerIndex", 0},
                      {"layerName", "Keys"},
                      {"loop_mode", "loop_forward"},
                      {"loop_start", 10},
                      {"loop_end", 90},
                      {"chokeGroup", 2}};
  const Json second = {{"absolute_path", b.string()}, {"lokey", 60},     {"hikey", 64},
                       {"roundRobinIndex", 2},        {"layerIndex", 0}, {"layerName", "Keys"}};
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
  // Sixteen filler bytes put the property list's signature at offset 16 instead of at the start.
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
    // The newer pairs have 16-bit keys, since a key such as 411 does not fit in one byte.
    params.new_pairs = std::vector<std::pair<std::uint16_t, std::uint16_t>>{{173, 1}, {174, 5}, {411, 2}};
    const std::string payloads[] = {exs24test::instrument_payload(big, inst),
                                    exs24test::zone_payload(big, zone),
                                    exs24test::group_payload(big, group),
                                    exs24test::sample_payload(big, sample),
                                    plist,
                                    exs24test::parameters_payload(big, params)};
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
    // The block types do not follow the order of the payload array: the parameters, payloads[5],
    // go under type 4, and the property list, payloads[4], under type 10. Keep the two orders
    // apart when adding a record kind.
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
  zone.levels =
      "<V name=\"zoneVolume\" value=\"0.5\"/><V name=\"zonePan\" value=\"-0.25\"/><V name=\"zoneTune\" value=\"2\"/>";
  const std::string xml = nki::program_xml("Seed &amp; Co", {zone, zone});
  put("kontakt", "v3-head.nki", nki::v3_file(nki::zlib_stream(xml, 6)));
  put("kontakt", "v3-fast.nki", nki::v3_file(nki::zlib_stream(xml, 1), 20));
  // The bare XML is a seed of its own because the v3 target also hands its input straight to the
  // zone reader as text, without a compressed stream around it.
  put("kontakt", "program.xml", xml);
  // The zone bytes need their explicit length of 13: they begin with a zero byte, so a string made
  // from the literal alone would be empty.
  const std::string body = nki::frame16("4KIN", 2,
                                        nki::dsin(5, std::string("\x00\x00\x01\x02zone\x30\x40\x3c\x01\x7f", 13)) +
                                            nki::dsin(6, std::string(40, '\x11')));
  std::string container = nki::le32(0) + nki::le32(0) + nki::le32(1) + "hsin" + body;
  // The first four bytes are written as zero and filled in once the total is known. The size
  // counts the field itself, and replacing four bytes by four leaves that total unchanged.
  container.replace(0, 4, nki::le32(static_cast<std::uint32_t>(container.size())));
  put("kontakt", "container.nki", container);
  std::string names = "C:\\Lib\\Samples\\Kick (1).wav\x01Pad.AIFF\xff";
  // Each letter is followed by a zero byte, which for ASCII is UTF-16 little-endian: "S" becomes
  // 53 00. The single-byte part before it is 37 bytes long, so the wide text starts at an odd
  // offset and is not aligned to two bytes.
  for (char c : std::string("Strings\\Viola A3.ncw")) names += std::string{c, '\0'};
  put("kontakt", "names.bin", names);
}

// Project packages as the package writer makes them: a saved project with
// samples, one with a member name long enough to be shortened when
// unpacked, and an autosave-like document without samples.
void qmp_package_seeds(const fs::path& scratch) {
  // Writes the members to a package in the scratch folder in the order given, then stores the
  // finished file as a seed. The file is read back only after the writer and the descriptor are
  // both closed.
  const auto package = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& members) {
    const fs::path file = scratch / name;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + file.string());
    {
      // The inner block ends the writer's life before the descriptor it was given is closed, so
      // its destructor still finds that descriptor open. The snapshot seed below is built the same
      // way.
      qm::api::PackageWriter writer(fd);
      for (const auto& [member, bytes] : members) writer.add_bytes(member, bytes, 1600000000);
      writer.close();
    }
    ::close(fd);
    put("qmp_package", name, slurp(file));
  };
  // package_sample matches the member name samples/kick.wav of the package below. The old absolute
  // path stands both in the top-level region and in the region nested in an instrument layer, so
  // both places are exercised.
  const qm::Json project = {
      {"format", "quillmere"},
      {"version", 1},
      {"project_name", "Seed"},
      {"regions",
       qm::Json::array({qm::Json{
           {"package_sample", "samples/kick.wav"}, {"sample", "kick.wav"}, {"absolute_path", "/old/kick.wav"}}})},
      {"instruments",
       qm::Json::array({qm::Json{
           {"layers", qm::Json::array({qm::Json{
                          {"regions", qm::Json::array({qm::Json{{"absolute_path", "/old/kick.wav"}}})}}})}}})},
      {"output_dir", "~/Projects"}};
  // The header literal needs its length of 16 because its size field has zero bytes. The whole is
  // 16 + 20 + 4 + 4 = 44 bytes, and the RIFF size 0x24 is 36, the total less the first 8. The data
  // chunk is empty.
  const std::string wav = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16) + std::string(20, '\x01') + "data" +
                          std::string(4, '\0');
  package("saved.qmp", {{"samples/kick.wav", wav},
                        {"processed/.keep", ""},
                        {"assets/.keep", ""},
                        {"project.json", qm::api::package_document_text(project)}});
  package("long-name.qmp",
          {{"samples/" + std::string(230, 'n') + ".wav", wav},
           {"project.json", qm::api::package_document_text(qm::Json{{"regions", qm::Json::array()}})}});
  const qm::Json snapshot = {{"project_name", "Auto"},
                             {"instruments", qm::Json::array()},
                             {"__autosave", {{"schema_version", 1}, {"session_id", "s1"}, {"generation", 3}}}};
  package("autosave.qmp", {{"project.json", qm::api::package_document_text(snapshot)}});
}

// Autosave snapshots for the snapshot reader: a byte 1 and a document for
// the packages the target builds itself, a byte 0 and a whole snapshot file.
void autosave_snapshot_seeds(const fs::path& scratch) {
  const qm::Json snapshot = {{"project_name", "Auto"},
                             {"instruments", qm::Json::array()},
                             {"regions", qm::Json::array({qm::Json{{"sample", "a.wav"}, {"lokey", 36}}})},
                             {"output_dir", "~/Out"},
                             {"__autosave",
                              {{"schema_version", 1},
                               {"session_id", "fuzz-session"},
                               {"timestamp", 1700000000.5},
                               {"revision", 3},
                               {"server_generation", 7},
                               {"workspace_mode", "auto-sample"},
                               {"sampler_map_mode", "instrument"}}}};
  const std::string text = qm::api::package_document_text(snapshot);
  put("autosave_snapshot", "document.json", std::string(1, '\x01') + text);
  // Typed by hand to keep spellings a writer might change: regions is a string instead of an
  // array, schema_version is 1.0, the timestamp is text and the revision negative.
  // server_generation is 2^53 + 1, the first whole number a double cannot hold, so a detour
  // through floating point would alter it.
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
  // The leading zero byte is built by count, since a "\0" literal converted to a string would be
  // empty and the seed would lose its first byte.
  put("autosave_snapshot", "snapshot.qmp", std::string(1, '\0') + slurp(file));
}

// Yamaha PPF packs, shared by every PPF target (corpus/ppf): hand-built
// packs and waves of the test helper and packs of the writers' assembly.
void ppf_seeds() {
  namespace ppf = qm::formats::ppf;
  namespace t = qm::formats::ppf::test;
  const std::string voice =
      "<uvf><voiceCommon><voiceElement><blockComposition><amplitudeBlock><attackRate>0.5</attackRate>"
      "<decay1Rate>1</decay1Rate><decay1Level>-12</decay1Level><decay2Rate>0</decay2Rate><decay2Level>-96</decay2Level>"
      "<releaseRate>0.7</releaseRate></amplitudeBlock></blockComposition></voiceElement></voiceCommon>"
      "<voiceType>UNIVERSAL</voiceType><voiceName>Seed</voiceName><waveform><keybank number=\"0\">"
      "<noteLimitLo>C-2</noteLimitLo><noteLimitHi>G8</noteLimitHi><centerNote>C3</centerNote>"
      "<sample position=\"LEFT\"><waveFile>L</waveFile><loopStartPoint>2</loopStartPoint><loopEndPoint>9</loopEndPoint></sample>"
      "<sample position=\"RIGHT\"><waveFile>R</waveFile></sample></keybank>"
      "<keybank><sample><waveFile>M</waveFile></sample></keybank></waveform></uvf>";
  const std::string left =
      ppf::build_ytwv(std::vector<std::int16_t>{1, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, -12}, 44100, 2, 9);
  const std::string right = t::simple_wave({9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 1, 44100);
  const std::string mono = t::simple_wave({100, -100, 200, -200}, 2, 22050);
  // Puts the SHA-1 of each wave's bytes where the voice has the short names L, R and M. The waves
  // must be final by now: a later change to one would break its link to the voice. The whole tag
  // is searched for, so a letter elsewhere does not match; a tag that is absent makes replace
  // throw std::out_of_range.
  auto with_ids = [&](std::string xml) {
    for (const auto& [name, wave] : {std::pair<std::string, std::string>{"L", left}, {"R", right}, {"M", mono}}) {
      const std::string tag = "<waveFile>" + name + "</waveFile>";
      xml.replace(xml.find(tag), tag.size(), "<waveFile>" + qm::sha1_hex(wave) + "</waveFile>");
    }
    return xml;
  };
  const std::string xml = with_ids(voice);
  // The last wave carries forty letters "a", as long as a SHA-1 in hexadecimal, where the other
  // waves pass no such text. The final entry is a picture among the sound data.
  put("ppf", "hand.ppf",
      t::pack({t::raw_chunk("EUID", "{seed}"), t::raw_chunk("ETIT", "Seed Pack"), t::voice_blob(xml, "Seed"),
               t::wave_blob(left, "Left"), t::wave_blob(right, "Right"), t::wave_blob(mono),
               t::wave_blob("FORM", std::nullopt, std::string(40, 'a')),
               t::blob({std::nullopt, "Art", "png", std::nullopt, "x"})}));
  // The same voice and the same three waves as in the hand-built pack, this time put together by
  // the format's own code, so the two seeds differ in framing more than in sound.
  ppf::PackContents contents;
  contents.guid = ppf::stable_guid({"pack", "Seed"});
  contents.title = "Seed";
  contents.voices.push_back({ppf::stable_guid({"voice", "Seed", "Seed", 0}), "Seed", "T010", xml});
  contents.waves = {ppf::wave_entry("Left", left), ppf::wave_entry("Right", right), ppf::wave_entry("Mono", mono)};
  put("ppf", "assembled.ppf", ppf::pack_bytes(contents));
  put("ppf", "left.ytwv", left);
  put("ppf", "stereo.ytwv", mono);
  put("ppf", "marked.ytwv",
      t::ytwv({t::ychunk("COMM", t::comm_body(1, 2, 16, 48000, std::string("NONE"))),
               t::ychunk("MARK",
                         t::be16(2) + t::be16(1) + t::be32(0) + "\3abc" + t::be16(2) + t::be32(1) + "\4abcd" + "\0"),
               t::ychunk("INST", "\1\2\3"), t::ychunk("APCp", "z"),
               t::ychunk("SSND", t::ssnd_body(t::pcm_be({1, 2}), 4))}));
  put("ppf", "voice.uvf", xml);
}

// Medeli voices and kits from the fixture helper: both fuzz targets share
// the family folder.
void medeli_seeds() {
  namespace mt = qm::formats::medeli::test;
  std::vector<std::int16_t> tone;
  for (int i = 0; i < 64; ++i) tone.push_back(static_cast<std::int16_t>(8000 * std::sin(0.3 * i)));
  put("medeli", "one-zone.voi", mt::build_voi(mt::VoiFixture{}));
  mt::VoiFixture stereo;
  stereo.waves = {mt::FixtureWave{tone}, mt::FixtureWave{tone, 48000}};
  stereo.zones = {mt::FixtureZone{}, mt::FixtureZone{}};
  stereo.zones[0].left = 0;
  stereo.zones[1].right = 0;
  stereo.zones[1].layer = 1;
  // An index into the waves above, so the second zone plays the 48000 wave. Zone 0 has its left
  // value at 0 and zone 1 its right value, which sets the two on opposite sides.
  stereo.zones[1].wave = 1;
  for (auto& z : stereo.zones) {
    z.loop_start = 8;
    z.loop_end = 60;
    z.block[71] = static_cast<char>(0x80);
  }
  put("medeli", "stereo.voi", mt::build_voi(stereo));
  mt::KitFixture kit;
  kit.waves = {mt::FixtureWave{tone}, mt::FixtureWave{tone}};
  // The three keys hold one zone, two zones and none, so the kit also covers a key without any
  // sound.
  kit.keys = {mt::KitKey{36, {mt::FixtureZone{}}, 3}, mt::KitKey{38, {mt::FixtureZone{}, mt::FixtureZone{}}, 0},
              mt::KitKey{40, {}, 0}};
  kit.keys[1].zones[1].wave = 1;
  // Makes this one zone block twenty bytes longer than the fixture's default, so the zones of the
  // kit are not all the same size.
  kit.keys[1].zones[0].block += std::string(20, '\x7f');
  put("medeli", "three-keys.kit", mt::build_kit(kit));
}

// X7L libraries from the test builder: every key-bank layout, a curve pair,
// placeholder parts and a performance that does not decode.
void x7l_seeds() {
  for (const std::string layout : {"montage", "motif", "moxf"}) {
    put("x7l", "library-" + layout + ".X7L", x7ltest::library_bytes(x7ltest::sample_library(layout)));
  }
  auto lib = x7ltest::sample_library();
  lib.curves = true;
  x7ltest::Part fmx;
  fmx.type = 2;
  fmx.raw_elements = {"x"};
  x7ltest::Part drum;
  drum.type = 1;
  drum.raw_elements = {"y"};
  // Both performances start as copies of the sample library's first one. They must be taken before
  // the list is assigned below, because that replaces the entry they are copied from.
  auto parts = lib.performances[0];
  parts.parts.push_back(fmx);
  parts.parts.push_back(drum);
  auto broken = lib.performances[0];
  broken.payload = x7ltest::sized("abc");
  lib.performances = {parts, broken};
  put("x7l", "library-parts.X7L", x7ltest::library_bytes(lib));
}

}  // namespace

// TX16Wx programs and matrices (every tx16wx_* target shares the folder):
// prefixed and bare, UTF-8 and UTF-16, naming the matrix the program target
// also writes its input to.
void tx16wx_seeds(const fs::path& scratch) {
  namespace fx = qm::formats::tx16wx::fixture;
  // The ids have to agree within the tree: the regions name waves "0" and "1", the first also the
  // matrix "m", and the group the soundshape "s". One wave has a relative path and the other a
  // Windows drive path.
  const fx::El kit = fx::program(
      "Kit",
      {fx::looped_wave("0", "Samples/Kick.wav", "C2", 10, 900),
       fx::wave("1", "C:\\Kits\\Snare.wav", "D2"),
       {"wavematrix", {{"id", "m"}, {"path", "fuzz.txmatrix"}}, {}},
       {"soundshape", {{"id", "s"}, {"volume", "-6 dB"}}, {{"aeg", {{"attack", "0ms"}, {"sustain", "-6 dB"}}, {}}}},
       fx::group({{"name", "B_Kick"}, {"soundshape", "s"}, {"fine", "5"}},
                 {fx::region({{"wave", "0"}, {"matrix", "m"}}, {fx::bounds("C2", "C2")}),
                  fx::region({{"wave", "1"}, {"pan", "10%"}}, {fx::bounds("D2", "D2", 1, 100)})})});
  put("tx16wx", "kit.txprog", fx::document("program", kit));
  // The same tree is written three times with one style setting changed at a time, so these seeds
  // differ in prefix or encoding and not in content.
  fx::Style bare;
  bare.prefixed = false;
  put("tx16wx", "bare.txprog", fx::document("program", kit, bare));
  fx::Style utf16;
  utf16.utf16 = true;
  put("tx16wx", "utf16.txprog", fx::document("program", kit, utf16));
  put("tx16wx", "matrix.txmatrix",
      fx::document("wavematrix", fx::matrix("Kick", {fx::wave("0", "Kick_v1.wav"), fx::wave("1", "Kick_v2.wav")},
                                            {{0, {"0", "1"}}, {63, {"1"}}})));
  // The two slots name the same program file, once as a bare name with a slot title and once
  // through a Windows path without a title.
  const fx::El slot_a{"slot", {{"name", "Drums"}, {"program", "seed.txprog"}}, {}};
  const fx::El slot_b{"slot", {{"program", "C:\\Perf\\seed.txprog"}}, {}};
  // Programs as the writer makes them, plain and strict.
  for (const bool strict : {false, true}) {
    Json regions = Json::array({{{"sample", "a.wav"},
                                 {"pitch_keycenter", 60},
                                 {"loop_mode", "loop_forward"},
                                 {"loop_start", 10},
                                 {"loop_end", 500},
                                 {"layerIndex", 0}},
                                {{"sample", "b.wav"}, {"pitch_keycenter", 64}, {"trigger", "release"}, {"pan", 20}}});
    const fs::path out = scratch / (strict ? "strict.txprog" : "written.txprog");
    // This writer reports failure by its return value, so it has to be checked here; otherwise the
    // slurp below could store an empty or incomplete seed.
    if (!qm::formats::tx16wx::write_txprog(out.string(), "Samples", regions, "Seed", "full", strict))
      throw std::runtime_error("seed program not written");
    put("tx16wx", out.filename().string(), slurp(out));
  }
  put("tx16wx", "perf.txperf", fx::document("performance", {"performance", {{"name", "Perf"}}, {slot_a, slot_b}}));
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
    return 2;
  }
  root = argv[1];
  // The process id keeps two runs at the same time from sharing a scratch folder. The seed
  // functions do share it, so the file names they use there must stay distinct; none reads a file
  // another made.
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
  tx16wx_seeds(scratch);
  ppf_seeds();
  medeli_seeds();
  x7l_seeds();
  // Reached only when every seed function has returned. An exception from one of them is not
  // caught here, so the program then ends with the scratch folder still in place.
  fs::remove_all(scratch);
  return 0;
}
