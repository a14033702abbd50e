// Native sampling sessions: the session table, opening, resolving and
// closing, and the layer-slot, tail and file-name rules the plan, the
// manifest checks and the mixing agree on.
#include "sampling/native/native_sampling_session.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <openssl/rand.h>

#include "common/files.hpp"
#include "common/hash.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "runtime/runtime_config.hpp"

namespace qm::sampling {

namespace {

// The table is never destroyed: a sweep thread may still read it while the
// process ends.
struct SessionTable {
  // Held only around map accesses: no function here takes a session's own mutex or touches the
  // disk while holding it, so a long mix in one session does not block lookups of the others.
  std::mutex mutex;
  // Shared pointers let a caller that has resolved a session keep using the record after
  // close_session has erased its entry.
  std::map<std::string, std::shared_ptr<SamplingSession>> sessions;
};

SessionTable& table() {
  static auto* t = new SessionTable;
  return *t;
}

std::string new_session_id() {
  unsigned char bytes[16];
  // Sixteen bytes give the 32 hex digits is_session_id asks for; a folder named any other way
  // would be passed over by the sweep.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeError("No secure random source for a session id.");
  return hex_lower(bytes, sizeof bytes);
}

int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
  // FTW_DEPTH reports a directory after its contents, as FTW_DP, so rmdir meets an emptied folder.
  // Links are reported as themselves under FTW_PHYS, and unlink removes the link, not its target.
  if (type == FTW_DP) {
    ::rmdir(path);
  } else {
    ::unlink(path);
  }
  return 0;  // go on past every failure
}

std::string shortest_number(double value) {
  // 8, 1000, -60, 24: whole constants print without ".0".
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    // The 1e15 bound keeps the cast within the 64-bit range. 1000.0 gives "1000", while 0.5 goes
    // on to float_text.
    return std::to_string(static_cast<std::int64_t>(value));
  }
  return float_text(value);
}

}  // namespace

