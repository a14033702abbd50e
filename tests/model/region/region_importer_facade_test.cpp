// The importer package's development-only readers and error tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "model/importer_facade.hpp"

namespace qm::model {
namespace {

// Holds the importer package to three promises: its development-only readers refuse to run, its
// error types can be caught through their bases, and its export list keeps its size and key
// positions. Each reader is handed as a callable to one helper, which calls it with no arguments,
// with a path and with options, and compares the message each time. A reader therefore has to
// accept all three argument lists, and an error of another type escapes the helper and fails the
// test.
template <typename Reader>
void expect_refusal(const Reader& reader) {
  const std::string message = "This format is development-only and is not part of this build.";
  try {
    reader();
    ADD_FAILURE() << "no error without arguments";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
  try {
    reader(std::string("/tmp/x.exz"));
    ADD_FAILURE() << "no error with a path";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
  try {
    reader("/tmp/x.exz", "/tmp/extract", 3, true);
    ADD_FAILURE() << "no error with options";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(RegionImporterFacade, DevelopmentReadersRefuse) {
  EXPECT_FALSE(DEV_FORMATS_AVAILABLE);
  expect_refusal(read_nsmp3);
  expect_refusal(read_exz);
  expect_refusal(list_exz_tones);
  expect_refusal(identify_exz);
  expect_refusal(read_rd_exp);
  expect_refusal(describe_rd_exp);
  expect_refusal(identify_rd_exp);
}

TEST(RegionImporterFacade, ErrorTree) {
  // The return stands in the handler alone: the throw either lands there or leaves the lambda, so
  // no path ends without a value.
  auto caught_as_rd = [] {
    try {
      throw RdExpCodecNotImplementedError("codec");
    } catch (const RdExpError&) {
      return true;
    }
  };
  EXPECT_TRUE(caught_as_rd());
  EXPECT_THROW(throw RdExpCodecNotImplementedError("codec"), RolandFormatError);
  EXPECT_THROW(throw RdExpCodecNotImplementedError("codec"), ValueError);
  EXPECT_THROW(throw ExzError("exz"), RolandFormatError);
  EXPECT_THROW(throw RolandUnsupportedError("u"), RolandFormatError);
  EXPECT_THROW(throw Nsmp3Error("n"), ValueError);
  // The RolandFormatError handler has to stand first. Nsmp3Error is a ValueError, so a ValueError
  // handler above it would take the error whatever its other bases were.
  bool roland = false;
  try {
    throw Nsmp3Error("n");
  } catch (const RolandFormatError&) {
    roland = true;
  } catch (const ValueError&) {
  }
  EXPECT_FALSE(roland);
}

TEST(RegionImporterFacade, ExportList) {
  EXPECT_EQ(IMPORTER_EXPORTS.size(), 22u);
  EXPECT_EQ(IMPORTER_EXPORTS.front(), "read_nki");
  // A place inside the list is pinned too, so a name inserted before it fails here even if the
  // count still fits.
  EXPECT_EQ(IMPORTER_EXPORTS[8], "read_nsmp3");
  EXPECT_EQ(IMPORTER_EXPORTS.back(), "DEV_FORMATS_AVAILABLE");
  EXPECT_EQ(std::count(IMPORTER_EXPORTS.begin(), IMPORTER_EXPORTS.end(), "_dev_format_unavailable"), 0);
}

}  // namespace
}  // namespace qm::model
