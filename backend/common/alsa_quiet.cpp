#include "common/alsa_quiet.hpp"

#include <dlfcn.h>

#include <mutex>

namespace qm {

namespace {

// ALSA's error-handler signature (snd_lib_error_handler_t).
void print_nothing(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

void quiet_alsa_without_cards() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only an ALSA that is already part of the process is touched; no
    // library is loaded for this.
    void* alsa = ::dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD);
    if (alsa == nullptr) return;
    using CardNext = int (*)(int*);
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetHandler = int (*)(Handler);
    const auto card_next = reinterpret_cast<CardNext>(::dlsym(alsa, "snd_card_next"));
    const auto set_handler = reinterpret_cast<SetHandler>(::dlsym(alsa, "snd_lib_error_set_handler"));
    if (card_next != nullptr && set_handler != nullptr) {
      int card = -1;
      if (card_next(&card) < 0 || card < 0) set_handler(&print_nothing);
    }
    // The handle only counted a reference; ALSA stays loaded for PortAudio.
    ::dlclose(alsa);
  });
}

}  // namespace qm
