// GET /api/audio through the real backend with curl: file answers compared
// byte for byte, ranges against dd slices, previews decoded by sox and
// compared with the file and with the apply-crossfade route, and the render
// cache that the previews fill.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "../../http/http_test_client.hpp"
#include "../loops/loop_routes_support.hpp"
#include "common/files.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using test::capture;
using test::kToken;
using test::LoopBackend;
using test::sh;
using qm::testing::url_encode;

// Status stays 0 when no status line was read, and a header sent twice keeps its last value.
struct Fetched {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Quotes a path for the shell, so spaces and most special characters pass unchanged. The path
// itself must not contain a single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Undoes percent encoding byte by byte, so a character of several bytes comes back from several
// escapes. In "a%20b" the escape at index 1 gives byte 32, a space; the index then skips both
// digits and goes on at "b".
std::string decode_percent(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the percent sign; a shorter tail such as "%2" is copied as it
    // stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so each one has its own backend, samples folder
// and render cache. That is why a test can count cache entries or expect the cache folder to be
// absent.
class AudioServingE2E : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a backend that did not start,
  // and prints what the process wrote to its error output.
  void SetUp() override { ASSERT_TRUE(backend_.ready()) << backend_.process().err(); }

  // curl with the given extra options; the body lands in a file.
  Fetched fetch(const std::string& query, const std::string& curl_options = "") {
    // Both files are overwritten by the next fetch. The returned Fetched holds its own copies, so
    // earlier answers stay usable, but a tool that needs a file must get one from body_file.
    const fs::path head = backend_.samples() / ".head", body = backend_.samples() / ".body";
    // The query goes into the URL unchanged, so callers encode it first. The single quotes keep
    // the shell from splitting the command at each "&".
    const std::string command =
        "curl -s " + curl_options + " -D " + q(head) + " -o " + q(body) + " -H 'Authorization: Bearer " + kToken +
        "' 'http://127.0.0.1:" + std::to_string(backend_.process().port()) + "/api/audio?" + query + "'";
    // Without curl's -f option an answer like 404 still exits with 0. This catches failed
    // transfers only; the tests check the status themselves.
    EXPECT_EQ(sh(command), 0) << command;
    Fetched f;
    std::ifstream in(head);
    std::string line;
    while (std::getline(in, line)) {
      // Header lines end in CRLF and getline removes just the line feed. A carriage return left
      // behind would spoil each exact comparison of a header.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("HTTP/", 0) == 0) {
        // In "HTTP/1.1 206 Partial Content" the first space is at index 8, so the three characters
        // from index 9 give 206. If an interim answer came first, the later status line replaces
        // it.
        f.status = std::stoi(line.substr(line.find(' ') + 1, 3));
      } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        // Cutting at the first colon keeps values that contain colons themselves, such as the time
        // in Last-Modified, in one piece.
        std::string name = line.substr(0, colon);
        // The cast to unsigned char matters because tolower is undefined for negative values other
        // than EOF.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        f.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
    }
    f.body = read_file(body);
    return f;
  }
  std::string path_query(const fs::path& p) { return "path=" + url_encode(p.string()); }
  // Bytes [offset, offset + count) of a file, by dd.
  std::string dd(const fs::path& p, std::size_t offset, std::size_t count) {
    // A block size of one makes skip and count mean bytes, so the slice is exact whatever its
    // offset.
    return capture("dd if=" + q(p) + " bs=1 skip=" + std::to_string(offset) + " count=" + std::to_string(count) +
                   " status=none");
  }
  // The sample points of a sound file as 32-bit floats, through sox.
  std::vector<float> decoded(const fs::path& p, const std::string& effects = "") {
    // Sox expects effects after the output name, here "-" for standard output. The result is
    // headerless and interleaved, and files of different encodings become comparable as numbers.
    const std::string raw = capture("sox " + q(p) + " -t f32 -e floating-point - " + effects + " 2>/dev/null");
    // Four bytes make one value. Copying with memcpy avoids reading the text buffer through a
    // float pointer, which alignment and aliasing rules forbid.
    std::vector<float> out(raw.size() / 4);
    std::memcpy(out.data(), raw.data(), out.size() * 4);
    return out;
  }
  // Saves an answer where soxi, sox and cmp can read it. The temporary stream closes at the end of
  // its statement, so the file is complete before the path is returned. Pick a name that is not
  // one of the test's own sources, or that source is overwritten.
  fs::path body_file(const Fetched& f, const std::string& name) {
    const fs::path p = backend_.samples() / name;
    std::ofstream(p, std::ios::binary) << f.body;
    return p;
  }

