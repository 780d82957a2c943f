#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrent_map.h"
#include "common/result.h"
#include "common/utf8.h"
#include "lib/status.h"
#include "phase/file_set.h"
#include "phase/phase.h"

namespace treesum {
namespace {

// The status numbers as the host's header lists them, in order: the enumerators of napi_status.
std::vector<std::string> node_api_statuses() {
  std::ifstream in(TREESUM_NODE_API_TYPES);
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  const size_t end = header.find("} napi_status;");
  const size_t begin = header.rfind("typedef enum {", end);
  if (end == std::string::npos || begin == std::string::npos) return {};
  const std::string body = header.substr(begin, end - begin);
  std::vector<std::string> names;
  const std::regex enumerator(R"(\bnapi_([a-z_]+))");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), enumerator);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

// "invalid_arg" as "InvalidArg". One name breaks the rule: the host writes "arraybuffer" as one
// word, and the thrown code of napi_arraybuffer_expected is "ArrayBufferExpected".
std::string camel_case(const std::string& snake) {
  if (snake == "arraybuffer_expected") return "ArrayBufferExpected";
  std::string out;
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

TEST(StatusName, NamesEachNodeApiStatusAsTheHeaderDoesAndUnknownBeyond) {
  const std::vector<std::string> statuses = node_api_statuses();
  // 0 to 22 are the statuses the table knows; a later host's further statuses are Unknown.
  ASSERT_GE(statuses.size(), 23u) << TREESUM_NODE_API_TYPES;
  EXPECT_EQ(statuses[0], "ok");
  for (size_t i = 0; i < statuses.size(); ++i) {
    std::string expected = i <= 22 ? camel_case(statuses[i]) : "Unknown";
    EXPECT_EQ(status_name(status_from_number(static_cast<int>(i))), expected) << statuses[i];
  }
  for (int outside : {-1, 23, 1000}) {
    EXPECT_EQ(status_name(status_from_number(outside)), "Unknown") << outside;
  }
}

TEST(Utf8, LossyConversionReplacesEachMaximalSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      // A truncated three-byte sequence is one maximal subpart: one replacement.
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},
      // Lone continuation bytes are each their own subpart.
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Surrogates (ED A0..BF) and overlong forms (C0, E0 80) are ill-formed byte by byte.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_text_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(first_invalid_utf8("ab\xC3"), 2u);
}

// The ASCII run is read a word at a time: a high byte must stop it wherever it falls, inside the
// first word, on a word's last byte, or in the tail shorter than a word.
TEST(Utf8, AsciiPrefixStopsAtTheFirstHighByteWhereverItFalls) {
  for (size_t size : {0, 1, 7, 8, 9, 16, 23}) {
    std::string ascii(size, 'a');
    EXPECT_EQ(ascii_prefix_length(ascii), size) << size;
    EXPECT_TRUE(is_ascii(ascii)) << size;
    for (size_t at = 0; at < size; ++at) {
      std::string bytes = ascii;
      bytes[at] = '\x80';
      EXPECT_EQ(ascii_prefix_length(bytes), at) << size << " " << at;
      EXPECT_FALSE(is_ascii(bytes)) << size << " " << at;
    }
  }
}

// Pieces of one byte string, cut at every pair of places, must get the verdict of the whole:
// sequences cut between pieces are joined, and a sequence cut off at the end is ill-formed.
TEST(Utf8, StreamOfPiecesAgreesWithTheWholeString) {
  const std::string cases[] = {
      "plain",
      "",
      "caf\xC3\xA9!",
      "\xE2\x82\xAC\xF0\x9D\x84\x9E",
      "a\xC3",
      "\xC3(",
      "\xE0\x80\x80",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "x\xF0\x9D\x84",
      "\xFF",
      "\xE2\x82\xAC\x80",
      std::string("\xC3\0\xA9", 3),
  };
  for (const std::string& whole : cases) {
    for (size_t i = 0; i <= whole.size(); ++i) {
      for (size_t j = i; j <= whole.size(); ++j) {
        SCOPED_TRACE(testing::PrintToString(whole) + " cut at " + std::to_string(i) + ", " +
                     std::to_string(j));
        Utf8Stream stream;
        bool added = stream.add(whole.substr(0, i));
        added = stream.add(whole.substr(i, j - i)) && added;
        added = stream.add(whole.substr(j)) && added;
        EXPECT_EQ(stream.valid(), is_valid_utf8(whole));
        if (!added) {
          EXPECT_FALSE(stream.valid());
        }
      }
    }
  }
}

TEST(Utf8, DecodingGivesCodePointsAndRefusesIllFormedSequences) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    size_t length;
  } cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9x", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9D\x84\x9E", U'\U0001D11E', 4},
      {"\xE2\x82", 0, 0},
      {"\xC0\xAF", 0, 0},
      {"\xED\xA0\x80", 0, 0},
      {"\x80", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    Utf8Sequence sequence = decode_utf8_at(c.bytes, 0);
    EXPECT_EQ(sequence.length, c.length);
    if (c.length != 0) {
      EXPECT_EQ(sequence.code_point, c.code_point);
    }
  }
}

