// Arbitrary bytes into the glob language and the pattern set: nothing may crash or trip a
// sanitizer, every compiled expression must be accepted by RE2, and the combined matcher must
// answer for every rule what the rule's own expression answers.
//
// Input: lines separated by "\n". The whole input is also tried as one glob. All lines but the
// last are pattern lines; the last line holds candidate paths separated by "\t".
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "glob/glob.h"
#include "glob/pattern_set.h"

namespace {

using treesum::compile_glob;
using treesum::compile_pattern_line;
using treesum::CompiledGlob;
using treesum::PatternRule;
using treesum::Result;

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

void check_glob(std::string_view text) {
  Result<CompiledGlob> glob = compile_glob(text);
  if (!glob.ok()) {
    if (glob.error().message.empty()) __builtin_trap();
    return;
  }
  RE2 own(glob.value().regex, treesum::glob_engine_options(8 << 20));
  if (!own.ok()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_glob(input);

  std::vector<std::string_view> lines = split(input, '\n');
  std::vector<std::string_view> paths = split(lines.back(), '\t');
  lines.pop_back();

  std::vector<std::string> patterns(lines.begin(), lines.end());
  auto set = treesum::compile_pattern_set(patterns);
  if (set.ok() && set.value()) {
    for (std::string_view path : paths) {
      treesum::decide_entry(*set.value(), path, false);
      treesum::decide_entry(*set.value(), path, true);
    }
  }

  std::vector<PatternRule> rules;
  for (std::string_view line : lines) {
    check_glob(line);
    auto outcome = compile_pattern_line(line);
    if (outcome.ok() && outcome.value()) rules.push_back(*outcome.value());
  }
  std::vector<std::unique_ptr<RE2>> own;
  for (const PatternRule& rule : rules) {
    own.push_back(std::make_unique<RE2>(rule.regex, treesum::glob_engine_options(8 << 20)));
    if (!own.back()->ok()) __builtin_trap();
  }
  for (bool failing : {false, true}) {
    auto matcher =
        treesum::RuleMatcher::build(rules, treesum::MatcherOptions{.fail_automaton = failing});
    if (!matcher) continue;
    std::vector<int> got;
    for (std::string_view path : paths) {
      matcher->all_matches(path, got);
      std::vector<int> expected;
      int expected_file = -1;
      for (size_t k = 0; k < rules.size(); ++k) {
        if (!RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *own[k])) continue;
        expected.push_back(static_cast<int>(k));
        if (!rules[k].dir_only) expected_file = static_cast<int>(k);
      }
      int expected_dir = expected.empty() ? -1 : expected.back();
      if (got != expected) __builtin_trap();
      if (matcher->last_match(path, true) != expected_dir) __builtin_trap();
      if (matcher->last_match(path, false) != expected_file) __builtin_trap();
    }
  }
  return 0;
}
