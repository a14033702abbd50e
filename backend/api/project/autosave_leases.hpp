#pragma once
// Autosave leases: one writer at a time per editing session. A lease is a
// random token that stays live for 90 s after its claim or last renewal.
// Leases live in memory, so a backend that grants one also holds an
// exclusive flock on "<session>.lease" in the autosave folder while it is
// live: a second backend sharing the folder cannot grant the same session,
// and the kernel frees the lock when a backend dies.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http/http_core.hpp"
#include "common/value.hpp"

namespace qm::api {

struct AutosaveLease {
  std::string token;
  std::string client_instance_id;
  double expires_at = 0;  // on the table's monotonic clock; never leaves the process
};

// The lease records of every session. Expiry is judged on a monotonic clock
// (a wall-clock step neither ends nor stretches a lease). Every call takes
// the table's own mutex; the routes also hold the session's lock around
// their whole check-and-change.
class AutosaveLeaseTable {
 public:
  using Clock = std::function<double()>;
  // `file_locks`: hold "<session>.lease" flocks in the autosave folder.
  // `sweep`: a thread that lets the flocks of expired leases go within a
  // second (tests with a fake clock call sweep_expired() themselves).
  explicit AutosaveLeaseTable(Clock clock = {}, bool file_locks = true, bool sweep = true);
  ~AutosaveLeaseTable();
  AutosaveLeaseTable(const AutosaveLeaseTable&) = delete;
  AutosaveLeaseTable& operator=(const AutosaveLeaseTable&) = delete;

  double now() const { return clock_(); }
  // The live lease (expires_at strictly later than now), or nullopt.
  std::optional<AutosaveLease> live(const std::string& session) const;
  // Moves a live lease's expiry to now + ttl.
  void extend(const std::string& session);
  // Stores a new lease, replacing any record of the session; false (nothing
  // stored) when another process holds the session's lease file.
  bool grant(const std::string& session, const std::string& token, const std::string& client_instance_id);
  // False when another process holds the session's lease file (its lease
  // is live there); grant() stays the authority, this only lets a claim
  // answer that conflict before it looks at the snapshots.
  bool lease_file_free(const std::string& session) const;
  // Removes the record, expired or not, when `token` matches it.
  bool release(const std::string& session, const std::string& token);
  // Removes the record whatever it holds (discard).
  void drop(const std::string& session);
  // Lets the lease files of expired records go; the records stay.
  void sweep_expired();

 private:
  struct Entry {
    AutosaveLease lease;
    int lock_fd = -1;
  };
  static void close_lock(Entry& entry);
  void sweep_loop();

  Clock clock_;
  bool file_locks_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread sweeper_;
};

// The process-wide table of the routes, made on first use.
AutosaveLeaseTable& autosave_leases();

// A fresh lease token: 24 random bytes in URL-safe base64 without padding.
std::string new_lease_token();

// The 409 answer: {"reason", "session_id", "server_generation" (the disk
// generation now), extra keys...}.
http::HttpError autosave_conflict(const std::string& reason, const std::string& session, const Json& extra = Json());
// Throws "lease_expired" without a live lease, "lease_conflict" for an empty
// or other token.
void autosave_lease_check(AutosaveLeaseTable& table, const std::string& session, const std::string& token);

struct AutosaveClaimRequest {
  std::string session_id;
  std::string client_instance_id;
  bool takeover = false;
  static AutosaveClaimRequest from_json(const Json& payload);
};
struct AutosaveLeaseRequest {
  std::string session_id;
  std::string lease_token;
  static AutosaveLeaseRequest from_json(const Json& payload);
};

Json autosave_claim(AutosaveLeaseTable& table, const AutosaveClaimRequest& request);
Json autosave_renew(AutosaveLeaseTable& table, const AutosaveLeaseRequest& request);
Json autosave_release(AutosaveLeaseTable& table, const AutosaveLeaseRequest& request);

}  // namespace qm::api
