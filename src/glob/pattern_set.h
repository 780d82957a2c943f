// Pattern lines and rules; the caller's pattern set and its decisions.
//
// A pattern line (from a caller or from an ignore file) becomes at most one `PatternRule`
// (pattern_rule.h; the `RuleMatcher` of rule_matcher.h answers, for one candidate path, which
// rules match). A `PatternSet` is the caller's rules plus the fixed rule "!.git/**";
// `decide_entry` gives an entry's `Decision`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "glob/glob.h"
#include "glob/pattern_rule.h"
#include "glob/rule_matcher.h"

namespace treesum {

enum class Decision { Include, Exclude, NoDecision };

// The longest pattern text that compiles. Parsing costs some 70 bytes per byte of glob, and a
// set's expressions stop fitting the matcher's size budget at about this much text
// (kMaxAutomatonText, rule_automaton.h), so a longer line is refused before anything is built from
// it: no line costs more than a fixed amount of memory, however long it is.
inline constexpr size_t kMaxPatternLength = 600'000;

// The rule of one pattern line; nullopt for an empty, blank or comment line. Errors: a malformed
// glob (InvalidArgument, "error parsing glob '" + pattern_text + "': " + reason, the reason one
// of the glob language's texts); a pattern text longer than kMaxPatternLength (NoPatternSet: like
// a set that does not fit the matcher's budget it has no reason text, so a caller's pattern set
// is then not built, and an ignore line is skipped).
Result<std::optional<PatternRule>> compile_pattern_line(std::string_view text);

// The caller's rules for one call, plus the fixed rule "!.git/**" last. Immutable once
// compiled; shared read-only by every walker thread.
class PatternSet {
 public:
  PatternSet(std::unique_ptr<RuleMatcher> matcher, uint64_t plain_count)
      : matcher_(std::move(matcher)), plain_count_(plain_count) {}

  const RuleMatcher& matcher() const { return *matcher_; }
  uint64_t plain_count() const { return plain_count_; }  // rules that are not negated

 private:
  std::unique_ptr<RuleMatcher> matcher_;
  uint64_t plain_count_;
};

// Compiles the caller's patterns; never null. Errors: the first malformed pattern, as
// compile_pattern_line gives it; else NoPatternSet when the combined matcher cannot be built or
// a pattern is oversized.
Result<std::unique_ptr<PatternSet>> compile_pattern_set(const std::vector<std::string>& patterns);

// The decision for one entry below the root: `path` is its path from the root ("src/a.ts"), the
// form in which entries are matched; `is_dir` the entry's own type. Thread-safe.
Decision decide_entry(const PatternSet& set, std::string_view path, bool is_dir);

}  // namespace treesum
