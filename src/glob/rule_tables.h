// The combined matcher's tables: globs of simple shapes (exact paths, base names, extensions and
// other base-name prefixes and suffixes, directory prefixes, "**/name/**") answered by hash
// tables and string comparisons, and the gates that keep the automaton from being asked in
// vain. Used by rule_matcher.cc only.
//
// Filled on one thread while a matcher is built; read-only afterwards, so that searches may
// run on any number of threads at once. A search allocates nothing.
#pragma once

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "glob/glob.h"

namespace treesum::rules {

using Tokens = std::vector<GlobToken>;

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

// Whether `tokens` hold an alternation or a class, which `expand` would take apart.
bool needs_expansion(const Tokens& tokens);

// Every token list without alternations and small classes that `tokens` stands for (the union
// of their languages is that of `tokens`). False when there would be more than kMaxVariants.
bool expand(const Tokens& tokens, std::vector<Tokens>& out);

// The table form of one variant, or nullopt when only the automaton can answer it. The shapes
// (L: a run of literals, N: literals without "/"):
//   L                  whole path                 ** L          base (and directory suffix)
//   L * N              base head*tail, directory  ** L * N      the same, directory suffix
//   L /**              prefix                     ** N /**      component
//   L /**/ *           prefix                     ** N /**/ *   component
//   L /**/ N[*N]       base, directory under L
std::optional<Classified> classify(const Tokens& t);

// A condition, cheap to test from the tables, that every candidate the glob matches meets. A
// literal start holding a "/" fixes a directory prefix; a literal end fixes the base's end, or
// the whole base when it holds a "/". With both, the gate asks for both. nullopt when the glob
// has neither.
std::optional<Classified> gate_of(const Tokens& t);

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
    const char* last = c.empty() ? nullptr : find_last_byte(c.data(), c.size(), '/');
    size_t slash = last ? static_cast<size_t>(last - c.data()) : std::string_view::npos;
    has_dir = slash != std::string_view::npos;
    dir = has_dir ? c.substr(0, slash) : std::string_view();
    base = has_dir ? c.substr(slash + 1) : c;
  }
};

inline bool dir_matches(const FastEntry& e, const Query& q) {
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

inline bool entry_matches(const FastEntry& e, const Query& q) {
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

  // Files `c` for the rule at `position`; rules are added in ascending position.
  void add(Classified c, int position, bool dir_only);
  // Orders every list for the searches; called once, after the last `add`.
  void finish();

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

}  // namespace treesum::rules
