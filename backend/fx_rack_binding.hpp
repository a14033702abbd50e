#pragma once
// The process's FX rack as the exports, project packages, autosaves and the
// project loader see it (they sit in a layer that cannot link the rack).

namespace qm {

void bind_fx_rack_for_exports();

}  // namespace qm
