#pragma once
// ALSA prints its own errors to standard error ("ALSA lib confmisc.c:855:
// (parse_card) cannot find card '0'", a dozen lines a probe) whenever the
// audio-device library looks at it on a machine with no sound card, which
// every process that opens PortAudio does at start. Those lines say nothing
// a user can act on and bury the log.

namespace qm {

// When the process has ALSA loaded (through PortAudio) and the machine has no
// ALSA card, replaces ALSA's error printer with one that prints nothing.
// With a card present ALSA's messages stay, since they may then matter. Safe
// to call any number of times, from any thread; never fails.
void quiet_alsa_without_cards();

}  // namespace qm
