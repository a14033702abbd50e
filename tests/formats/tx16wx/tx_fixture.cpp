/*
 * Turns small element trees into TX16Wx document text and writes the files that tests need. The
 * shorthand builders return El values that nest into a root; document renders that root
 * recursively with the chosen namespace and prefix, and converts the finished text to UTF-16 last
 * when asked. The two file writers create missing parent folders first and throw if the file
 * cannot be written or opened.
 */
#include "tx_fixture.hpp"

#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "formats/tx16wx/tx_values.hpp"

namespace qm::formats::tx16wx::fixture {

namespace {

// Without a namespace the prefix is dropped even if the style asks for it, because "tx:" would
// then be bound to nothing and a namespace-aware parser would refuse the document.
std::string qualified(const std::string& name, const Style& style) {
  return (style.prefixed && style.ns != Ns::None) ? "tx:" + name : name;
}

void render(const El& el, const Style& style, int depth, bool is_root, const std::string& kind, std::string& out) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += "<" + qualified(el.name, style);
  // Only the root declares the namespace; children inherit it. In the unprefixed form this is a
  // default namespace, which by the XML rules covers elements but not attributes.
  if (is_root && style.ns != Ns::None) {
    const std::string uri = style.ns == Ns::Tx ? tx_namespace(kind) : "urn:example:other";
    out += style.prefixed ? " xmlns:tx=\"" + uri + "\"" : " xmlns=\"" + uri + "\"";
  }
  for (const auto& [k, v] : el.attrs) out += " " + qualified(k, style) + "=\"" + xml_attr(std::string_view(v)) + "\"";
  if (el.children.empty()) {
    out += "/>\n";
    return;
  }
  out += ">\n";
  for (const auto& child : el.children) render(child, style, depth + 1, false, kind, out);
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += "</" + qualified(el.name, style) + ">\n";
}

std::string utf16le(const std::string& utf8) {
  // Starts with the byte-order mark FF FE, which tells a parser that the low byte of each unit
  // comes first.
  std::string out = "\xff\xfe";
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    char32_t cp;
    std::size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      len = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9. Only the lead byte
    // decides the length, so the input must be well-formed UTF-8.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += len;
    const auto unit = [&out](unsigned u) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    };
    // Code points above FFFF need two units. For 1F600 the remainder is F600; its upper ten bits
    // give D83D and its lower ten DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

}  // namespace

std::string document(const std::string& kind, const El& root, const Style& style) {
  std::string out = std::string("<?xml version=\"1.0\" encoding=\"") + (style.utf16 ? "UTF-16" : "UTF-8") + "\"?>\n";
  if (!style.comment.empty()) out += "<!--" + style.comment + "-->\n";
  render(root, style, 0, true, kind, out);
  return style.utf16 ? utf16le(out) : out;
}

El wave(const std::string& id, const std::string& path, const std::string& root) {
  return {"wave", {{"root", root}, {"id", id}, {"path", path}}, {}};
}

El looped_wave(const std::string& id, const std::string& path, const std::string& root, long start, long end) {
  El w = wave(id, path, root);
  // start and end are written as given, with no range check, so a test can also build a loop that
  // does not fit its WAV.
  w.children.push_back(
      {"loop",
       {{"name", "1"}, {"start", std::to_string(start)}, {"end", std::to_string(end)}, {"mode", "Forward"}},
       {}});
  return w;
}

El bounds(const std::string& low_key, const std::string& high_key, int low_vel, int high_vel) {
  return {"bounds",
          {{"high-vel", std::to_string(high_vel)},
           {"high-key", high_key},
           {"low-vel", std::to_string(low_vel)},
           {"low-key", low_key}},
          {}};
}

El region(const std::vector<std::pair<std::string, std::string>>& attrs, const std::vector<El>& children) {
  return {"region", attrs, children};
}

El group(const std::vector<std::pair<std::string, std::string>>& attrs, const std::vector<El>& regions) {
  return {"group", attrs, regions};
}

El program(const std::string& name, const std::vector<El>& children) {
  return {"program", {{"created-by", "30700"}, {"name", name}}, children};
}

El matrix(const std::string& name, const std::vector<El>& waves,
          const std::vector<std::pair<int, std::vector<std::string>>>& rows, const std::string& y_source) {
  // Children are laid out as the waves, then the y axis, then the rows, whatever order the caller
  // filled the arguments in.
  El m{"wavematrix", {{"name", name}}, waves};
  m.children.push_back({"yaxis", {{"source", y_source}}, {}});
  for (const auto& [value, cells] : rows) {
    El row{"row", {{"value", std::to_string(value)}}, {}};
    for (const auto& id : cells) row.children.push_back({"cell", {{"wave", id}}, {}});
    m.children.push_back(std::move(row));
  }
  return m;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_wav(const std::filesystem::path& path, int frames, int rate, int channels) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
  if (sf == nullptr) throw std::runtime_error(sf_strerror(nullptr));
  // Both factors are widened before the multiplication so that a long file does not overflow int.
  std::vector<short> pcm(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));
  // The sine peaks at 3000 of 32767. The index runs over interleaved samples, so a stereo file's
  // two channels differ slightly in phase.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<short>(3000 * std::sin(0.05 * double(i)));
  sf_write_short(sf, pcm.data(), static_cast<sf_count_t>(pcm.size()));
  sf_close(sf);
}

}  // namespace qm::formats::tx16wx::fixture
