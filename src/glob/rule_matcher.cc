#include "glob/rule_matcher.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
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

std::unique_ptr<RuleMatcher> RuleMatcher::build(std::vector<PatternRule> rules,
                                                MatcherOptions options) {
  std::unique_ptr<RuleMatcher> matcher(new RuleMatcher());
  Impl& impl = *matcher->impl_;
  impl.in_automaton.assign(rules.size(), false);
  std::vector<int> complex;
  // Distinct expressions of the automaton so far, to give up as soon as it cannot be built.
  std::unordered_set<std::string_view> automaton_regexes;
  size_t automaton_text = 0;
  std::vector<Tokens> variants;
  std::vector<Classified> filed;
  for (size_t k = 0; k < rules.size(); ++k) {
    const PatternRule& rule = rules[k];
    int position = static_cast<int>(k);
    filed.clear();
    bool simple = true;
    if (rule.tokens.size() == 1 && rule.tokens[0].kind == GlobTokenKind::LeadingDoubleStar) {
      // "**" alone is translated as ".*", unlike a leading double star among other tokens.
      filed.push_back(Classified{Form::Everything, "", {}});
    } else if (needs_expansion(rule.tokens)) {
      variants.clear();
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
      continue;
    }
    complex.push_back(position);
    impl.in_automaton[k] = true;
    if (std::optional<Classified> gate = gate_of(rule.tokens)) {
      impl.gates.add(std::move(*gate), position, rule.dir_only);
    } else {
      impl.ungated_any = position;
      if (!rule.dir_only) impl.ungated_file = position;
    }
    if (automaton_regexes.insert(rule.regex).second) {
      automaton_text += automaton_text_size(rule.regex);
      if (automaton_text > kMaxAutomatonText) return nullptr;
    }
  }
  impl.fast.finish();
  impl.gates.finish();
  if (!complex.empty()) {
    impl.automaton = Automaton::build(rules, complex, options);
    if (!impl.automaton) return nullptr;
  }
  // The tables and the automaton hold all that matching needs; the token lists would only take
  // memory for as long as the rules live (a walk keeps one matcher per ignore file).
  for (PatternRule& rule : rules) Tokens().swap(rule.tokens);
  impl.rules = std::move(rules);
  return matcher;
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
