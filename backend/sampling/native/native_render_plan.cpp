// The render plan of a native sampling session: one note item per capture
// the run will ask for, then the legato transitions, each with the file names
// the outside renderer writes to.
#include "sampling/native/native_render_plan.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "common/numeric.hpp"
#include "common/packed_integers.hpp"
#include "sampling/legato/legato_pairs.hpp"
#include "sampling/legato/legato_timeline.hpp"
#include "sampling/engine/sampling_jobs.hpp"

namespace qm::sampling {

namespace {

// The most MIDI events the legato items of one plan carry together: every
// transition of a full plan with a few held notes.
constexpr std::int64_t MAX_PLAN_EVENTS = 8 * MAX_PLAN_JOBS;

// Time is in seconds from the start of the render and stays unrounded until event_list, so sorting
// compares the exact values. The status is a whole MIDI status byte, such as 144 for a note-on on
// the first channel.
struct PlanEvent {
  double time;
  std::int64_t status;
  std::int64_t note;
  std::int64_t velocity;
};

// The set sorts the notes and drops duplicates, and numbers outside 0 to 127 are skipped without
// an error: [24, 130, 12, 24] becomes 12, 24. An absent or falsy setting means no held notes,
// while any other value that is not an integer list throws.
std::vector<std::int64_t> hold_notes_of(const Json& payload) {
  std::set<std::int64_t> notes;
  const Json* raw = find_key(payload, "keyswitch_hold_notes");
  if (raw != nullptr && truthy(*raw)) {
    if (!is_integer_list(*raw)) throw ValueError("keyswitch_hold_notes must be a list");
    const std::size_t count = integer_list_size(*raw);
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t n = strict_int(integer_list_item(*raw, i));
      if (n >= 0 && n <= 127) notes.insert(n);
    }
  }
  return {notes.begin(), notes.end()};
}

Json event_list(const std::vector<PlanEvent>& events) {
  Json out = Json::array();
  for (const auto& e : events) out.push_back(Json::array({round_to(e.time, 6), e.status, e.note, e.velocity}));
  return out;
}

}  // namespace

