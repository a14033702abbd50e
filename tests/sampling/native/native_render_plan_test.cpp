// Render plans of native sessions from real payloads through the job
// builder: note items, layered and ambience sessions, and legato items with
// their MIDI events.
#include <gmock/gmock.h>

#include "native_support.hpp"
#include "sampling/native/native_render_plan.hpp"

namespace qm::sampling::test {
namespace {

// Turns payloads into render plans with build_render_plan and legato_plan_items and checks the
// items field by field. Note items come first and legato items continue their index; a layered
// plan also records slots, files and keys in the session, which refused or unlayered plans leave
// empty. Many values are compared through dump(), so that 1.0 and 1 count as different. Random
// file names are checked by their pattern, or dropped before two plans are compared.
std::string refusal_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const SamplingSessionError& e) {
    return e.what();
  }
  return "";
}

// Three roots (36, 48, 60) at one velocity.
Json three_roots(Json extra = Json::object()) {
  Json p{{"start_note", 36}, {"end_note", 60}, {"step_size", 12}, {"velocities", {100}}};
  // Assigning key by key lets extra both add settings and replace the defaults above.
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

// The pattern is r, the index with at least five digits, an underscore, 16 lowercase hex digits
// and .wav. Index 3 gives the head r00003_ and a length of 7 + 16 + 4 = 27.
bool file_name_ok(const std::string& name, std::int64_t index) {
  char head[16];
  std::snprintf(head, sizeof head, "r%05lld_", static_cast<long long>(index));
  // rfind with position 0 tests for a prefix; checking the length here keeps the loop below within
  // the string.
  if (name.rfind(head, 0) != 0 || name.size() != std::strlen(head) + 16 + 4) return false;
  for (std::size_t i = std::strlen(head); i < std::strlen(head) + 16; ++i) {
    // The cast is needed because the character functions are undefined for negative char values.
    // isupper rejects A to F, which isxdigit alone would accept.
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i])))
      return false;
  }
  return name.substr(name.size() - 4) == ".wav";
}

using NativePlan = NativeRootTest;

TEST_F(NativePlan, DefaultGridItems) {
  auto s = open_session(48000, 2);
  const Json plan = build_render_plan(*s, Json::object());
  // Nine notes from 36 to 84 in steps of 6.
  ASSERT_EQ(plan.size(), 9u);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const Json& item = plan[i];
    std::vector<std::string> keys;
    for (const auto& [k, _] : item.items()) keys.push_back(k);
    // The comparison covers the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"index", "note", "velocity", "round_robin", "file", "hold_seconds",
                                              "tail_seconds", "max_tail_seconds"}));
    EXPECT_EQ(item["index"], i);
    EXPECT_EQ(item["note"], 36 + 6 * static_cast<int>(i));
    EXPECT_EQ(item["velocity"], 127);
    EXPECT_EQ(item["round_robin"], 1);
    EXPECT_TRUE(file_name_ok(item["file"], static_cast<std::int64_t>(i))) << item["file"];
    EXPECT_TRUE(is_safe_render_name(item["file"].get<std::string>()));
    EXPECT_EQ(item["hold_seconds"].dump(), "1.0");
    EXPECT_EQ(item["tail_seconds"].dump(), "0.25");
    EXPECT_EQ(item["max_tail_seconds"].dump(), "10.0");
  }
  // A plan without layers records nothing in the session.
  EXPECT_TRUE(s->item_files.empty() && s->item_keys.empty() && s->slots.empty());
  // A second plan of the same payload differs only in its random names.
  const Json again = build_render_plan(*s, Json::object());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    EXPECT_NE(again[i]["file"], plan[i]["file"]);
    Json a = again[i], b = plan[i];
    a.erase("file");
    b.erase("file");
    EXPECT_EQ(a, b);
  }
  // Five digits are the minimum width: a longer index is written in full, not cut.
  EXPECT_EQ(render_file_name(123456).substr(0, 8), "r123456_");
}

