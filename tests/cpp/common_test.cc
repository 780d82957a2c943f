#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "common/concurrent_map.h"
#include "common/file_set.h"
#include "common/result.h"
#include "common/utf8.h"
#include "lib/status.h"

namespace treesum {
namespace {

TEST(StatusName, MapsEveryNodeApiStatusAndUnknownBeyond) {
  const char* expected[] = {"Ok",
                            "InvalidArg",
                            "ObjectExpected",
                            "StringExpected",
                            "NameExpected",
                            "FunctionExpected",
                            "NumberExpected",
                            "BooleanExpected",
                            "ArrayExpected",
                            "GenericFailure",
                            "PendingException",
                            "Cancelled",
                            "EscapeCalledTwice",
                            "HandleScopeMismatch",
                            "CallbackScopeMismatch",
                            "QueueFull",
                            "Closing",
                            "BigintExpected",
                            "DateExpected",
                            "ArrayBufferExpected",
                            "DetachableArraybufferExpected",
                            "WouldDeadlock",
                            "NoExternalBuffersAllowed"};
  for (int i = 0; i <= 22; ++i) {
    EXPECT_EQ(status_name(status_from_number(i)), expected[i]) << i;
  }
  EXPECT_EQ(status_name(status_from_number(23)), "Unknown");
  EXPECT_EQ(status_name(status_from_number(-1)), "Unknown");
  EXPECT_EQ(status_name(status_from_number(1000)), "Unknown");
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
  EXPECT_EQ(FileSet().shards(), s);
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

// Every path of `files`, taken out shard by shard; a path met twice fails with its text. Each
// path's bytes must be followed by the NUL that the opens rely on.
std::multiset<std::string> take_all(FileSet& files) {
  std::multiset<std::string> paths;
  for (size_t i = 0; i < files.shards(); ++i) {
    for (PathText path : files.take_shard(i)) {
      EXPECT_EQ(path.c_str()[path.size()], '\0') << path.view();
      paths.emplace(path.view());
    }
  }
  return paths;
}

PathBatch batch_of(const std::vector<std::string>& paths) {
  PathBatch batch;
  for (const std::string& path : paths) batch.push(path);
  return batch;
}

TEST(FileSet, ConcurrentBatchesKeepEveryPathOnce) {
  FileSet files;
  files.insert("key7");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&files, t] {
      PathBatch batch;
      for (int i = 0; i < 30000; ++i) {
        batch.push("dir/key" + std::to_string((i * 7 + t * 131) % 25000));
        if (batch.size() == 500) files.insert_batch(batch, static_cast<size_t>(t));
        EXPECT_LT(batch.size(), 500u);
      }
      files.insert_batch(batch);
      EXPECT_TRUE(batch.empty());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(files.size(), 25001u);
  std::multiset<std::string> paths = take_all(files);
  std::set<std::string> distinct(paths.begin(), paths.end());
  EXPECT_EQ(paths.size(), distinct.size());
  EXPECT_EQ(distinct.size(), 25001u);
  EXPECT_EQ(distinct.count("key7"), 1u);
  EXPECT_EQ(files.size(), 0u);
}

// A path given twice is kept once, whether the two come in one batch, in two, or one alone;
// paths that differ in one byte, in length only or by a trailing "/" stay apart.
TEST(FileSet, APathGivenTwiceIsKeptOnce) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> batches;  // a batch of one goes through insert()
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"one batch", {{"a/b", "a/c", "a/b"}}, {"a/b", "a/c"}},
      {"two batches", {{"a/b", "x"}, {"x", "a/b"}}, {"a/b", "x"}},
      {"alone, then in a batch", {{"a/b"}, {"a/b", "a/b/"}}, {"a/b", "a/b/"}},
      {"prefixes and one byte apart",
       {{"a", "ab", "abc", "abd", "abc"}, {"ab"}},
       {"a", "ab", "abc", "abd"}},
      {"the empty path", {{"", ""}, {""}}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSet files;
    for (const std::vector<std::string>& paths : c.batches) {
      if (paths.size() == 1) {
        files.insert(paths[0]);
      } else {
        PathBatch batch = batch_of(paths);
        files.insert_batch(batch);
        EXPECT_TRUE(batch.empty());
      }
    }
    EXPECT_EQ(files.size(), c.expected.size());
    std::multiset<std::string> paths = take_all(files);
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), c.expected);
    EXPECT_EQ(paths.size(), c.expected.size());
  }
}

// Paths of every length up to several blocks: ones that do not fit the rest of a block, ones
// of exactly a block, one far longer; all come back whole, each once, and a second insert of
// each finds it.
TEST(FileSet, PathsLongerThanABlockComeBackWhole) {
  std::vector<std::string> expected;
  for (size_t length :
       {size_t{1}, size_t{100}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{30000},
        size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    for (char fill : {'a', 'b'}) expected.push_back(std::string(length, fill));
  }
  // Many mid-sized paths, so that blocks fill up and leave remainders too small for the next.
  for (int i = 0; i < 3000; ++i) {
    expected.push_back(std::string(static_cast<size_t>(i * 37 % 1500), 'p') + std::to_string(i));
  }
  FileSet files;
  PathBatch batch = batch_of(expected);
  files.insert_batch(batch);
  for (const std::string& path : expected) files.insert(path);
  batch = batch_of(expected);
  files.insert_batch(batch);
  EXPECT_EQ(files.size(), expected.size());
  std::multiset<std::string> paths = take_all(files);
  EXPECT_EQ(paths, std::multiset<std::string>(expected.begin(), expected.end()));
}

// An empty set has empty shards. A shard taken out owns its paths and leaves an empty one
// behind, which takes new paths (none of the old ones) into blocks of its own, also once the
// taken shard is gone.
TEST(FileSet, TakingAShardLeavesItEmptyAndUsable) {
  FileSet files;
  EXPECT_EQ(files.size(), 0u);
  for (size_t i = 0; i < files.shards(); ++i) EXPECT_TRUE(files.take_shard(i).empty());

  PathBatch batch;
  for (int i = 0; i < 5000; ++i) batch.push("f" + std::to_string(i));
  files.insert_batch(batch);
  std::vector<PathShard> taken;
  for (size_t i = 0; i < files.shards(); ++i) taken.push_back(files.take_shard(i));
  EXPECT_EQ(files.size(), 0u);
  std::multiset<std::string> old_paths;
  for (const PathShard& shard : taken) {
    for (PathText path : shard) old_paths.emplace(path.view());
  }
  EXPECT_EQ(old_paths.size(), 5000u);
  EXPECT_EQ(std::set<std::string>(old_paths.begin(), old_paths.end()).size(), 5000u);
  taken.clear();

  for (int i = 0; i < 5000; i += 2) batch.push("f" + std::to_string(i));
  for (int i = 0; i < 100; ++i) batch.push("g" + std::to_string(i));
  files.insert_batch(batch);
  EXPECT_EQ(files.size(), 2600u);
  std::multiset<std::string> new_paths = take_all(files);
  EXPECT_EQ(new_paths.size(), 2600u);
  EXPECT_EQ(std::set<std::string>(new_paths.begin(), new_paths.end()).size(), 2600u);
  EXPECT_EQ(new_paths.count("f4998"), 1u);
  EXPECT_EQ(new_paths.count("f4999"), 0u);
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
