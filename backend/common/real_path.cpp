/*
 * Resolves a path with a queue of components still to visit and a stack of those already settled.
 * Each name goes onto the stack and is checked with lstat; a link is popped again and its target's
 * components go to the front of the queue, ahead of what followed the link. The stack joined with
 * slashes is the answer.
 */
#include "common/real_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <vector>

namespace qm {

namespace {

// The kernel's own limit on links met while resolving one path.
constexpr int MAX_LINKS = 40;

// Inserts the parts as one block, so they keep their order; empty pieces are dropped, and "/a//b/"
// gives a and b.
void push_components_front(std::deque<std::string>& pending, std::string_view text) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string_view::npos) next = text.size();
    if (next > pos) parts.emplace_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::string joined(const std::vector<std::string>& done) {
  if (done.empty()) return "/";
  std::string out;
  for (const auto& part : done) {
    out.push_back('/');
    out.append(part);
  }
  return out;
}

// The target text of a link, or false when `path` is no link.
bool read_link(const std::string& path, std::string& target) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  // readlink cuts a long target without an error, so a result that fills the buffer is read again
  // into a larger one; a link that reports size 0 starts with 256 bytes.
  std::string buffer(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      target.assign(buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string real_path(std::string_view path) {
  std::string absolute(path);
  if (absolute.empty() || absolute.front() != '/') {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    if (ec || cwd.empty()) cwd = "/";
    absolute = absolute.empty() ? cwd : cwd + "/" + absolute;
  }
  std::deque<std::string> pending;
  push_components_front(pending, absolute);
  std::vector<std::string> done;
  int links = 0;
  std::string target;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // At the root ".." has nothing to remove and stays at the root.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(part));
    if (links >= MAX_LINKS || !read_link(joined(done), target)) continue;
    ++links;
    done.pop_back();
    // A relative target goes on from the link's own folder, which is what the stack holds after
    // the pop.
    if (!target.empty() && target.front() == '/') done.clear();
    push_components_front(pending, target);
  }
  return joined(done);
}

}  // namespace qm