TEST(ConcurrentMap, ShardCountIsAPowerOfTwoOfAtLeastFourPerProcessor) {
  size_t s = shard_count();
  EXPECT_EQ(s & (s - 1), 0u);
  EXPECT_GE(s, 4 * std::max(1u, std::thread::hardware_concurrency()));
}

TEST(ConcurrentMap, ConcurrentInsertsKeepEveryKeyOnceAndTheLastValue) {
  ConcurrentMap<int> map;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&map, t] {
      for (int i = 0; i < 2000; ++i) map.insert("key" + std::to_string(i), t);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(map.size(), 2000u);
  std::set<std::string> keys;
  for (size_t i = 0; i < map.shards(); ++i) {
    for (auto& [key, value] : map.take_shard(i)) {
      EXPECT_TRUE(value >= 0 && value < 8);
      EXPECT_TRUE(keys.insert(key).second) << key;
    }
  }
  EXPECT_EQ(keys.size(), 2000u);
  EXPECT_EQ(map.size(), 0u);
}

TEST(ConcurrentMap, InsertReplacesTheValueOfAPresentKey) {
  ConcurrentMap<int> map;
  map.insert("a", 1);
  map.insert("a", 2);
  size_t found = 0;
  for (size_t i = 0; i < map.shards(); ++i) {
    for (auto& [key, value] : map.take_shard(i)) {
      EXPECT_EQ(key, "a");
      EXPECT_EQ(value, 2);
      ++found;
    }
  }
  EXPECT_EQ(found, 1u);
}

// Every path of `paths`; each one's bytes must be followed by the NUL that the opens rely on.
std::multiset<std::string> take_all(const PathList& paths) {
  std::multiset<std::string> out;
  for (PathText path : paths) {
    EXPECT_EQ(path.c_str()[path.size()], '\0') << path.view();
    out.emplace(path.view());
  }
  return out;
}

// Paths of every length up to several blocks: ones that do not fit the rest of a block, ones
// of exactly a block, one far longer; all come back whole, in the order they came.
TEST(FileSet, PathsLongerThanABlockComeBackWhole) {
  std::vector<std::string> expected;
  for (size_t length :
       {size_t{0}, size_t{1}, size_t{100}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{30000},
        size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    for (char fill : {'a', 'b'}) expected.push_back(std::string(length, fill));
  }
  // Many mid-sized paths, so that blocks fill up and leave remainders too small for the next.
  for (int i = 0; i < 3000; ++i) {
    expected.push_back(std::string(static_cast<size_t>(i * 37 % 1500), 'p') + std::to_string(i));
  }
  PathList paths;
  for (const std::string& path : expected) paths.add(path);
  EXPECT_EQ(paths.size(), expected.size());
  EXPECT_EQ(take_all(paths), std::multiset<std::string>(expected.begin(), expected.end()));
  std::vector<std::string> in_order;
  for (PathText path : paths) in_order.emplace_back(path.view());
  EXPECT_EQ(in_order, expected);
}

// A part taken out owns its paths and leaves an empty one behind, which takes new paths into
// blocks of its own, also once the taken part is gone.
TEST(FileSet, TakingAPartLeavesItEmptyAndUsable) {
  FileSet files("/r");
  files.begin(2);
  EXPECT_EQ(files.size(), 0u);
  auto put = [&](size_t lane, const std::string& path) {
    files.put(lane, PhaseFile{AnchoredPath(path), path, 0}, NoValue{});
  };
  for (int i = 0; i < 5000; ++i) put(static_cast<size_t>(i % 2), "f" + std::to_string(i));
  EXPECT_EQ(files.size(), 5000u);
  std::vector<PathList> taken;
  for (size_t i = 0; i < files.parts(); ++i) taken.push_back(files.take_part(i));
  EXPECT_EQ(files.size(), 0u);
  EXPECT_EQ(take_all(taken[0]).size() + take_all(taken[1]).size(), 5000u);
  taken.clear();
  for (int i = 0; i < 100; ++i) put(1, "g" + std::to_string(i));
  EXPECT_EQ(files.size(), 100u);
  EXPECT_EQ(take_all(files.take_part(1)).count("g99"), 1u);
  std::string joined;
  files.root().join("a/b", joined);
  EXPECT_EQ(joined, "/r/a/b");
}

TEST(KeyedHash, DifferentKeysHashDifferently) {
  KeyedHash a = KeyedHash::random(), b = KeyedHash::random();
  int same = 0;
  for (int i = 0; i < 64; ++i) same += a(std::to_string(i)) == b(std::to_string(i));
  EXPECT_LT(same, 2);
  EXPECT_EQ(a("path/x"), a("path/x"));
}

}  // namespace
}  // namespace treesum
