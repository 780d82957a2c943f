#include "glob/rule_tables.h"

#include <bitset>
#include <utility>

namespace treesum::rules {
namespace {

using ByteSet = std::bitset<256>;

// More variants than this, and a rule goes to the automaton instead.
constexpr size_t kMaxVariants = 32;
// Classes of at most this many bytes are expanded into one variant per byte.
constexpr size_t kMaxClassBytes = 8;

void add_bytes(ByteSet& set, std::string_view bytes) {
  for (char b : bytes) set.set(static_cast<uint8_t>(b));
}

// The bytes a class token matches, read the way its expression is written: members byte by
// byte, and a range between the last byte of its first character and the first byte of its
// last character (two single members when that range would be inverted).
ByteSet class_bytes(const GlobToken& token) {
  ByteSet set;
  for (const ClassMember& member : token.members) {
    std::string first, last;
    append_glob_char(first, member.first);
    append_glob_char(last, member.last);
    add_bytes(set, first);
    add_bytes(set, last);
    uint8_t low = static_cast<uint8_t>(first.back());
    uint8_t high = static_cast<uint8_t>(last.front());
    for (unsigned b = low; b <= high; ++b) set.set(b);
  }
  if (token.negated) set.flip();
  return set;
}

GlobToken byte_literal(unsigned b) {
  return GlobToken{.kind = GlobTokenKind::Literal,
                   .literal = b < 0x80 ? GlobChar{b} : kRawByteBase + b};
}

size_t read_literals(const Tokens& tokens, size_t i, std::string& out) {
  while (i < tokens.size() && tokens[i].kind == GlobTokenKind::Literal) {
    append_glob_char(out, tokens[i].literal);
    ++i;
  }
  return i;
}

// The index after the run of stars at `i`: "**" where it acts as "*" is two stars, and any
// number of stars in a row match what one does.
size_t skip_stars(const Tokens& tokens, size_t i) {
  while (i < tokens.size() && tokens[i].kind == GlobTokenKind::Star) ++i;
  return i;
}

// Files a base rule (exact name, or head*tail) with its directory rule. A directory text is the
// more selective key, so rules that have one are filed under it; the others under their base.
Classified file_base(DirRule dir, std::string dir_text, bool wild, std::string head,
                     std::string tail) {
  Classified c{Form::Scan, "", FastEntry{0, false, dir, wild, std::move(dir_text), "", ""}};
  const std::string& text = c.entry.dir_text;
  if (dir == DirRule::Exact) {
    c.form = Form::DirExact;
    c.key = text;
  } else if (dir == DirRule::Under) {
    c.form = Form::DirUnder;
    c.key = text;
  } else if (dir == DirRule::EndsWith) {
    c.form = Form::DirTail;
    size_t slash = text.rfind('/');
    c.key = slash == std::string::npos ? text : text.substr(slash + 1);
  } else if (!wild) {
    c.form = Form::Basename;
    c.key = head;
  } else if (size_t dot = tail.rfind('.'); dot != std::string::npos) {
    c.form = Form::Extension;
    c.key = tail.substr(dot + 1);
  } else if (!tail.empty()) {
    c.form = Form::TailByte;
    c.key = tail.substr(tail.size() - 1);
  } else if (!head.empty()) {
    c.form = Form::HeadByte;
    c.key = head.substr(0, 1);
  } else if (dir == DirRule::Any) {
    c.form = Form::Everything;
  }
  c.entry.head = std::move(head);
  c.entry.tail = std::move(tail);
  return c;
}

// Splits `text` at its last "/": (before, after); `had_slash` tells whether there was one.
std::pair<std::string, std::string> split_last(const std::string& text, bool& had_slash) {
  size_t slash = text.rfind('/');
  had_slash = slash != std::string::npos;
  if (!had_slash) return {"", text};
  return {text.substr(0, slash), text.substr(slash + 1)};
}

}  // namespace

bool needs_expansion(const Tokens& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [](const GlobToken& token) {
    return token.kind == GlobTokenKind::Alternation || token.kind == GlobTokenKind::Class;
  });
}

