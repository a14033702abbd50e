#pragma once
// Layered native sessions: the per-slot renders of each item summed into its
// main file, one common headroom gain over every mix, and the mixed file of
// an item for listening.
#include <string>
#include <vector>

#include "common/value.hpp"
#include "sampling/native/native_sampling_session.hpp"

namespace qm::sampling {

// {"peak", "silent_slots"} of the item's mix, written over its main file.
Json mix_item(SamplingSession& session, const Json& index);

// {} for a session that does not layer; else the report {"headroom_factor",
// "slot_silence"}, computed and stored once. Every mixed file is lowered by
// one factor when the loudest mix peaks above -0.1 dBFS; a failure leaves
// every file as it was.
Json finalize_mix(SamplingSession& session);

// The real path of a mixed item's main file of a finalized session.
std::string mixed_render_path(SamplingSession& session, const Json& index);

// The linear ceiling of the common gain, 10^(-0.1/20).
double headroom_ceiling();

// Writes frame-first samples as a 32-bit float WAV to ".<name>.tmp" in the
// render folder (flushed and synced) and answers the temporary's path; the
// caller renames it over the target or removes it.
std::string write_float_wav_temporary(const SamplingSession& session, const std::string& name,
                                      const std::vector<double>& frames, int channels);
// ".<name>.tmp" renamed over `name`, the folder synced.
void commit_temporary(const SamplingSession& session, const std::string& temporary, const std::string& name);
// Both steps: the file is replaced whole or not at all.
void atomic_float_wav(const SamplingSession& session, const std::string& name, const std::vector<double>& frames,
                      int channels);

}  // namespace qm::sampling