// Times are rounded to four decimals and the tail is at least 0.25 s. A sustain of 0 counts as not
// given and yields the default 1.0. The cap is left out when release is off or when it would not
// exceed the tail, as with 0.25 against 0.25. A release of 12.34565 gives a tail of 12.3456 and a
// cap 0.5 above it.
TEST_F(NativePlan, HoldTailAndCapValues) {
  auto s = open_session(48000, 2);
  struct Case {
    Json extra;
    const char* hold;
    const char* tail;
    const char* cap;  // nullptr: no max_tail_seconds
  };
  for (const Case& c : std::vector<Case>{
           {Json{{"add_release", false}}, "1.0", "0.25", nullptr},
           {Json{{"sustain_time", 0}}, "1.0", "0.25", "10.0"},
           {Json{{"sustain_time", 0.1}, {"release_time", 0.1}}, "0.1", "0.25", "10.0"},
           {Json{{"max_tail_seconds", 0.25}}, "1.0", "0.25", nullptr},
           // Correctly rounded on the binary value: 12.34565 lies just below the tie.
           {Json{{"sustain_time", "2.00005"}, {"release_time", 12.34565}}, "2.0", "12.3456", "12.8456"},
           {Json{{"release_time", 0.00015}}, "1.0", "0.25", "10.0"},
           {Json{{"release_time", 70}}, "1.0", "70.0", nullptr},
       }) {
    // One ready-made job stands in for the note grid, so the plan has a single item to look at.
    Json payload{{"precomputed_jobs", {Json{{"note", 60}, {"velocity", 100}}}}};
    payload.update(c.extra);
    const Json item = build_render_plan(*s, payload)[0];
    EXPECT_EQ(item["hold_seconds"].dump(), c.hold) << c.extra.dump();
    EXPECT_EQ(item["tail_seconds"].dump(), c.tail) << c.extra.dump();
    if (c.cap) {
      // The default makes an absent cap dump as null, which fails the comparison instead of
      // throwing.
      EXPECT_EQ(item.value("max_tail_seconds", Json()).dump(), c.cap) << c.extra.dump();
    } else {
      EXPECT_FALSE(item.contains("max_tail_seconds")) << c.extra.dump();
    }
  }
  EXPECT_THROW(build_render_plan(*s, Json{{"sustain_time", "long"}}), ValueError);
}

TEST_F(NativePlan, LayeredSessionRecordsItsItems) {
  auto s = open_session(48000, 2);
  // The slots are given as 3, 1 but come out in ascending order, with a missing offset or gain
  // filled in as 0.0.
  const Json payload = three_roots(Json{{"slots", Json::parse(R"([{"slot": 3, "gain_db": -6}, {"slot": 1}])")}});
  const Json plan = build_render_plan(*s, payload);
  ASSERT_EQ(plan.size(), 3u);
  for (const Json& item : plan) {
    const std::string file = item["file"];
    const std::string stem = file.substr(0, file.size() - 4);
    // Slot 1 renders straight into the item's own file, while slot 3 gets the stem plus _s3. The
    // mix is later written to slot 1's name.
    EXPECT_EQ(item["slots"], Json::parse(R"([{"slot": 1, "file": ")" + file +
                                         R"(", "offset_ms": 0.0, "gain_db": 0.0}, {"slot": 3, "file": ")" + stem +
                                         R"(_s3.wav", "offset_ms": 0.0, "gain_db": -6.0}])"));
    const auto index = item["index"].get<std::int64_t>();
    // Files and keys are stored under the item's index, which is how mix_item finds them.
    EXPECT_EQ(s->item_files.at(index), file);
    EXPECT_EQ(s->item_keys.at(index), (ItemKey{item["note"], item["velocity"], item["round_robin"]}));
  }
  EXPECT_EQ(s->slots.dump(), R"({"1":{"offset_ms":0.0,"gain_db":0.0},"3":{"offset_ms":0.0,"gain_db":-6.0}})");

  // Slot 1 alone is no layering.
  auto single = open_session(48000, 2);
  const Json solo = build_render_plan(*single, three_roots(Json{{"slots", Json::parse(R"([{"slot": 1}])")}}));
  EXPECT_FALSE(solo[0].contains("slots"));
  EXPECT_TRUE(single->item_files.empty() && single->slots.empty());
}

TEST_F(NativePlan, RefusalsLeaveTheSessionUntouched) {
  auto s = open_session(48000, 2);
  // Opened with 2 as the third argument, this session has ambience output without any payload
  // setting; for the other one ambience_bus asks for it.
  auto amb = open_session(48000, 2, 2);
  const Json layered = Json::parse(R"([{"slot": 1}, {"slot": 2}])");
  EXPECT_EQ(
      refusal_of([&] {
        // Both conflicts are named in one message instead of stopping at the first.
        build_render_plan(*s, three_roots(Json{{"slots", layered}, {"capture_legato_up", true}, {"ambience_bus", 1}}));
      }),
      "Layering several plug-ins cannot be combined with: legato capture, ambience output.");
  EXPECT_EQ(refusal_of([&] {
              build_render_plan(*amb, three_roots(Json{{"slots", layered}}));
            }),
            "Layering several plug-ins cannot be combined with: ambience output.");
  EXPECT_EQ(refusal_of([&] {
              build_render_plan(*amb, three_roots(Json{{"capture_legato_down", true}}));
            }),
            "Ambience output cannot be sampled with legato.");
  EXPECT_EQ(refusal_of([&] {
              // In MIDI a note-on with velocity 0 means note-off, so such a job would render
              // nothing.
              build_render_plan(*s, Json{{"slots", layered},
                                         {"precomputed_jobs", Json::parse(R"([{"note": 60, "velocity": 0}])")}});
            }),
            "The sampling plan asks for values MIDI cannot carry (note 60 velocity 0).");
  EXPECT_EQ(refusal_of([&] {
              build_render_plan(*s, Json{{"slots", Json::parse(R"([{"slot": 9}])")}});
            }),
            "Slot 9 is out of range (1-8).");
  // The refused calls carried valid slots in some cases, so the plan must be checked in full
  // before anything is stored.
  EXPECT_TRUE(s->item_files.empty() && s->item_keys.empty() && s->slots.empty());
}

