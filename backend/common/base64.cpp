/*
 * Converts bytes to base64 and back through OpenSSL's EVP block calls, which work on whole groups
 * of four characters. Decoding therefore filters and checks the text first, then corrects the
 * length OpenSSL reports.
 */
#include "common/base64.hpp"

#include <openssl/evp.h>

#include "common/errors.hpp"

namespace qm {

namespace {

bool alphabet_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock writes a terminating NUL after the text.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this cuts it off: one input byte gives a buffer of 5
  // and n = 4.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (alphabet_char(c) || c == '=') clean += c;
  }
  const auto first_pad = clean.find('=');
  std::size_t pads = 0;
  if (first_pad != std::string::npos) {
    pads = clean.size() - first_pad;
    // Counting from the first '=' to the end also covers data after padding, so "QQ=A" is refused
    // here.
    if (pads > 2 || clean.find_first_not_of('=', first_pad) != std::string::npos) {
      throw ValueError("Invalid base64-encoded string");
    }
  }
  if (clean.size() % 4 != 0) throw ValueError("Incorrect padding");
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) throw ValueError("Invalid base64-encoded string");
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" yields n = 3, and taking off 2 pads
  // leaves one byte.
  out.resize(static_cast<std::size_t>(n) - pads);
  return out;
}

}  // namespace qm
