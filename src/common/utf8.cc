#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace treesum {
namespace {

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed; in that case
// `*subpart` is the length of its maximal ill-formed subpart (at least 1).
size_t sequence_length(std::string_view s, size_t i, size_t* subpart) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *subpart = 1;
    return 0;
  }
  size_t k = 1;
  for (; k < length && i + k < s.size(); ++k) {
    uint8_t b = byte(i + k);
    bool in_range = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!in_range) break;
  }
  if (k == length) return length;
  *subpart = k;
  return 0;
}

}  // namespace

std::optional<size_t> first_invalid_utf8(std::string_view bytes) {
  size_t i = 0;
  // Paths are nearly always ASCII: skip eight ASCII bytes at a time.
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  while (i < bytes.size()) {
    while (i + 8 <= bytes.size()) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & kHighBits) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    size_t subpart = 0;
    size_t length = sequence_length(bytes, i, &subpart);
    if (length == 0) return i;
    i += length;
  }
  return std::nullopt;
}

std::string to_text_lossy(std::string bytes) {
  auto invalid = first_invalid_utf8(bytes);
  if (!invalid) return bytes;
  std::string text(bytes, 0, *invalid);
  size_t i = *invalid;
  while (i < bytes.size()) {
    size_t subpart = 0;
    size_t length = sequence_length(bytes, i, &subpart);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      i += subpart;
    } else {
      text.append(bytes, i, length);
      i += length;
    }
  }
  return text;
}

}  // namespace treesum