TEST_F(NativePlan, AmbienceSession) {
  auto amb = open_session(48000, 2, 2);
  // Legato asked for on one root note yields no transition and is no refusal.
  const Json plan = build_render_plan(
      *amb, Json{{"start_note", 60}, {"end_note", 60}, {"capture_legato_up", true}, {"release_time", 1.0}});
  ASSERT_EQ(plan.size(), 1u);
  // The ambience tail is 4.0 s here although the release is only 1.0 s.
  EXPECT_EQ(plan[0]["tail_seconds"].dump(), "4.0");
  const std::string file = plan[0]["file"];
  // The same stem plus _a is what checked_ambience later expects.
  EXPECT_EQ(plan[0]["ambience_file"], file.substr(0, file.size() - 4) + "_a.wav");
  EXPECT_EQ(plan[0]["max_tail_seconds"].dump(), "10.0");
}

TEST_F(NativePlan, NoteItemsThenLegatoItems) {
  auto s = open_session(48000, 2);
  const Json plan = build_render_plan(*s, three_roots(Json{{"capture_legato_up", true}}));
  // Three note items plus the two upward steps 36 to 48 and 48 to 60; the legato items take
  // indexes 3 and 4.
  ASSERT_EQ(plan.size(), 5u);
  for (int i = 3; i < 5; ++i) {
    EXPECT_EQ(plan[i]["index"], i);
    EXPECT_EQ(plan[i]["kind"], "legato");
    EXPECT_TRUE(file_name_ok(plan[i]["file"], i));
  }
  EXPECT_TRUE(s->item_files.empty());
}

TEST(NativeLegato, ItemsAndEventsWithDefaults) {
  EXPECT_EQ(legato_plan_items(three_roots()), Json::array());
  EXPECT_EQ(legato_plan_items(Json{{"start_note", 60}, {"end_note", 60}, {"capture_legato_up", true}}), Json::array());
  // The second argument is the index of the first item, so the four items run from 7 to 10. A
  // value of 1 switches the downward capture on just like true.
  const Json items = legato_plan_items(three_roots(Json{{"capture_legato_up", true}, {"capture_legato_down", 1}}), 7);
  ASSERT_EQ(items.size(), 4u);
  // Upward steps come before downward ones, each group from low to high.
  const std::vector<std::tuple<const char*, int, int>> pairs{
      {"up", 36, 48}, {"up", 48, 60}, {"down", 48, 36}, {"down", 60, 48}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& [direction, source, target] = pairs[i];
    const Json& item = items[i];
    std::vector<std::string> keys;
    for (const auto& [k, _] : item.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"index", "kind", "direction", "source_note", "note", "velocity",
                                              "round_robin", "file", "total_seconds", "events"}));
    EXPECT_EQ(item["index"], 7 + static_cast<int>(i));
    EXPECT_EQ(item["direction"], direction);
    EXPECT_EQ(item["source_note"], source);
    EXPECT_EQ(item["note"], target);
    EXPECT_EQ(item["velocity"], 100);
    EXPECT_EQ(item["round_robin"], 1);
    EXPECT_TRUE(file_name_ok(item["file"], 7 + static_cast<std::int64_t>(i)));
    EXPECT_EQ(item["total_seconds"].dump(), "1.25");
    // An event is time, status byte, note, velocity; 144 is note-on and 128 note-off on the first
    // channel. The source starts at velocity 1, the target follows at 0.2 s, and the source is
    // released 0.06 s later. The target sounds for 1.0 s, and 0.05 s of margin makes the total
    // 1.25.
    EXPECT_EQ(item["events"].dump(),
              Json::parse("[[0.0, 144, " + std::to_string(source) + ", 1], [0.2, 144, " + std::to_string(target) +
                          ", 100], [0.26, 128, " + std::to_string(source) + ", 0], [1.2, 128, " +
                          std::to_string(target) + ", 0]]")
                  .dump());
  }
  // Text and float notes are converted to integers; the key has no round robin.
  EXPECT_EQ(legato_key(Json{{"source_note", "48"}, {"note", 50.0}, {"velocity", 100}}),
            Json::parse(R"(["L", 48, 50, 100])"));
  EXPECT_THROW(legato_key(Json{{"note", 50}, {"velocity", 100}}), KeyError);
}