  LoopBackend backend_;
};

TEST_F(AudioServingE2E, FileAnswersAndByteRanges) {
  // One second of stereo 16-bit sound is 44100 * 4 = 176400 data bytes, so the ranges asked for
  // below, up to byte 150099, lie inside the file.
  const fs::path wav = backend_.sox("tone.wav", "-r 44100 -c 2 -b 16", "synth 1 sine 440 sine 660 vol 0.5");
  const std::size_t size = fs::file_size(wav);

  Fetched whole = fetch(path_query(wav));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(sh("cmp -s " + q(wav) + " " + q(body_file(whole, "whole.out"))), 0);
  EXPECT_EQ(whole.headers["content-type"], "audio/wav");
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["x-audio-channels"], "2");
  EXPECT_EQ(whole.headers["x-audio-sample-rate"], "44100");
  EXPECT_EQ(whole.headers["x-audio-frame-count"], "44100");
  EXPECT_EQ(whole.headers["x-audio-converted"], "0");
  EXPECT_FALSE(whole.headers["etag"].empty());
  EXPECT_FALSE(whole.headers["last-modified"].empty());

  // Both ends of a byte range are included, so 0-99 is 100 bytes.
  Fetched first = fetch(path_query(wav), "-r 0-99");
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, dd(wav, 0, 100));
  EXPECT_EQ(first.headers["content-range"], "bytes 0-99/" + std::to_string(size));

  Fetched several = fetch(path_query(wav), "-r 1000-1999,150000-150099");
  ASSERT_EQ(several.status, 206);
  const std::string type = several.headers["content-type"];
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  // Inside the body each delimiter is the boundary from the header with two dashes in front.
  const std::string boundary = "--" + type.substr(type.find('=') + 1);
  std::vector<std::string> parts;
  // Each part is a delimiter, its headers, an empty line and the data, closed by CRLF and the next
  // delimiter. The data starts four bytes after the empty line is found, and stepping two bytes
  // past the CRLF puts pos on the next delimiter. After the closing delimiter no empty line
  // follows, which ends the loop.
  for (std::size_t pos = several.body.find(boundary); pos != std::string::npos;) {
    const std::size_t data = several.body.find("\r\n\r\n", pos);
    const std::size_t next = several.body.find("\r\n" + boundary, data == std::string::npos ? pos + 1 : data);
    if (data == std::string::npos || next == std::string::npos) break;
    parts.push_back(several.body.substr(data + 4, next - data - 4));
    pos = next + 2;
  }
  // Fatal, because the next two lines index the parts.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], dd(wav, 1000, 1000));
  EXPECT_EQ(parts[1], dd(wav, 150000, 100));

  // The range starts one byte past the last one, the smallest start that cannot be met; the 416
  // answer still tells the full size.
  Fetched past = fetch(path_query(wav), "-r " + std::to_string(size) + "-");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers["content-range"], "bytes */" + std::to_string(size));

  // A tag that does not match means the client's copy is out of date, so the range is dropped and
  // the whole file is sent. The next request repeats it with the tag from the first answer and
  // gets its range.
  Fetched stale = fetch(path_query(wav), "-r 0-99 -H 'If-Range: \"0-0\"'");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body.size(), size);
  Fetched current = fetch(path_query(wav), "-r 0-99 -H 'If-Range: " + whole.headers["etag"] + "'");
  EXPECT_EQ(current.status, 206);

  // Asked for nothing the file lacks: a baked loop, an empty rack.
  for (const std::string extra : {"&loop_start=100&loop_end=40000&loop_mode=loop_forward&loop_crossfade_samples=64"
                                  "&loop_processed=true",
                                  "&apply_fx=true", "&loop_start=100&loop_end=40000&loop_crossfade_ms=20"}) {
    // In the first query the loop is marked as already processed, in the second the rack has no
    // effect loaded, and in the third no loop mode is given. With nothing to render, the stored
    // file goes out at its full size and no render is named.
    Fetched plain = fetch(path_query(wav) + extra);
    EXPECT_EQ(plain.status, 200) << extra;
    EXPECT_EQ(plain.body.size(), size) << extra;
    EXPECT_EQ(plain.headers.count("x-audio-rendered-path"), 0u) << extra;
  }
}

