#pragma once
// TX16Wx documents for tests and fuzz seeds: programs, wave matrices and
// performances assembled from element and attribute lists, prefixed "tx:"
// or bare, in the TX16Wx namespace, another one or none, as UTF-8 or
// UTF-16; and small WAV files written by libsndfile.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace qm::formats::tx16wx::fixture {

struct El {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<El> children;
};

enum class Ns { Tx, Other, None };

struct Style {
  bool prefixed = true;  // "tx:" on every element and attribute
  Ns ns = Ns::Tx;
  bool utf16 = false;   // UTF-16LE with a byte-order mark
  std::string comment;  // a comment placed before the root element
};

// The document text (bytes) of `root`; `kind` names the namespace's last
// part ("program", "wavematrix", "performance").
std::string document(const std::string& kind, const El& root, const Style& style = {});

// Shorthands for the common elements.
El wave(const std::string& id, const std::string& path, const std::string& root = "C4");
El looped_wave(const std::string& id, const std::string& path, const std::string& root, long start, long end);
El bounds(const std::string& low_key, const std::string& high_key, int low_vel = 1, int high_vel = 127);
El region(const std::vector<std::pair<std::string, std::string>>& attrs, const std::vector<El>& children = {});
El group(const std::vector<std::pair<std::string, std::string>>& attrs, const std::vector<El>& regions);
El program(const std::string& name, const std::vector<El>& children);
// A matrix of rows (row value, the wave id of each cell) over `waves`.
El matrix(const std::string& name, const std::vector<El>& waves,
          const std::vector<std::pair<int, std::vector<std::string>>>& rows, const std::string& y_source = "Vel");

void write_file(const std::filesystem::path& path, const std::string& bytes);
// A mono or stereo 16-bit WAV of `frames` frames of a quiet tone.
void write_wav(const std::filesystem::path& path, int frames = 1000, int rate = 44100, int channels = 1);

}  // namespace qm::formats::tx16wx::fixture
