#pragma once
// Key tracking other than a semitone a key, for writers whose format tracks
// the keyboard at 100 cents a key only. A region on one key plays one pitch,
// which its root and tune can hold at any tracking: it is folded into them.
// A region over several keys cannot be; the writer names it in its answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.hpp"

namespace qm::model {

// Whether the region tracks the keyboard at other than 100 cents a key
// (key_tracking_cents).
bool tracks_other_than_semitones(const Json& region);

// For a region on one key that tracks at other than 100 cents: its root
// becomes that key and its tune the pitch the key played ("tune" in
// semitones, "coarse_tune" and "fine_tune" beside it), its tracking 100;
// true when it was folded. Other regions stay as they are.
bool fold_key_tracking(Json& region);

// Folds every region of `regions` it can; answers how many span several
// keys and still track at other than 100 cents.
std::int64_t fold_key_tracking_all(Json& regions);

// `regions` with every region folded that can be, copied into `store` only
// when some region folds (else `regions` itself, folded already or with
// nothing to fold); `spanning` gets the count of fold_key_tracking_all.
const Json& key_tracking_folded(const Json& regions, std::optional<Json>& store, std::int64_t& spanning);
// The same for records the caller may hand over (`owned`, the list
// `regions` is, or null): those are folded where they lie, without a copy.
const Json& key_tracking_folded(const Json& regions, Json* owned, std::optional<Json>& store, std::int64_t& spanning);

// "<count> region(s) over several keys track the keyboard at other than 100
// cents a key; <format> tracks 100 cents a key, so they play at that
// tracking." nullopt for none.
std::optional<std::string> key_tracking_loss_warning(std::string_view format, std::int64_t count);

}  // namespace qm::model