// Numbers its items from start_index, so they can follow the note captures of the same plan. The
// answer is empty when neither direction is switched on or no pair is found. All settings are read
// and the size limits tested before the first item is built.
Json legato_plan_items(const Json& payload, std::int64_t start_index) {
  const Json p = payload_or_empty(payload);
  const bool up = truthy(find_key(p, "capture_legato_up"));
  const bool down = truthy(find_key(p, "capture_legato_down"));
  Json items = Json::array();
  if (!up && !down) return items;
  const std::vector<Json> jobs = build_sampling_jobs(p);

  // Zero or a negative count still gives one take per transition.
  const std::int64_t rr_count = std::max<std::int64_t>(1, strict_int(value_or(p, "round_robins", 1)));
  const std::vector<std::int64_t> hold_notes = hold_notes_of(p);
  const Json* hold_velocity_raw = find_key(p, "keyswitch_velocity");
  const std::int64_t hold_velocity =
      (hold_velocity_raw == nullptr || hold_velocity_raw->is_null()) ? 100 : strict_int(*hold_velocity_raw);
  // Keeping the low four bits lets the channel be OR-ed into a status byte without changing the
  // message type: channel 3 makes 144 into 147, and 16 wraps to 0.
  const std::int64_t channel = strict_int(value_or(p, "midi_channel", 0)) & 15;
  // The optional legato settings may come as null: null keeps the default.
  const auto int_or = [&p](std::string_view key, std::int64_t fallback) {
    const Json* value = find_key(p, key);
    return value == nullptr || value->is_null() ? fallback : strict_int(*value);
  };
  const std::int64_t source_velocity = int_or("legato_source_velocity", 1);

  LegatoTimelineArgs args;
  args.pre_trigger_ms = int_or("legato_pre_trigger_ms", 200);
  args.overlap_ms = int_or("legato_overlap_ms", 60);
  args.sustain_time = strict_real(value_default(p, "sustain_time", 1.0));
  args.release_time = strict_real(value_default(p, "release_time", 0.5));
  args.add_release = truthy(value_default(p, "legato_add_release", false));
  // The timeline learns only whether notes are held, not which ones.
  args.hold = !hold_notes.empty();
  args.pre_roll_ms = value_default(p, "pre_roll_ms", 200);
  const LegatoTimeline timing = legato_timeline(args);
  const double total = round_to(timing.total_duration, 4);

  // The transitions come on top of the notes, and each carries its events
  // (the held notes twice): the whole plan is counted before any item is
  // built, as the notes are, or every note and velocity in both directions
  // takes seconds and hundreds of megabytes to lay out.
  std::vector<std::pair<const char*, std::vector<Json>>> directions;
  // Starting from start_index counts the note captures against MAX_PLAN_JOBS too. The wide type
  // keeps a huge round robin setting from overflowing the product before the limit is tested.
  __int128 items_count = start_index;
  for (const char* direction : {"up", "down"}) {
    if ((std::string_view(direction) == "up" && !up) || (std::string_view(direction) == "down" && !down)) continue;
    directions.emplace_back(direction, legato_pairs(jobs, direction));
    items_count += static_cast<__int128>(directions.back().second.size()) * rr_count;
  }
  // Each item has four events for source and target plus an on and an off per held note. With 3
  // held notes that is 10, so 100 pairs at 2 round robins make 200 items and 2000 events. Note
  // captures carry no events, hence the subtraction.
  const __int128 events_count = (items_count - start_index) * static_cast<__int128>(4 + 2 * hold_notes.size());
  if (items_count > MAX_PLAN_JOBS || events_count > MAX_PLAN_EVENTS) {
    throw ValueError("The sampling plan would hold more than " + std::to_string(MAX_PLAN_JOBS) + " renders or " +
                     std::to_string(MAX_PLAN_EVENTS) +
                     " legato events; narrow the note range, the velocity layers, the round robins, the legato "
                     "directions or the held keyswitch notes.");
  }

  std::int64_t index = start_index;
  for (const auto& [direction, pairs] : directions) {
    for (const Json& pair : pairs) {
      const std::int64_t source = strict_int(pair.at("source"));
      const std::int64_t target = strict_int(pair.at("target"));
      const std::int64_t velocity = strict_int(pair.at("velocity"));
      std::vector<PlanEvent> events;
      // Held notes sound from time 0 until the total duration, where the loop below releases them,
      // so they span the whole transition.
      for (auto n : hold_notes) events.push_back({0.0, 144 | channel, n, hold_velocity});
      events.push_back({timing.hold_lead_s, 144, source, source_velocity});
      events.push_back({timing.target_onset_t, 144, target, velocity});
      events.push_back({timing.source_off_t, 128, source, 0});
      events.push_back({timing.target_off_t, 128, target, 0});
      for (auto n : hold_notes) events.push_back({timing.total_duration, 128 | channel, n, 0});
      // Equal times keep their order: hold notes first, the source before the target.
      std::stable_sort(events.begin(), events.end(),
                       [](const PlanEvent& a, const PlanEvent& b) { return a.time < b.time; });
      // The round robins of a pair share one event list and differ only in number, index and file
      // name.
      for (std::int64_t rr = 1; rr <= rr_count; ++rr) {
        Json item = Json::object();
        item["index"] = index;
        item["kind"] = "legato";
        item["direction"] = direction;
        item["source_note"] = source;
        item["note"] = target;
        item["velocity"] = velocity;
        item["round_robin"] = rr;
        item["file"] = render_file_name(index);
        item["total_seconds"] = total;
        item["events"] = event_list(events);
        items.push_back(std::move(item));
        ++index;
      }
    }
  }
  return items;
}

