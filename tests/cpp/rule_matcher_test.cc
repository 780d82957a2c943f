/*
 * Tests a matcher that answers a whole list of glob rules at once, partly without RE2's help and
 * partly through one automaton. Pattern lines are compiled to rules, the rules go into a matcher
 * or a pattern set, and its answers are compared with a slower or simpler route: one RE2 per rule,
 * or the matcher's own fallback. Rules are known by their position in the list, so each test keeps
 * its parallel vectors in the same order. Two generators supply the patterns and paths shared by
 * the allocation and thread tests, and the allocation test relies on hooks installed during static
 * initialization.
 */
#include "glob/rule_matcher.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "glob/pattern_set.h"

namespace treesum {
namespace {

// ---------------------------------------------------------------------------------------------
// The combined matcher against each rule's own expression

TEST(RuleMatcherForms, SimpleGlobsStayOutOfTheAutomaton) {
  struct Case {
    const char* pattern;
    bool in_automaton;
  };
  const Case cases[] = {
      {"*.ts", false},
      {"/*.ts", false},
      {"src/*.ts", false},
      {"src/**", false},
      {"**/dist", false},
      {"dist/", false},
      {"/build", false},
      {"a/b/c", false},
      {"**/a/b", false},
      {"**/node_modules/**", false},
      {"*.py[cod]", false},
      {"{a,b}.txt", false},
      {"[Mm]akefile", false},
      {".env*", false},
      {"*~", false},
      {"src/**/*.ts", false},
      {"src/**/index.ts", false},
      {"**", false},
      {"!.git/**", false},
      {"*", false},
      {"src/*", false},
      {"a?c", true},
      {"src/*/x", true},
      {"**/a/**/b", true},
      {"*[!a]*", true},
      {"a*b*c", true},
      {"[a-z]*.c", true},
  };
  std::vector<PatternRule> rules;
  for (const Case& c : cases) {
    auto outcome = compile_pattern_line(c.pattern);
    // A line can compile and still yield no rule. Stopping here keeps rule k paired with cases[k];
    // one skipped line would shift every later index in the check below.
    ASSERT_TRUE(outcome.ok() && outcome.value()) << c.pattern;
    rules.push_back(*outcome.value());
  }
  auto matcher = RuleMatcher::build(rules);
  ASSERT_NE(matcher, nullptr);
  for (size_t k = 0; k < std::size(cases); ++k) {
    EXPECT_EQ(matcher->in_automaton(k), cases[k].in_automaton) << cases[k].pattern;
  }
}

// A random glob from fragments chosen to meet every token kind and each other.
std::string random_pattern(std::mt19937& rng) {
  static const char* kFragments[] = {
      "a",  "b",    "ab",   ".",     "/",     "*",    "**",       "**/", "/**",   "?",
      ".c", "[ab]", "[!a]", "[a-c]", "{a,b}", "{,a}", "{x/**,b}", "\\*", "-",     "c",
      "!",  "\\!",  "#",    "a/",    "/a",    "*.c",  "b*",       "[]]", "{a*,?}"};
  std::uniform_int_distribution<size_t> count(1, 5);
  std::uniform_int_distribution<size_t> pick(0, std::size(kFragments) - 1);
  std::string pattern;
  for (size_t n = count(rng); n > 0; --n) pattern += kFragments[pick(rng)];
  return pattern;
}

std::string random_path(std::mt19937& rng) {
  // The empty part allows empty components, so a path may be "", contain "//", or begin or end
  // with "/". The parts "*", "]" and "!" are plain characters here, there to meet escaped tokens
  // and classes in the patterns.
  static const char* kParts[] = {"a", "b", "ab", ".c", "a.c", "c", "x", "-", "*", "]", "!", ""};
  std::uniform_int_distribution<size_t> depth(1, 4);
  std::uniform_int_distribution<size_t> pick(0, std::size(kParts) - 1);
  std::uniform_int_distribution<int> parts(1, 2);
  std::string path;
  size_t components = depth(rng);
  for (size_t d = 0; d < components; ++d) {
    if (d > 0) path += '/';
    for (int k = parts(rng); k > 0; --k) path += kParts[pick(rng)];
  }
  return path;
}

// The tables and the automaton must give, for every rule, what the rule's own expression
// gives; and so must the fallback taken when the automaton cannot answer.
TEST(RuleMatcherProperty, EveryRuleAnswersAsItsOwnExpression) {
  // The fixed seed makes a failing round come back on the next run with the same standard library.
  std::mt19937 rng(20220601);
  size_t simple = 0, complex = 0;
  for (int round = 0; round < 8; ++round) {
    std::vector<PatternRule> rules;
    // Counts rules kept, not patterns drawn, so each round has exactly 150 rules however many
    // draws are rejected.
    while (rules.size() < 150) {
      auto outcome = compile_pattern_line(random_pattern(rng));
      if (outcome.ok() && outcome.value()) rules.push_back(*outcome.value());
    }
    // RE2 objects can be neither copied nor moved, so the vector holds pointers. own[k] belongs to
    // rules[k].
    std::vector<std::unique_ptr<RE2>> own;
    for (const PatternRule& rule : rules) {
      own.push_back(std::make_unique<RE2>(rule.regex, glob_engine_options(8 << 20)));
      ASSERT_TRUE(own.back()->ok()) << rule.regex;
    }
    // Rounds 1, 3, 5 and 7 force the fallback, so 1,600 paths are checked by each route.
    bool failing = round % 2 == 1;
    auto matcher = RuleMatcher::build(rules, MatcherOptions{.fail_automaton = failing});
    ASSERT_NE(matcher, nullptr);
    // The conditional selects which counter to increment. Eight rounds of 150 give 1,200 rules, so
    // the closing checks ask for more than a quarter on each side.
    for (size_t k = 0; k < rules.size(); ++k) (matcher->in_automaton(k) ? complex : simple)++;
    // Reused for each path without being cleared, so all_matches must replace the old content;
    // appending would leave earlier matches in the comparison.
    std::vector<int> got;
    for (int n = 0; n < 400; ++n) {
      std::string path = random_path(rng);
      std::vector<int> expected;
      int expected_file = -1, expected_dir = -1;
      // Ascending order matters twice: all_matches must list indices in this order, and the last
      // assignment leaves the highest index. If rules 3, 7 and 9 match and 9 is dir_only, expected
      // is {3, 7, 9}, expected_dir is 9 and expected_file is 7. With no match both stay -1.
      for (size_t k = 0; k < rules.size(); ++k) {
        if (!RE2::FullMatch(path, *own[k])) continue;
        expected.push_back(static_cast<int>(k));
        expected_dir = static_cast<int>(k);
        if (!rules[k].dir_only) expected_file = static_cast<int>(k);
      }
      matcher->all_matches(path, got);
      EXPECT_EQ(got, expected) << path << (failing ? " (automaton failing)" : "");
      EXPECT_EQ(matcher->last_match(path, true), expected_dir) << path;
      EXPECT_EQ(matcher->last_match(path, false), expected_file) << path;
    }
  }
  // Both halves of the matcher were exercised.
  EXPECT_GT(simple, 300u);
  EXPECT_GT(complex, 300u);
}

// ---------------------------------------------------------------------------------------------
// Limits, allocation and threads

// A pattern list mixing every table form with globs only the automaton answers.
std::vector<std::string> mixed_patterns() {
  std::vector<std::string> patterns;
  for (int i = 0; i < 60; ++i) {
    std::string n = std::to_string(i);
    patterns.push_back("name" + n);
    patterns.push_back("*.ext" + n);
    patterns.push_back("dir" + n + "/");
    patterns.push_back("/top" + n + "/**");
    patterns.push_back("!**/gen" + n + "/**");
    patterns.push_back("src/*/x" + n + "?");
    patterns.push_back("**/t" + n + "/**/*.[a-z]s");
  }
  return patterns;
}

std::vector<std::string> mixed_paths() {
  std::vector<std::string> paths;
  // Steps through 0, 3, ... 69, giving 24 numbers and 216 paths. The patterns stop at 59, so paths
  // numbered 60 to 69 find no rule of their own number.
  for (int i = 0; i < 70; i += 3) {
    std::string n = std::to_string(i);
    paths.push_back("a/b/name" + n);
    paths.push_back("c/file.ext" + n);
    paths.push_back("x/dir" + n);
    paths.push_back("top" + n + "/deep/file");
    paths.push_back("p/gen" + n + "/q.ts");
    paths.push_back("src/any/x" + n + "z");
    paths.push_back("m/t" + n + "/k/l.ts");
    // A near miss: "*.[a-z]s" accepts "l.ts" but not "l.tsx", whose last letter is not "s".
    paths.push_back("m/t" + n + "/k/l.tsx");
    paths.push_back("nothing/matches/here" + n);
  }
  return paths;
}

// Redirects file descriptor 2 into a temporary file while it lives; `text` reads it back.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(2)) {
    // Text still buffered must leave through the old descriptor; after dup2 it would land in the
    // file and count as captured.
    std::fflush(stderr);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    // Ends the capture: pending output is flushed into the file before it is read, and later
    // output goes to the real stderr.
    restore();
    std::string out;
    // The descriptor made by dup2 shares its offset with file_, so the writes left it at the end
    // and a read without rewinding would find nothing.
    std::rewind(file_);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    // Both text() and the destructor come here. The -1 set below makes the second call do nothing,
    // where it would otherwise use a descriptor number already closed and perhaps reused.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  FILE* file_;
  int saved_;
};

TEST(RuleMatcherLimits, OversizedAutomatonYieldsNoSetAndWritesNothing) {
  StderrCapture capture;
  // 100,000 globs that only the automaton can answer: far beyond what fits in 10 MiB.
  std::vector<std::string> huge;
  for (int i = 0; i < 100000; ++i) huge.push_back("?" + std::to_string(i) + "*?");
  auto set = compile_pattern_set(huge);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().code, ErrorCode::NoPatternSet);
  // Just small enough to be handed to RE2, which then fails to compile it: RE2's own failure
  // paths must stay silent too.
  std::vector<std::string> large;
  for (int i = 0; i < 11000; ++i) large.push_back("**/?" + std::to_string(i) + "*[a-z]?");
  set = compile_pattern_set(large);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().code, ErrorCode::NoPatternSet);
  // The same simple globs in any number are no automaton at all.
  std::vector<std::string> simple;
  for (int i = 0; i < 5000; ++i) simple.push_back("**/name" + std::to_string(i) + ".ts");
  set = compile_pattern_set(simple);
  ASSERT_TRUE(set.ok());
  ASSERT_NE(set.value(), nullptr);
  // Only the last of the 5,000 patterns names this file, so the answer shows that the end of the
  // list took effect.
  EXPECT_EQ(decide_entry(*set.value(), "a/name4999.ts", false), Decision::Include);
  // Read last, so one check covers the three compilations. If an ASSERT returns earlier, the
  // destructor restores descriptor 2.
  EXPECT_EQ(capture.text(), "");
}

