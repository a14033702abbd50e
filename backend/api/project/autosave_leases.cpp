/*
 * Grants, renews and releases the per-session leases that autosave writes must present. Each route
 * function normalises the session name, takes that session's lock, and only then calls the table,
 * whose own mutex covers single calls; the session lock is what makes a check and the following
 * change one step. A claim passes through four stages: an existing live lease, the lease file, a
 * recoverable snapshot, then the grant. A background thread closes the lease files of expired
 * records, while the records themselves wait for release, drop or a new grant.
 */
#include "api/project/autosave_leases.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "api/project/autosave_store.hpp"
#include "app/app_hooks.hpp"
#include "app/storage/autosave_key.hpp"
#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/hash.hpp"
#include "app/storage/write_gate.hpp"

namespace qm::api {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The lease file's lock, or -1 when another holder has it. Errors of the
// folder itself propagate.
int take_lease_file(const std::string& session) {
  const std::string path = (std::filesystem::path(autosave_dir()) / (session + ".lease")).string();
  // O_NOFOLLOW refuses a symbolic link at this name. O_CLOEXEC matters because a flock belongs to
  // the open file description: a descriptor inherited by an executed child would keep the lock
  // after this process closed its own.
  const int fd = app::open_for_writing(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_os_error(errno, path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return -1;
    throw_os_error(err, path);
  }
  return fd;
}

Json ttl() { return app::AUTOSAVE_LEASE_TTL_SECONDS; }

}  // namespace

AutosaveLeaseTable::AutosaveLeaseTable(Clock clock, bool file_locks, bool sweep)
    : clock_(clock ? std::move(clock) : Clock(steady_seconds)), file_locks_(file_locks) {
  // Started in the body, when the mutex, the map and the condition variable the thread uses
  // already exist.
  if (sweep) sweeper_ = std::thread([this] { sweep_loop(); });
}

AutosaveLeaseTable::~AutosaveLeaseTable() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The join must come before the loop below, which walks the entries without the mutex.
  if (sweeper_.joinable()) sweeper_.join();
  for (auto& [session, entry] : entries_) close_lock(entry);
}

void AutosaveLeaseTable::close_lock(Entry& entry) {
  if (entry.lock_fd >= 0) ::close(entry.lock_fd);
  // Resetting to -1 makes a second call harmless; otherwise it could close an unrelated file that
  // had since received the same number.
  entry.lock_fd = -1;
}

// Hands back a copy, so the caller can use it after the mutex is released. With a 90 s term, a
// lease granted at clock 100 expires at 190 and is already dead at exactly 190.
std::optional<AutosaveLease> AutosaveLeaseTable::live(const std::string& session) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(session);
  if (it == entries_.end() || it->second.lease.expires_at <= clock_()) return std::nullopt;
  return it->second.lease;
}

// Does not judge expiry itself, so callers establish a live lease first, as claim and renew do. An
// unknown session is ignored.
void AutosaveLeaseTable::extend(const std::string& session) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(session);
  if (it != entries_.end()) it->second.lease.expires_at = clock_() + app::AUTOSAVE_LEASE_TTL_SECONDS;
}

bool AutosaveLeaseTable::grant(const std::string& session, const std::string& token,
                               const std::string& client_instance_id) {
  std::lock_guard lock(mutex_);
  // A replaced record of ours that still holds the file lock hands it on;
  // otherwise the lock is taken afresh, and a refusal leaves the old record.
  const auto it = entries_.find(session);
  // An expired record may still hold its descriptor if the sweep has not reached it. It has to be
  // reused: opening the file again would give a second description, and our own first one would
  // refuse it the lock.
  int fd = it != entries_.end() ? it->second.lock_fd : -1;
  if (file_locks_ && fd < 0) {
    fd = take_lease_file(session);
    if (fd < 0) return false;
  }
  Entry& entry = entries_[session];
  entry.lock_fd = fd;
  entry.lease = AutosaveLease{token, client_instance_id, clock_() + app::AUTOSAVE_LEASE_TTL_SECONDS};
  return true;
}

bool AutosaveLeaseTable::lease_file_free(const std::string& session) const {
  if (!file_locks_) return true;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(session);
    // Without this test the probe below would collide with our own descriptor and report another
    // holder.
    if (it != entries_.end() && it->second.lock_fd >= 0) return true;  // our own
  }
  // The probe really takes the lock for a moment, creating the file if needed, and the close gives
  // it back.
  const int fd = take_lease_file(session);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool AutosaveLeaseTable::release(const std::string& session, const std::string& token) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(session);
  // An empty token never matches, and the constant-time comparison keeps timing from showing how
  // much of a token was right. Expiry is not looked at.
  if (it == entries_.end() || token.empty() || !constant_time_equal(token, it->second.lease.token)) return false;
  close_lock(it->second);
  entries_.erase(it);
  return true;
}

// Asks for no token, so the caller checks the lease first, as autosave_discard does.
void AutosaveLeaseTable::drop(const std::string& session) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(session);
  if (it == entries_.end()) return;
  close_lock(it->second);
  entries_.erase(it);
}

void AutosaveLeaseTable::sweep_expired() {
  std::lock_guard lock(mutex_);
  const double now = clock_();
  for (auto& [session, entry] : entries_) {
    // With the descriptor at -1, a later grant has to win the file lock again.
    if (entry.lease.expires_at <= now) close_lock(entry);
  }
}