bool expand(const Tokens& tokens, std::vector<Tokens>& out) {
  if (!needs_expansion(tokens)) {
    out.push_back(tokens);
    return true;
  }
  std::vector<Tokens> partial(1);
  for (const GlobToken& token : tokens) {
    std::vector<Tokens> choices;
    if (token.kind == GlobTokenKind::Alternation) {
      for (const Tokens& alternative : token.alternatives) {
        if (alternative.empty()) continue;
        if (!expand(alternative, choices) || choices.size() > kMaxVariants) return false;
      }
      if (choices.empty()) continue;  // no alternative left: the token contributes nothing
    } else if (token.kind == GlobTokenKind::Class) {
      ByteSet bytes = class_bytes(token);
      if (bytes.none() || bytes.count() > kMaxClassBytes) {
        for (Tokens& p : partial) p.push_back(token);
        continue;
      }
      for (unsigned b = 0; b < 256; ++b) {
        if (bytes.test(b)) choices.push_back({byte_literal(b)});
      }
    } else {
      for (Tokens& p : partial) p.push_back(token);
      continue;
    }
    if (partial.size() * choices.size() > kMaxVariants) return false;
    std::vector<Tokens> next;
    for (const Tokens& p : partial) {
      for (const Tokens& choice : choices) {
        Tokens joined = p;
        joined.insert(joined.end(), choice.begin(), choice.end());
        next.push_back(std::move(joined));
      }
    }
    partial = std::move(next);
  }
  out.insert(out.end(), std::make_move_iterator(partial.begin()),
             std::make_move_iterator(partial.end()));
  return true;
}

std::optional<Classified> classify(const Tokens& t) {
  size_t i = 0;
  bool leading = !t.empty() && t[0].kind == GlobTokenKind::LeadingDoubleStar;
  if (leading) ++i;
  std::string first;
  i = read_literals(t, i, first);
  bool had_slash = false;

  if (i == t.size()) {
    if (!leading) return Classified{Form::Whole, first, {}};
    auto [dir, base] = split_last(first, had_slash);
    return file_base(had_slash ? DirRule::EndsWith : DirRule::Any, dir, false, base, "");
  }
  switch (t[i].kind) {
    case GlobTokenKind::Star: {
      std::string tail;
      size_t end = read_literals(t, skip_stars(t, i), tail);
      if (end != t.size() || tail.find('/') != std::string::npos) return std::nullopt;
      auto [dir, head] = split_last(first, had_slash);
      DirRule rule = leading ? (had_slash ? DirRule::EndsWith : DirRule::Any)
                             : (had_slash ? DirRule::Exact : DirRule::Top);
      return file_base(rule, dir, true, head, tail);
    }
    case GlobTokenKind::TrailingDoubleStar:
      if (i + 1 != t.size()) return std::nullopt;
      if (!leading) return Classified{Form::Prefix, first, {}};
      if (first.empty() || first.find('/') != std::string::npos) return std::nullopt;
      return Classified{Form::Component, first, {}};
    case GlobTokenKind::InnerDoubleStar: {
      std::string head;
      size_t end = read_literals(t, i + 1, head);
      if (leading) {
        // "**/N/**/*": N followed by "/" and anything, at any depth.
        bool star_only = head.empty() && end < t.size() && t[end].kind == GlobTokenKind::Star &&
                         skip_stars(t, end) == t.size();
        if (!star_only || first.empty() || first.find('/') != std::string::npos) {
          return std::nullopt;
        }
        return Classified{Form::Component, first, {}};
      }
      if (head.find('/') != std::string::npos) return std::nullopt;
      if (end == t.size()) return file_base(DirRule::Under, first, false, head, "");
      if (t[end].kind != GlobTokenKind::Star) return std::nullopt;
      std::string tail;
      end = read_literals(t, skip_stars(t, end), tail);
      if (end != t.size() || tail.find('/') != std::string::npos) return std::nullopt;
      if (head.empty() && tail.empty()) return Classified{Form::Prefix, first, {}};
      return file_base(DirRule::Under, first, true, head, tail);
    }
    default:
      return std::nullopt;
  }
}