TEST(RuleMatcherLimits, BudgetDecidesWhetherTheAutomatonIsBuilt) {
  std::vector<PatternRule> rules;
  for (int i = 0; i < 300; ++i) {
    // The first value() unwraps the compile result, the second the optional rule inside it.
    rules.push_back(
        compile_pattern_line("**/" + std::to_string(i) + "?*[a-z]/**/?").value().value());
  }
  EXPECT_NE(RuleMatcher::build(rules), nullptr);
  // The same 300 rules as in the line above, so the budget of 65,536 bytes alone accounts for the
  // null result.
  EXPECT_EQ(RuleMatcher::build(rules, MatcherOptions{.memory_budget = 64 << 10}), nullptr);
  // The budget concerns the automaton only: simple rules need none.
  std::vector<PatternRule> simple;
  for (int i = 0; i < 300; ++i) {
    simple.push_back(compile_pattern_line("n" + std::to_string(i)).value().value());
  }
  EXPECT_NE(RuleMatcher::build(simple, MatcherOptions{.memory_budget = 64 << 10}), nullptr);
}

// The sanitizer runtimes let a program watch every allocation; elsewhere the test is skipped.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

// Thread-local, so allocations made by other threads while the flag is set do not disturb the
// count.
thread_local bool counting_allocations = false;
thread_local size_t allocations = 0;
// Runs inside each allocation, so it must not allocate; that would call it again.
void count_malloc(const volatile void*, size_t) {
  if (counting_allocations) ++allocations;
}
void ignore_free(const volatile void*) {}
// Installed before main, while the process has one thread, as the runtime requires.
const bool allocation_hooks =
    __sanitizer_install_malloc_and_free_hooks != nullptr &&
    __sanitizer_install_malloc_and_free_hooks(count_malloc, ignore_free) > 0;