TEST_F(AudioServingE2E, ConvertedAndCompressedFiles) {
  // Half a second at 48000 Hz gives the 24000 frames expected below. AIFF is answered as WAV,
  // which the converted header has to report.
  const fs::path aiff = backend_.sox("pad.aiff", "-r 48000 -c 1 -b 24", "synth 0.5 sine 220 vol 0.5");
  Fetched converted = fetch(path_query(aiff));
  ASSERT_EQ(converted.status, 200) << converted.body;
  EXPECT_EQ(converted.headers["x-audio-converted"], "1");
  EXPECT_EQ(converted.headers["content-type"], "audio/wav");
  EXPECT_EQ(converted.headers["x-audio-frame-count"], "24000");
  EXPECT_EQ(converted.body.substr(0, 4), "RIFF");

  // libsndfile writes the MP3 (sox here has no MP3 encoder).
  const fs::path mp3 = backend_.samples() / "beat.mp3";
  {
    // For writing, libsndfile takes rate, channels and format from this structure, so they must be
    // set before the open.
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    SNDFILE* f = sf_open(mp3.c_str(), SFM_WRITE, &info);
    // The open gave no handle, so the error text is asked for with a null one.
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> tone(44100);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * std::sin(2.0f * 3.14159265f * 330.0f * i / 44100.0f);
    // The count is in frames, which equals the number of values only because the file is mono.
    sf_writef_float(f, tone.data(), static_cast<sf_count_t>(tone.size()));
    // Closing finishes the encoding and writes what is left, so it has to happen before the
    // backend reads the file.
    sf_close(f);
  }
  // Unlike the AIFF above, an MP3 is passed through untouched, which the byte comparison confirms.
  Fetched compressed = fetch(path_query(mp3));
  ASSERT_EQ(compressed.status, 200) << compressed.body;
  EXPECT_EQ(compressed.headers["content-type"], "audio/mpeg");
  EXPECT_EQ(compressed.headers["x-audio-converted"], "0");
  EXPECT_EQ(sh("cmp -s " + q(mp3) + " " + q(body_file(compressed, "mp3.out"))), 0);
  // A crossfade preview of an MP3 comes back as a float WAV.
  Fetched preview = fetch(path_query(mp3) + "&loop_start=10000&loop_end=30000&loop_mode=loop_forward"
                                            "&loop_crossfade_ms=20");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(capture("soxi -e " + q(body_file(preview, "mp3.preview.wav"))), "Floating Point PCM\n");

  // The extension promises audio but the content has none, so the failure must come from reading
  // the file.
  std::ofstream(backend_.samples() / "noise.wav") << "not audio at all";
  Fetched broken = fetch(path_query(backend_.samples() / "noise.wav"));
  EXPECT_EQ(broken.status, 400) << broken.body;  // the file's fault, not ours
  EXPECT_EQ(parse_json(broken.body)["detail"], "Cannot read audio file metadata.");
  // Failures are told apart by status: a missing file is 404, a number that cannot be parsed is
  // 422, and /etc/passwd, which does exist, is 400.
  EXPECT_EQ(fetch(path_query(backend_.samples() / "none.wav")).status, 404);
  EXPECT_EQ(fetch("path=/etc/passwd").status, 400);
  EXPECT_EQ(fetch(path_query(aiff) + "&start=abc").status, 422);
}

