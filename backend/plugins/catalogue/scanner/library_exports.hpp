#pragma once
// Whether a shared library exports a given function, read from its dynamic
// symbol table without loading it: a folder of libraries lists as plug-ins
// only those that carry a plug-in's entry point.
#include <string>
#include <initializer_list>
#include <string_view>

namespace qm::plugins {

// True when the ELF shared library at `path` defines one of `names` as a
// global or weak function in its dynamic symbol table. A file that is no
// ELF library, cannot be read or whose tables run past its end exports
// nothing. The tables read are bounded, so a file of any size costs little.
bool library_exports_any(const std::string& path, std::initializer_list<std::string_view> names) noexcept;

// The entry points a VST2 plug-in library exports, the current one first.
inline constexpr std::string_view VST2_ENTRY_POINTS[] = {"VSTPluginMain", "main"};

// True when the library at `path` exports a VST2 entry point.
bool is_vst2_library(const std::string& path) noexcept;

}  // namespace qm::plugins
