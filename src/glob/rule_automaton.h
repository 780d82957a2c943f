// The combined matcher's automaton: the globs that the tables cannot answer, as RE2 sets.
// Used by rule_matcher.cc only.
//
// RE2::Set::Match allocates whenever it is asked which expressions matched, so it is only ever
// asked whether any did. The expressions are kept in a binary tree of sets over contiguous
// ranges (ordered by position); when the whole set matches, the search goes down the tree,
// higher positions first, pruning subtrees that cannot beat the best position found, and
// finishes at leaves of a few expressions with each one's own RE2. A miss, the common case,
// costs one evaluation; a hit costs one per level.
//
// RE2's DFA serialises the threads that share it (a shared lock and state cache per set), so
// each thread slot compiles its own copy of the top set once it has used the shared one a few
// times. Lower sets are reached only on hits and stay shared, built on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "glob/rule_matcher.h"

namespace treesum::rules {

// RE2 simplifies a set's expression with walkers limited to 1,000,000 node visits and writes a
// line to stderr for every node beyond that, whatever `log_errors` says. An expression has at
// most about one node per byte of text, and sets compile within the 10 MiB budget only up to
// a few hundred kilobytes of text, so a set above this size is refused without asking RE2: it
// could not have been compiled, and RE2 never gets to write.
inline constexpr size_t kMaxAutomatonText = 600'000;
// An expression's share of kMaxAutomatonText: its text and the set's alternation around it.
inline size_t automaton_text_size(std::string_view regex) {
  return regex.size() + 8;
}

// Immutable after `build` as far as callers can see; `best` and `collect` may be called from any
// number of threads at once. Copies and lower sets are compiled on first use (see above).
class Automaton {
 public:
  // Takes the complex rules: those of `rules` at `positions`, in ascending order. Fails when
  // the top set does not compile within the budget or an expression is refused.
  static std::unique_ptr<Automaton> build(const std::vector<PatternRule>& rules,
                                          const std::vector<int>& positions,
                                          const MatcherOptions& options);
  ~Automaton();

  // The highest position of a rule in the automaton (dir-only ones only when `is_dir`).
  int max_position(bool is_dir) const;
  // The highest position above `floor` among matching rules (dir-only ones only when `is_dir`),
  // or `floor` when there is none.
  int best(std::string_view text, bool is_dir, int floor) const;
  // Appends the positions of every matching rule, dir-only ones included, in no order.
  void collect(std::string_view text, std::vector<int>& positions) const;

 private:
  class Impl;
  explicit Automaton(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace treesum::rules
