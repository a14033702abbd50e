// Every chunk kind the sampler-data code reads (a WAV's smpl with one, two
// and three loops, inst, cue with labels and bext; an AIFF's INST with both
// loops and its MARKs) through every route that rewrites audio: each loop,
// cue point, marker, range and time reference the source's own chunks say
// is in the new file where its frame went, or named in the answer, and the
// copy plays at the root the source's chunk says.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/loops/loop_edit_routes.hpp"
#include "rewrite_asks.hpp"
#include "sampler_data_fixture.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
namespace b = qm::test::bytes;
using rewrite::Ask;
using sampler_data::kFraction;

// Two tones between silences, so that a split makes two slices and a head
// cut or trim removes what lay before the first: silence to 2,000, a tone
// to 11,600, silence to 21,200, a tone to 30,800, silence to 32,800.
std::vector<std::int16_t> two_tone_take() {
  std::vector<std::int16_t> take(2000, 0);
  const std::vector<std::int16_t> tone = sampler_data::tone(9600, 1);
  take.insert(take.end(), tone.begin(), tone.end());
  take.resize(take.size() + 9600, 0);
  take.insert(take.end(), tone.begin(), tone.end());
  take.resize(take.size() + 2000, 0);
  return take;
}

// Loops from both file formats are brought into this one form so that they can be compared. An
// AIFF loop always has play count 0 here.
struct Loop {
  std::uint32_t type = 0, start = 0, end = 0;  // end: one past the last frame
  std::uint32_t play_count = 0;
};

// A smpl chunk of a take at 48 kHz, each loop with its own play count.
std::string smpl_of(std::uint32_t root, std::uint32_t fraction, const std::vector<Loop>& loops) {
  std::string body = b::le32(0) + b::le32(0) + b::le32(20833) + b::le32(root) + b::le32(fraction) + b::le32(0) +
                     b::le32(0) + b::le32(static_cast<std::uint32_t>(loops.size())) + b::le32(0);
  for (std::size_t i = 0; i < loops.size(); ++i)
    body += b::le32(static_cast<std::uint32_t>(i)) + b::le32(loops[i].type) + b::le32(loops[i].start) +
            b::le32(loops[i].end - 1) + b::le32(0) + b::le32(loops[i].play_count);
  return b::chunk("smpl", body);
}

// cue points (id, frame) and a LIST adtl naming each.
std::string cues_of(const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>>& points) {
  std::string cue = b::le32(static_cast<std::uint32_t>(points.size()));
  std::string adtl = "adtl";
  for (const auto& [id, at, name] : points) {
    cue += b::le32(id) + b::le32(at) + "data" + b::le32(0) + b::le32(0) + b::le32(at);
    adtl += b::chunk("labl", b::le32(id) + name + std::string(1, '\0'));
  }
  return b::chunk("cue ", cue) + b::chunk("LIST", adtl);
}

// What a file's chunks say, read by the test's own reader.
struct Point {
  std::int64_t frame = 0;
  std::string name;
};
struct Ranges {
  int low_note = 0, high_note = 0, low_velocity = 0, high_velocity = 0, gain = 0;
  bool operator==(const Ranges&) const = default;
};
// An empty optional means that the file has no such chunk, which is different from one that holds
// zeros. The checks use this to decide what a copy has to carry.
struct Marks {
  std::optional<double> pitch;
  std::vector<Loop> loops;
  std::vector<Point> points;
  std::optional<Ranges> ranges;
  std::optional<double> inst_pitch;  // a WAV's inst chunk's own
  std::optional<std::uint64_t> time_reference;
};