void remove_tree_quietly(const std::string& path) noexcept {
  ::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

Json key_json(const ItemKey& key) { return Json::array({key[0], key[1], key[2]}); }

bool is_session_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_safe_render_name(std::string_view text) {
  // The dot is an allowed character below, so "." and ".." have to be refused by name. A slash is
  // not in the set, so an accepted name has one path component.
  if (text.empty() || text.size() > 180 || text == "." || text == "..") return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Lifecycle

std::string session_root() { return path_join(runtime::app_data_root(), "native-sampling"); }

std::shared_ptr<SamplingSession> open_session(std::int64_t sample_rate, std::int64_t channels,
                                              std::int64_t ambience_bus) {
  try {
    start_orphan_sweep();
  } catch (...) {
    // A sweep that cannot start waits for the next open.
  }
  const std::string id = new_session_id();
  const std::string dir = path_join(session_root(), id);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Both checks throw before the table is touched, so a failed open leaves no id that resolves.
  if (ec) throw_os_error(ec.value(), dir);
  if (!is_directory_follow(dir)) throw_os_error(EEXIST, dir);
  try {
    // Written whole or not at all: a sweep never reads half an id.
    atomic_write(path_join(dir, OWNER_FILE), std::to_string(::getpid()));
  } catch (...) {
    // Without an owner file other backends leave the folder alone for a day.
  }
  auto session =
      std::make_shared<SamplingSession>(id, dir, sample_rate, channels, std::max<std::int64_t>(0, ambience_bus));
  {
    std::lock_guard lock(table().mutex);
    // A sweep already running may meet the folder before this entry exists. It spares it because
    // the folder is new and its owner file is either missing or names this process.
    table().sessions[id] = session;
  }
  return session;
}

std::shared_ptr<SamplingSession> resolve_session(const Json& session_id) {
  if (!session_id.is_string() || !is_session_id(session_id.get_ref<const std::string&>())) {
    throw SamplingSessionError("Invalid sampling session id.");
  }
  std::shared_ptr<SamplingSession> session;
  {
    std::lock_guard lock(table().mutex);
    auto it = table().sessions.find(session_id.get_ref<const std::string&>());
    // The pointer is copied under the lock, so a close on another thread cannot free the record in
    // between.
    if (it != table().sessions.end()) session = it->second;
  }
  if (!session) throw SamplingSessionError("Unknown sampling session.");
  ::utimensat(AT_FDCWD, session->render_dir.c_str(), nullptr, 0);
  // Returned without session->mutex held: another thread may close the session at once, and then
  // the record stays readable but its folder is gone.
  return session;
}

void close_session(const Json& session_id) noexcept {
  if (!session_id.is_string()) return;
  std::shared_ptr<SamplingSession> session;
  {
    std::lock_guard lock(table().mutex);
    auto it = table().sessions.find(session_id.get_ref<const std::string&>());
    if (it == table().sessions.end()) return;
    // Taking the pointer out before the erase keeps the record, and the mutex locked below, alive.
    // With the entry gone first, new lookups fail while this close still waits for a mix.
    session = std::move(it->second);
    table().sessions.erase(it);
  }
  // A mix still writing finishes before its folder goes.
  std::lock_guard lock(session->mutex);
  remove_tree_quietly(session->render_dir);
}

void close_all_sessions() noexcept {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(table().mutex);
    // The ids are copied because close_session locks the same non-recursive mutex and erases from
    // this map.
    for (const auto& [id, _] : table().sessions) ids.push_back(id);
  }
  for (const auto& id : ids) close_session(Json(id));
}

bool session_is_open(const std::string& session_id) {
  std::lock_guard lock(table().mutex);
  return table().sessions.count(session_id) != 0;
}

// ---------------------------------------------------------------------------
// Layer slots, tails and render file names

namespace {

double slot_real(const Json& entry, std::string_view key, std::int64_t slot) {
  const Json value = value_or(entry, key, 0.0);
  try {
    return strict_real(value);
  } catch (const Error&) {
    throw SamplingSessionError("Slot " + std::to_string(slot) + ": malformed offset or gain.");
  }
}

std::int64_t slot_number(const Json& entry) {
  const Json* raw = find_key(entry, "slot");
  if (raw == nullptr) throw SamplingSessionError("Malformed plug-in slot: missing key 'slot'");
  try {
    return strict_int(*raw);
  } catch (const Error& e) {
    throw SamplingSessionError(std::string("Malformed plug-in slot: ") + e.what());
  }
}

}  // namespace

Json normalize_slots(const Json& raw) {
  // The nullptr becomes JSON null, the answer for no layering.
  if (!truthy(raw)) return nullptr;
  if (!raw.is_array()) throw SamplingSessionError("Malformed plug-in slot list.");
  std::set<std::int64_t> seen;
  std::map<std::int64_t, Json> enabled;
  for (const Json& entry : raw) {
    if (!entry.is_object()) throw SamplingSessionError("Malformed plug-in slot.");
    const std::int64_t slot = slot_number(entry);
    const std::string name = std::to_string(slot);
    if (slot < 1 || slot > MAX_SLOTS) {
      throw SamplingSessionError("Slot " + name + " is out of range (1-" + std::to_string(MAX_SLOTS) + ").");
    }
    // Number, range and duplicates are checked before "enabled", so a disabled entry still claims
    // its slot: slot 2 listed once off and once on is refused.
    if (!seen.insert(slot).second) throw SamplingSessionError("Slot " + name + " is listed twice.");
    // The offset and gain of a disabled slot are not read, so bad values there raise no error.
    if (!truthy(value_default(entry, "enabled", true))) continue;
    const double offset = slot_real(entry, "offset_ms", slot);
    const double gain = slot_real(entry, "gain_db", slot);
    // NaN compares false with both bounds, so only the isfinite test catches it.
    if (!std::isfinite(offset) || offset < 0.0 || offset > OFFSET_MS_MAX) {
      throw SamplingSessionError("Slot " + name + ": offset must be 0 to " + shortest_number(OFFSET_MS_MAX) + " ms.");
    }
    if (!std::isfinite(gain) || gain < GAIN_DB_MIN || gain > GAIN_DB_MAX) {
      throw SamplingSessionError("Slot " + name + ": gain must be " + shortest_number(GAIN_DB_MIN) + " to " +
                                 shortest_number(GAIN_DB_MAX) + " dB.");
    }
    enabled[slot] = Json{{"offset_ms", offset}, {"gain_db", gain}};
  }
  if (enabled.empty()) throw SamplingSessionError("No active plug-in slot.");
  // Slot 1 alone is no layering; slot 3 alone still gives an object with the single key "3".
  if (enabled.size() == 1 && enabled.count(1) == 1) return nullptr;
  Json out = Json::object();
  // With at most 8 slots the keys are single digits, so sorting them as text equals numeric order.
  // From 10 slots on, "10" would sort before "2".
  for (auto& [slot, settings] : enabled) out[std::to_string(slot)] = std::move(settings);
  return out;
}

Json stack_blockers(const Json& payload) {
  Json reasons = Json::array();
  if (!payload.is_object()) return reasons;
  if (truthy(find_key(payload, "capture_legato_up")) || truthy(find_key(payload, "capture_legato_down"))) {
    reasons.push_back("legato capture");
  }
  if (truthy(find_key(payload, "keyswitch_hold_notes"))) reasons.push_back("keyswitch hold notes");
  const Json* kontakt = find_key(payload, "kontakt_loop_capture");
  // A loop capture record without an "enabled" key counts as switched on.
  if (kontakt != nullptr && kontakt->is_object() && truthy(value_default(*kontakt, "enabled", true))) {
    reasons.push_back("Kontakt loop capture");
  }
  // Unlike the tests above, this one can throw: a value that is no integer raises the conversion
  // error.
  if (strict_int(value_or(payload, "ambience_bus", 0)) > 0) reasons.push_back("ambience output");
  return reasons;
}

double effective_max_tail(const Json& payload, const Json& ambience_bus) {
  const Json empty = Json::object();
  const Json& p = payload.is_object() ? payload : empty;
  const std::int64_t bus = truthy(ambience_bus) ? strict_int(ambience_bus) : 0;
  // An ambience bus keeps a tail even when "add_release" is off.
  if (!truthy(value_default(p, "add_release", true)) && bus <= 0) return 0.0;
  const double requested = lenient_real(value_or(p, "max_tail_seconds", 0.0), 0.0);
  double cap = 0.0;
  if (requested > 0.0) {
    cap = requested;
  } else {
    // Without a positive request the tail follows the release, with AUTO_TAIL_CAP_SECONDS as its
    // lower limit: a release of 2 s gives 2.5, raised to 10, and one of 12 s gives 12.5.
    const double release = lenient_real(value_or(p, "release_time", 0.0), 0.0);
    const double tail = release + 0.5;
    cap = (tail > AUTO_TAIL_CAP_SECONDS) ? tail : AUTO_TAIL_CAP_SECONDS;  // NaN gives the floor
  }
  // The host limit binds explicit requests too: 90 s becomes 60.
  return cap < HOST_MAX_TAIL_SECONDS ? cap : HOST_MAX_TAIL_SECONDS;
}

namespace {
std::string without_extension(const std::string& file_name) {
  // Drops the last four characters without looking at them, so callers must pass a name ending in
  // ".wav"; a shorter name gives an empty stem.
  return file_name.size() >= 4 ? file_name.substr(0, file_name.size() - 4) : std::string();
}
}  // namespace

std::string ambience_ticket(const std::string& file_name) { return without_extension(file_name) + "_a.wav"; }

std::string slot_ticket(const std::string& file_name, const Json& slot) {
  const std::int64_t n = strict_int(slot);
  // Slot 1 keeps the plain render name; for slot 2, "x.wav" becomes "x_s2.wav".
  if (n == 1) return file_name;
  return without_extension(file_name) + "_s" + std::to_string(n) + ".wav";
}

}  // namespace qm::sampling