TEST(NativeLegato, RoundRobinsHoldNotesAndOrdering) {
  // Of the hold notes, 200 is beyond MIDI's 127 and is dropped, the repeated 24 counts once and
  // "12" is converted, leaving 12 and 24 in order. A null keyswitch velocity becomes 100.
  const Json items = legato_plan_items(three_roots(Json{{"capture_legato_up", true},
                                                        {"round_robins", 3},
                                                        {"keyswitch_hold_notes", {200, 24, 24, "12"}},
                                                        {"midi_channel", 2},
                                                        {"keyswitch_velocity", nullptr}}));
  // Two transitions times three round robins. The round robin runs fastest, so the first three
  // items are the same step and differ only in index, round robin and file.
  ASSERT_EQ(items.size(), 6u);
  for (int rr = 0; rr < 3; ++rr) {
    EXPECT_EQ(items[rr]["round_robin"], rr + 1);
    EXPECT_EQ(items[rr]["index"], rr);
    EXPECT_EQ(items[rr]["events"], items[0]["events"]);
    EXPECT_EQ(items[rr]["total_seconds"], items[0]["total_seconds"]);
  }
  EXPECT_NE(items[0]["file"], items[1]["file"]);
  // Hold notes use 144 + 2 = 146, so the channel counts from 0, while the legato notes stay on
  // 144. The hold notes go down first and shift the rest by 0.2 s: the source starts at 0.2
  // instead of 0.0. They are released last, at 1.45, which is also the total.
  EXPECT_EQ(items[0]["events"].dump(),
            Json::parse("[[0.0, 146, 12, 100], [0.0, 146, 24, 100], [0.2, 144, 36, 1], [0.4, 144, 48, 100], "
                        "[0.46, 128, 36, 0], [1.4, 128, 48, 0], [1.45, 130, 12, 0], [1.45, 130, 24, 0]]")
                .dump());
  EXPECT_EQ(items[0]["total_seconds"].dump(), "1.45");

  // Channel 17 wraps to 1, giving status 145. A keyswitch velocity of 0 is kept, unlike null.
  const Json ch17 = legato_plan_items(three_roots(Json{{"capture_legato_up", true},
                                                       {"keyswitch_hold_notes", {24}},
                                                       {"midi_channel", 17},
                                                       {"keyswitch_velocity", 0},
                                                       {"pre_roll_ms", 0}}));
  // A pre-roll of 0: the hold note and the source start together, hold first.
  EXPECT_EQ(ch17[0]["events"][0].dump(), "[0.0,145,24,0]");
  // Both events are at 0.0, so the order is not decided by time; sorting whole events would put
  // 144 before 145.
  EXPECT_EQ(ch17[0]["events"][1].dump(), "[0.0,144,36,1]");
  EXPECT_EQ(ch17[0]["events"].back()[1], 129);

  // No hold note survives: no hold events and no lead.
  const Json none = legato_plan_items(three_roots(Json{{"capture_legato_up", true}, {"keyswitch_hold_notes", {200}}}));
  // 200 is out of range, so the source starts at 0.0, as if no hold notes had been given.
  EXPECT_EQ(none[0]["events"][0].dump(), "[0.0,144,36,1]");
  EXPECT_EQ(none[0]["events"].size(), 4u);

  // An overlap longer than the sustain: the source note-off sorts last and
  // stays in the list past the total.
  const Json late = legato_plan_items(three_roots(Json{{"capture_legato_up", true}, {"legato_overlap_ms", 2000}}));
  // The source is released at 0.2 + 2.0 = 2.2 s, after the target's note-off at 1.2; the total
  // still follows the target alone.
  EXPECT_EQ(late[0]["events"].dump(), "[[0.0,144,36,1],[0.2,144,48,100],[1.2,128,48,0],[2.2,128,36,0]]");
  EXPECT_EQ(late[0]["total_seconds"].dump(), "1.25");

  const Json released = legato_plan_items(
      three_roots(Json{{"capture_legato_up", true}, {"legato_add_release", true}, {"release_time", 0.5}}));
  // With release added, the 0.5 s take the place of the 0.05 s margin: 1.2 + 0.5 = 1.7.
  EXPECT_EQ(released[0]["total_seconds"].dump(), "1.7");
  // A null sustain is an error here, not a request for the default.
  EXPECT_THROW(legato_plan_items(three_roots(Json{{"capture_legato_up", true}, {"sustain_time", nullptr}})), Error);
}

}  // namespace
}  // namespace qm::sampling::test
