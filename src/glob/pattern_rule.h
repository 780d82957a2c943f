// One pattern line, compiled: what a caller's pattern list and an ignore file are made of, and
// what the combined matcher (rule_matcher.h) takes.
#pragma once

#include <string>
#include <vector>

#include "glob/glob.h"

namespace treesum {

struct PatternRule {
  std::string pattern_text;       // the line after trailing white space is removed
  std::string glob_text;          // what is compiled
  bool negated = false;           // the line began with "!"
  bool dir_only = false;          // the line ended with "/"
  std::string regex;              // the anchored byte-level expression compiled from glob_text
  std::vector<GlobToken> tokens;  // the parse of glob_text; a RuleMatcher releases it once built
};

}  // namespace treesum
