// libsndfile's format and subtype codes by the names callers give them.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include <sndfile.h>

#include "common/text.hpp"
#include "model/audio_convert.hpp"

namespace qm::model {
namespace {

// One row of the lookup tables below. The view points at a string literal, so it stays valid for
// the whole program.
struct NameCode {
  std::string_view name;
  int code;
};

// Searched from either side, by code or by name, with the first match winning, so names and codes
// must both stay unique. Names must be upper case, because lookups raise the query to upper case
// before comparing. "MP3" stands for SF_FORMAT_MPEG, the one entry whose name differs from
// libsndfile's constant.
constexpr NameCode FORMATS[] = {
    {"WAV", SF_FORMAT_WAV},     {"AIFF", SF_FORMAT_AIFF},   {"AU", SF_FORMAT_AU},     {"RAW", SF_FORMAT_RAW},
    {"PAF", SF_FORMAT_PAF},     {"SVX", SF_FORMAT_SVX},     {"NIST", SF_FORMAT_NIST}, {"VOC", SF_FORMAT_VOC},
    {"IRCAM", SF_FORMAT_IRCAM}, {"W64", SF_FORMAT_W64},     {"MAT4", SF_FORMAT_MAT4}, {"MAT5", SF_FORMAT_MAT5},
    {"PVF", SF_FORMAT_PVF},     {"XI", SF_FORMAT_XI},       {"HTK", SF_FORMAT_HTK},   {"SDS", SF_FORMAT_SDS},
    {"AVR", SF_FORMAT_AVR},     {"WAVEX", SF_FORMAT_WAVEX}, {"SD2", SF_FORMAT_SD2},   {"FLAC", SF_FORMAT_FLAC},
    {"CAF", SF_FORMAT_CAF},     {"WVE", SF_FORMAT_WVE},     {"OGG", SF_FORMAT_OGG},   {"MPC2K", SF_FORMAT_MPC2K},
    {"RF64", SF_FORMAT_RF64},   {"MP3", SF_FORMAT_MPEG},
};

// Follows the same rules as FORMATS. A subtype left out here has no name and cannot be asked for
// by name.
constexpr NameCode SUBTYPES[] = {
    {"PCM_S8", SF_FORMAT_PCM_S8},
    {"PCM_16", SF_FORMAT_PCM_16},
    {"PCM_24", SF_FORMAT_PCM_24},
    {"PCM_32", SF_FORMAT_PCM_32},
    {"PCM_U8", SF_FORMAT_PCM_U8},
    {"FLOAT", SF_FORMAT_FLOAT},
    {"DOUBLE", SF_FORMAT_DOUBLE},
    {"ULAW", SF_FORMAT_ULAW},
    {"ALAW", SF_FORMAT_ALAW},
    {"IMA_ADPCM", SF_FORMAT_IMA_ADPCM},
    {"MS_ADPCM", SF_FORMAT_MS_ADPCM},
    {"GSM610", SF_FORMAT_GSM610},
    {"VOX_ADPCM", SF_FORMAT_VOX_ADPCM},
    {"NMS_ADPCM_16", SF_FORMAT_NMS_ADPCM_16},
    {"NMS_ADPCM_24", SF_FORMAT_NMS_ADPCM_24},
    {"NMS_ADPCM_32", SF_FORMAT_NMS_ADPCM_32},
    {"G721_32", SF_FORMAT_G721_32},
    {"G723_24", SF_FORMAT_G723_24},
    {"G723_40", SF_FORMAT_G723_40},
    {"DWVW_12", SF_FORMAT_DWVW_12},
    {"DWVW_16", SF_FORMAT_DWVW_16},
    {"DWVW_24", SF_FORMAT_DWVW_24},
    {"DWVW_N", SF_FORMAT_DWVW_N},
    {"DPCM_8", SF_FORMAT_DPCM_8},
    {"DPCM_16", SF_FORMAT_DPCM_16},
    {"VORBIS", SF_FORMAT_VORBIS},
    {"OPUS", SF_FORMAT_OPUS},
    {"ALAC_16", SF_FORMAT_ALAC_16},
    {"ALAC_20", SF_FORMAT_ALAC_20},
    {"ALAC_24", SF_FORMAT_ALAC_24},
    {"ALAC_32", SF_FORMAT_ALAC_32},
    {"MPEG_LAYER_I", SF_FORMAT_MPEG_LAYER_I},
    {"MPEG_LAYER_II", SF_FORMAT_MPEG_LAYER_II},
    {"MPEG_LAYER_III", SF_FORMAT_MPEG_LAYER_III},
};

}  // namespace

// ---- libsndfile names -------------------------------------------------------

std::optional<std::string> sndfile_format_name(int format) {
  // A format value combines container, subtype and byte order, so the mask is needed before
  // comparing. SF_FORMAT_WAV | SF_FORMAT_PCM_16 is reduced to SF_FORMAT_WAV and gives "WAV".
  const int major = format & SF_FORMAT_TYPEMASK;
  for (const auto& f : FORMATS)
    if (f.code == major) return std::string(f.name);
  return std::nullopt;
}

std::optional<std::string> sndfile_subtype_name(int format) {
  // Keeps only the sample coding: the same combined WAV value gives "PCM_16" here. A value with no
  // subtype bits set matches no row and gives nullopt.
  const int sub = format & SF_FORMAT_SUBMASK;
  for (const auto& s : SUBTYPES)
    if (s.code == sub) return std::string(s.name);
  return std::nullopt;
}

// Ignores case but needs the whole name: "wav" finds WAV and never WAVEX. The code holds the
// container bits alone, so a subtype code still has to be combined with it to describe a file.
std::optional<int> sndfile_format_code(std::string_view name) {
  const std::string upper = to_upper(name);
  for (const auto& f : FORMATS)
    if (f.name == upper) return f.code;
  return std::nullopt;
}

// The counterpart for the sample coding: "pcm_24" gives SF_FORMAT_PCM_24, with no container bits.
std::optional<int> sndfile_subtype_code(std::string_view name) {
  const std::string upper = to_upper(name);
  for (const auto& s : SUBTYPES)
    if (s.name == upper) return s.code;
  return std::nullopt;
}

std::optional<std::string> pcm_for_coded_subtype(std::string_view subtype) {
  static constexpr std::string_view CODED[] = {"ULAW",         "ALAW",      "IMA_ADPCM",    "MS_ADPCM",
                                               "GSM610",       "VOX_ADPCM", "NMS_ADPCM_16", "NMS_ADPCM_24",
                                               "NMS_ADPCM_32", "G721_32",   "G723_24",      "G723_40"};
  // Compared exactly, without changing case, so the argument must be spelled as
  // sndfile_subtype_name returns it: "ULAW" gives "PCM_16", "ulaw" gives nullopt.
  for (std::string_view coded : CODED)
    if (subtype == coded) return std::string("PCM_16");
  return std::nullopt;
}

bool is_float_subtype(std::string_view subtype) {
  std::string upper(subtype);
  // The cast to unsigned char matters because std::toupper is undefined for negative values, which
  // a plain char above 127 can be.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return std::find(FLOAT_SUBTYPES.begin(), FLOAT_SUBTYPES.end(), upper) != FLOAT_SUBTYPES.end();
}

std::string float_storage_for(std::string_view subtype) {
  std::string upper(subtype);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Everything but "DOUBLE" ends up as "FLOAT", unknown names included: "double" gives "DOUBLE",
  // "PCM_32" gives "FLOAT".
  return upper == "DOUBLE" ? "DOUBLE" : "FLOAT";
}

}  // namespace qm::model