// Works in two stages: everything that can refuse the payload runs first, then the items are
// built, and the session is written only at the end. A throw along the way therefore leaves its
// slots and item maps unchanged.
Json build_render_plan(SamplingSession& session, const Json& payload) {
  const Json& p = payload_or_empty(payload);
  const Json* raw_slots = find_key(p, "slots");
  const Json layers = normalize_slots(raw_slots == nullptr ? Json(nullptr) : *raw_slots);
  // A null result from normalize_slots means the session does not layer, and the later layer steps
  // are skipped as well.
  if (!layers.is_null()) {
    Json checked = p;
    // A nonzero bus on the session takes precedence over the payload's, so the blockers are judged
    // against the bus the session really uses.
    checked["ambience_bus"] = session.ambience_bus != 0 ? Json(session.ambience_bus)
                                                        : value_default(p, "ambience_bus", nullptr);
    const Json reasons = stack_blockers(checked);
    if (!reasons.empty()) {
      std::string text;
      for (const auto& r : reasons) text += (text.empty() ? "" : ", ") + r.get<std::string>();
      throw SamplingSessionError("Layering several plug-ins cannot be combined with: " + text + ".");
    }
  }
  const bool ambience = session.ambience_bus > 0;
  const double hold = strict_real(value_or(p, "sustain_time", 1.0));
  // A missing "add_release" counts as on. When it is off the release time is ignored and the tail
  // starts from 0, before the minimum of 0.25 seconds and the longer ambience minimum apply.
  double tail = truthy(value_default(p, "add_release", true)) ? strict_real(value_or(p, "release_time", 0.0)) : 0.0;
  tail = keep_max(tail, 0.25);
  if (ambience) tail = keep_max(tail, AMBIENCE_MIN_TAIL_SECONDS);
  // Only emptiness matters here, so the start index is arbitrary and the items, with their random
  // names, are thrown away. Legato switches that yield no transition do not trip this refusal.
  if (ambience && !legato_plan_items(p, 0).empty()) {
    throw SamplingSessionError("Ambience output cannot be sampled with legato.");
  }
  const double max_tail = effective_max_tail(p, session.ambience_bus);
  const Json keys = expected_plan_keys(p);
  // Every refusal comes before the session is touched.
  Json legato = legato_plan_items(p, static_cast<std::int64_t>(keys.size()));

  Json plan = Json::array();
  // These maps collect the entries for the session, since drawing a file name or parsing a slot
  // number can still throw halfway through the loop.
  std::map<std::int64_t, std::string> files;
  std::map<std::int64_t, ItemKey> item_keys;
  std::int64_t index = 0;
  for (const Json& key : keys) {
    Json item = Json::object();
    item["index"] = index;
    item["note"] = key[0];
    item["velocity"] = key[1];
    item["round_robin"] = key[2];
    const std::string file = render_file_name(index);
    item["file"] = file;
    item["hold_seconds"] = round_to(hold, 4);
    item["tail_seconds"] = round_to(tail, 4);
    // Written only when it exceeds the plain tail; without the field the item has no longer tail
    // to offer.
    if (max_tail > tail) item["max_tail_seconds"] = round_to(max_tail, 4);
    // Derived from the main file name, because checked_ambience derives it again and refuses an
    // item whose "ambience_file" differs.
    if (ambience) item["ambience_file"] = ambience_ticket(file);
    if (!layers.is_null()) {
      Json slots = Json::array();
      for (const auto& [slot, settings] : layers.items()) {
        // Slots are keyed by their number as text; the slot's file name is built from that number
        // and the item's main file name.
        const std::int64_t n = std::stoll(slot);
        slots.push_back(Json{{"slot", n},
                             {"file", slot_ticket(file, n)},
                             {"offset_ms", settings.at("offset_ms")},
                             {"gain_db", settings.at("gain_db")}});
      }
      item["slots"] = std::move(slots);
      files[index] = file;
      item_keys[index] = {key[0].get<std::int64_t>(), key[1].get<std::int64_t>(), key[2].get<std::int64_t>()};
    }
    plan.push_back(std::move(item));
    ++index;
  }
  if (!layers.is_null()) {
    // Entries are assigned by index: an earlier plan's entry at the same index is replaced, while
    // those at higher indexes stay.
    for (auto& [i, f] : files) session.item_files[i] = f;
    for (auto& [i, k] : item_keys) session.item_keys[i] = k;
    session.slots = layers;
  }
  // Appending after the notes keeps each item's position in the plan equal to its "index".
  // Transitions get no entry in the session's item maps.
  for (auto& item : legato) plan.push_back(std::move(item));
  return plan;
}

}  // namespace qm::sampling
