/*
 * Runs the caller's steps in a fixed order: play, silence, then wait for the output to die away.
 */
#include "sampling/engine/unheard_first_note.hpp"

namespace qm::sampling {

void play_first_note_unheard(std::int64_t note, const UnheardNoteSteps& steps) {
  const int key = static_cast<int>(note);
  // The note-off at 0.01 s falls within the 0.05 s played, so the key is released before
  // silencing.
  steps.play({plughost::MidiMessage::note_on(0, key, 1, 0.0), plughost::MidiMessage::note_off(0, key, 0, 0.01)}, 0.05);
  steps.silence();
  steps.wait_until_gone(UNHEARD_NOTE_GONE_DB, UNHEARD_NOTE_MAX_S);
}

}  // namespace qm::sampling