// Cue points and labels are gathered separately and joined by id after the last chunk, because
// either may come first in the file. A point without a label gets an empty name.
Marks wav_marks(const std::string& file) {
  Marks m;
  std::map<std::uint32_t, std::string> labels;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cues;
  for (const auto& [id, body] : b::riff_chunks(file)) {
    if (id == "smpl" && body.size() >= 36) {
      // The fraction counts in units of 2^-32 of a semitone, so 2^31 adds half a semitone to the
      // root.
      m.pitch = b::get_le32(body, 12) + b::get_le32(body, 16) / 4294967296.0;
      // The stored loop count is not enough by itself: the loop also stops where the body ends, so
      // a chunk that announces more loops than it holds is not read past its end.
      for (std::uint32_t i = 0; i < b::get_le32(body, 28) && 36 + 24 * (i + 1) <= body.size(); ++i) {
        const std::size_t at = 36 + 24 * i;
        m.loops.push_back({b::get_le32(body, at + 4), b::get_le32(body, at + 8), b::get_le32(body, at + 12) + 1,
                           b::get_le32(body, at + 20)});
      }
    }
    if (id == "inst" && body.size() >= 7) {
      // These bytes are signed. The fixture's fine tune of -30 is stored as 226, and read unsigned
      // it would put the root far off.
      const auto s8 = [&](std::size_t at) { return static_cast<int>(static_cast<signed char>(body[at])); };
      // For the fixture's 60 and -30 this gives 60.30: a negative fine tune means the recording
      // lies above its root key.
      m.inst_pitch = s8(0) - s8(1) / 100.0;
      m.ranges = Ranges{s8(3), s8(4), s8(5), s8(6), s8(2)};
    }
    if (id == "cue ")
      for (std::uint32_t i = 0; i < b::get_le32(body, 0) && 4 + 24 * (i + 1) <= body.size(); ++i)
        cues.emplace_back(b::get_le32(body, 4 + 24 * i), b::get_le32(body, 8 + 24 * i));
    if (id == "LIST" && body.substr(0, 4) == "adtl")
      for (std::size_t at = 4; at + 12 <= body.size();) {
        const std::uint32_t size = b::get_le32(body, at + 4);
        if (body.substr(at, 4) == "labl") {
          // The size counts the 4-byte id in front of the text, so the text itself is size - 4
          // long, and it is then cut at its closing zero.
          std::string name = body.substr(at + 12, size - 4);
          name = name.substr(0, name.find('\0'));
          labels[b::get_le32(body, at + 8)] = name;
        }
        // Subchunks start on even offsets: one of size 9 takes 8 + 9 + 1 = 18 bytes. Without the
        // padding byte, the names after an odd one would be misread.
        at += 8 + size + (size % 2);
      }
    if (id == "bext" && body.size() >= 346)
      m.time_reference = b::get_le32(body, 338) | static_cast<std::uint64_t>(b::get_le32(body, 342)) << 32;
  }
  for (const auto& [id, at] : cues) m.points.push_back({at, labels.count(id) ? labels[id] : std::string()});
  return m;
}

// Markers are collected even when there is no INST chunk; the pitch then stays empty. With INST,
// the root is the base note less the detune in cents, so 67 and 15 give 66.85.
Marks aiff_marks(const std::string& file) {
  Marks m;
  const std::vector<b::AiffMarker> markers = b::read_markers(file);
  for (const b::AiffMarker& marker : markers) m.points.push_back({marker.position, marker.name});
  const auto inst = b::read_full_inst(file);
  if (!inst) return m;
  m.pitch = inst->base_note - inst->detune / 100.0;
  m.ranges = Ranges{inst->low_note, inst->high_note, inst->low_velocity, inst->high_velocity, inst->gain};
  // INST names its loop ends by marker id. A loop counts only if its mode is not 0, both markers
  // exist and the end lies after the start. Marker positions fall between frames, so the end needs
  // no + 1 as in a smpl chunk.
  const auto loop = [&](int mode, int begin, int end) {
    std::optional<std::uint32_t> from, to;
    for (const b::AiffMarker& marker : markers) {
      if (marker.id == begin) from = marker.position;
      if (marker.id == end) to = marker.position;
    }
    if (mode != 0 && from && to && *to > *from) m.loops.push_back({mode == 2 ? 1u : 0u, *from, *to, 0});
  };
  // The sustain loop is added first, so it is the front one that expect_points looks at when a
  // route sets the first loop.
  loop(inst->sustain_mode, inst->sustain_begin, inst->sustain_end);
  loop(inst->release_mode, inst->release_begin, inst->release_end);
  return m;
}