// The rendered path's header, for the longest file name the door lets a
// preview name (characters of three bytes, each sent as nine): within the
// bound the description gives it, and naming the stored render.
TEST_F(AudioServingE2E, TheRenderedPathOfTheLongestNameStaysWithinItsBound) {
  // The loop adds three bytes while stem and ".wav" still fit in 255. It stops at 249 bytes, 83
  // characters, since another round would need 256; with the extension the name has 253.
  std::string stem;
  while (stem.size() + 3 + 4 <= 255) stem += "\xE9\x9F\xB3";
  const fs::path wav = backend_.sox(stem + ".wav", "-r 44100 -c 1 -b 16", "synth 1 sine 220 vol 0.4");
  // The bound is read from the running server's own description, so the two are held together and
  // no number is repeated here.
  const auto described = qm::testing::http_request(backend_.process().port(), "GET", "/openapi.json", {});
  ASSERT_EQ(described.status, 200);
  const Json doc = parse_json(described.body);
  const Json bound =
      doc["paths"]["/api/audio"]["get"]["responses"]["200"]["headers"]["X-Audio-Rendered-Path"]["schema"]["maxLength"];
  ASSERT_TRUE(bound.is_number_integer()) << bound.dump();
  Fetched preview = fetch(path_query(wav) + "&loop_start=11025&loop_end=33075&loop_mode=loop_forward"
                                            "&loop_crossfade_samples=2048");
  ASSERT_EQ(preview.status, 200) << preview.body;
  const std::string named = preview.headers["x-audio-rendered-path"];
  // An empty header would meet any upper bound, so it has to be ruled out first.
  ASSERT_FALSE(named.empty());
  // The length is measured on the encoded text, as sent; only the read below decodes it.
  EXPECT_LE(named.size(), bound.get<std::size_t>());
  EXPECT_TRUE(read_file(decode_percent(named)) == preview.body);
}

