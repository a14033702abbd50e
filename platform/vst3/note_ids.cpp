/*
 * Gives each note-on the next number of one counter and files it under its channel and pitch,
 * where end() takes it back at the note-off.
 */
#include "platform/vst3/note_ids.hpp"

#include <limits>

namespace qm::vst3 {

using Steinberg::int32;

NoteIds::Key* NoteIds::key(int channel, int pitch) {
  if (channel < 0 || channel >= CHANNELS || pitch < 0 || pitch >= KEYS) return nullptr;
  return &keys_[static_cast<std::size_t>(channel * KEYS + pitch)];
}

int32 NoteIds::start(int channel, int pitch) {
  const int32 id = next_;
  // Ids stay 0 or more: a wrapped counter never hands out the "no id" value.
  next_ = next_ == std::numeric_limits<int32>::max() ? 0 : next_ + 1;
  Key* k = key(channel, pitch);
  // Outside the table the id is still given, just not remembered.
  if (k == nullptr) return id;
  // With 1, 2, 3, 4 held, a strike given 5 leaves 2, 3, 4, 5.
  if (k->count == PER_KEY) {
    for (int i = 1; i < PER_KEY; ++i) k->ids[static_cast<std::size_t>(i - 1)] = k->ids[static_cast<std::size_t>(i)];
    --k->count;
  }
  k->ids[static_cast<std::size_t>(k->count++)] = id;
  return id;
}

bool NoteIds::held(int channel, int pitch) const {
  if (channel < 0 || channel >= CHANNELS || pitch < 0 || pitch >= KEYS) return false;
  return keys_[static_cast<std::size_t>(channel * KEYS + pitch)].count > 0;
}

void NoteIds::clear() {
  for (Key& k : keys_) k.count = 0;
}

}  // namespace qm::vst3
