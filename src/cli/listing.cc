#include "cli/listing.h"

#include <nlohmann/json.hpp>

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
  return invalid_argument_error(std::string(name) + ": " + std::string(what) +
                                " is not what treesum prints");
}

Result<std::vector<ListedFile>> parse_json(std::string_view text, std::string_view name) {
  nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return malformed(name, "the JSON document");
  std::vector<ListedFile> files;
  files.reserve(document.size());
  for (auto& [key, value] : document.items()) {
    ListedFile file;
    file.path = key;
    if (value.is_string()) {
      const std::string& digest = value.get_ref<const std::string&>();
      std::optional<DigestKind> kind = kind_of_hex(digest);
      if (!kind) return malformed(name, "the value of '" + key + "'");
      file.kind = *kind;
      file.digest = digest;
    } else if (!value.is_null()) {
      return malformed(name, "the value of '" + key + "'");
    }
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

std::string_view tag_of(DigestKind kind) {
  return kind == DigestKind::Xxh3 ? "XXH3" : "GIT";
}

Result<std::vector<ListedFile>> parse_listing(std::string_view text, bool null_records,
                                              std::string_view name) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (!null_records && start != std::string_view::npos && text[start] == '{') {
    return parse_json(text, name);
  }
  std::vector<ListedFile> files;
  std::vector<size_t> unknown;  // "null" entries whose kind the others decide
  std::optional<DigestKind> listing_kind;
  char terminator = null_records ? '\0' : '\n';
  size_t number = 0;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find(terminator, begin);
    if (end == std::string_view::npos) end = text.size();
    std::string_view record = text.substr(begin, end - begin);
    begin = end + 1;
    ++number;
    // A CR of the path itself is escaped; one at the end of a line is a CR LF line ending.
    if (!null_records && !record.empty() && record.back() == '\r') record.remove_suffix(1);
    if (record.empty()) continue;
    ListedFile file;
    bool known_kind = false;
    if (!parse_record(record, &file, &known_kind)) {
      return malformed(name, "record " + std::to_string(number));
    }
    if (known_kind && !listing_kind) listing_kind = file.kind;
    if (!known_kind) unknown.push_back(files.size());
    files.push_back(std::move(file));
  }
  for (size_t i : unknown) files[i].kind = listing_kind.value_or(DigestKind::Git);
  return files;
}

}  // namespace treesum::cli
