/*
 * Turns a sampling request into the list of job records, one per take to record, with its note,
 * velocity, key and velocity ranges, round robin and file name. The entry point either copies jobs
 * planned beforehand or picks one of two planners: one lays an even grid over a note range, the
 * other resolves a list of zones one by one and then sorts them. Both planners get their names
 * from one naming object per plan, and share with it a set of used random tokens that lives as
 * long as the request. The random generator behind those tokens is shared by the whole process and
 * guarded by a mutex.
 */
#include "sampling/engine/sampling_jobs.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <set>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/numeric.hpp"
#include "common/packed_integers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "model/record_fields.hpp"
#include "sampling/engine/sampling_prims_values.hpp"

namespace qm::sampling {

namespace {

std::mutex& token_rng_mutex() {
  static std::mutex m;
  return m;
}

// Seeded once, on first use. The generator's state changes with every draw, so callers must hold
// token_rng_mutex.
std::mt19937_64& token_rng() {
  static std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// The lock covers the whole token, not each character. A length of zero or less gives an empty
// token; the max keeps a negative one from becoming a huge reserve.
std::string draw_token(int length) {
  std::lock_guard lock(token_rng_mutex());
  std::uniform_int_distribution<std::size_t> dist(0, NAME_TOKEN_ALPHABET.size() - 1);
  std::string token;
  token.reserve(static_cast<std::size_t>(std::max(0, length)));
  for (int i = 0; i < length; ++i) token += NAME_TOKEN_ALPHABET[dist(token_rng())];
  return token;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : value_text(value); }

// A null that lives as long as the process, for callers that keep a reference to a fallback.
const Json& null_json() {
  static const Json n = nullptr;
  return n;
}

// The text after the last "/"; a backslash is no separator here.
std::string base_name(const std::string& name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// os.path.splitext on a base name: the extension starts at the last dot
// unless only dots precede it.
std::pair<std::string, std::string> split_ext(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  // A name such as ".wav" has only dots before its last dot, so it counts as a stem without
  // extension; clean_custom_sample_filename makes "wav.wav" of it.
  if (name.find_first_not_of('.') >= dot) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string strip_chars(const std::string& text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(chars);
  return text.substr(first, last - first + 1);
}

// Adds as doubles, so two large values cannot overflow an integer sum, and cuts toward zero: 64
// and 127 give 95.
std::int64_t trunc_mid(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(std::trunc((static_cast<double>(a) + static_cast<double>(b)) / 2.0));
}

// In MIDI a note-on with velocity 0 acts as a note-off, so the lowest velocity that sounds is 1.
constexpr std::int64_t MIN_CAPTURE_VELOCITY = 1;
constexpr std::int64_t MAX_CAPTURE_VELOCITY = 127;

std::int64_t playable_velocity(std::int64_t v) { return std::clamp(v, MIN_CAPTURE_VELOCITY, MAX_CAPTURE_VELOCITY); }

std::vector<Json> plan_automatic(const Json& payload, const Json& project_name, const Json& naming_style,
                                 std::set<std::string>& used_tokens) {
  auto lenient = [&payload](std::initializer_list<std::string_view> keys, std::int64_t fallback) {
    const Json* v = first_present(payload, keys);
    return v ? safe_int_parse(*v, fallback) : fallback;
  };
  const std::int64_t start = lenient({"start_note", "startNote"}, 36);
  const std::int64_t end = lenient({"end_note", "endNote"}, 84);
  const std::int64_t step = lenient({"step_size", "stepSize"}, 6);
  const std::int64_t rounds = lenient({"round_robins", "roundRobin"}, 1);
  // The step divides the range below, so zero must be refused before that.
  if (step < 1) throw ValueError("step_size must be at least 1, got " + std::to_string(step));

  // The layers come back sorted and without duplicates, which the midpoints between neighbours
  // further down rely on.
  const std::vector<std::int64_t> velocities = layer_velocities(model::entry(payload, "velocities")).layers;

  // The plan comes from outside: its size is known before anything is built,
  // so an absurd range or round count is refused instead of exhausting memory.
  const __int128 note_count = end < start ? 0 : (static_cast<__int128>(end) - static_cast<__int128>(start)) / step + 1;
  // The default range of 36 to 84 in steps of 6 holds 48 / 6 + 1 = 9 notes; two velocities and
  // three rounds make 54 jobs of it.
  const __int128 job_count =
      rounds < 1 ? 0 : note_count * static_cast<__int128>(velocities.size()) * static_cast<__int128>(rounds);
  if (job_count > MAX_PLAN_JOBS) {
    throw ValueError("The sampling plan would hold more than " + std::to_string(MAX_PLAN_JOBS) +
                     " jobs; narrow the note range, the velocity layers or the round robins.");
  }
  // Without a round there is no job, and the notes (bounded only through
  // the jobs) are not laid out: a range of billions would take gigabytes.
  std::vector<Json> jobs;
  if (rounds < 1) return jobs;
  std::vector<std::int64_t> notes;
  for (__int128 i = 0; i < note_count; ++i) notes.push_back(static_cast<std::int64_t>(start + i * step));

  jobs.reserve(static_cast<std::size_t>(job_count));
  const TakeNamer name_take(project_name, naming_style);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const std::int64_t n = notes[i];
    // Neighbouring notes share the keys between them at their midpoint, and both sides compute it
    // alike, so no key is left out or covered twice. With notes 36, 42 and 48, note 42 gets 40 to
    // 45. The outer notes reach to start and end, so a last note that falls short of end still
    // covers the keys up to it.
    const std::int64_t lo_key = i == 0 ? start : trunc_mid(notes[i - 1], n) + 1;
    const std::int64_t hi_key = i + 1 == notes.size() ? end : trunc_mid(n, notes[i + 1]);
    for (std::size_t k = 0; k < velocities.size(); ++k) {
      const std::int64_t v = velocities[k];
      // Velocities are split the same way, but over the full 0 to 127: layers 64 and 127 answer to
      // 0 to 95 and 96 to 127.
      const std::int64_t lo_vel = k == 0 ? 0 : trunc_mid(velocities[k - 1], v) + 1;
      const std::int64_t hi_vel = k + 1 == velocities.size() ? 127 : trunc_mid(v, velocities[k + 1]);
      for (std::int64_t r = 1; r <= rounds; ++r) {
        std::optional<std::string> token;
        // Drawn against the set shared by the plan, so that takes of one note and velocity still
        // get different names.
        if (name_take.random_style()) token = random_name_token(&used_tokens);
        Json job = Json::object();
        // Room for every key first: the record's storage would grow four times.
        job.get_ref<Json::object_t&>().reserve(12);
        job["note"] = n;
        job["velocity"] = v;
        job["rr"] = r;
        job["lo_key"] = lo_key;
        job["hi_key"] = hi_key;
        job["root_key"] = n;
        job["lo_vel"] = lo_vel;
        job["hi_vel"] = hi_vel;
        job["capture_velocity"] = v;
        job["output_filename"] = name_take(n, v, r, rounds, token);
        job["rr_count"] = rounds;
        job["group"] = "default";
        jobs.push_back(std::move(job));
      }
    }
  }
  return jobs;
}

std::vector<Json> plan_custom(const Json& payload, const Json& project_name, const Json& naming_style,
                              std::set<std::string>& used_tokens) {
  // The zones are read where they lie: a plan of many thousand zones is
  // nearly all of its request, and a copy of it cost as much again.
  static const Json no_zones = Json::array();
  const Json* zones = first_present(payload, {"sampling_plan", "samplingPlan"});
  // An empty plan counts as absent and gives way to "zones"; a missing or null "zones" then yields
  // no jobs rather than an error.
  if (zones == nullptr || !truthy(*zones)) {
    zones = find_key(payload, "zones");
    if (zones == nullptr || zones->is_null()) zones = &no_zones;
  }
  if (!zones->is_array()) throw ValueError("sampling plan must be a list of zones, got " + value_repr(*zones));

  const TakeNamer name_take(project_name, naming_style);
  std::set<std::string> given_out;
  std::vector<Json> jobs;
  std::int64_t position = 0;
  for (const Json& entry : *zones) {
    const std::int64_t p = position++;
    Json zone = Json::object();
    // An empty or null entry still makes a job, from the defaults alone: key 60 and velocity 127.
    if (truthy(entry)) {
      if (!entry.is_object()) throw ValueError("sampling plan zone " + std::to_string(p) + " is not a record");
      zone = entry;
    }
    // The first spelling with a value that is not null wins, in the order listed. The result may
    // refer to the fallback, often a temporary made from an integer, so it must be used up within
    // the same expression.
    auto field = [&zone](std::initializer_list<std::string_view> keys, const Json& fallback) -> const Json& {
      std::vector<const Json*> values;
      for (auto k : keys) values.push_back(&model::entry(zone, k));
      for (const Json* v : values)
        if (!v->is_null()) return *v;
      return fallback;
    };
    // The root key stands in for a missing low key, and the low key for a missing high key: a zone
    // that gives just root_key 64 covers exactly key 64.
    std::int64_t lo_key = safe_int_parse(field({"lo_key", "loKey", "lokey", "root_key", "rootKey"}, 60), 60);
    std::int64_t hi_key = safe_int_parse(field({"hi_key", "hiKey", "hikey"}, lo_key), lo_key);
    // Reversed bounds are swapped rather than refused. This has to come before the clamp of the
    // root key, which is undefined when the low bound exceeds the high one.
    if (lo_key > hi_key) std::swap(lo_key, hi_key);
    const std::int64_t mean_root = round_to_int((static_cast<double>(lo_key) + static_cast<double>(hi_key)) / 2.0);
    // A missing root falls to the middle of the range, 62 for 60 to 64, while one that cannot be
    // parsed falls to the low key.
    std::int64_t root_key = safe_int_parse(field({"root_key", "rootKey", "pitch_keycenter"}, mean_root), lo_key);
    root_key = std::clamp(root_key, lo_key, hi_key);

    std::int64_t lo_vel = safe_int_parse(field({"lo_vel", "loVel", "lovel"}, 1), 1);
    std::int64_t hi_vel = safe_int_parse(field({"hi_vel", "hiVel", "hivel"}, 127), 127);
    if (lo_vel > hi_vel) std::swap(lo_vel, hi_vel);
    std::int64_t capture = safe_int_parse(field({"capture_velocity", "captureVelocity", "velocity"}, hi_vel), hi_vel);
    // Held to the zone's own range first and to the playable range last, so a zone of velocity 0
    // to 0 is captured at 1, outside its range.
    capture = playable_velocity(std::clamp(capture, lo_vel, hi_vel));

    const std::int64_t rr =
        std::max<std::int64_t>(1, safe_int_parse(field({"round_robin", "roundRobin", "rr", "seq_position"}, 1), 1));
    // The count is never below the zone's own position: a zone with rr 3 and no count gets 3, and
    // with it a round robin suffix in its generated name.
    const std::int64_t rr_count = std::max(rr, safe_int_parse(field({"rr_count", "rrCount", "seq_length"}, 1), 1));

    std::optional<std::string> token;
    if (name_take.random_style()) token = random_name_token(&used_tokens);
    const std::string fallback_name = name_take(root_key, capture, rr, rr_count, token);
    // This reference outlives its statement, so the fallback must be the static null and not a
    // temporary.
    const Json& chosen = field({"output_filename", "outputFileName"}, null_json());
    const Json name = truthy(chosen) ? chosen : Json(fallback_name);
    auto [stem, ext] = clean_custom_sample_filename(name);
    std::string final_name = stem + ext;
    // Names are compared in lower case, since "Kick.wav" and "kick.wav" are one file on a file
    // system that ignores case; the second becomes "kick_2.wav". Each candidate is tested again,
    // because a zone may already have asked for the suffixed name.
    for (int counter = 2; given_out.count(to_lower(final_name)); ++counter) {
      final_name = stem + "_" + std::to_string(counter) + ext;
      log_raw("[SAMPLING] naming collision \u2014 appended suffix: " + final_name, LogStream::Out);
    }
    given_out.insert(to_lower(final_name));

    const Json* seq = first_present(zone, {"sequence_index", "sequenceIndex"});
    // Zones without an index use their position in the list, counted from 0, while the generated
    // ids count from 1.
    const std::int64_t sequence_index = seq && !seq->is_null() ? safe_int_parse(*seq, p) : p;
    std::string group = "default";
    if (const Json* g = find_key(zone, "group")) group = g->is_null() ? "None" : text_of(*g);
    const Json* id_value = find_key(zone, "id");
    const std::string id = truthy(id_value) ? text_of(*id_value) : "zone_" + std::to_string(p + 1);

    Json job = Json::object();
    job["note"] = root_key;
    job["velocity"] = capture;
    job["rr"] = rr;
    job["lo_key"] = lo_key;
    job["hi_key"] = hi_key;
    job["root_key"] = root_key;
    job["lo_vel"] = lo_vel;
    job["hi_vel"] = hi_vel;
    job["capture_velocity"] = capture;
    job["output_filename"] = final_name;
    job["rr_count"] = rr_count;
    job["sequence_index"] = sequence_index;
    job["group"] = group;
    job["id"] = id;
    jobs.push_back(std::move(job));
  }
  // Stable, so zones with equal indexes keep the order of the list. Names are settled before this,
  // so collision suffixes follow the list and not the sorted order.
  std::stable_sort(jobs.begin(), jobs.end(), [](const Json& a, const Json& b) {
    return a["sequence_index"].get<std::int64_t>() < b["sequence_index"].get<std::int64_t>();
  });
  return jobs;
}

}  // namespace

// Without a set, a token is checked against nothing earlier. With one, the insert both tests and
// records it. When the attempts run out, the token is made two characters longer, which alone sets
// it apart from those of the requested length.
std::string random_name_token(std::set<std::string>* used_tokens, int length) {
  std::set<std::string> local;
  std::set<std::string>& used = used_tokens ? *used_tokens : local;
  for (int attempt = 0; attempt < NAME_TOKEN_ATTEMPTS; ++attempt) {
    std::string token = draw_token(length);
    if (used.insert(token).second) return token;
  }
  std::string token = draw_token(length + 2);
  used.insert(token);
  return token;
}

TakeNamer::TakeNamer(const Json& project_name, const Json& naming_style)
    : random_style_(naming_style.is_string() && naming_style.get<std::string>() == "note_vel_random") {
  // Random names leave the project out, so it is not prepared for them.
  if (random_style_) return;
  static const Regex reserved(R"([\\/*?:"<>|]+)");
  static const Regex blanks(R"([\s\x1c-\x1f]+)");
  project_ = truthy(project_name) ? text_of(project_name) : "Instrument";
  // Reserved characters go first, then blanks, then the ends are stripped: "Grand: Piano." becomes
  // "Grand__Piano". A name with nothing left falls back to the default.
  project_ = reserved.sub("_", project_);
  project_ = blanks.sub("_", project_);
  project_ = strip_chars(project_, " ._");
  if (project_.empty()) project_ = "Instrument";
}

std::string TakeNamer::operator()(const Json& root_key, const Json& capture_velocity, const Json& round_robin,
                                  const Json& rr_count, const std::optional<std::string>& unique_token) const {
  const std::string note_name = midi_note_to_name(root_key);
  if (random_style_) {
    const std::string token = unique_token && !unique_token->empty() ? *unique_token : random_name_token();
    return note_name + "-V" + text_of(capture_velocity) + "-" + token + ".wav";
  }
  // An empty or zero count means a single round. The suffix appears from two rounds on, so round 2
  // of 3 ends in "_rr2.wav".
  std::int64_t count = 1;
  if (truthy(rr_count)) {
    try {
      count = strict_int(rr_count);
    } catch (const Error& e) {
      throw ValueError("rr_count must be an integer, got " + value_repr(rr_count));
    }
  }
  const std::string suffix = count > 1 ? "_rr" + text_of(round_robin) : "";
  return project_ + "_" + note_name + "_v-" + text_of(capture_velocity) + suffix + ".wav";
}

std::string make_sample_filename(const Json& project_name, const Json& root_key, const Json& capture_velocity,
                                 const Json& round_robin, const Json& rr_count, const Json& naming_style,
                                 const std::optional<std::string>& unique_token) {
  return TakeNamer(project_name, naming_style)(root_key, capture_velocity, round_robin, rr_count, unique_token);
}

// Returns a reference to one of the arguments, so the fallback must outlive the use of the result.
const Json& pick(std::initializer_list<const Json*> values, const Json& fallback) {
  for (const Json* v : values)
    if (v && !v->is_null()) return *v;
  return fallback;
}

std::vector<Json> copy_precomputed_jobs(const Json& precomputed_jobs) {
  if (!precomputed_jobs.is_array()) throw ValueError("precomputed_jobs must be a list of job records");
  std::vector<Json> out;
  out.reserve(precomputed_jobs.size());
  for (const Json& job : precomputed_jobs) {
    if (!job.is_object()) throw ValueError("precomputed job is not a record: " + value_repr(job));
    out.push_back(job);
  }
  return out;
}

// Only "/" cuts off folders; backslashes and colons are replaced instead, so "C:\a\kick.aif" gives
// "C_a_kick" and ".wav". An extension other than .wav is replaced, and ".WAV" keeps its case.
std::pair<std::string, std::string> clean_custom_sample_filename(const Json& name) {
  static const Regex unsafe(R"([\x00-\x1f<>:"/\\|?*]+)");
  const std::string base = base_name(text_of(name));
  auto [stem, ext] = split_ext(base);
  stem = strip_chars(unsafe.sub("_", stem), " ._");
  if (stem.empty()) stem = "sample";
  if (to_lower(ext) != ".wav") ext = ".wav";
  return {stem, ext};
}

VelocityLayers layer_velocities(const Json& velocities) {
  VelocityLayers out;
  if (!truthy(velocities)) {
    out.layers.push_back(127);
    return out;
  }
  if (!is_integer_list(velocities))
    throw ValueError("velocities must be a list of numbers, got " + value_repr(velocities));
  // Two layers at one velocity would split the range between them into an
  // empty one (lovel above hivel): they are one layer. The playable range
  // holds few velocities, so a list of millions costs no more than one of
  // them each.
  std::set<std::int64_t> layers;
  const std::size_t count = integer_list_size(velocities);
  // Clamping comes before the set drops duplicates: 0, 1, 64 and 200 become 1, 64 and 127, with
  // one counted as merged. An item that cannot be parsed counts as 127.
  for (std::size_t i = 0; i < count; ++i)
    layers.insert(playable_velocity(safe_int_parse(integer_list_item(velocities, i), 127)));
  out.layers.assign(layers.begin(), layers.end());
  out.merged = count - out.layers.size();
  return out;
}

std::vector<Json> build_sampling_jobs(const Json& payload) {
  const Json& pre = model::entry(payload, "precomputed_jobs");
  // Jobs planned beforehand win over the mode and return at once, so they keep their own names and
  // replace flags.
  if (truthy(pre)) return copy_precomputed_jobs(pre);

  const Json& mode_value = model::entry(payload, "mode");
  const Json mode = truthy(mode_value) ? mode_value : Json("automatic");
  const Json project_name = value_default(payload, "project_name", "Instrument");
  const Json* style = first_truthy(payload, {"naming_style", "namingStyle"});
  const Json naming_style = style ? *style : Json("project_note_vel");
  std::set<std::string> used_tokens;

  std::vector<Json> jobs;
  if (mode == "automatic") {
    jobs = plan_automatic(payload, project_name, naming_style, used_tokens);
  } else if (mode == "custom") {
    jobs = plan_custom(payload, project_name, naming_style, used_tokens);
  }
  if (truthy(find_key(payload, "replace_existing"))) {
    // Copied onto each job because process_take reads the flag from the job record when it claims
    // the take's names.
    for (Json& job : jobs) job["replace_existing"] = true;
  }
  return jobs;
}

}  // namespace qm::sampling
