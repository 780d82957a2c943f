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

// `bytes` as text: every maximal ill-formed subpart is replaced by one U+FFFD, the
// replacement practice the Unicode standard recommends. Valid input comes back unchanged.
std::string to_text_lossy(std::string bytes);

}  // namespace treesum