Marks marks_of(const fs::path& path) {
  const std::string file = b::slurp(path);
  return file.substr(0, 4) == "FORM" ? aiff_marks(file) : wav_marks(file);
}

// A source: a WAV at 48 kHz with chunks after its audio, or an AIFF at
// 44.1 kHz with INST and MARK.
struct Kind {
  const char* what;
  bool aiff;
  std::string chunks;
};

std::vector<Kind> kinds() {
  // Ten seconds at 48 kHz. The loop below stores it as eight bytes, lowest first, at the offset
  // wav_marks reads.
  const std::uint32_t reference = 480000;
  std::string bext(602, '\0');
  for (int i = 0; i < 8; ++i)
    bext[338 + i] = static_cast<char>((static_cast<std::uint64_t>(reference) >> (8 * i)) & 0xFF);
  const std::vector<Loop> one{{0, 4000, 10000, 0}};
  std::string inst;
  for (const int v : {60, -30, -3, 40, 80, 10, 100}) inst.push_back(static_cast<char>(static_cast<signed char>(v)));
  // Only the sustain loop's place varies. At 500 to 1500 it lies wholly in the opening silence, so
  // a head cut takes it away while the release loop, 24000 to 30000 in the second tone, can
  // survive. The last four markers belong to no loop and lie in the opening silence, the two tones
  // and the closing silence.
  const auto aiff = [](int sustain_begin, int sustain_end) {
    return b::aiff_named_mark_chunk({{1, static_cast<std::uint32_t>(sustain_begin), "sus beg"},
                                     {2, static_cast<std::uint32_t>(sustain_end), "sus end"},
                                     {3, 24000, "rel beg"},
                                     {4, 30000, "rel end"},
                                     {5, 700, "head"},
                                     {6, 3000, "hit"},
                                     {7, 25000, "second"},
                                     {8, 32500, "tail"}}) +
           b::aiff_full_inst_chunk({67, 15, 40, 90, 20, 110, -2, 1, 1, 2, 1, 3, 4});
  };
  return {
      {"smpl, one loop", false, smpl_of(60, kFraction, one)},
      {"smpl, two loops", false, smpl_of(60, kFraction, {{0, 500, 1500, 0}, {0, 24000, 30000, 3}})},
      {"smpl, three loops", false,
       smpl_of(62, kFraction, {{0, 500, 1500, 0}, {0, 4000, 10000, 2}, {1, 24000, 30000, 3}})},
      {"inst", false, smpl_of(60, kFraction, one) + b::chunk("inst", inst)},
      {"cue with labels", false,
       smpl_of(60, kFraction, one) +
           cues_of({{1, 700, "head"}, {2, 3000, "hit"}, {3, 25000, "second"}, {4, 32500, "tail"}})},
      {"bext", false, b::chunk("bext", bext) + smpl_of(60, kFraction, one)},
      {"AIFF INST, both loops, MARKs", true, aiff(4000, 10000)},
      {"AIFF, the sustain loop before the sound", true, aiff(500, 1500)},
  };
}

fs::path write_kind(const fs::path& folder, const Kind& kind, int channels) {
  fs::create_directories(folder);
  const std::vector<std::int16_t> take = two_tone_take();
  if (!kind.aiff) return sampler_data::take_file(folder / "take.wav", take, channels, kind.chunks);
  std::vector<std::int16_t> frames;
  // The second channel gets half the level of the first, so the two are not copies of each other.
  for (const std::int16_t v : take)
    for (int c = 0; c < channels; ++c) frames.push_back(static_cast<std::int16_t>(v / (c + 1)));
  const fs::path path = folder / "take.aif";
  b::spit(path, b::aiff_file(frames, kind.chunks, static_cast<std::uint16_t>(channels)));
  return path;
}