std::optional<Classified> gate_of(const Tokens& t) {
  std::string prefix;
  read_literals(t, 0, prefix);
  size_t prefix_slash = prefix.rfind('/');
  bool has_prefix = prefix_slash != std::string::npos;
  // Every candidate begins with prefix, so it has a "/" at prefix_slash and its directory part
  // (up to its last "/", which lies at or after that one) is under what comes before it.
  DirRule dir = has_prefix ? DirRule::Under : DirRule::Any;
  std::string dir_text = has_prefix ? prefix.substr(0, prefix_slash) : "";

  size_t start = t.size();
  while (start > 0 && t[start - 1].kind == GlobTokenKind::Literal) --start;
  if (start < t.size()) {
    std::string suffix;
    read_literals(t, start, suffix);
    size_t slash = suffix.rfind('/');
    if (slash != std::string::npos) {
      return file_base(dir, std::move(dir_text), false, suffix.substr(slash + 1), "");
    }
    return file_base(dir, std::move(dir_text), true, "", std::move(suffix));
  }
  if (!has_prefix) return std::nullopt;
  return Classified{Form::Prefix, std::move(dir_text), {}};
}

void FastIndex::add(Classified c, int position, bool dir_only) {
  Hit hit{position, dir_only};
  c.entry.position = position;
  c.entry.dir_only = dir_only;
  switch (c.form) {
    case Form::Everything:
      everything.push_back(hit);
      break;
    case Form::Whole:
      whole.get_or_add(c.key).push_back(hit);
      break;
    case Form::Prefix:
      longest_prefix = std::max(longest_prefix, c.key.size());
      prefix.get_or_add(c.key).push_back(hit);
      break;
    case Form::Component:
      shortest_component = std::min(shortest_component, c.key.size());
      longest_component = std::max(longest_component, c.key.size());
      component.get_or_add(c.key).push_back(hit);
      break;
    case Form::DirExact:
      dir_exact.get_or_add(c.key).push_back(std::move(c.entry));
      break;
    case Form::DirUnder:
      longest_under = std::max(longest_under, c.key.size());
      dir_under.get_or_add(c.key).push_back(std::move(c.entry));
      break;
    case Form::DirTail:
      dir_tail.get_or_add(c.key).push_back(std::move(c.entry));
      break;
    case Form::Basename:
      basename.get_or_add(c.key).push_back(std::move(c.entry));
      break;
    case Form::Extension:
      extension.get_or_add(c.key).push_back(std::move(c.entry));
      break;
    case Form::TailByte:
      tail_byte.get_or_add(c.key).push_back(std::move(c.entry));
      break;
    case Form::HeadByte:
      head_byte.get_or_add(c.key).push_back(std::move(c.entry));
      break;
    case Form::Scan:
      scan.push_back(std::move(c.entry));
      break;
  }
}

// Rules were added in ascending position; searches want the highest first.
void FastIndex::finish() {
  auto flip = [](auto& list) { std::reverse(list.begin(), list.end()); };
  flip(everything);
  flip(scan);
  whole.for_each_value(flip);
  prefix.for_each_value(flip);
  component.for_each_value(flip);
  dir_exact.for_each_value(flip);
  dir_under.for_each_value(flip);
  dir_tail.for_each_value(flip);
  basename.for_each_value(flip);
  extension.for_each_value(flip);
  tail_byte.for_each_value(flip);
  head_byte.for_each_value(flip);
}

}  // namespace treesum::rules
