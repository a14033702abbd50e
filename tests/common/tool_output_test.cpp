// An outside tool that fails fails the test that ran it, saying its status
// and what it printed, unless the test takes the status to judge it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/common/tool_output.hpp"

namespace qm::test {
namespace {

TEST(ToolOutput, AFailingToolIsNamedWithItsStatusAndWhatItPrinted) {
  EXPECT_NONFATAL_FAILURE(tool_output("echo 'no such chunk' >&2; exit 3"),
                          "failed (status 3) and printed:\nno such chunk");
  int status = 0;
  EXPECT_EQ(tool_output("echo judged; exit 1", &status), "judged\n");
  EXPECT_NE(status, 0);
  EXPECT_EQ(tool_output("printf 'out'; printf ' err' >&2"), "out err");
}

}  // namespace
}  // namespace qm::test