class ChunkKinds : public ::testing::TestWithParam<std::size_t> {
 protected:
  test::ProcessingServer server;
};

// Where a place of the source lies in a new file, and whether it is there.
struct Moved {
  const rewrite::Written& w;
  std::int64_t frames;
  // For a slice that starts at frame 2000 with ratio 1, frame 4000 moves to 2000, while frame 700
  // comes out at -1300 and so counts as gone.
  std::int64_t at(std::int64_t frame) const {
    return std::llround((static_cast<double>(frame) - static_cast<double>(w.offset)) * w.ratio);
  }
  // A place equal to the length is still inside, because a loop's end is one past its last frame.
  bool inside(std::int64_t frame) const { return at(frame) >= 0 && at(frame) <= frames; }
  // Where the speed is unchanged, places have to match to the frame; a resampled file may be off
  // by two for rounding.
  double tolerance() const { return w.ratio == 1.0 ? 0.0 : 2.0; }
};

void expect_loops(const Ask& ask, const Marks& was, const Marks& now, const Moved& moved, const std::string& said) {
  std::vector<Loop> asked = was.loops;
  // Such a route puts the first loop at 4000 to 10000 whatever was there, keeping the old type, or
  // makes one if the source had none. Expectations start from that state, not from the source.
  if (ask.sets_first_loop) {
    if (asked.empty()) asked.push_back({});
    asked.front() = {was.loops.empty() ? 0u : was.loops.front().type, 4000, 10000, 0};
  }
  std::vector<std::pair<Loop, std::size_t>> kept;
  bool lost = false;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const Loop& l = asked[i];
    // A loop survives only with both ends inside and some length left; a mix keeps none. Its
    // original index is stored alongside, for the trace and for the play count check.
    if (!ask.mix && moved.inside(l.start) && moved.inside(l.end) && moved.at(l.start) < moved.at(l.end))
      kept.emplace_back(l, i);
    else lost = true;
  }
  // This must stop on a mismatch, since the loop below indexes now.loops by the expected count.
  ASSERT_EQ(now.loops.size(), kept.size()) << said;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE("loop " + std::to_string(kept[i].second + 1));
    EXPECT_NEAR(now.loops[i].start, moved.at(kept[i].first.start), moved.tolerance());
    EXPECT_NEAR(now.loops[i].end, moved.at(kept[i].first.end), moved.tolerance());
    EXPECT_EQ(now.loops[i].type, kept[i].first.type);
    // A loop keeps how often it plays (an AIFF stores no count).
    if (!(ask.sets_first_loop && kept[i].second == 0)) {
      EXPECT_EQ(now.loops[i].play_count, kept[i].first.play_count);
    }
  }
  if (lost) {
    EXPECT_NE(said.find("loop"), std::string::npos) << said;
  }
}

void expect_points(const Ask& ask, const Kind& kind, const Marks& was, const Marks& now, const Moved& moved,
                   const std::string& said) {
  std::vector<Point> kept;
  bool lost = false;
  // Taken by value, as the point may be moved below while the source's own list stays as read.
  for (Point p : was.points) {
    // The crossfade's loop takes the first loop's markers with it.
    if (ask.sets_first_loop && kind.aiff && !was.loops.empty()) {
      if (p.frame == was.loops.front().start) p.frame = 4000;
      else if (p.frame == was.loops.front().end) p.frame = 10000;
    }
    if (!ask.mix && moved.inside(p.frame)) kept.push_back({moved.at(p.frame), p.name});
    else lost = true;
  }
  ASSERT_EQ(now.points.size(), kept.size()) << said;
  for (const Point& p : kept) {
    bool found = false;
    // Points are matched by name and place, not by order, so a route is free to write them in
    // another sequence.
    for (const Point& q : now.points)
      found = found || (q.name == p.name && std::fabs(static_cast<double>(q.frame - p.frame)) <= moved.tolerance());
    EXPECT_TRUE(found) << p.name << " at " << p.frame;
  }
  if (lost) {
    EXPECT_NE(said.find(kind.aiff ? "marker" : "cue"), std::string::npos) << said;
  }
}