TEST(DecideEntryAllocation, NothingIsAllocatedOnceWarm) {
  if (!allocation_hooks) GTEST_SKIP() << "needs a sanitizer runtime to watch allocations";
  auto compiled = compile_pattern_set(mixed_patterns());
  ASSERT_TRUE(compiled.ok());
  ASSERT_NE(compiled.value(), nullptr);
  const PatternSet& set = *compiled.value();
  std::vector<std::string> paths;
  for (const std::string& path : mixed_paths()) paths.push_back(path);
  int decided = 0;
  // Warms up whatever is built on first use. Even rounds ask about directories and odd rounds
  // about files, so both kinds of question are warm before counting starts.
  for (int round = 0; round < 100; ++round) {
    for (const std::string& path : paths)
      decided += decide_entry(set, path, round % 2 == 0) == Decision::Include;
  }
  // Only the measured calls run while the flag is set. The path strings already exist, and the
  // expectations wait until it is cleared because the test framework may allocate.
  counting_allocations = true;
  for (const std::string& path : paths) {
    decided += decide_entry(set, path, false) == Decision::Include;
    decided += decide_entry(set, path, true) == Decision::Include;
  }
  counting_allocations = false;
  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(decided, 0);
}

// Many threads share one matcher; the per-thread copies and the sets built on first use must
// give every thread the answers one thread gets.
TEST(ConcurrentRuleMatcher, ThreadsGetTheAnswersOfOneThread) {
  std::vector<PatternRule> rules;
  for (const std::string& text : mixed_patterns()) {
    rules.push_back(compile_pattern_line(text).value().value());
  }
  std::vector<std::string> paths = mixed_paths();
  std::vector<int> expected_file, expected_dir;
  {
    // The reference answers through the fallback, so the threads below are compared with a
    // different route, not with the automaton's own earlier results.
    auto reference = RuleMatcher::build(rules, MatcherOptions{.fail_automaton = true});
    ASSERT_NE(reference, nullptr);
    for (const std::string& path : paths) {
      expected_file.push_back(reference->last_match(path, false));
      expected_dir.push_back(reference->last_match(path, true));
    }
  }
  // A fresh matcher that has answered nothing yet, so anything built on first use is built while
  // the threads compete.
  auto matcher = RuleMatcher::build(rules);
  ASSERT_NE(matcher, nullptr);
  // Each thread writes only its own element, which needs no lock, and the expectations run on the
  // main thread after the joins.
  std::vector<size_t> wrong(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        for (size_t k = 0; k < paths.size(); ++k) {
          // Shifts each thread's starting point by 7 paths, so thread 3 begins at index 21 and
          // different questions overlap in time. The remainder wraps round, so each thread still
          // visits every path once per round.
          size_t i = (k + t * 7) % paths.size();
          wrong[t] += matcher->last_match(paths[i], false) != expected_file[i];
          wrong[t] += matcher->last_match(paths[i], true) != expected_dir[i];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0u) << "thread " << t;
}

}  // namespace
}  // namespace treesum