TEST_F(AudioServingE2E, TrimAndCrossfadePreviews) {
  const fs::path wav = backend_.sox("cello.wav", "-r 44100 -c 2 -b 16", "synth 1 sine 220 sine 331 vol 0.4");

  // The end is exclusive: 3000 - 1000 = 2000 frames. A span alone is cut for the answer and not
  // stored, so no rendered path is named.
  Fetched span = fetch(path_query(wav) + "&start=1000&end=3000");
  ASSERT_EQ(span.status, 200) << span.body;
  EXPECT_EQ(span.headers["x-audio-frame-count"], "2000");
  EXPECT_EQ(span.headers["x-audio-channels"], "2");
  EXPECT_EQ(span.headers.count("x-audio-rendered-path"), 0u);
  const fs::path span_file = body_file(span, "span.wav");
  EXPECT_EQ(capture("soxi -b " + q(span_file)), "16\n");
  // Sox takes a start and a length here, not a start and an end, hence 2000s.
  EXPECT_EQ(decoded(span_file), decoded(wav, "trim 1000s 2000s"));
  // Clamped spans: inverted gives no frames, a negative start counts as 0;
  // short spans keep the file's channels.
  Fetched empty = fetch(path_query(wav) + "&start=100&end=50");
  EXPECT_EQ(empty.headers["x-audio-frame-count"], "0");
  EXPECT_EQ(empty.headers["x-audio-channels"], "2");
  Fetched one = fetch(path_query(wav) + "&start=100&end=101");
  EXPECT_EQ(one.headers["x-audio-frame-count"], "1");
  const fs::path one_file = body_file(one, "one.wav");
  // Channels and frames are checked as one text: two channels, one frame.
  EXPECT_EQ(capture("soxi -c " + q(one_file)) + capture("soxi -s " + q(one_file)), "2\n1\n");
  // The start moves up to 0 and the end down to 44100, which gives the whole file.
  EXPECT_EQ(fetch(path_query(wav) + "&start=-50&end=99999999").headers["x-audio-frame-count"], "44100");
  const fs::path cache = backend_.samples() / "../data/fx-render-cache";
  // This must stay before the first crossfade preview, which creates the folder.
  EXPECT_FALSE(fs::exists(cache));

  // The preview's crossfade is the one the apply route bakes.
  const std::string loop = "&loop_start=11025&loop_end=33075&loop_mode=loop_forward";
  Fetched preview = fetch(path_query(wav) + loop + "&loop_crossfade_samples=2048");
  ASSERT_EQ(preview.status, 200) << preview.body;
  // The same loop and length as the preview, with the automatic choice switched off so that the
  // given 2048 is what gets used.
  auto baked = backend_.post("/api/process/apply-xfade", {{"sample_path", wav.string()},
                                                          {"loop_start", 11025},
                                                          {"loop_end", 33075},
                                                          {"xfade_samples", 2048},
                                                          {"auto_xfade", false}});
  ASSERT_EQ(baked.status, 200) << baked.body;
  const fs::path baked_file = parse_json(baked.body)["processed_path"].get<std::string>();
  const std::vector<float> heard = decoded(body_file(preview, "preview.wav"));
  EXPECT_EQ(heard, decoded(baked_file));
  // Without this, two routes that both left the sample unchanged would pass the comparison above.
  EXPECT_NE(heard, decoded(wav));

  // The render is stored under a stable name with the body's bytes.
  const std::string rendered = decode_percent(preview.headers["x-audio-rendered-path"]);
  ASSERT_FALSE(rendered.empty());
  EXPECT_EQ(fs::path(rendered).parent_path().filename(), "fx-render-cache");
  EXPECT_EQ(fs::path(rendered).filename().string().rfind("cello.", 0), 0u);
  EXPECT_TRUE(read_file(rendered) == preview.body);
  // The inode identifies the file on disk. A new file renamed over the old one would carry another
  // inode, even with equal bytes, so the check after the second request shows that nothing was
  // stored again.
  struct stat before {};
  ASSERT_EQ(::stat(rendered.c_str(), &before), 0);
  Fetched again = fetch(path_query(wav) + loop + "&loop_crossfade_samples=2048");
  EXPECT_EQ(decode_percent(again.headers["x-audio-rendered-path"]), rendered);
  struct stat after {};
  ASSERT_EQ(::stat(rendered.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // written once
  // Another length that the render ignores, or new content, another name.
  Fetched ignored = fetch(path_query(wav) + loop + "&loop_crossfade_samples=2048&loop_crossfade_ms=5");
  EXPECT_NE(decode_percent(ignored.headers["x-audio-rendered-path"]), rendered);
  EXPECT_TRUE(ignored.body == preview.body);
  // The new sound has the same format and length as the old one, so the size of the file alone
  // could not tell them apart.
  ASSERT_EQ(sh("sox -n -r 44100 -c 2 -b 16 " + q(wav) + " synth 1 sine 200 sine 300 vol 0.4"), 0);
  Fetched changed = fetch(path_query(wav) + loop + "&loop_crossfade_samples=2048");
  EXPECT_NE(decode_percent(changed.headers["x-audio-rendered-path"]), rendered);
  // Three entries are the first render, the one with the extra length and the one of the new
  // content. The repeated request added none, and no temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(rendered).parent_path()), fs::directory_iterator()), 3);

  // A loop wholly before the span is an empty loop at 0: the trimmed audio,
  // still stored.
  Fetched before_span = fetch(path_query(wav) + "&start=40000&loop_start=10&loop_end=20&loop_mode=loop_forward"
                                                "&loop_crossfade_samples=8");
  ASSERT_EQ(before_span.status, 200);
  EXPECT_EQ(decoded(body_file(before_span, "before.wav")), decoded(wav, "trim 40000s"));
  EXPECT_EQ(before_span.headers.count("x-audio-rendered-path"), 1u);
}

}  // namespace
}  // namespace qm::api