TEST(ChunkKindsTable, EveryRewriteRouteIsAsked) { rewrite::expect_every_route_asked(); }

// One route, every chunk kind.
TEST_P(ChunkKinds, EachChunkIsKeptMovedOrNamed) {
  install_loop_edit_routes();
  const Ask& ask = rewrite::asks().at(GetParam());
  SCOPED_TRACE(ask.what);
  const fs::path partner = sampler_data::looped_file(server.work() / "partner" / "other.wav", 48000, 1, {50, 0, {}});
  int n = 0;
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.what);
    // The body runs as a lambda called on the spot, so a failed ASSERT leaves only this kind and
    // the remaining kinds are still tried.
    [&] {
      const fs::path folder = server.work() / ("k" + std::to_string(n++));
      const fs::path source = write_kind(folder, kind, ask.stereo ? 2 : 1);
      const Marks was = marks_of(source);
      // All kinds carry a root, in smpl or INST. The checks below dereference it without asking
      // again.
      ASSERT_TRUE(was.pitch.has_value()) << "fixture";
      rewrite::Place place{folder / "out", partner, {}};
      const auto reply = server.post(ask.route, ask.body(source, place));
      ASSERT_EQ(reply.status, 200) << reply.body.dump();
      const std::string said = rewrite::warnings_of(reply.body);
      const std::vector<rewrite::Written> files = rewrite::written_by(ask, reply.body, source, place);
      ASSERT_FALSE(files.empty()) << reply.body.dump();
      for (const rewrite::Written& w : files) {
        SCOPED_TRACE(w.path.filename().string() + " from frame " + std::to_string(w.offset));
        const Marks now = marks_of(w.path);
        const Moved moved{w, rewrite::frames_of(w.path)};
        // The copy plays at the pitch the source's own chunk says, moved by
        // the shift; an instrument chunk of a WAV says the same.
        ASSERT_TRUE(now.pitch.has_value());
        // The tolerance is just over half a cent, the most that rounding to whole cents can add.
        EXPECT_NEAR(*now.pitch, *was.pitch + ask.shift, 0.006);
        if (now.inst_pitch) {
          EXPECT_NEAR(*now.inst_pitch, *was.pitch + ask.shift, 0.006);
        }
        if (was.ranges) {
          EXPECT_EQ(now.ranges, was.ranges) << "the key and velocity ranges and the gain stay";
        }
        expect_loops(ask, was, now, moved, said);
        expect_points(ask, kind, was, now, moved, said);
        if (was.time_reference) {
          // A mix has no single place in time, so the chunk must be named as lost. Otherwise the
          // reference moves with the first frame: a slice from frame 2000 at ratio 1 has to say
          // 480000 + 2000 = 482000.
          if (ask.mix) {
            EXPECT_NE(said.find("bext"), std::string::npos) << said;
          } else {
            ASSERT_TRUE(now.time_reference.has_value());
            EXPECT_EQ(*now.time_reference,
                      static_cast<std::uint64_t>(std::llround((*was.time_reference + w.offset) * w.ratio)));
          }
        }
      }
      if (ask.shift != 0.0) {
        // The answer's key and tune must give the same pitch as the file: key 62 with tune -50
        // means 62.5.
        const double answered = reply.body["pitch_keycenter"].get<double>() - reply.body["tune"].get<double>() / 100.0;
        EXPECT_NEAR(answered, *was.pitch + ask.shift, 0.006) << reply.body.dump();
      }
    }();
  }
}

// One test per entry of the asks table, passed as an index, so a route added there is run against
// all the kinds without a change here.
INSTANTIATE_TEST_SUITE_P(EveryRewrite, ChunkKinds, ::testing::Range<std::size_t>(0, rewrite::asks().size()),
                         rewrite::ask_name);

}  // namespace
}  // namespace qm::api
