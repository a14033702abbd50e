#pragma once
// The manufacturer display name of an installed plug-in.
#include <optional>
#include <string>
#include <string_view>

namespace qm::plugins {

std::string get_plugin_manufacturer(const std::string& plugin_path);
std::string normalise_manufacturer(const std::string& raw);
std::optional<std::string> mfg_from_directory_structure(const std::string& plugin_path);

}  // namespace qm::plugins
