// UTF-8 checks and the lossy conversion of byte strings (file names) into text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace treesum {

// Byte offset of the first ill-formed sequence in `bytes`, or nullopt when all of it is UTF-8
// (surrogates and overlong forms are ill-formed, as the Unicode standard says).
std::optional<size_t> first_invalid_utf8(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) {
  return !first_invalid_utf8(bytes);
}

// Length of the run of ASCII bytes (below 0x80) that `bytes` begins with; read eight at a time,
// since paths are nearly always ASCII.
size_t ascii_prefix_length(std::string_view bytes);

inline bool is_ascii(std::string_view bytes) {
  return ascii_prefix_length(bytes) == bytes.size();
}

// The well-formed sequence that begins at `bytes[i]` (i < bytes.size()): its code point and its
// length in bytes; length 0 when the sequence there is ill-formed or cut off by the end.
struct Utf8Sequence {
  char32_t code_point;
  size_t length;
};
Utf8Sequence decode_utf8_at(std::string_view bytes, size_t i);

// Checks a byte string that arrives in pieces, as `is_valid_utf8` checks a whole one: a
// sequence may be split between pieces. Holds at most three bytes; allocates nothing.
class Utf8Stream {
 public:
  // False once the bytes given so far hold an ill-formed sequence (and from then on).
  bool add(std::string_view piece);
  // Whether the bytes given so far are well-formed UTF-8 as a whole: nothing ill-formed, and
  // no sequence left incomplete.
  bool valid() const { return !failed_ && held_size_ == 0; }

 private:
  char held_[4] = {};  // the incomplete sequence at the end of the bytes so far
  size_t held_size_ = 0;
  bool failed_ = false;
};

// `bytes` as text: every maximal ill-formed subpart is replaced by one U+FFFD, the
// replacement practice the Unicode standard recommends. Valid input comes back unchanged.
std::string to_text_lossy(std::string bytes);

}  // namespace treesum
