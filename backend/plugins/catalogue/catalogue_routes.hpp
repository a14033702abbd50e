#pragma once
// The catalogue routes: the plug-in list (cached or rescanned) with the
// user's overrides and blacklist laid over it, the search folders, the
// default output folders, the blacklist and the category overrides.
#include <string>

#include "common/value.hpp"
#include "plugins/catalogue/scanner/records.hpp"

namespace qm::plugins {

// The served list: the Kontakt Audio Unit hidden, twins of unsupported
// records, overrides and blacklist applied, orphan blacklist entries last.
PluginList served_plugin_list(PluginList scanned);
// Marks an unsupported record that is not blacklisted as blacklisted for
// this answer, with a message that names its hostable twin.
void blacklist_unhostable(PluginRecord& p);

Json list_plugins();
Json force_rescan();
Json get_plugin_paths();
Json save_plugin_paths(const Json& payload);
Json get_default_output_dir();
Json add_to_blacklist(const Json& payload);
Json remove_from_blacklist(const Json& query);
Json set_plugin_category(const Json& payload);

// Binds the handlers and the start-up services (warm scan, registry loads).
void install_catalogue_routes();

}  // namespace qm::plugins
