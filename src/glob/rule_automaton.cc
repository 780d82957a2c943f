#include "glob/rule_automaton.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/thread.h"

namespace treesum::rules {
namespace {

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
    size_t cores = std::max<size_t>(1, online_processors());
    count_ = std::clamp<size_t>(cores * 2, 4, 256);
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

}  // namespace

class Automaton::Impl {
 public:
  static std::unique_ptr<Impl> build(const std::vector<PatternRule>& rules,
                                     const std::vector<int>& positions,
                                     const MatcherOptions& options) {
    auto automaton = std::unique_ptr<Impl>(new Impl(options));
    Impl& a = *automaton;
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

  ~Impl() {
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
  explicit Impl(const MatcherOptions& options)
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

std::unique_ptr<Automaton> Automaton::build(const std::vector<PatternRule>& rules,
                                            const std::vector<int>& positions,
                                            const MatcherOptions& options) {
  std::unique_ptr<Impl> impl = Impl::build(rules, positions, options);
  if (!impl) return nullptr;
  return std::unique_ptr<Automaton>(new Automaton(std::move(impl)));
}

Automaton::Automaton(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Automaton::~Automaton() = default;

int Automaton::max_position(bool is_dir) const {
  return impl_->max_position(is_dir);
}
int Automaton::best(std::string_view text, bool is_dir, int floor) const {
  return impl_->best(text, is_dir, floor);
}
void Automaton::collect(std::string_view text, std::vector<int>& positions) const {
  impl_->collect(text, positions);
}

}  // namespace treesum::rules
