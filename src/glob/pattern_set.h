// Pattern lines and rules; the caller's pattern set and its decisions.
//
// A pattern line (from a caller or from an ignore file) becomes at most one `PatternRule`
// (pattern_rule.h; the `RuleMatcher` of rule_matcher.h answers, for one candidate path, which
// rules match). A `PatternSet` is the caller's rules plus the fixed rule "!.git/**";
// `decide_entry` gives an entry's `Decision`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "glob/glob.h"
#include "glob/pattern_rule.h"
#include "glob/rule_matcher.h"

namespace treesum {

enum class Decision { Include, Exclude, NoDecision };

struct PatternError {
  std::string pattern;  // the rule's pattern_text
  std::string reason;   // one of the glob language's reason texts
};

// The longest pattern text that compiles. Parsing costs some 70 bytes per byte of glob, and a
// set's expressions stop fitting the matcher's size budget at about this much text
// (kMaxAutomatonText, rule_automaton.h), so a longer line is refused before anything is built from
// it: no line costs more than a fixed amount of memory, however long it is.
inline constexpr size_t kMaxPatternLength = 600'000;

// A line whose pattern text is longer than kMaxPatternLength. Like a set that does not fit the
// matcher's budget it has no reason text: a caller's pattern set is then not built, an ignore
// line is skipped.
struct OversizedLine {};

// An empty, blank or comment line gives no rule (monostate).
using LineOutcome = std::variant<std::monostate, PatternRule, PatternError, OversizedLine>;
LineOutcome compile_pattern_line(std::string_view text);

// The form in which entries are matched, `walker_path` relative to `root`: one leading "./" is
// dropped; when `root` denotes the current directory however spelled (".", "./.", ".//"), so
// are the "." components and separators that follow; otherwise a path holding a "/" then loses
// a leading `root` and one "/" after it. A view into `walker_path`.
std::string_view candidate_path(std::string_view walker_path, std::string_view root);

// The caller's rules for one call, plus the fixed rule "!.git/**" last. Immutable once
// compiled; shared read-only by every walker thread.
class PatternSet {
 public:
  PatternSet(std::string root, std::unique_ptr<RuleMatcher> matcher, uint64_t plain_count)
      : root_(std::move(root)), matcher_(std::move(matcher)), plain_count_(plain_count) {}

  const std::string& root() const { return root_; }  // `cwd` with one leading "./" removed
  const RuleMatcher& matcher() const { return *matcher_; }
  uint64_t plain_count() const { return plain_count_; }  // rules that are not negated

 private:
  std::string root_;
  std::unique_ptr<RuleMatcher> matcher_;
  uint64_t plain_count_;
};

// Compiles the caller's patterns for `cwd`; never null. Errors: the first malformed pattern, as
// InvalidArgument with the message "error parsing glob '" + pattern_text + "': " + reason;
// else NoPatternSet when the combined matcher cannot be built or a pattern is oversized.
Result<std::unique_ptr<PatternSet>> compile_pattern_set(std::string_view cwd,
                                                        const std::vector<std::string>& patterns);

// The decision for one entry below the root; `walker_path` as the walk forms it, `is_dir` the
// entry's own type. Thread-safe.
Decision decide_entry(const PatternSet& set, std::string_view walker_path, bool is_dir);

}  // namespace treesum
