// Backend and front-end ports and their loopback URLs.
#include <gtest/gtest.h>

#include "runtime/runtime_config.hpp"
#include "tests/runtime/config_support.hpp"

namespace qm::runtime {
namespace {

using qm::test::ScopedEnv;

// An empty map means that no variable is set, so these are the built-in defaults.
TEST(ConfigPorts, DefaultsWithNothingSet) {
  EXPECT_EQ(backend_port(EnvMap{}), 8000);
  EXPECT_EQ(frontend_port(EnvMap{}), 5173);
  EXPECT_EQ(backend_url(EnvMap{}), "http://127.0.0.1:8000");
  EXPECT_EQ(frontend_url(EnvMap{}), "http://127.0.0.1:5173");
}

TEST(ConfigPorts, AcceptedSpellings) {
  // Text made only of white space counts as unset and gives 8000. A plus sign, leading zeros and
  // single underscores between digits are accepted, so "6_5_5_3_5" is 65535 and "09000" is decimal
  // 9000. 1 and 65535 are the ends of the accepted range.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"", 8000},      {"   ", 8000},   {" \t\n", 8000}, {"9000", 9000},   {"  9000  ", 9000},   {"+9000", 9000},
      {"9_000", 9000}, {"09000", 9000}, {"1", 1},        {"65535", 65535}, {"6_5_5_3_5", 65535},
  };
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(backend_port(EnvMap{{"QM_BACKEND_PORT", text}}), port);
  }
  // The URL carries the parsed number, not the text: " +09_001 " becomes 9001.
  EXPECT_EQ(backend_url(EnvMap{{"QM_BACKEND_PORT", " +09_001 "}}), "http://127.0.0.1:9001");
  EXPECT_EQ(frontend_port(EnvMap{{"QM_FRONTEND_PORT", " +5_174 "}}), 5174);
  EXPECT_EQ(frontend_port(EnvMap{{"QM_FRONTEND_PORT", " "}}), 5173);
}

TEST(ConfigPorts, RefusedSpellingsNameTheVariable) {
  // An integer outside 1 to 65535 is reported as its normalised number, so "-0" shows as 0 and
  // "+0065536" as 65536. The thirty-digit value exceeds 64 bits and must still be shown in full,
  // neither wrapped nor cut. Anything else is reported as trimmed text in quotes, with double
  // quotes when it holds an apostrophe and with backslashes doubled.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", "QM_BACKEND_PORT out of range: 0"},
      {"-0", "QM_BACKEND_PORT out of range: 0"},
      {"65536", "QM_BACKEND_PORT out of range: 65536"},
      {"-1", "QM_BACKEND_PORT out of range: -1"},
      {"+0065536", "QM_BACKEND_PORT out of range: 65536"},
      {"123456789012345678901234567890", "QM_BACKEND_PORT out of range: 123456789012345678901234567890"},
      {"80.5", "QM_BACKEND_PORT must be an integer, got '80.5'"},
      {" 0x1F90 ", "QM_BACKEND_PORT must be an integer, got '0x1F90'"},
      {"http", "QM_BACKEND_PORT must be an integer, got 'http'"},
      {"9__000", "QM_BACKEND_PORT must be an integer, got '9__000'"},
      {"_9000", "QM_BACKEND_PORT must be an integer, got '_9000'"},
      {"9000_", "QM_BACKEND_PORT must be an integer, got '9000_'"},
      {"90 00", "QM_BACKEND_PORT must be an integer, got '90 00'"},
      {"+-9000", "QM_BACKEND_PORT must be an integer, got '+-9000'"},
      {"it's", "QM_BACKEND_PORT must be an integer, got \"it's\""},
      {"a\\b", "QM_BACKEND_PORT must be an integer, got 'a\\\\b'"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      backend_port(EnvMap{{"QM_BACKEND_PORT", text}});
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeConfigError& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
    // Building the URL must refuse the same text, not fall back to the default port.
    EXPECT_THROW(backend_url(EnvMap{{"QM_BACKEND_PORT", text}}), RuntimeConfigError);
  }
  // Caught as qm::ValueError, unlike the cases above: a caller that handles just that type must
  // also see a refused port.
  try {
    frontend_port(EnvMap{{"QM_FRONTEND_PORT", "70000"}});
    ADD_FAILURE() << "accepted";
  } catch (const qm::ValueError& error) {
    EXPECT_EQ(std::string(error.what()), "QM_FRONTEND_PORT out of range: 70000");
  }
}

TEST(ConfigPorts, SharedReaderUsesTheGivenNameAndUntestedDefault) {
  // The range check applies to the variable's text, not to the caller's default: a default of 0
  // comes back as it is, while the text "0" is refused below.
  EXPECT_EQ(read_port(EnvMap{}, "MY_PORT", 0), 0);
  EXPECT_EQ(read_port(EnvMap{{"MY_PORT", "12"}}, "MY_PORT", 0), 12);
  try {
    read_port(EnvMap{{"MY_PORT", "0"}}, "MY_PORT", 1);
    ADD_FAILURE() << "accepted";
  } catch (const RuntimeConfigError& error) {
    EXPECT_EQ(std::string(error.what()), "MY_PORT out of range: 0");
  }
}

TEST(ConfigPorts, FrontendUrlOverride) {
  // Returned verbatim (trimmed), slash kept, port not read at all.
  EnvMap env{{"QM_FRONTEND_URL", "  http://localhost:3000/  "}, {"QM_FRONTEND_PORT", "not a port"}};
  // The port in this map would throw if it were read, as the next line shows, so a normal return
  // proves that the override is decided first.
  EXPECT_EQ(frontend_url(env), "http://localhost:3000/");
  EXPECT_THROW(frontend_port(env), RuntimeConfigError);
  // A blank override counts as unset, and the URL is built from the port again.
  EXPECT_EQ(frontend_url(EnvMap{{"QM_FRONTEND_URL", "  "}, {"QM_FRONTEND_PORT", "5174"}}), "http://127.0.0.1:5174");
  EXPECT_THROW(frontend_url(EnvMap{{"QM_FRONTEND_URL", ""}, {"QM_FRONTEND_PORT", "x"}}), RuntimeConfigError);
}

TEST(ConfigPorts, EmptyMapIsNotTheProcessEnvironment) {
  ScopedEnv backend("QM_BACKEND_PORT", "1234");
  ScopedEnv frontend_url_env("QM_FRONTEND_URL", "http://elsewhere");
  // An explicit empty map must hide the exported 1234; leaving the argument out is what selects
  // the process environment.
  EXPECT_EQ(backend_port(EnvMap{}), 8000);
  EXPECT_EQ(backend_port(), 1234);
  EXPECT_EQ(backend_url(), "http://127.0.0.1:1234");
  EXPECT_EQ(frontend_url(EnvMap{}), "http://127.0.0.1:5173");
  EXPECT_EQ(frontend_url(), "http://elsewhere");
}

}  // namespace
}  // namespace qm::runtime
