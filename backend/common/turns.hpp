#pragma once
// Steps run one after another in the order their tickets were drawn,
// whichever thread holds each ticket. A wait for a turn ends only if every
// earlier ticket is held by a thread that goes on to take or pass its turn:
// the callers say why theirs do.
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

namespace qm {

class Turns {
 public:
  std::size_t next_ticket() {
    std::lock_guard lock(mutex_);
    return issued_++;
  }
  // Runs `step` once every earlier ticket has had its turn; the turn passes
  // on however `step` ends.
  template <class F>
  void in_turn(std::size_t ticket, F&& step) {
    {
      std::unique_lock lock(mutex_);
      turn_changed_.wait(lock, [&] { return turn_ == ticket; });
    }
    try {
      step();
    } catch (...) {
      pass(ticket);
      throw;
    }
    pass(ticket);
  }
  // A ticket whose step never runs: later ones need not wait for it.
  void pass(std::size_t ticket) {
    {
      std::lock_guard lock(mutex_);
      passed_.insert(ticket);
      while (passed_.erase(turn_) > 0) ++turn_;
    }
    turn_changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::size_t issued_ = 0;
  std::size_t turn_ = 0;
  std::set<std::size_t> passed_;
};

}  // namespace qm
