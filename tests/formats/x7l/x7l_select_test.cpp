// Listing a library's performances and choosing one.
#include <gtest/gtest.h>

#include "../scratch_support.hpp"
#include "common/errors.hpp"
#include "formats/x7l/x7l_select.hpp"
#include "x7l_builder.hpp"

namespace x7l = qm::formats::x7l;
using qm::Json;
using qm::formats::scratch::ScratchDir;

namespace {

Json perf(const std::string& name, const std::string& title, Json elements = Json::array()) {
  return {{"name", name}, {"title", title}, {"elements", std::move(elements)}};
}
Json element(bool active, bool preset) { return {{"active", active}, {"is_preset_rom", preset}}; }

// Catches ValueError alone, so an exception of another kind still fails the test.
std::string error_of(const Json& perfs, const Json& selector) {
  try {
    x7l::select_performance(perfs, selector);
  } catch (const qm::ValueError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace

// A number is a zero-based index. Text is trimmed and compared without regard to case against the
// whole name or title, and the first match wins: "grand piano" fits 1 and 2 and gives 1.
TEST(X7lSelect, ByIndexAndText) {
  const Json perfs = {perf("Init Perf", "Init"), perf("Grand Piano", "Grand"), perf("Grand Piano", "")};
  EXPECT_EQ(x7l::select_performance(perfs, 2), 2u);
  EXPECT_EQ(error_of(perfs, 3), "Performance index 3 out of range (0..2)");
  EXPECT_EQ(error_of(perfs, -1), "Performance index -1 out of range (0..2)");
  // An empty list has no valid index, which the message shows as the range 0..-1.
  EXPECT_EQ(error_of(Json::array(), 0), "Performance index 0 out of range (0..-1)");
  EXPECT_EQ(x7l::select_performance(perfs, " grand piano "), 1u);
  EXPECT_EQ(x7l::select_performance(perfs, "GRAND"), 1u);
  EXPECT_EQ(x7l::select_performance(perfs, "init"), 0u);
  // The message quotes the selector untrimmed, and switches to double quotes when the text holds
  // an apostrophe.
  EXPECT_EQ(error_of(perfs, " Grand Pian"), "Performance ' Grand Pian' not found");
  EXPECT_EQ(error_of(perfs, "Rock'n Pad"), "Performance \"Rock'n Pad\" not found");
  // Digits given as text are looked up as a name and never used as an index.
  EXPECT_EQ(error_of(perfs, "2"), "Performance '2' not found");
}

// Without a usable selector, the first performance with an active element outside the preset ROM
// is chosen. A has only an active preset element and a placeholder, so B is taken.
TEST(X7lSelect, Automatic) {
  const Json placeholder = {{"active", nullptr}};
  const Json perfs = {perf("A", "", {element(true, true), placeholder}),
                      perf("B", "", {element(false, false), element(true, false)})};
  EXPECT_EQ(x7l::select_performance(perfs, nullptr), 1u);
  EXPECT_EQ(x7l::select_performance(perfs, 1.5), 1u);
  EXPECT_EQ(x7l::select_performance(Json{perf("A", "", {element(false, false), placeholder})}, nullptr), 0u);
  // Index 0 also comes back for an empty list, so a caller must check that the list has entries
  // before using it.
  EXPECT_EQ(x7l::select_performance(Json::array(), nullptr), 0u);
}

TEST(X7lSelect, Listing) {
  ScratchDir dir("x7l-select");
  auto lib = x7ltest::sample_library();
  x7ltest::Element same;
  same.waveform_number = 1;
  x7ltest::Element rom;
  rom.wave_bank = 0;
  rom.xa_mode = 2;
  x7ltest::Element off;
  off.active = 0;
  // Three of the four elements are active. The first two share waveform 1, which counts once as a
  // user waveform; the third counts as preset ROM and, through its mode 2, as release.
  lib.performances[0].parts[0].elements = {same, same, rom, off};
  auto broken = lib.performances[0];
  broken.name = "0002:Broken";
  // Too short to be parsed. The performance must still be listed, with zero counts and the error
  // text, so that one bad entry does not hide the others.
  broken.payload = x7ltest::sized("xy");
  lib.performances.push_back(broken);
  const auto path = (dir / "lib.X7L").string();
  x7ltest::write_library(path, lib);
  const auto list = x7l::list_x7l_performances(path);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].dump(), R"({"index":0,"name":"Layered","title":"Layered Title","program_id":131073,"part_count":1,)"
                            R"("active_element_count":3,"user_waveform_count":1,"preset_rom_element_count":1,)"
                            R"("release_element_count":1,"parse_error":null})");
  EXPECT_EQ(list[1]["part_count"], 0);
  EXPECT_EQ(list[1]["active_element_count"], 0);
  EXPECT_EQ(list[1]["parse_error"], "ValueError: Unexpected end before sized block");
  EXPECT_THROW(x7l::list_x7l_performances((dir / "missing.X7L").string()), qm::FileNotFoundError);
}
