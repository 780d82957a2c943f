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

LineOutcome compile_pattern_line(std::string_view text) {
  if (text.empty() || text.front() == '#') return std::monostate{};
  if (!text.ends_with("\\ ")) {
    while (size_t n = trailing_space_length(text)) text.remove_suffix(n);
  }
  if (text.empty()) return std::monostate{};
  if (text.size() > kMaxPatternLength) return OversizedLine{};

  PatternRule rule;
  rule.pattern_text = std::string(text);
  std::string_view glob = text;
  bool anchored = false;
  bool glob_fixed = false;  // "/" alone after the marks: the empty glob, nothing more applies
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
  if (!compiled.ok()) return PatternError{rule.pattern_text, std::move(compiled.error().message)};
  rule.glob_text = std::move(glob_text);
  rule.regex = std::move(compiled.value().regex);
  rule.tokens = std::move(compiled.value().tokens);
  return rule;
}

// ---------------------------------------------------------------------------------------------
// The pattern set

namespace {

// Whether `root` names the current directory: a relative path whose only component is ".".
bool is_current_directory(std::string_view root) {
  if (root.empty() || root.front() == '/') return false;
  bool any = false;
  size_t start = 0;
  while (start <= root.size()) {
    size_t end = root.find('/', start);
    if (end == std::string_view::npos) end = root.size();
    std::string_view component = root.substr(start, end - start);
    if (!component.empty()) {
      if (component != ".") return false;
      any = true;
    }
    start = end + 1;
  }
  return any;
}

}  // namespace

std::string_view candidate_path(std::string_view walker_path, std::string_view root) {
  std::string_view path = walker_path;
  if (path.starts_with("./")) path.remove_prefix(2);
  if (is_current_directory(root)) {
    // The root is "." spelled some way ("./.", "././", ".//"): the walker path begins with
    // that spelling, whose "." components and separators all go.
    for (;;) {
      if (path.starts_with("./")) {
        path.remove_prefix(2);
      } else if (path.starts_with('/')) {
        path.remove_prefix(1);
      } else {
        return path;
      }
    }
  }
  if (path.empty() || path.find('/') == std::string_view::npos) return path;
  if (path.starts_with(root)) {
    path.remove_prefix(root.size());
    if (path.starts_with('/')) path.remove_prefix(1);
  }
  return path;
}

Result<std::unique_ptr<PatternSet>> compile_pattern_set(std::string_view cwd,
                                                        const std::vector<std::string>& patterns) {
  RuleMatcherBuilder builder;
  uint64_t plain_count = 0;
  // An oversized pattern, or a set whose automaton outgrows its limit, leaves no set; every
  // pattern is still parsed, so that a malformed one is reported whatever comes before it.
  bool no_set = false;
  auto add = [&](std::string_view text) -> Status {
    LineOutcome outcome = compile_pattern_line(text);
    no_set = no_set || std::holds_alternative<OversizedLine>(outcome);
    if (auto* error = std::get_if<PatternError>(&outcome)) {
      return invalid_argument_error("error parsing glob '" + error->pattern +
                                    "': " + error->reason);
    }
    if (auto* rule = std::get_if<PatternRule>(&outcome); rule && !no_set) {
      if (!rule->negated) ++plain_count;
      no_set = !builder.add(std::move(*rule));
    }
    return ok_status();
  };
  for (const std::string& pattern : patterns) TRY(add(pattern));
  TRY(add("!.git/**"));
  if (no_set) return no_pattern_set_error();

  std::string root(cwd.starts_with("./") ? cwd.substr(2) : cwd);
  std::unique_ptr<RuleMatcher> matcher = builder.finish();
  if (!matcher) return no_pattern_set_error();
  return std::make_unique<PatternSet>(std::move(root), std::move(matcher), plain_count);
}

Decision decide_entry(const PatternSet& set, std::string_view walker_path, bool is_dir) {
  std::string_view candidate = candidate_path(walker_path, set.root());
  int position = set.matcher().last_match(candidate, is_dir);
  if (position >= 0) {
    return set.matcher().rule(static_cast<size_t>(position)).negated ? Decision::Exclude
                                                                     : Decision::Include;
  }
  return !is_dir && set.plain_count() > 0 ? Decision::Exclude : Decision::NoDecision;
}

}  // namespace treesum
