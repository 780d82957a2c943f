/*
 * Turns pattern lines into rules and lets the combined matcher pick the rule that decides a path.
 * Each line is trimmed, stripped of its marks, rewritten as a glob over the path from the root,
 * and compiled. Rules enter the builder in list order, so a rule's position is its rank, and the
 * highest matching position decides an entry.
 */
#include "glob/pattern_set.h"

namespace treesum {
namespace {

// ---------------------------------------------------------------------------------------------
// Pattern lines

// Length of the white-space character that ends `text`, or 0.
size_t trailing_space_length(std::string_view text) {
  if (text.empty()) return 0;
  unsigned char last = static_cast<unsigned char>(text.back());
  if ((last >= 0x09 && last <= 0x0D) || last == 0x20) return 1;
  // UTF-8 sequences of two or three bytes, compared whole so that trimming never cuts a character
  // in half.
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view space : kWide) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

Result<std::optional<PatternRule>> compile_pattern_line(std::string_view text) {
  if (text.empty() || text.front() == '#') return std::optional<PatternRule>();
  // A final escaped space belongs to the pattern, so such a line is not trimmed at all.
  if (!text.ends_with("\\ ")) {
    while (size_t n = trailing_space_length(text)) text.remove_suffix(n);
  }
  if (text.empty()) return std::optional<PatternRule>();
  if (text.size() > kMaxPatternLength) return no_pattern_set_error();

  PatternRule rule;
  rule.pattern_text = std::string(text);
  std::string_view glob = text;
  bool anchored = false;
  bool glob_fixed = false;  // "/" alone after the marks: the empty glob, nothing more applies
  // Only the backslash goes, and the mark behind it stays literal: "\!a" becomes the glob "!a" and
  // is not negated.
  if (glob.starts_with("\\!") || glob.starts_with("\\#")) {
    glob.remove_prefix(1);
  } else {
    if (glob.starts_with('!')) {
      rule.negated = true;
      glob.remove_prefix(1);
    }
    if (glob.starts_with('/')) {
      anchored = true;
      glob.remove_prefix(1);
      glob_fixed = glob.empty();
    }
  }
  std::string glob_text(glob);
  if (!glob_fixed) {
    if (glob_text.ends_with('/')) {
      rule.dir_only = true;
      glob_text.pop_back();
      // With the slash gone, its escape would be left dangling: "a\/" becomes "a".
      if (glob_text.ends_with('\\')) glob_text.pop_back();
    }
    if (!(glob_text.empty() && anchored)) {
      if (!anchored && glob_text.find('/') == std::string::npos && !glob_text.starts_with("**/") &&
          glob_text != "**") {
        glob_text.insert(0, "**/");
      }
      if (glob_text.ends_with("/**")) glob_text += "/*";
    }
  }

  Result<CompiledGlob> compiled = compile_glob(glob_text);
  if (!compiled.ok()) {
    return invalid_argument_error("error parsing glob '" + rule.pattern_text +
                                  "': " + compiled.error().message);
  }
  rule.glob_text = std::move(glob_text);
  rule.regex = std::move(compiled.value().regex);
  rule.tokens = std::move(compiled.value().tokens);
  return std::optional<PatternRule>(std::move(rule));
}

// ---------------------------------------------------------------------------------------------
// The pattern set

Result<std::unique_ptr<PatternSet>> compile_pattern_set(const std::vector<std::string>& patterns) {
  RuleMatcherBuilder builder;
  uint64_t plain_count = 0;
  // An oversized pattern, or a set whose automaton outgrows its limit, leaves no set; every
  // pattern is still parsed, so that a malformed one is reported whatever comes before it.
  bool no_set = false;
  auto add = [&](std::string_view text) -> Status {
    Result<std::optional<PatternRule>> line = compile_pattern_line(text);
    if (!line.ok()) {
      if (line.error().code != ErrorCode::NoPatternSet) return std::move(line).error();
      no_set = true;
      return ok_status();
    }
    if (std::optional<PatternRule>& rule = line.value(); rule && !no_set) {
      if (!rule->negated) ++plain_count;
      no_set = !builder.add(std::move(*rule));
    }
    return ok_status();
  };
  for (const std::string& pattern : patterns) TRY(add(pattern));
  // Added last, it has the highest position, so no caller pattern can override it; being negated,
  // it leaves plain_count alone.
  TRY(add("!.git/**"));
  if (no_set) return no_pattern_set_error();

  std::unique_ptr<RuleMatcher> matcher = builder.finish();
  if (!matcher) return no_pattern_set_error();
  return std::make_unique<PatternSet>(std::move(matcher), plain_count);
}

Decision decide_entry(const PatternSet& set, std::string_view path, bool is_dir) {
  int position = set.matcher().last_match(path, is_dir);
  if (position >= 0) {
    // Plain patterns select and "!" removes: with "*.ts" then "!a.ts", the path "a.ts" matches
    // positions 0 and 1, and 1 excludes it.
    return set.matcher().rule(static_cast<size_t>(position)).negated ? Decision::Exclude
                                                                     : Decision::Include;
  }
  // Once a plain pattern exists, an unmatched file is excluded. An unmatched directory stays
  // undecided, since files below it may still match: "*.ts" says nothing about "src".
  return !is_dir && set.plain_count() > 0 ? Decision::Exclude : Decision::NoDecision;
}

}  // namespace treesum
