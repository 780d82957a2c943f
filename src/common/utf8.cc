#include "common/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace treesum {
namespace {

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed; in that case
// `*subpart` is the length of its maximal ill-formed subpart (at least 1), and `*cut_off` tells
// whether that subpart is a well-formed beginning that the end of `s` cuts off. `*code_point` is
// the sequence's value when it is well-formed.
size_t sequence_length(std::string_view s, size_t i, size_t* subpart, bool* cut_off = nullptr,
                       char32_t* code_point = nullptr) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t lead = byte(i);
  if (lead < 0x80) {
    if (code_point) *code_point = lead;
    return 1;
  }
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *subpart = 1;
    if (cut_off) *cut_off = false;
    return 0;
  }
  size_t k = 1;
  for (; k < length && i + k < s.size(); ++k) {
    uint8_t b = byte(i + k);
    bool in_range = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!in_range) break;
    value = (value << 6) | (b & 0x3F);
  }
  if (k == length) {
    if (code_point) *code_point = value;
    return length;
  }
  *subpart = k;
  if (cut_off) *cut_off = i + k == s.size();
  return 0;
}

}  // namespace

size_t ascii_prefix_length(std::string_view bytes) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & kHighBits) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

std::optional<size_t> first_invalid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    i += ascii_prefix_length(bytes.substr(i));
    if (i >= bytes.size()) break;
    size_t subpart = 0;
    size_t length = sequence_length(bytes, i, &subpart);
    if (length == 0) return i;
    i += length;
  }
  return std::nullopt;
}

Utf8Sequence decode_utf8_at(std::string_view bytes, size_t i) {
  size_t subpart = 0;
  char32_t code_point = 0;
  size_t length = sequence_length(bytes, i, &subpart, nullptr, &code_point);
  return Utf8Sequence{length == 0 ? 0 : code_point, length};
}

bool Utf8Stream::add(std::string_view piece) {
  if (failed_) return false;
  if (held_size_ > 0) {
    // Complete the held sequence from the piece's first bytes; a lead byte says how many
    // follow, so at most three are taken.
    char joined[4];
    std::memcpy(joined, held_, held_size_);
    size_t taken = std::min(piece.size(), sizeof joined - held_size_);
    std::memcpy(joined + held_size_, piece.data(), taken);
    std::string_view sequence(joined, held_size_ + taken);
    size_t subpart = 0;
    bool cut_off = false;
    size_t length = sequence_length(sequence, 0, &subpart, &cut_off);
    if (length == 0) {
      if (!cut_off) return !(failed_ = true);
      std::memcpy(held_, joined, sequence.size());
      held_size_ = sequence.size();
      return true;
    }
    piece.remove_prefix(length - held_size_);
    held_size_ = 0;
  }
  std::optional<size_t> invalid = first_invalid_utf8(piece);
  if (!invalid) return true;
  size_t subpart = 0;
  bool cut_off = false;
  sequence_length(piece, *invalid, &subpart, &cut_off);
  if (!cut_off) return !(failed_ = true);
  held_size_ = piece.size() - *invalid;
  std::memcpy(held_, piece.data() + *invalid, held_size_);
  return true;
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
