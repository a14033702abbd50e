#pragma once
// Work on one thing at a time, the thing named by a key: a holder of a key
// waits while another holder of the same key (in the same space) lives, so
// two requests on the same folder or file take turns instead of working on
// it side by side. Within this process only.
#include <string>
#include <string_view>

namespace qm {

class KeyHold {
 public:
  // Waits until no other hold of `key` in `space` lives, then holds it.
  KeyHold(std::string_view space, std::string_view key);
  // Lets the next waiter in.
  ~KeyHold();
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;

 private:
  std::string key_;
};

}  // namespace qm
