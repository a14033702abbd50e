#pragma once
// `quillmere-realtime-fx --service`: the long-lived engine child driven by one
// text command a line on standard input, answered by JSON lines.
#include <string>
#include <vector>

namespace qm::rt {

// `options` are the words after "--service"; answers the exit status.
int run_service(const std::vector<std::string>& options);

}  // namespace qm::rt