void AutosaveLeaseTable::sweep_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The mutex is free during the wait, so other calls proceed. A spurious wake-up only brings
    // the next pass forward.
    wake_.wait_for(lock, std::chrono::milliseconds(250));
    if (stopping_) break;
    const double now = clock_();
    // Repeats the pass of sweep_expired instead of calling it, because the mutex is already held
    // here and is not recursive.
    for (auto& [session, entry] : entries_) {
      if (entry.lease.expires_at <= now) close_lock(entry);
    }
  }
}

AutosaveLeaseTable& autosave_leases() {
  static AutosaveLeaseTable table;
  return table;
}

std::string new_lease_token() {
  // 24 bytes encode to 24 / 3 * 4 = 32 characters.
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw RuntimeError("No secure random source for the lease token.");
  std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

http::HttpError autosave_conflict(const std::string& reason, const std::string& session, const Json& extra) {
  Json detail = Json::object();
  detail["reason"] = reason;
  detail["session_id"] = session;
  detail["server_generation"] = autosave_disk_generation(session);
  if (extra.is_object()) {
    // Extra keys are written last, so one with the same name replaces a standard key.
    for (const auto& [k, v] : extra.items()) detail[k] = v;
  }
  return http::HttpError(409, std::move(detail));
}

void autosave_lease_check(AutosaveLeaseTable& table, const std::string& session, const std::string& token) {
  const std::optional<AutosaveLease> lease = table.live(session);
  // Expiry is reported before any token comparison, so a client whose lease ran out gets
  // "lease_expired" even if its token was right.
  if (!lease) throw autosave_conflict("lease_expired", session);
  if (token.empty() || !constant_time_equal(token, lease->token)) throw autosave_conflict("lease_conflict", session);
}

AutosaveClaimRequest AutosaveClaimRequest::from_json(const Json& payload) {
  AutosaveClaimRequest r;
  r.session_id = payload.value("session_id", std::string());
  r.client_instance_id = payload.value("client_instance_id", std::string());
  r.takeover = payload.value("takeover", false);
  return r;
}

AutosaveLeaseRequest AutosaveLeaseRequest::from_json(const Json& payload) {
  AutosaveLeaseRequest r;
  r.session_id = payload.value("session_id", std::string());
  r.lease_token = payload.value("lease_token", std::string());
  return r;
}

Json autosave_claim(AutosaveLeaseTable& table, const AutosaveClaimRequest& request) {
  const std::string session = app::autosave_safe_session(request.session_id);
  const auto lock = app::autosave_lock(session);
  std::lock_guard guard(*lock);
  if (const std::optional<AutosaveLease> lease = table.live(session)) {
    // A repeated claim by the same client gets its existing token back with a fresh term. An empty
    // client id never counts as the same client, and takeover is not consulted here, so it cannot
    // displace a live lease.
    if (request.client_instance_id.empty() || request.client_instance_id != lease->client_instance_id) {
      throw autosave_conflict("lease_conflict", session);
    }
    table.extend(session);
    return Json{{"status", "success"},
                {"lease_token", lease->token},
                {"server_generation", autosave_disk_generation(session)},
                {"ttl_seconds", ttl()}};
  }
  // Another backend's live lease wins over any recovery question.
  if (!table.lease_file_free(session)) throw autosave_conflict("lease_conflict", session);
  // Takeover only skips this question; the snapshot found is left in place.
  if (const std::optional<Json> candidate = autosave_newest_valid(session); candidate && !request.takeover) {
    const Json& c = *candidate;
    Json extra = Json::object();
    extra["project_name"] = truthy(find_key(c, "project_name")) ? c["project_name"] : Json("");
    extra["regions_count"] = c.contains("regions_count") ? c["regions_count"] : Json(0);
    extra["timestamp"] = c.contains("timestamp") ? c["timestamp"] : Json(nullptr);
    throw autosave_conflict("recovery_required", session, extra);
  }
  const std::string token = new_lease_token();
  // Another process may have taken the lease file since the probe above, so the grant can still be
  // refused.
  if (!table.grant(session, token, request.client_instance_id)) throw autosave_conflict("lease_conflict", session);
  return Json{{"status", "success"},
              {"lease_token", token},
              {"server_generation", autosave_disk_generation(session)},
              {"ttl_seconds", ttl()}};
}

Json autosave_renew(AutosaveLeaseTable& table, const AutosaveLeaseRequest& request) {
  const std::string session = app::autosave_safe_session(request.session_id);
  const auto lock = app::autosave_lock(session);
  std::lock_guard guard(*lock);
  // Throws for an expired lease, so renewal cannot revive one; the client has to claim again.
  autosave_lease_check(table, session, request.lease_token);
  table.extend(session);
  return Json{{"status", "success"}, {"ttl_seconds", ttl()}, {"server_generation", autosave_disk_generation(session)}};
}

Json autosave_release(AutosaveLeaseTable& table, const AutosaveLeaseRequest& request) {
  const std::string session = app::autosave_safe_session(request.session_id);
  const auto lock = app::autosave_lock(session);
  std::lock_guard guard(*lock);
  // A wrong or unknown token is not an error: the answer is still "success", with released false.
  return Json{{"status", "success"}, {"released", table.release(session, request.lease_token)}};
}

}  // namespace qm::api
