#include "glob/rule_matcher.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace treesum {

// ---------------------------------------------------------------------------------------------
// The combined matcher, part 1: globs answered by tables and string checks

namespace {

using Tokens = std::vector<GlobToken>;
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

bool needs_expansion(const Tokens& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [](const GlobToken& token) {
    return token.kind == GlobTokenKind::Alternation || token.kind == GlobTokenKind::Class;
  });
}

// Every token list without alternations and small classes that `tokens` stands for (the union
// of their languages is that of `tokens`). False when there would be more than kMaxVariants.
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

// What a simple glob requires of the part of the candidate before its last "/" (the
// directory part; absent when the candidate has no "/") and of the part after it (the base).
enum class DirRule : uint8_t {
  Any,       // nothing
  Top,       // no "/" in the candidate
  Exact,     // directory part == text
  EndsWith,  // directory part == text, or ends with "/" + text
  Under,     // directory part == text, or begins with text + "/"
};

struct FastEntry {
  int position;
  bool dir_only;
  DirRule dir;
  bool wild;  // base is head, anything without "/", tail; otherwise base == head
  std::string dir_text;
  std::string head;
  std::string tail;
};

struct Hit {
  int position;
  bool dir_only;
};

// Where a simple glob is filed, and under which key.
enum class Form : uint8_t {
  Everything,  // every candidate
  Whole,       // candidate == key
  Prefix,      // candidate begins with key + "/"
  Component,   // some component followed by "/" equals key
  DirExact,    // directory part == key, then the entry
  DirUnder,    // the candidate begins with key + "/", then the entry
  DirTail,     // the directory part's last component == key, then the entry
  Basename,    // base == key, then the entry's directory rule
  Extension,   // base's text after its last "." == key, then the entry
  TailByte,    // base's last byte == key, then the entry
  HeadByte,    // base's first byte == key, then the entry
  Scan,        // the entry is checked for every candidate
};

struct Classified {
  Form form;
  std::string key;
  FastEntry entry;
};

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

// The table form of one variant, or nullopt when only the automaton can answer it. The shapes
// (L: a run of literals, N: literals without "/"):
//   L                  whole path                 ** L          base (and directory suffix)
//   L * N              base head*tail, directory  ** L * N      the same, directory suffix
//   L /**              prefix                     ** N /**      component
//   L /**/ *           prefix                     ** N /**/ *   component
//   L /**/ N[*N]       base, directory under L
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

// A condition, cheap to test from the tables, that every candidate the glob matches meets. A
// literal start holding a "/" fixes a directory prefix; a literal end fixes the base's end, or
// the whole base when it holds a "/". With both, the gate asks for both. nullopt when the glob
// has neither.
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

// An open-addressing hash table from byte strings to values, filled once and then only read.
template <class V>
class StringTable {
 public:
  bool empty() const { return keys_.empty(); }

