#pragma once
// The private folders of extracted audio, chosen by content: the same
// container bytes imported as the same format land in the same folder under
// the materialised-audio root, whatever the file's name or location.
#include <string>
#include <string_view>

namespace qm::app {

// <store>/<FMT>/<sha256 of the file>-m1, created and made an allowed root.
// HttpError 500 "Cannot read <source_path> to identify it: <error>" when the
// file cannot be read, else the answers of materialized_dir_for_digest.
std::string materialized_dir_for(std::string_view source_path, std::string_view fmt);
std::string materialized_dir_for_bytes(std::string_view data, std::string_view fmt);
// HttpError 500 "Cannot prepare private storage for the imported audio:
// <error>" for a digest that is no SHA-256, an unsafe tag or a folder that
// cannot be created.
std::string materialized_dir_for_digest(std::string_view digest, std::string_view fmt);

}  // namespace qm::app
