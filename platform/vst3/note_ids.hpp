#pragma once
// The ids of the notes a host has started, so that each note-off names the
// note it ends. Plug-ins may find the voice a note-off ends by its id alone:
// with every id left unspecified (-1), such a plug-in ends whichever voice it
// finds first, which is not always the key's (an overlapping legato target
// was cut by its source's note-off). Fixed storage: the real-time engine
// starts and ends notes in its audio callback.
#include <array>
#include <cstdint>

#include "pluginterfaces/base/ftypes.h"

namespace qm::vst3 {

class NoteIds {
 public:
  static constexpr int CHANNELS = 16;
  static constexpr int KEYS = 128;
  // Strikes of one key held at once; a further one takes the oldest's place.
  static constexpr int PER_KEY = 4;
  // No id: what a note-off of a key no note of this host holds carries.
  static constexpr Steinberg::int32 NONE = -1;

  // A new id for a note-on of `channel`/`pitch`, remembered until its note-off.
  Steinberg::int32 start(int channel, int pitch);
  // The ids of the key's held notes, oldest first, each handed to `each` and
  // forgotten; with none held, `each` gets NONE once, so the note-off still
  // goes out.
  template <class Each>
  void end(int channel, int pitch, Each&& each) {
    Key* k = key(channel, pitch);
    if (k == nullptr || k->count == 0) {
      each(NONE);
      return;
    }
    for (int i = 0; i < k->count; ++i) each(k->ids[static_cast<std::size_t>(i)]);
    k->count = 0;
  }
  bool held(int channel, int pitch) const;
  // Every note forgotten (the processor was reset: its voices are gone).
  void clear();

 private:
  struct Key {
    std::array<Steinberg::int32, PER_KEY> ids{};
    int count = 0;
  };
  Key* key(int channel, int pitch);
  std::array<Key, static_cast<std::size_t>(CHANNELS* KEYS)> keys_{};
  Steinberg::int32 next_ = 0;
};

}  // namespace qm::vst3
