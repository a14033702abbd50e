#pragma once
// Every container and sample format this libsndfile writes, as it lists
// them itself, so a table over source formats grows with the library.
#include <sndfile.h>

#include <string>
#include <vector>

namespace qm::test {

struct SoundFormat {
  int code = 0;           // libsndfile's combined format value
  std::string extension;  // the container's usual file extension
};

// The headerless container is left out: no sample can be named by itself.
inline std::vector<SoundFormat> every_written_sound_format() {
  std::vector<SoundFormat> out;
  int majors = 0, subtypes = 0;
  sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &majors, sizeof(int));
  sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE_COUNT, &subtypes, sizeof(int));
  for (int m = 0; m < majors; ++m) {
    SF_FORMAT_INFO major{};
    major.format = m;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &major, sizeof(major));
    if ((major.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RAW) continue;
    for (int t = 0; t < subtypes; ++t) {
      SF_FORMAT_INFO sub{};
      sub.format = t;
      sf_command(nullptr, SFC_GET_FORMAT_SUBTYPE, &sub, sizeof(sub));
      SF_INFO probe{};
      probe.samplerate = 44100;
      probe.channels = 1;
      probe.format = major.format | sub.format;
      if (sf_format_check(&probe) != 0) out.push_back({probe.format, major.extension});
    }
  }
  return out;
}

}  // namespace qm::test
