// The combined matcher: for one candidate path, which of an ordered list of pattern rules
// match, without trying the rules one after the other. What it promises (answers equal to each
// rule's own expression, threads, allocation, failure) is stated on `RuleMatcher` below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "glob/glob.h"
#include "glob/pattern_rule.h"

namespace treesum {

// The memory budget of a combined matcher's automaton.
inline constexpr int64_t kMatcherMemoryBudget = int64_t{10} << 20;

struct MatcherOptions {
  int64_t memory_budget = kMatcherMemoryBudget;
  // Fault injection for tests: every evaluation of a combined automaton reports failure, as
  // RE2 does when its DFA runs out of memory, so that every answer takes the fallback path.
  bool fail_automaton = false;
};

// The combined matcher over an ordered list of rules. A rule's position in the list is its
// priority: the higher position wins.
//
// Simple globs (exact paths, base names, extensions and other base-name prefixes and suffixes,
// directory prefixes, "**/name/**") are answered from hash tables and string comparisons; only
// the rest go into one RE2 set, whose answers are narrowed to single rules without allocating.
// Every answer equals that of matching each rule's own expression alone.
//
// Immutable after `build` as far as callers can see; `last_match` and `all_matches` may be
// called from any number of threads at once. Automaton copies and sub-automata are made on
// first use, one per thread slot where contention would serialise threads; after that a
// decision allocates nothing.
class RuleMatcher {
 public:
  // nullptr when the automaton part would exceed `options.memory_budget` bytes, or when the
  // engine refuses a rule's expression. Nothing is ever written to stderr.
  static std::unique_ptr<RuleMatcher> build(std::vector<PatternRule> rules,
                                            MatcherOptions options = {});
  ~RuleMatcher();

  // Position of the highest rule whose glob matches the whole `candidate`, passing over
  // dir-only rules when `is_dir` is false; -1 when none does.
  int last_match(std::string_view candidate, bool is_dir) const;

  // The positions of every rule whose glob matches the whole `candidate`, ascending, each once
  // (dir-only rules included). Replaces the contents of `positions`.
  void all_matches(std::string_view candidate, std::vector<int>& positions) const;

  // The rule at `position`, as given to `build` except for its `tokens`, released once built.
  const PatternRule& rule(size_t position) const;
  size_t size() const;
  // Whether the rule at `position` is answered by the automaton rather than by the tables.
  bool in_automaton(size_t position) const;

 private:
  friend class RuleMatcherBuilder;
  RuleMatcher();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A `RuleMatcher` built from rules handed over one at a time, in position order. Each rule's
// token list is released as soon as the rule is filed, so a caller that compiles lines one by
// one holds the tokens of one line at most. One thread; `RuleMatcher::build` is the same over
// a list.
class RuleMatcherBuilder {
 public:
  explicit RuleMatcherBuilder(MatcherOptions options = {});
  ~RuleMatcherBuilder();
  RuleMatcherBuilder(const RuleMatcherBuilder&) = delete;
  RuleMatcherBuilder& operator=(const RuleMatcherBuilder&) = delete;

  // Files `rule` at the next position. False once the matcher can no longer be built (its
  // automaton's text would be too large): the rule is dropped, and so is every later one.
  bool add(PatternRule rule);
  // The matcher of the rules added, or nullptr as for `RuleMatcher::build`. Call once.
  std::unique_ptr<RuleMatcher> finish();

 private:
  MatcherOptions options_;
  std::unique_ptr<RuleMatcher> matcher_;
  std::vector<int> complex_;  // positions of the rules the automaton answers
  // Distinct expressions of the automaton so far, to give up as soon as it cannot be built.
  std::unordered_set<std::string> automaton_regexes_;
  size_t automaton_text_ = 0;
  bool failed_ = false;
};

}  // namespace treesum
