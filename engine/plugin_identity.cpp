/*
 * Builds identity strings from a tag fixed at the first call and an atomic counter, so
 * simultaneous callers still get different numbers.
 */
#include "engine/plugin_identity.hpp"

#include <atomic>
#include <chrono>
#include <random>

namespace qm::plugin {

namespace {

std::string make_process_tag() {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::random_device device("/dev/urandom");
  const std::uint32_t a = device();
  const std::uint32_t b = device();
  return std::to_string(micros) + "-" + std::to_string(a) + "-" + std::to_string(b);
}

std::atomic<std::uint64_t> g_counter{0};

}  // namespace

std::string new_instance_identity() {
  // C++ initialises this static once, even when several threads arrive here together.
  static const std::string tag = make_process_tag();
  return tag + ":" + std::to_string(++g_counter);
}

}  // namespace qm::plugin
