#pragma once
// Process policy on macOS: no Dock icon for the backend and its workers, and
// no saving or restoring of the process's windows. Neither operation reports
// an error: every failure, and every platform other than macOS, answers false.
namespace qm::macos {

// Application activation policies (the platform's values).
inline constexpr long REGULAR = 0;     // Dock icon and menu bar
inline constexpr long ACCESSORY = 1;   // no Dock icon, windows still allowed
inline constexpr long PROHIBITED = 2;  // no Dock icon, no windows

// Sets the process's activation policy; true when the system accepted it.
bool hide_from_dock(long policy = ACCESSORY);

// Registers "ApplePersistenceIgnoreState" = true and
// "NSQuitAlwaysKeepsWindows" = false as defaults of the process; true when at
// least one of them was registered.
bool suppress_state_restoration();

}  // namespace qm::macos
