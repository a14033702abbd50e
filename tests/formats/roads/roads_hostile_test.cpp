// Instrument documents from outside, made of the format's smallest unit over
// and over: every XML reader counts what the document would cost as a tree
// before it builds one, and refuses, naming the reason, what its size cannot
// pay for, while documents as their programs write them read as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "../scratch_support.hpp"
#include "common/xml_markup.hpp"
#include "formats/ppf/ppf_errors.hpp"
#include "formats/ppf/ppf_uvf.hpp"
#include "formats/tx16wx/tx_xml.hpp"

namespace qm::formats {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

fs::path corpus(const char* name) { return fs::path(QM_TEST_FIXTURES).parent_path() / "fuzz" / "corpus" / name; }

// `inner` put just before the document element's end tag.
std::string with_inside(const std::string& document, const std::string& inner) {
  std::string out = document;
  out.insert(out.rfind("</"), inner);
  return out;
}

std::string times(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

// A reader over a document's bytes: empty when it read it, else its reason.
struct Reader {
  const char* name;
  const char* real_document;
  std::function<std::string(const std::string& bytes, const fs::path& scratch)> read;
};

TEST(HostileDocuments, MarkupPastWhatItsSizePaysForIsRefusedBeforeATreeIsBuilt) {
  const Reader readers[] = {
      {"TX16Wx program", "tx16wx/written.txprog",
       [](const std::string& bytes, const fs::path& scratch) -> std::string {
         const fs::path path = scratch / "hostile.txprog";
         scratch::spit(path, bytes);
         const tx16wx::TxXmlLoad load = tx16wx::load_tx_xml(path.string());
         if (load.status == tx16wx::TxXmlLoad::Status::Loaded) return {};
         EXPECT_EQ(load.status, tx16wx::TxXmlLoad::Status::TooLarge);
         return load.message;
       }},
      {"PPF voice", "ppf/voice.uvf",
       [](const std::string& bytes, const fs::path&) -> std::string {
         try {
           ppf::parse_uvf_xml(bytes);
           return {};
         } catch (const ppf::PpfError& e) {
           return e.what();
         }
       }},
  };
  // 2 MiB of markup each way: elements, elements with attributes, and
  // (for the reader that keeps them) texts of white space between elements.
  struct Hostile {
    const char* what;
    std::string inner;
    bool refused;
  };
  const Hostile cases[] = {
      {"empty elements", times("<a/>", 2 << 20), true},
      {"attributes", times("<a b='' c=''/>", 2 << 20), true},
      {"the same bytes in one comment", "<!--" + std::string(2 << 20, 'a') + "-->", false},
      {"the same bytes in one text", "<a>" + std::string(2 << 20, 'a') + "</a>", false},
      {"a few hundred elements", times("<a b='1'/>", 4000), false},
  };
  scratch::ScratchDir scratch{"hostile"};
  for (const Reader& reader : readers) {
    const std::string real = scratch::slurp(corpus(reader.real_document));
    ASSERT_FALSE(real.empty()) << reader.name;
    EXPECT_EQ(reader.read(real, scratch.path()), "") << reader.name;
    for (const Hostile& c : cases) {
      const std::string reason = reader.read(with_inside(real, c.inner), scratch.path());
      if (c.refused) {
        EXPECT_THAT(reason, HasSubstr("more markup than a document of")) << reader.name << ", " << c.what;
      } else {
        EXPECT_THAT(reason, ::testing::Not(HasSubstr("more markup"))) << reader.name << ", " << c.what;
      }
    }
  }
}

// What the count takes for a node and an attribute, on the constructs whose
// insides hold markup characters that build nothing.
TEST(HostileDocuments, MarkupIsCountedAsTheTreeWouldHoldIt) {
  struct Case {
    const char* text;
    bool blank_text_kept;
    std::size_t nodes, attributes;
  };
  const Case cases[] = {
      {"<a/>", false, 1, 0},
      {"<a b=\"x=<y>\" c='1'/>", false, 1, 2},
      {"<a>text</a>", false, 2, 0},
      {"<a>\n  <b/>\n</a>", false, 2, 0},
      {"<a>\n  <b/>\n</a>", true, 4, 0},
      {"<a><!-- <b c='1'/> --></a>", false, 2, 0},
      {"<a><![CDATA[<b c='1'/>]]></a>", false, 2, 0},
      {"<?xml version=\"1.0\"?><a/>", false, 2, 1},
      {"<a><!-- never closed <b/>", false, 2, 0},
  };
  for (const Case& c : cases) {
    const XmlMarkupCount count = count_xml_markup(c.text, c.blank_text_kept);
    EXPECT_EQ(count.nodes, c.nodes) << c.text;
    EXPECT_EQ(count.attributes, c.attributes) << c.text;
  }
  // The budget: a few times the size, never less than its floor.
  const std::string small = times("<a/>", 4000);
  EXPECT_EQ(xml_tree_over_budget(small, false), "");
  EXPECT_THAT(xml_tree_over_budget(small, false, XmlTreeBudget{5, 0}),
              HasSubstr("holds 1000 elements, texts and attributes, more markup than a document of 4000 bytes"));
}

}  // namespace
}  // namespace qm::formats
