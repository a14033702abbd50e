#pragma once
// The one resolution of a path to the file it names, as the kernel will
// open it: every check that compares paths (allowed folders, export targets,
// plug-in folders, cache keys) must see the same file the later open sees.
#include <string>
#include <string_view>

namespace qm {

// The absolute path with every symbolic link resolved, component by
// component from the left: a link is replaced by its target before a ".."
// after it is applied, so "lib/link/../x" names the sibling of the link's
// target, not "lib/x". A link whose target does not exist is still followed;
// components that do not exist are kept as they are, "." and repeated
// separators dropped. A relative path is taken against the working folder;
// the empty text gives the working folder. No trailing separator. Never
// fails: past 40 links (a loop) the rest is kept lexically.
std::string real_path(std::string_view path);

}  // namespace qm
