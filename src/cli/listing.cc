#include "cli/listing.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "cli/output.h"

namespace treesum::cli {
namespace {

std::optional<DigestKind> kind_of_hex(std::string_view digest) {
  if (digest.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  if (digest.size() == 16) return DigestKind::Xxh3;
  if (digest.size() == 40) return DigestKind::Git;
  return std::nullopt;
}

// One record, or false when it has none of the printed shapes.
bool parse_record(std::string_view record, ListedFile* file, bool* known_kind) {
  bool escaped = !record.empty() && record[0] == '\\';
  if (escaped) record.remove_prefix(1);
  std::string_view path, digest;
  std::optional<DigestKind> tagged;
  for (DigestKind kind : {DigestKind::Xxh3, DigestKind::Git}) {
    std::string opening = std::string(tag_of(kind)) + " (";
    if (record.substr(0, opening.size()) != opening) continue;
    size_t close = record.rfind(") = ");
    if (close == std::string_view::npos || close < opening.size()) return false;
    path = record.substr(opening.size(), close - opening.size());
    digest = record.substr(close + 4);
    tagged = kind;
  }
  file->tagged = tagged.has_value();
  if (!tagged) {
    size_t gap = record.find("  ");
    if (gap == std::string_view::npos) return false;
    digest = record.substr(0, gap);
    path = record.substr(gap + 2);
  }
  if (escaped) {
    if (!unescape_path(path, &file->path)) return false;
  } else {
    file->path.assign(path);
  }
  if (digest == "null") {
    file->digest.reset();
    if (tagged) file->kind = *tagged;
    *known_kind = tagged.has_value();
    return true;
  }
  std::optional<DigestKind> kind = kind_of_hex(digest);
  if (!kind || (tagged && *tagged != *kind)) return false;
  file->kind = *kind;
  file->digest.emplace(digest);
  *known_kind = true;
  return true;
}

Error malformed(std::string_view name, std::string_view what) {
  return invalid_argument_error(std::string(name) + ": " + std::string(what) + "; " +
                                std::string(kListingsChecked));
}

// The text of a JSON document in which each escape \udcHH of a byte (HH from 80 to ff) that
// does not end a surrogate pair is \u0000\u00HH instead: the parser refuses a lone surrogate,
// and no path holds a NUL.
std::string byte_escapes_as_nul_pairs(std::string_view text) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // Whether `escape` is \uXXXX with its first two hexadecimal digits in `first` and `second`.
  auto is_escape = [&](std::string_view escape, std::string_view first, std::string_view second) {
    return escape.size() == 6 && escape[1] == 'u' && first.find(escape[2]) != first.npos &&
           second.find(escape[3]) != second.npos && hex(escape[4]) && hex(escape[5]);
  };
  std::string out;
  out.reserve(text.size());
  bool after_high = false;  // the escape just copied was a high surrogate's
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      after_high = false;
      continue;
    }
    std::string_view escape = text.substr(i, 6);
    if (!after_high && is_escape(escape, "dD", "cC") &&
        std::string_view("89abcdefABCDEF").find(escape[4]) != std::string_view::npos) {
      out.append("\\u0000\\u00");
      out.append(escape.substr(4, 2));
      i += 5;
      after_high = false;
    } else if (is_escape(escape, "dD", "89abAB")) {
      out.append(escape);
      i += 5;
      after_high = true;
    } else {
      out.append(escape.substr(0, 2));
      ++i;
      after_high = false;
    }
  }
  return out;
}

// `key` with each NUL and the U+0080 to U+00FF after it turned back into that byte; false for a
// NUL of any other kind.
bool restore_bytes(std::string& key) {
  if (key.find('\0') == std::string::npos) return true;
  std::string bytes;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] != '\0') {
      bytes.push_back(key[i]);
      continue;
    }
    auto lead = static_cast<unsigned char>(i + 1 < key.size() ? key[i + 1] : 0);
    if (i + 2 >= key.size() || (lead != 0xc2 && lead != 0xc3)) return false;
    auto trail = static_cast<unsigned char>(key[i + 2]);
    bytes.push_back(static_cast<char>(((lead & 0x03) << 6) | (trail & 0x3f)));
    i += 2;
  }
  key = std::move(bytes);
  return true;
}

Result<Listing> parse_json(std::string_view text, std::string_view name) {
  nlohmann::json document = nlohmann::json::parse(byte_escapes_as_nul_pairs(text), nullptr,
                                                  /*allow_exceptions=*/false);
  if (document.is_array()) return malformed(name, "the JSON array holds no digests");
  if (!document.is_object())
    return malformed(name, "the JSON document is not an object of digests");
  Listing listing;
  listing.files.reserve(document.size());
  for (auto& [key, value] : document.items()) {
    ListedFile file;
    file.path = key;
    if (!restore_bytes(file.path)) {
      return malformed(name, "the key '" + key + "' holds a NUL byte");
    }
    if (value.is_string()) {
      const std::string& digest = value.get_ref<const std::string&>();
      std::optional<DigestKind> kind = kind_of_hex(digest);
      if (!kind) return malformed(name, "the value of '" + file.path + "' is not a digest");
      file.kind = *kind;
      file.digest = digest;
    } else if (!value.is_null()) {
      return malformed(name, "the value of '" + file.path + "' is not a digest");
    }
    listing.files.push_back(std::move(file));
  }
  return listing;
}

}  // namespace

std::string_view tag_of(DigestKind kind) {
  return kind == DigestKind::Xxh3 ? "XXH3" : "GIT";
}

Result<Listing> parse_listing(std::string_view text, bool null_records, std::string_view name) {
  if (!null_records && text.find('\0') != std::string_view::npos) {
    return invalid_argument_error(std::string(name) +
                                  ": the records end in NUL bytes; read it with -0");
  }
  if (null_records && !text.empty() && text.find('\0') == std::string_view::npos &&
      text.find('\n') != std::string_view::npos) {
    return invalid_argument_error(std::string(name) +
                                  ": the records end in line breaks; read it without -0");
  }
  size_t start = text.find_first_not_of(" \t\r\n");
  // No line of a listing begins with a bracket: glob's JSON array is refused as JSON.
  if (!null_records && start != std::string_view::npos &&
      (text[start] == '{' || text[start] == '[')) {
    return parse_json(text, name);
  }
  Listing listing;
  std::vector<ListedFile>& files = listing.files;
  std::vector<size_t> unknown;  // "null" entries whose kind the others decide
  std::optional<DigestKind> listing_kind;
  char terminator = null_records ? '\0' : '\n';
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find(terminator, begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view record = text.substr(begin, end - begin);
    begin = end + 1;
    // A CR of the path itself is escaped; one at the end of a line is a CR LF line ending.
    if (!null_records && !record.empty() && record.back() == '\r') record.remove_suffix(1);
    if (record.empty()) continue;
    ListedFile file;
    bool known_kind = false;
    if (!parse_record(record, &file, &known_kind)) {
      ++listing.malformed;
      continue;
    }
    if (known_kind && !listing_kind) listing_kind = file.kind;
    if (!known_kind) unknown.push_back(files.size());
    files.push_back(std::move(file));
  }
  for (size_t i : unknown) files[i].kind = listing_kind.value_or(DigestKind::Git);
  return listing;
}

}  // namespace treesum::cli
