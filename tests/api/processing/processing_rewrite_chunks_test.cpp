// Every rewrite route the route table marks, over a take holding every
// chunk kind: each loop, cue point, label, time reference, pitch fraction
// and INFO text is kept, moved with its frame or named in the answer.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/loops/loop_edit_routes.hpp"
#include "app/app_routes.hpp"
#include "sampler_data_fixture.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
namespace b = qm::test::bytes;
using namespace sampler_data;

// The places a take's chunks name, read back by the test's own reader:
// cue points (id, frame), the cue ids labelled in LIST adtl, the loops of
// smpl, and the broadcast time reference.
struct Places {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cues;
  std::vector<std::uint32_t> labelled;
  std::optional<std::uint64_t> time_reference;
  std::optional<std::string> info;
};

Places places_of(const std::string& file) {
  Places p;
  for (const auto& [id, body] : b::riff_chunks(file)) {
    if (id == "cue ")
      for (std::uint32_t i = 0; i < b::get_le32(body, 0) && 4 + 24 * (i + 1) <= body.size(); ++i)
        p.cues.emplace_back(b::get_le32(body, 4 + 24 * i), b::get_le32(body, 8 + 24 * i));
    if (id == "LIST" && body.substr(0, 4) == "INFO") p.info = body;
    if (id == "LIST" && body.substr(0, 4) == "adtl")
      for (std::size_t at = 4; at + 12 <= body.size();) {
        const std::uint32_t size = b::get_le32(body, at + 4);
        if (body.substr(at, 4) == "labl") p.labelled.push_back(b::get_le32(body, at + 8));
        at += 8 + size + (size % 2);
      }
    if (id == "bext" && body.size() >= 346)
      p.time_reference = b::get_le32(body, 338) | static_cast<std::uint64_t>(b::get_le32(body, 342)) << 32;
  }
  return p;
}

