#include "glob/rule_matcher.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "glob/rule_automaton.h"
#include "glob/rule_tables.h"

// The combiner: each rule goes to the tables when its shape allows (rule_tables.h), else to the
// automaton (rule_automaton.h); an answer takes the best of both.

namespace treesum {

using rules::AllSink;
using rules::Automaton;
using rules::automaton_text_size;
using rules::BestSink;
using rules::Classified;
using rules::classify;
using rules::expand;
using rules::FastIndex;
using rules::Form;
using rules::gate_of;
using rules::kMaxAutomatonText;
using rules::needs_expansion;
using rules::Query;
using rules::Tokens;

struct RuleMatcher::Impl {
  std::vector<PatternRule> rules;
  std::vector<bool> in_automaton;
  FastIndex fast;
  std::unique_ptr<Automaton> automaton;  // null when every rule is simple
  // Gates of the automaton's rules: the automaton is only asked when a gate above the best
  // table answer passes, or when a rule without a gate could beat it.
  FastIndex gates;
  int ungated_any = -1;   // highest position of an automaton rule without a gate
  int ungated_file = -1;  // the same among rules that are not dir-only
};

RuleMatcher::RuleMatcher() : impl_(std::make_unique<Impl>()) {}
RuleMatcher::~RuleMatcher() = default;

RuleMatcherBuilder::RuleMatcherBuilder(MatcherOptions options)
    : options_(options), matcher_(new RuleMatcher()) {}
RuleMatcherBuilder::~RuleMatcherBuilder() = default;

bool RuleMatcherBuilder::add(PatternRule rule) {
  if (failed_) return false;
  RuleMatcher::Impl& impl = *matcher_->impl_;
  int position = static_cast<int>(impl.rules.size());
  std::vector<Classified> filed;
  bool simple = true;
  if (rule.tokens.size() == 1 && rule.tokens[0].kind == GlobTokenKind::LeadingDoubleStar) {
    // "**" alone is translated as ".*", unlike a leading double star among other tokens.
    filed.push_back(Classified{Form::Everything, "", {}});
  } else if (needs_expansion(rule.tokens)) {
    std::vector<Tokens> variants;
    simple = expand(rule.tokens, variants);
    for (size_t v = 0; simple && v < variants.size(); ++v) {
      std::optional<Classified> c = classify(variants[v]);
      simple = c.has_value();
      if (simple) filed.push_back(std::move(*c));
    }
  } else {
    std::optional<Classified> c = classify(rule.tokens);
    simple = c.has_value();
    if (simple) filed.push_back(std::move(*c));
  }
  if (simple) {
    for (Classified& c : filed) impl.fast.add(std::move(c), position, rule.dir_only);
  } else {
    complex_.push_back(position);
    if (std::optional<Classified> gate = gate_of(rule.tokens)) {
      impl.gates.add(std::move(*gate), position, rule.dir_only);
    } else {
      impl.ungated_any = position;
      if (!rule.dir_only) impl.ungated_file = position;
    }
    if (automaton_regexes_.insert(rule.regex).second) {
      automaton_text_ += automaton_text_size(rule.regex);
      if (automaton_text_ > kMaxAutomatonText) {
        failed_ = true;
        return false;
      }
    }
  }
  // The tables hold all that matching needs of the tokens, and the automaton works from the
  // expression: the token list, the bulk of a compiled line, goes before the next line comes.
  Tokens().swap(rule.tokens);
  impl.in_automaton.push_back(!simple);
  impl.rules.push_back(std::move(rule));
  return true;
}

std::unique_ptr<RuleMatcher> RuleMatcherBuilder::finish() {
  if (failed_ || !matcher_) return nullptr;
  RuleMatcher::Impl& impl = *matcher_->impl_;
  impl.fast.finish();
  impl.gates.finish();
  if (!complex_.empty()) {
    impl.automaton = Automaton::build(impl.rules, complex_, options_);
    if (!impl.automaton) return nullptr;
  }
  return std::move(matcher_);
}

std::unique_ptr<RuleMatcher> RuleMatcher::build(std::vector<PatternRule> rules,
                                                MatcherOptions options) {
  RuleMatcherBuilder builder(options);
  for (PatternRule& rule : rules) {
    if (!builder.add(std::move(rule))) return nullptr;
  }
  return builder.finish();
}

int RuleMatcher::last_match(std::string_view candidate, bool is_dir) const {
  Query query(candidate, is_dir);
  BestSink sink{is_dir};
  impl_->fast.search(query, sink);
  const Automaton* automaton = impl_->automaton.get();
  if (!automaton || automaton->max_position(is_dir) <= sink.best) return sink.best;
  if ((is_dir ? impl_->ungated_any : impl_->ungated_file) <= sink.best) {
    BestSink gate{is_dir, sink.best};
    impl_->gates.search(query, gate);
    if (gate.best <= sink.best) return sink.best;
  }
  return automaton->best(candidate, is_dir, sink.best);
}

void RuleMatcher::all_matches(std::string_view candidate, std::vector<int>& positions) const {
  positions.clear();
  Query query(candidate, true);
  AllSink sink{positions};
  impl_->fast.search(query, sink);
  if (impl_->automaton) impl_->automaton->collect(candidate, positions);
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
}

const PatternRule& RuleMatcher::rule(size_t position) const {
  return impl_->rules[position];
}
size_t RuleMatcher::size() const {
  return impl_->rules.size();
}
bool RuleMatcher::in_automaton(size_t position) const {
  return impl_->in_automaton[position];
}

}  // namespace treesum