  V& get_or_add(std::string_view key) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    length_mask_ |= length_bit(key.size());
    uint64_t hash = hash_of(key);
    size_t mask = slots_.size() - 1;
    for (size_t k = hash & mask;; k = (k + 1) & mask) {
      Slot& slot = slots_[k];
      if (slot.index == 0) {
        keys_.emplace_back(key);
        values_.emplace_back();
        slot = Slot{hash, static_cast<uint32_t>(keys_.size())};
        return values_.back();
      }
      if (slot.hash == hash && keys_[slot.index - 1] == key) return values_[slot.index - 1];
    }
  }

  const V* find(std::string_view key) const {
    if (!(length_mask_ & length_bit(key.size()))) return nullptr;
    uint64_t hash = hash_of(key);
    size_t mask = slots_.size() - 1;
    for (size_t k = hash & mask;; k = (k + 1) & mask) {
      const Slot& slot = slots_[k];
      if (slot.index == 0) return nullptr;
      if (slot.hash == hash && keys_[slot.index - 1] == key) return &values_[slot.index - 1];
    }
  }

  template <class F>
  void for_each_value(F&& f) {
    for (V& value : values_) f(value);
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t index = 0;  // 1 + index into keys_ and values_; 0 for an empty slot
  };

  // Most lookups are for keys of a length no key has; one bit per length (the last bit for
  // every length from 63 on) turns those away before hashing.
  static uint64_t length_bit(size_t length) { return uint64_t{1} << std::min<size_t>(length, 63); }

  // Keys are short names, extensions and directory prefixes: eight bytes at a time, then a
  // final mix.
  static uint64_t hash_of(std::string_view key) {
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ key.size();
    const char* p = key.data();
    size_t n = key.size();
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      h = (h ^ word) * 0xBF58476D1CE4E5B9ULL;
      h ^= h >> 31;
    }
    if (n > 0) {
      uint64_t word = 0;
      std::memcpy(&word, p, n);
      h = (h ^ word) * 0x94D049BB133111EBULL;
    }
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ULL;
    h ^= h >> 32;
    return h;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(16, old.size() * 2), Slot{});
    size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.index == 0) continue;
      size_t k = slot.hash & mask;
      while (slots_[k].index != 0) k = (k + 1) & mask;
      slots_[k] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::string> keys_;
  std::vector<V> values_;
  uint64_t length_mask_ = 0;
};

// One candidate, taken apart once per decision.
struct Query {
  std::string_view candidate;
  std::string_view dir;   // before the last "/"
  std::string_view base;  // after the last "/", or the whole candidate
  bool has_dir;
  bool is_dir;

  Query(std::string_view c, bool d) : candidate(c), is_dir(d) {
    // memrchr is vectorised; string_view::rfind walks byte by byte.
    const void* last = c.empty() ? nullptr : ::memrchr(c.data(), '/', c.size());
    size_t slash = last ? static_cast<const char*>(last) - c.data() : std::string_view::npos;
    has_dir = slash != std::string_view::npos;
    dir = has_dir ? c.substr(0, slash) : std::string_view();
    base = has_dir ? c.substr(slash + 1) : c;
  }
};

bool dir_matches(const FastEntry& e, const Query& q) {
  std::string_view text = e.dir_text;
  switch (e.dir) {
    case DirRule::Any:
      return true;
    case DirRule::Top:
      return !q.has_dir;
    case DirRule::Exact:
      return q.has_dir && q.dir == text;
    case DirRule::EndsWith:
      return q.has_dir && q.dir.ends_with(text) &&
             (q.dir.size() == text.size() || q.dir[q.dir.size() - text.size() - 1] == '/');
    case DirRule::Under:
      return q.has_dir && q.dir.starts_with(text) &&
             (q.dir.size() == text.size() || q.dir[text.size()] == '/');
  }
  return false;
}

bool entry_matches(const FastEntry& e, const Query& q) {
  if (!e.wild) {
    if (q.base != e.head) return false;
  } else if (q.base.size() < e.head.size() + e.tail.size() || !q.base.starts_with(e.head) ||
             !q.base.ends_with(e.tail)) {
    return false;
  }
  return dir_matches(e, q);
}

// The tables. Every list is ordered by descending position, so that a search for the highest
// match stops at the first entry that matches or that cannot beat the best found so far.
struct FastIndex {
  std::vector<Hit> everything;
  StringTable<std::vector<Hit>> whole, prefix, component;
  StringTable<std::vector<FastEntry>> dir_exact, dir_under, dir_tail;
  StringTable<std::vector<FastEntry>> basename, extension, tail_byte, head_byte;
  std::vector<FastEntry> scan;
  size_t longest_prefix = 0;
  size_t longest_under = 0;
  size_t shortest_component = SIZE_MAX, longest_component = 0;