// Every rewrite route × every chunk kind of a take: each loop and cue point
// of the source is in the new file where its frame went, or named in the
// answer; the labels follow their cue points, the time reference follows
// the first frame, the pitch fraction and the INFO text stay. The source:
// 2,000 frames of silence, a tone, 2,000 of silence; a loop and a cue
// point in the tone, another of each in the silence after it, which a
// tail trim and a slice cut away.
TEST_F(SamplerData, EveryRewriteKeepsMovesOrNamesEachChunk) {
  install_loop_edit_routes();
  const std::vector<std::int16_t> take = padded_take();
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cues{{1, 3000}, {2, 13400}};
  std::string cue = b::le32(2);
  for (const auto& [id, at] : cues) cue += b::le32(id) + b::le32(at) + "data" + b::le32(0) + b::le32(0) + b::le32(at);
  const std::string adtl = b::chunk("LIST", "adtl" + b::chunk("labl", b::le32(1) + std::string("in\0", 4)) +
                                                b::chunk("labl", b::le32(2) + std::string("out\0", 4)));
  const std::string info = "INFO" + b::chunk("INAM", std::string("Cello A2\0", 10));
  const std::uint64_t reference = 480000;  // ten seconds into the day
  std::string bext(602, '\0');
  for (int i = 0; i < 8; ++i) bext[338 + i] = static_cast<char>((reference >> (8 * i)) & 0xFF);
  const b::Smpl smpl{60, kFraction, {{0, 4000, 9999}, {0, 13200, 13499}}};
  const std::string chunks = b::chunk("cue ", cue) + adtl + b::chunk("LIST", info) + b::chunk("bext", bext) +
                             b::smpl_chunk(smpl, 48000);
  const auto write_take = [&](const std::string& name, int channels) {
    return take_file(src(name), take, channels, chunks);
  };
  enum class Offset { None, TrimmedHead, SliceStart };
  const struct {
    const char* what;
    const char* route;
    int channels;
    Json extra;
    Offset offset;
    double ratio;
    std::uint32_t shift;      // semitones the root moved
    std::size_t loops, cues;  // of the source's two, those the new file holds
    bool positions_named;     // a mix: nothing of the source's frames kept, all named
  } cases[] = {
      {"swap", "/api/process/swap-stereo-sides", 2, Json::object(), Offset::None, 1.0, 0, 2, 2, false},
      {"normalize", "/api/process/normalize", 1, {{"copy_on_write", true}}, Offset::None, 1.0, 0, 2, 2, false},
      {"tail trim", "/api/process/trim", 1, {{"copy_on_write", true}}, Offset::None, 1.0, 0, 1, 1, false},
      {"batch trim", "/api/process/trim/batch", 1, Json::object(), Offset::TrimmedHead, 1.0, 0, 1, 1, false},
      {"head trim",
       "/api/process/trim",
       1,
       {{"copy_on_write", true}, {"start_point", 1000}},
       Offset::TrimmedHead,
       1.0,
       0,
       1,
       1,
       false},
      {"depth", "/api/process/convert-format", 1, {{"target_bit_depth", 24}}, Offset::None, 1.0, 0, 2, 2, false},
      {"resample",
       "/api/process/convert-format",
       1,
       {{"target_sample_rate", 44100}},
       Offset::None,
       44100.0 / 48000.0,
       0,
       2,
       2,
       false},
      {"pitch shift",
       "/api/process/synthesis",
       1,
       {{"semitones", 7}, {"preserve_formants", false}},
       Offset::None,
       1.0,
       7,
       2,
       2,
       false},
      {"split", "/api/process/split-wave", 1, Json::object(), Offset::SliceStart, 1.0, 0, 1, 1, false},
      {"merge", "/api/process/merge-waves", 1, Json::object(), Offset::None, 1.0, 0, 0, 0, true},
      {"merge level", "/api/process/merge-scale", 1, {{"gain_db", -1.0}}, Offset::None, 1.0, 0, 2, 2, false},
      {"crossfade",
       "/api/process/apply-xfade",
       1,
       {{"loop_start", 4000}, {"loop_end", 10000}},
       Offset::None,
       1.0,
       0,
       2,
       2,
       false},
  };
  // The rows: every route the route table marks as rewriting audio, with
  // the ways above of asking it; a marked route asked in none fails, and so
  // does a way of asking a route the table does not mark.
  const auto rows = test::rewrite_route_rows(cases, [](const auto& c) { return c.route; });
  for (const auto* row : rows) {
    const auto& c = *row;
    SCOPED_TRACE(c.what);
    const fs::path file = write_take(std::string(c.what) + ".wav", c.channels);
    const std::string route = c.route;
    fs::path levelled;  // a file rewritten in place, named by no answer
    Json body = c.extra;
    body["output_dir"] = server.work().string();
    if (route == "/api/process/swap-stereo-sides") body["paths"] = Json::array({file.string()});
    else if (route == "/api/process/convert-format" || route == "/api/process/trim/batch")
      body["items"] = Json::array({Json{{"sample_path", file.string()}}});
    else if (route == "/api/process/merge-waves") {
      const fs::path other = looped_file(src("other.wav"), 48000, 1, {50, 0, {}});
      body["target"] = Json{{"sample_path", file.string()}};
      body["sources"] = Json::array({Json{{"sample_path", other.string()}}});
    } else if (route == "/api/process/merge-scale") {
      // The take as a merge result of a project, levelled in place.
      const fs::path project = server.work() / "levelled";
      levelled = project / "Samples" / (std::string(c.what) + "__merge__take__01.wav");
      fs::create_directories(levelled.parent_path());
      fs::copy_file(file, levelled);
      body["output_dir"] = project.string();
      body["paths"] = Json::array({levelled.string()});
    } else body["sample_path"] = file.string();
    const auto reply = server.post(c.route, body);
    ASSERT_EQ(reply.status, 200) << reply.body.dump();
    const Json& r = reply.body;
    // The file written: a converted file or a batch's item is the first of
    // its results.
    const Json first = r.contains("results") ? r["results"][0] : r;
    const Json out = r.contains("swapped")             ? r["swapped"][0]["file_path"]
                     : r.contains("slices")            ? r["slices"][0]["file_path"]
                     : first.contains("absolute_path") ? first["absolute_path"]
                     : first.contains("file_path")     ? first["file_path"]
                     : !levelled.empty()               ? Json(levelled.string())
                                                       : first.value("processed_path", Json());
    ASSERT_TRUE(out.is_string()) << r.dump();
    const std::int64_t offset = c.offset == Offset::TrimmedHead  ? first["trimmed_head"].get<std::int64_t>()
                                : c.offset == Offset::SliceStart ? r["slices"][0]["start_sample"].get<std::int64_t>()
                                                                 : 0;
    if (c.offset != Offset::None) {
      ASSERT_GT(offset, 0) << r.dump();
    }
    const std::string written = b::slurp(out.get<std::string>());
    // A batch names what it could not keep in the entry of its item.
    const std::string warnings = r.value("warnings", Json::array()).dump() +
                                 (r.contains("results") ? first.value("warnings", Json::array()).dump() : "");
    const Places got = places_of(written);
    const auto moved = [&](std::uint32_t frame) {
      return std::llround((static_cast<double>(frame) - static_cast<double>(offset)) * c.ratio);
    };

    // smpl: the root and its fraction always; each loop where it went, or
    // named.
    const auto s = b::read_smpl(written);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->root, c.positions_named ? 60u : 60u + c.shift);
    EXPECT_NEAR(static_cast<double>(s->fraction), kFraction, 4294967296.0 / 200.0);
    ASSERT_EQ(s->loops.size(), c.loops) << r.dump();
    for (std::size_t i = 0; i < c.loops; ++i) {
      EXPECT_NEAR(static_cast<double>(s->loops[i].start), static_cast<double>(moved(smpl.loops[i].start)), 1.0);
      EXPECT_NEAR(static_cast<double>(s->loops[i].end), static_cast<double>(moved(smpl.loops[i].end)), 1.0);
    }
    if (c.loops < smpl.loops.size()) {
      EXPECT_NE(warnings.find("loop"), std::string::npos) << warnings;
    }

    // cue points and their labels.
    ASSERT_EQ(got.cues.size(), c.cues) << r.dump();
    for (std::size_t i = 0; i < c.cues; ++i) {
      EXPECT_EQ(got.cues[i].first, cues[i].first);
      EXPECT_NEAR(static_cast<double>(got.cues[i].second), static_cast<double>(moved(cues[i].second)), 1.0);
    }
    std::vector<std::uint32_t> kept_ids;
    for (const auto& point : got.cues) kept_ids.push_back(point.first);
    EXPECT_EQ(got.labelled, kept_ids) << "a label goes with its cue point";
    if (c.cues < cues.size()) {
      EXPECT_NE(warnings.find("cue"), std::string::npos) << warnings;
    }

    // bext follows the first frame; the INFO text is still true.
    if (c.positions_named) {
      EXPECT_FALSE(got.time_reference.has_value());
      EXPECT_NE(warnings.find("bext"), std::string::npos) << warnings;
    } else {
      ASSERT_TRUE(got.time_reference.has_value());
      EXPECT_EQ(*got.time_reference,
                static_cast<std::uint64_t>(std::llround((static_cast<double>(reference + offset)) * c.ratio)));
    }
    EXPECT_EQ(got.info, info);
  }
}

}  // namespace
}  // namespace qm::api
