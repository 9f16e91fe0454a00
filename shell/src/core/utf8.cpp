/*
 * Checks, repairs and cuts UTF-8 held as plain bytes. Validity is judged in sequence_length, which
 * gives either the length of one well-formed sequence or the number of bytes to skip; the check
 * stops at the first failure, while the lossy copy replaces it and goes on. Trimming also decodes
 * the characters it meets, and utf8_prefix only looks for bytes that start one. The returned views
 * point into the caller's text, which must outlive them.
 */
#include "core/utf8.hpp"

#include <cstdint>

namespace mirval {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at pos, or 0 when the sequence is ill-formed; `bad` then gets
// the length of its maximal subpart (at least 1), which is replaced as one unit.
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out: they could only start an overlong form of an ASCII character.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // After E0 a lower second byte would be overlong; after ED a higher one would encode a
    // surrogate. F0 and F4 below are narrowed likewise, against overlong forms and values above
    // U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return 0;
    const unsigned char c = byte(pos + i);
    const bool fits = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!fits) return 0;
    // For E2 82 41 the 82 fits and sets bad to 2, then 41 fails: two bytes become one replacement
    // and 41 is read afresh.
    bad = i + 1;
  }
  return need + 1;
}

char32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  if (len == 1) return byte(pos);
  // The mask strips the length bits of the lead byte. E2 82 AC has len 3, so the mask is 0x0F and
  // the value grows 0x2, 0x82, 0x20AC.
  char32_t cp = byte(pos) & (0xFFu >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (byte(pos + i) & 0x3Fu);
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t len = sequence_length(bytes, pos, bad);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t bad = 0;
  std::size_t run = 0;  // start of the well-formed stretch not yet copied
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (const std::size_t len = sequence_length(bytes, pos, bad)) {
      pos += len;
      continue;
    }
    out.append(bytes.substr(run, pos - run)).append(kReplacement);
    pos += bad;
    run = pos;
  }
  out.append(bytes.substr(run));
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t bad = 0;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = sequence_length(text, begin, bad);
    if (len == 0 || !is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    // The length must reach exactly to end, so stray continuation bytes stop the trimming.
    const std::size_t len = sequence_length(text, start, bad);
    if (len != end - start || !is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (is_continuation(text[pos])) continue;
    // Cuts at the start of character count + 1, so a character is kept with all its bytes.
    if (seen == count) return text.substr(0, pos);
    ++seen;
  }
  return text;
}

}  // namespace mirval