  void add(Classified c, int position, bool dir_only) {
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
  void finish() {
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

  // Offers every list that may hold a match for `q` to `sink`.
  template <class Sink>
  void search(const Query& q, Sink& sink) const {
    if (!everything.empty()) sink.hits(everything);
    if (const auto* list = whole.find(q.candidate)) sink.hits(*list);
    if (const auto* list = basename.find(q.base)) sink.entries(*list, q);
    if (!extension.empty()) {
      size_t dot = q.base.rfind('.');
      if (dot != std::string_view::npos) {
        if (const auto* list = extension.find(q.base.substr(dot + 1))) sink.entries(*list, q);
      }
    }
    if (!q.base.empty()) {
      if (const auto* list = tail_byte.find(q.base.substr(q.base.size() - 1))) {
        sink.entries(*list, q);
      }
      if (const auto* list = head_byte.find(q.base.substr(0, 1))) sink.entries(*list, q);
    }
    if (q.has_dir) {
      if (const auto* list = dir_exact.find(q.dir)) sink.entries(*list, q);
      if (!dir_tail.empty()) {
        size_t slash = q.dir.rfind('/');
        std::string_view last = slash == std::string_view::npos ? q.dir : q.dir.substr(slash + 1);
        if (const auto* list = dir_tail.find(last)) sink.entries(*list, q);
      }
    }
    if (!dir_under.empty()) {
      for (size_t slash = q.candidate.find('/');
           slash != std::string_view::npos && slash <= longest_under;
           slash = q.candidate.find('/', slash + 1)) {
        if (const auto* list = dir_under.find(q.candidate.substr(0, slash))) {
          sink.entries(*list, q);
        }
      }
    }
    if (!prefix.empty()) {
      for (size_t slash = q.candidate.find('/');
           slash != std::string_view::npos && slash <= longest_prefix;
           slash = q.candidate.find('/', slash + 1)) {
        if (const auto* list = prefix.find(q.candidate.substr(0, slash))) sink.hits(*list);
      }
    }
    if (!component.empty()) {
      size_t start = 0;
      for (size_t slash = q.candidate.find('/'); slash != std::string_view::npos;
           start = slash + 1, slash = q.candidate.find('/', start)) {
        size_t length = slash - start;
        if (length < shortest_component || length > longest_component) continue;
        if (const auto* list = component.find(q.candidate.substr(start, length))) {
          sink.hits(*list);
        }
      }
    }
    if (!scan.empty()) sink.entries(scan, q);
  }
};

// Keeps the highest position that may decide: dir-only rules are passed over for files.
struct BestSink {
  bool is_dir;
  int best = -1;

  void hits(const std::vector<Hit>& list) {
    for (const Hit& hit : list) {
      if (hit.position <= best) return;
      if (hit.dir_only && !is_dir) continue;
      best = hit.position;
      return;
    }
  }
  void entries(const std::vector<FastEntry>& list, const Query& q) {
    for (const FastEntry& e : list) {
      if (e.position <= best) return;
      if (e.dir_only && !is_dir) continue;
      if (entry_matches(e, q)) {
        best = e.position;
        return;
      }
    }
  }
};

// Collects every matching position.
struct AllSink {
  std::vector<int>& positions;

  void hits(const std::vector<Hit>& list) {
    for (const Hit& hit : list) positions.push_back(hit.position);
  }
  void entries(const std::vector<FastEntry>& list, const Query& q) {
    for (const FastEntry& e : list) {
      if (entry_matches(e, q)) positions.push_back(e.position);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// The combined matcher, part 2: the automaton for the remaining globs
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

// RE2 simplifies a set's expression with walkers limited to 1,000,000 node visits and writes a
// line to stderr for every node beyond that, whatever `log_errors` says. An expression has at
// most about one node per byte of text, and sets compile within the 10 MiB budget only up to
// a few hundred kilobytes of text, so a set above this size is refused without asking RE2: it
// could not have been compiled, and RE2 never gets to write.
constexpr size_t kMaxAutomatonText = 600'000;
// An expression's share of kMaxAutomatonText: its text and the set's alternation around it.
size_t automaton_text_size(std::string_view regex) {
  return regex.size() + 8;
}
// Expressions per leaf of the tree, each matched on its own there.
constexpr size_t kLeafSize = 4;
// Decisions a slot makes through the shared top set before it compiles its own copy: a few,
// plus more the larger the set, so that the copy's compile time is paid only by a thread that
// keeps asking.
uint32_t shared_uses_before_copy(size_t entries) {
  return static_cast<uint32_t>(std::min<size_t>(64 + 16 * entries, 1u << 30));
}

// Every rule position that one distinct expression stands for.
struct AutomatonEntry {
  std::string regex;
  std::vector<int> positions;  // ascending
  int max_any = -1;            // highest position
  int max_file = -1;           // highest position of a rule that is not dir-only
  std::unique_ptr<RE2> own;
};

struct AutomatonNode {
  size_t lo = 0, hi = 0;  // entries [lo, hi)
  int max_any = -1, max_file = -1;
  int left = -1, right = -1;  // children, -1 for a leaf
};

enum class Verdict { No, Yes, Unknown };

struct alignas(64) AutomatonSlot {
  std::atomic<bool> busy{false};
  // Owned by the thread that holds `busy`.
  uint32_t shared_uses = 0;
  bool copy_failed = false;
  std::unique_ptr<RE2::Set> top;
};

// Two slots per core. A thread takes its own slot when it has one, else claims the first
// unclaimed slot from the position its id hashes to; as claims are never given up, its own
// slot always comes before any unclaimed one on that path. Threads beyond the slots take any
// slot that is free at the moment.
class SlotPool {
 public:
  SlotPool() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    count_ = std::clamp<size_t>(size_t{cores} * 2, 4, 256);
    slots_ = std::make_unique<AutomatonSlot[]>(count_);
    owners_ = std::make_unique<std::atomic<uint64_t>[]>(count_);
  }

  // A slot now held by the calling thread, or nullptr when all are busy (the caller then uses
  // the shared automata).
  AutomatonSlot* acquire() const {
    // Thread ids are addresses with many equal low bits; mix them before taking a remainder.
    uint64_t id = std::hash<std::thread::id>()(std::this_thread::get_id());
    id ^= id >> 33;
    id *= 0xff51afd7ed558ccdULL;
    id ^= id >> 33;
    if (id == 0) id = 1;
    size_t start = id % count_;
    for (size_t k = 0; k < count_; ++k) {
      size_t index = (start + k) % count_;
      uint64_t owner = owners_[index].load(std::memory_order_relaxed);
      if (owner == 0 &&
          owners_[index].compare_exchange_strong(owner, id, std::memory_order_relaxed)) {
        owner = id;
      }
      if (owner != id) continue;
      if (take(slots_[index])) return &slots_[index];
      break;
    }
    for (size_t k = 0; k < count_; ++k) {
      AutomatonSlot& slot = slots_[(start + k) % count_];
      if (take(slot)) return &slot;
    }
    return nullptr;
  }

 private:
  static bool take(AutomatonSlot& slot) {
    return !slot.busy.load(std::memory_order_relaxed) &&
           !slot.busy.exchange(true, std::memory_order_acquire);
  }

  size_t count_ = 0;
  std::unique_ptr<AutomatonSlot[]> slots_;
  // The thread each slot belongs to (a mixed thread id, never 0), 0 while unclaimed. Apart
  // from the slots, whose busy flags change on every decision, so that threads passing over
  // others' claims read lines nobody writes.
  std::unique_ptr<std::atomic<uint64_t>[]> owners_;
};

class SlotLease {
 public:
  explicit SlotLease(const SlotPool& pool) : slot_(pool.acquire()) {}
  ~SlotLease() {
    if (slot_) slot_->busy.store(false, std::memory_order_release);
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  AutomatonSlot* get() const { return slot_; }

 private:
  AutomatonSlot* slot_;
};

class Automaton {
 public:
  // Takes the complex rules as (position, dir_only, regex) in ascending position. Fails when the
  // top set does not compile within the budget or an expression is refused.
  static std::unique_ptr<Automaton> build(const std::vector<PatternRule>& rules,
                                          const std::vector<int>& positions,
                                          const MatcherOptions& options) {
    auto automaton = std::unique_ptr<Automaton>(new Automaton(options));
    Automaton& a = *automaton;
    std::unordered_map<std::string_view, size_t> by_regex;
    size_t text = 0;
    for (int position : positions) {
      const PatternRule& rule = rules[position];
      auto [it, added] = by_regex.try_emplace(rule.regex, a.entries_.size());
      if (added) {
        a.entries_.push_back(AutomatonEntry{rule.regex, {}, -1, -1, nullptr});
        text += automaton_text_size(rule.regex);
        if (text > kMaxAutomatonText) return nullptr;
      }
      AutomatonEntry& entry = a.entries_[it->second];
      entry.positions.push_back(position);
      entry.max_any = position;
      if (!rule.dir_only) entry.max_file = position;
    }
    std::sort(
        a.entries_.begin(), a.entries_.end(),
        [](const AutomatonEntry& x, const AutomatonEntry& y) { return x.max_any < y.max_any; });
    a.top_ = a.compile_set(0, a.entries_.size());
    if (!a.top_) return nullptr;
    // A single expression needs less than its share of a set; twice the budget leaves room for
    // RE2's split between forward and reverse programs.
    RE2::Options own_options = glob_engine_options(options.memory_budget * 2);
    for (AutomatonEntry& entry : a.entries_) {
      entry.own = std::make_unique<RE2>(entry.regex, own_options);
      if (!entry.own->ok()) return nullptr;
    }
    a.build_node(0, a.entries_.size());
    a.lazy_sets_ = std::make_unique<std::atomic<RE2::Set*>[]>(a.nodes_.size());
    a.lazy_failed_ = std::make_unique<std::atomic<bool>[]>(a.nodes_.size());
    return automaton;
  }

  ~Automaton() {
    if (!lazy_sets_) return;
    for (size_t k = 0; k < nodes_.size(); ++k) delete lazy_sets_[k].load();
  }

  int max_position(bool is_dir) const { return is_dir ? nodes_[0].max_any : nodes_[0].max_file; }

  // The highest position above `floor` among matching rules (dir-only ones only when `is_dir`),
  // or `floor` when there is none.
  int best(std::string_view text, bool is_dir, int floor) const {
    SlotLease lease(slots_);
    return search(0, text, is_dir, floor, lease.get());
  }

  void collect(std::string_view text, std::vector<int>& positions) const {
    SlotLease lease(slots_);
    collect_node(0, text, positions, lease.get());
  }

 private:
  explicit Automaton(const MatcherOptions& options)
      : options_(glob_engine_options(options.memory_budget)),
        fail_automaton_(options.fail_automaton) {}

  std::unique_ptr<RE2::Set> compile_set(size_t lo, size_t hi) const {
    auto set = std::make_unique<RE2::Set>(options_, RE2::ANCHOR_BOTH);
    for (size_t k = lo; k < hi; ++k) {
      if (set->Add(entries_[k].regex, nullptr) < 0) return nullptr;
    }
    // A set whose Compile failed must never be matched: RE2 would use its missing program.
    if (!set->Compile()) return nullptr;
    return set;
  }

  int build_node(size_t lo, size_t hi) {
    int index = static_cast<int>(nodes_.size());
    nodes_.push_back(AutomatonNode{lo, hi});
    for (size_t k = lo; k < hi; ++k) {
      nodes_[index].max_any = std::max(nodes_[index].max_any, entries_[k].max_any);
      nodes_[index].max_file = std::max(nodes_[index].max_file, entries_[k].max_file);
    }
    if (hi - lo > kLeafSize) {
      size_t mid = lo + (hi - lo) / 2;
      int left = build_node(lo, mid);
      int right = build_node(mid, hi);
      nodes_[index].left = left;
      nodes_[index].right = right;
    }
    return index;
  }

  // The set of node `index`, compiled on first use by whichever thread gets there first.
  const RE2::Set* node_set(int index) const {
    RE2::Set* set = lazy_sets_[index].load(std::memory_order_acquire);
    if (set || lazy_failed_[index].load(std::memory_order_relaxed)) return set;
    std::unique_ptr<RE2::Set> made = compile_set(nodes_[index].lo, nodes_[index].hi);
    if (!made) {
      lazy_failed_[index].store(true, std::memory_order_relaxed);
      return nullptr;
    }
    RE2::Set* expected = nullptr;
    if (lazy_sets_[index].compare_exchange_strong(expected, made.get(),
                                                  std::memory_order_acq_rel)) {
      return made.release();
    }
    return expected;
  }

  const RE2::Set* top_set(AutomatonSlot* slot) const {
    if (!slot) return top_.get();
    if (slot->top) return slot->top.get();
    if (!slot->copy_failed && ++slot->shared_uses > shared_uses_before_copy(entries_.size())) {
      slot->top = compile_set(0, entries_.size());
      slot->copy_failed = slot->top == nullptr;
      if (slot->top) return slot->top.get();
    }
    return top_.get();
  }

  // Whether any expression of node `index` matches. Unknown when the automaton could not say
  // (its DFA ran out of memory, or the node's set could not be built): never taken as a miss.
  Verdict evaluate(int index, std::string_view text, AutomatonSlot* slot) const {
    if (fail_automaton_) return Verdict::Unknown;
    const RE2::Set* set = index == 0 ? top_set(slot) : node_set(index);
    if (!set) return Verdict::Unknown;
    RE2::Set::ErrorInfo info{RE2::Set::kNoError};
    if (set->Match(re2::StringPiece(text.data(), text.size()), nullptr, &info)) {
      return Verdict::Yes;
    }
    return info.kind == RE2::Set::kNoError ? Verdict::No : Verdict::Unknown;
  }

  bool own_matches(const AutomatonEntry& entry, std::string_view text) const {
    return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *entry.own);
  }

  int search(int index, std::string_view text, bool is_dir, int floor, AutomatonSlot* slot) const {
    const AutomatonNode& node = nodes_[index];
    if ((is_dir ? node.max_any : node.max_file) <= floor) return floor;
    if (evaluate(index, text, slot) == Verdict::No) return floor;
    if (node.left < 0) {
      for (size_t k = node.lo; k < node.hi; ++k) {
        const AutomatonEntry& entry = entries_[k];
        int limit = is_dir ? entry.max_any : entry.max_file;
        if (limit <= floor || !own_matches(entry, text)) continue;
        floor = limit;
      }
      return floor;
    }
    const AutomatonNode& left = nodes_[node.left];
    const AutomatonNode& right = nodes_[node.right];
    bool right_first = (is_dir ? right.max_any >= left.max_any : right.max_file >= left.max_file);
    int first = right_first ? node.right : node.left;
    int second = right_first ? node.left : node.right;
    floor = search(first, text, is_dir, floor, slot);
    return search(second, text, is_dir, floor, slot);
  }

  void collect_node(int index, std::string_view text, std::vector<int>& positions,
                    AutomatonSlot* slot) const {
    const AutomatonNode& node = nodes_[index];
    if (evaluate(index, text, slot) == Verdict::No) return;
    if (node.left < 0) {
      for (size_t k = node.lo; k < node.hi; ++k) {
        if (!own_matches(entries_[k], text)) continue;
        positions.insert(positions.end(), entries_[k].positions.begin(),
                         entries_[k].positions.end());
      }
      return;
    }
    collect_node(node.left, text, positions, slot);
    collect_node(node.right, text, positions, slot);
  }

  RE2::Options options_;
  bool fail_automaton_;
  std::vector<AutomatonEntry> entries_;  // ascending by highest position
  std::vector<AutomatonNode> nodes_;     // nodes_[0] is the whole set
  std::unique_ptr<RE2::Set> top_;
  std::unique_ptr<std::atomic<RE2::Set*>[]> lazy_sets_;  // per node; [0] unused
  std::unique_ptr<std::atomic<bool>[]> lazy_failed_;
  SlotPool slots_;
};

}  // namespace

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
