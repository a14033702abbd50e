// The bootstrap token line of the packaged build and the internal token.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "runtime/runtime_config.hpp"
#include "tests/runtime/config_support.hpp"

namespace qm::runtime {
namespace {

using qm::test::run_in_child;

// Takes the real layout of this process and changes just the flag that decides where
// internal_token looks: the token line when frozen, the environment otherwise.
ProgramLayout frozen_layout() {
  ProgramLayout layout = program_layout();
  layout.frozen = true;
  return layout;
}

ProgramLayout development_layout() {
  ProgramLayout layout = program_layout();
  layout.frozen = false;
  return layout;
}

// Repeats a whole string, which std::string's fill constructor cannot do for a character of
// several bytes such as the two-byte one used below.
std::string repeat(const std::string& unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(ConfigToken, LinesReadFromACallersStream) {
  // 4096 characters is the longest token accepted; the next test shows 4097 refused.
  const std::string full(4096, 't');
  const std::string wide = repeat("\xC3\xA9", 4096);  // 4096 characters, 8192 bytes
  struct Case {
    const char* label;
    std::string input;
    std::string token;
    std::string left_unread;
  };
  // The reader must stop right after the line feed, so "first\nsecond\n" leaves "second\n" for the
  // caller. A carriage return before the line feed belongs to the line end and does not count
  // towards the 4096. Bytes that do not decode give an empty token instead of an error.
  const std::vector<Case> cases = {
      {"plain line", "abc123\n", "abc123", ""},
      {"CRLF", "abc123\r\n", "abc123", ""},
      {"blanks at ends dropped, inside kept", " \t a b \t\n", "a b", ""},
      {"no line feed at end of input", "abc123", "abc123", ""},
      {"end of input at once", "", "", ""},
      {"blank line", "   \n", "", ""},
      {"second line never read", "first\nsecond\n", "first", "second\n"},
      {"undecodable input", "ab\xFF\xFE\n", "", ""},
      {"full-length token", full + "\nrest", full, "rest"},
      {"full-length token with CRLF", full + "\r\nrest", full, "rest"},
      {"full-length token at end of input", full, full, ""},
      {"length counts characters, not bytes", wide + "\n", wide, ""},
  };
  // Device and inode together identify the file behind fd 0. The runner may have been started
  // without one, so its absence is recorded too and must also be unchanged afterwards.
  struct stat stdin_before {};
  const bool had_stdin = ::fstat(0, &stdin_before) == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::istringstream stream(c.input);
    EXPECT_EQ(read_bootstrap_token(stream), c.token);
    // The token read is kept for the whole process, and the packaged layout answers with it
    // whatever the variable says. Each row replaces the one before, so an empty result also has to
    // overwrite an earlier token.
    EXPECT_EQ(internal_token(EnvMap{{"QM_INTERNAL_TOKEN", "ignored"}}, frozen_layout()), c.token);
    std::string rest((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, c.left_unread);
  }
  // A caller's stream leaves standard input open and in place.
  struct stat stdin_after {};
  ASSERT_EQ(::fstat(0, &stdin_after) == 0, had_stdin);
  if (had_stdin) {
    EXPECT_EQ(stdin_after.st_dev, stdin_before.st_dev);
    EXPECT_EQ(stdin_after.st_ino, stdin_before.st_ino);
  }
}

TEST(ConfigToken, OverlongLineIsRefusedNotCut) {
  // The third input has a carriage return that no line feed follows, so it is content and the line
  // has 4098 characters. The last has 4097 characters in 8194 bytes.
  for (const std::string& input : {std::string(4097, 'x'), std::string(5000, 'x') + "\n",
                                   std::string(4096, 'x') + "\ry\n", repeat("\xC3\xA9", 4097) + "\n"}) {
    SCOPED_TRACE(input.size());
    // A known token is stored first, so the empty one expected below proves that a refusal clears
    // it.
    std::istringstream good("before\n");
    read_bootstrap_token(good);
    std::istringstream stream(input);
    try {
      read_bootstrap_token(stream);
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeConfigError& error) {
      EXPECT_NE(std::string(error.what()).find("longer than 4096 characters"), std::string::npos);
    }
    // Nothing of a refused line is kept as the token.
    EXPECT_EQ(internal_token(std::nullopt, frozen_layout()), "");
  }
}

// Puts a pipe holding `input` on fd 0 for the body, then restores fd 0. The
// body receives a second reader of the same pipe to see what was left in it.
template <class Body>
void with_stdin_pipe(const std::string& input, Body body) {
  // Keeps the original standard input open under another number, so that it can be put back after
  // the body.
  int saved = ::dup(0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Nobody reads yet, so the whole input must fit in the pipe's buffer; the longest used here is
  // 4201 bytes. The write end is closed next, or a reader would wait for more instead of meeting
  // the end.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  ::dup2(fds[0], 0);
  // This descriptor shares its pipe with fd 0, so bytes taken through one are gone from the other.
  // It stays usable when fd 0 is replaced.
  body(fds[0]);
  ::close(fds[0]);
  ::dup2(saved, 0);
  ::close(saved);
}

TEST(ConfigToken, StandardInputIsReadOnceThenBecomesTheNullDevice) {
  with_stdin_pipe("secret-token\nnext line\n", [](int pipe_reader) {
    EXPECT_EQ(read_bootstrap_token(), "secret-token");
    char byte = 0;
    EXPECT_EQ(::read(0, &byte, 1), 0) << "standard input must meet end of input at once";
    // The C library's own stream over fd 0 must find the end too, not just the raw read.
    EXPECT_EQ(std::getchar(), EOF);
    // Only the token line was taken out of the pipe.
    EXPECT_EQ(qm::test::drain(pipe_reader), "next line\n");
  });
  // Standard input is restored by now, so this answer comes from the stored token. The development
  // layout on the next line ignores that token and trims the variable instead.
  EXPECT_EQ(internal_token(EnvMap{{"QM_INTERNAL_TOKEN", "other"}}, frozen_layout()), "secret-token");
  EXPECT_EQ(internal_token(EnvMap{{"QM_INTERNAL_TOKEN", "  other  "}}, development_layout()), "other");
}

TEST(ConfigToken, SecondReadOfStandardInputLeavesAnEmptyToken) {
  with_stdin_pipe("first\n", [](int) {
    EXPECT_EQ(read_bootstrap_token(), "first");
    // The second call reads the null device, and its empty result replaces "first".
    EXPECT_EQ(read_bootstrap_token(), "");
    EXPECT_EQ(internal_token(std::nullopt, frozen_layout()), "");
  });
}

TEST(ConfigToken, OverlongLineOnStandardInputStillReplacesIt) {
  with_stdin_pipe(std::string(4200, 'z') + "\n", [](int) {
    // The exception must not skip the replacement of fd 0, or the rest of the line would still be
    // readable there.
    EXPECT_THROW(read_bootstrap_token(), RuntimeConfigError);
    char byte = 0;
    EXPECT_EQ(::read(0, &byte, 1), 0);
  });
}

TEST(ConfigToken, NoStandardInputAtAll) {
  // Closing fd 0 in a child spares the test runner. A failed expectation in the child would not
  // reach the parent, so each step has its own exit code.
  int status = run_in_child([] {
    ::close(0);
    if (read_bootstrap_token() != "") return 10;
    if (::fcntl(0, F_GETFD) < 0) return 11;  // the null device now sits on fd 0
    char byte = 0;
    if (::read(0, &byte, 1) != 0) return 12;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(ConfigToken, PackagedBuildWithoutReadGivesEmptyToken) {
  // A fresh process: nothing has read the token line yet.
  int status = run_in_child([] {
    // The variable is set on purpose: a packaged build must not fall back to it when its token is
    // empty.
    return internal_token(EnvMap{{"QM_INTERNAL_TOKEN", "set"}}, frozen_layout()) == "" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST(ConfigToken, DevelopmentTokenComesFromTheEnvironment) {
  // A variable that is absent, empty or blank gives the same empty token; blanks inside a token
  // are kept.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, ""}, {"", ""}, {"   ", ""}, {"  tok en  ", "tok en"}, {"abc", "abc"}};
  for (const auto& [value, token] : cases) {
    EnvMap env;
    if (value) env["QM_INTERNAL_TOKEN"] = *value;
    EXPECT_EQ(internal_token(env, development_layout()), token);
  }
  qm::test::ScopedEnv env("QM_INTERNAL_TOKEN", " from-process ");
  // With nullopt the process environment is read, whereas a given map is used alone.
  EXPECT_EQ(internal_token(std::nullopt, development_layout()), "from-process");
}

}  // namespace
}  // namespace qm::runtime
