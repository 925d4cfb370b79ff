/*
 * Exercises Dictionary from text to ids and back: hashing, tokenizing, counting, subwords, line
 * reading, the binary form and pruning. A typical test takes settings from quietArgs() or
 * supervisedArgs(), lets build() read a short text, and compares what tokensOf(), wordsOf() or
 * saved() extract from the result. The settings object stays shared with the dictionary, so
 * several tests change a field afterwards and expect the next call to follow it. Malformed binary
 * input is composed with Image. The captured console and the interrupt hook outlive a single test,
 * so tests that use them reset them.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/console.h"
#include "engine_fixtures.h"
#include "numerics/random.h"
#include "settings/args.h"
#include "test_console.h"
#include "vocabulary/dictionary.h"

namespace velmora {
namespace {

// Quiet, every token kept: most tests then see exactly the vocabulary they wrote.
std::shared_ptr<Args> quietArgs() {
  auto args = std::make_shared<Args>();
  args->verbose = 0;
  args->minCount = 1;
  return args;
}

// The dictionary keeps using the args object the caller holds, so changing args->maxn or
// args->label after this returns still changes its answers. An exception from readFromFile passes
// through to the refusal tests.
std::unique_ptr<Dictionary> build(const std::shared_ptr<Args>& args, const std::string& text) {
  auto dict = std::make_unique<Dictionary>(args);
  std::istringstream in(text);
  dict->readFromFile(in);
  return dict;
}

std::vector<std::string> tokensOf(const Dictionary& dict, std::istream& in) {
  std::vector<std::string> tokens;
  std::string word;
  while (dict.readWord(in, word)) {
    tokens.push_back(word);
  }
  return tokens;
}

// Ids are dense, words first and labels after them, so position i of the result is id i. Both
// counts are 0 until threshold() has run; a dictionary only filled with add() would give an empty
// list.
std::vector<std::string> wordsOf(const Dictionary& dict) {
  std::vector<std::string> words;
  for (int32_t i = 0; i < dict.nwords() + dict.nlabels(); i++) {
    words.push_back(dict.getWord(i));
  }
  return words;
}

// Serves as a fingerprint of the state: entries in order, counts, token total and prune map. The
// n-gram lists are not part of it, so tests that depend on them compare getSubwords() as well.
std::string saved(const Dictionary& dict) {
  std::ostringstream out;
  dict.save(out);
  return out.str();
}

// Little-endian image builder for hand-written dictionary sections.
class Image {
 public:
  // The width of T decides how many bytes are written, which header() and entry() fix through
  // their parameter types. Fields are copied one by one, so no struct padding can slip in.
  template <typename T>
  Image& raw(T value) {
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof(T));
    return *this;
  }
  // Three 4-byte and two 8-byte fields, 28 bytes in all. A pruneMapSize of -1 marks a dictionary
  // that was not pruned, 0 one pruned with no bucket kept, and a positive value that many int32
  // pairs after the entries.
  Image& header(int32_t nentries, int32_t nwords, int32_t nlabels, int64_t ntokens,
                int64_t pruneMapSize) {
    return raw(nentries).raw(nwords).raw(nlabels).raw(ntokens).raw(pruneMapSize);
  }
  // The zero byte ends the word, so no length is stored: "a" takes 2 + 8 + 1 = 11 bytes. Type 0 is
  // a word, 1 a label.
  Image& entry(const std::string& word, int64_t count, int8_t type) {
    bytes_ += word;
    bytes_.push_back('\0');
    return raw(count).raw(type);
  }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

// Reference FNV-1a over 32 bits. Iterating as unsigned char makes a byte enter as 0 to 255;
// Dictionary::hash instead widens it with its sign, so 0xC3 enters as 0xFFFFFFC3 and flips the
// upper 24 bits of h too.
uint32_t plainFnv1a(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h = (h ^ c) * 16777619u;
  }
  return h;
}

// -------------------------------------------------------------------------------------------
// Hashing, store and typing

TEST(DictionaryHash, KnownValuesWithSignExtendedBytes) {
  Dictionary dict(quietArgs());
  const struct {
    std::string text;
    uint32_t hash;
  } cases[] = {
      {"", 2166136261u},
      {"a", 3826002220u},
      {"</s>", 3617362777u},
      {"\xC3\xA9", 1023043777u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.hash, dict.hash(c.text)) << c.text;
  }
  // Below 0x80 every byte enters as in the published algorithm; above, it does not.
  EXPECT_EQ(plainFnv1a("hello world"), dict.hash("hello world"));
  EXPECT_NE(plainFnv1a("\xC3\xA9"), dict.hash("\xC3\xA9"));
}

// Before thresholding, ids follow first appearance with labels mixed in: x 0, y 1, __label__p 2.
// The later x only raise a count and the token total, giving 5 tokens over 3 entries. threshold(1,
// 1) drops nothing here but fills in the totals per kind.
TEST(DictionaryStore, AddCountsRepeatsWithoutNewEntries) {
  Dictionary dict(quietArgs());
  for (const char* w : {"x", "y", "x", "__label__p", "x"}) {
    dict.add(w);
  }
  EXPECT_EQ(5, dict.ntokens());
  EXPECT_EQ(0, dict.getId("x"));
  EXPECT_EQ(1, dict.getId("y"));
  EXPECT_EQ(2, dict.getId("__label__p"));
  EXPECT_EQ(-1, dict.getId("z"));
  EXPECT_EQ(dict.getId("x"), dict.getId("x", dict.hash("x")));
  EXPECT_EQ(entry_type::label, dict.getType(2));
  // Counts are only tallied by kind once the vocabulary is thresholded.
  EXPECT_EQ(0, dict.nwords());
  dict.threshold(1, 1);
  EXPECT_EQ(2, dict.nwords());
  EXPECT_EQ(1, dict.nlabels());
  EXPECT_EQ((std::vector<int64_t>{3, 1}), dict.getCounts(entry_type::word));
  EXPECT_EQ((std::vector<int64_t>{1}), dict.getCounts(entry_type::label));
}

TEST(DictionaryStore, AReadVocabularyKeepsATableSizedToItself) {
  auto args = quietArgs();
  auto dict = build(args, "b a c a b a\nd e\n");
  // The 30,000,000 slots that reading needs (120 MB) are not kept.
  EXPECT_LT(dict->memoryBytes(), 100000);
  const std::vector<std::string> words = wordsOf(*dict);
  for (size_t i = 0; i < words.size(); i++) {
    EXPECT_EQ(static_cast<int32_t>(i), dict->getId(words[i])) << words[i];
  }
  EXPECT_EQ(-1, dict->getId("zzz"));
}

// A label is a token that begins with the prefix: the bare prefix counts, one further in or cut
// short by a character does not. A single dictionary serves the whole table because the prefix is
// read from args at each call.
TEST(DictionaryStore, TypeFollowsLabelPrefixAtStart) {
  auto args = quietArgs();
  Dictionary dict(args);
  const struct {
    std::string prefix;
    std::string token;
    entry_type type;
  } cases[] = {
      {"__label__", "__label__x", entry_type::label},
      {"__label__", "__label__", entry_type::label},
      {"__label__", "x__label__", entry_type::word},
      {"__label__", "__label_", entry_type::word},
      {"#", "#tag", entry_type::label},
      {"", "anything", entry_type::label},
  };
  for (const auto& c : cases) {
    args->label = c.prefix;
    EXPECT_EQ(c.type, dict.getType(c.token)) << c.prefix << " / " << c.token;
  }
}

// Label ids count from 0, apart from entry ids, so 3 labels allow 0 to 2. Both 3 and -1 must throw
// rather than index the entries. The labels occur once each and keep their order of appearance,
// which puts c last.
TEST(DictionaryStore, GetLabelChecksItsRange) {
  auto dict = build(quietArgs(), "__label__a w __label__b __label__c\n");
  ASSERT_EQ(3, dict->nlabels());
  EXPECT_EQ("__label__c", dict->getLabel(2));
  for (int32_t lid : {3, -1}) {
    try {
      dict->getLabel(lid);
      ADD_FAILURE() << "no exception for " << lid;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ("Label id is out of range [0, 3]", e.what());
    }
  }
}

// -------------------------------------------------------------------------------------------
// Subwords

TEST(DictionarySubwords, NgramTextsAndIdsByLength) {
  // The word is wrapped as <ab> before it is cut, so the brackets count towards minn and maxn.
  // N-grams are ordered by start, then by length, and a bracket alone is left out, as the cases
  // with minn 1 show.
  auto args = quietArgs();
  Dictionary dict(args);
  const struct {
    int minn;
    int maxn;
    std::string word;
    std::vector<std::string> ngrams;
  } cases[] = {
      {3, 6, "ab", {"<ab", "<ab>", "ab>"}},
      {1, 6, "ab", {"<a", "<ab", "<ab>", "a", "ab", "ab>", "b", "b>"}},
      // A two-byte character is one character: no n-gram starts inside it.
      {1, 6, "\xC3\xA9", {"<\xC3\xA9", "<\xC3\xA9>", "\xC3\xA9", "\xC3\xA9>"}},
      {2, 2, "\xC3\xA9", {"<\xC3\xA9", "\xC3\xA9>"}},
      // Three-byte characters.
      {1, 1, "\xE6\x97\xA5\xE6\x9C\xAC", {"\xE6\x97\xA5", "\xE6\x9C\xAC"}},
      {3, 3, "abcd", {"<ab", "abc", "bcd", "cd>"}},
      {0, 0, "ab", {}},
  };
  for (const auto& c : cases) {
    args->minn = c.minn;
    args->maxn = c.maxn;
    std::vector<int32_t> ids;
    std::vector<std::string> texts;
    dict.getSubwords(c.word, ids, texts);
    EXPECT_EQ(c.ngrams, texts) << c.word << " " << c.minn << "-" << c.maxn;
    ASSERT_EQ(texts.size(), ids.size());
    for (size_t i = 0; i < ids.size(); i++) {
      // The dictionary is empty, so nwords() is 0 and an id is the bare bucket number, the hash
      // modulo 2,000,000 buckets. With a vocabulary the ids would be shifted up by nwords().
      EXPECT_EQ(static_cast<int32_t>(dict.hash(texts[i]) % 2000000u), ids[i]) << texts[i];
    }
    // The id-only form of an unknown word gives the same ids.
    EXPECT_EQ(ids, dict.getSubwords(c.word));
  }
}

TEST(DictionarySubwords, KnownWordsStoreOwnIdFirstAndEosHasNoNgrams) {
  auto args = quietArgs();
  args->bucket = 1000;
  auto dict = build(args, "cat dog\n");
  const int32_t cat = dict->getId("cat");
  const int32_t eos = dict->getId(Dictionary::EOS);
  ASSERT_GE(cat, 0);
  ASSERT_GE(eos, 0);

  std::vector<int32_t> expected{cat};
  dict->computeSubwords("<cat>", expected);
  EXPECT_EQ(expected, dict->getSubwords(cat));
  EXPECT_EQ(expected, dict->getSubwords("cat"));
  // Words take the ids below nwords() and buckets follow: with 3 words (cat, dog, EOS) and 1000
  // buckets, n-gram ids lie in 3 to 1002.
  for (size_t i = 1; i < expected.size(); i++) {
    EXPECT_GE(expected[i], dict->nwords());
    EXPECT_LT(expected[i], dict->nwords() + args->bucket);
  }
  EXPECT_EQ(std::vector<int32_t>{eos}, dict->getSubwords(eos));

  std::vector<int32_t> ids;
  std::vector<std::string> texts;
  dict->getSubwords("cat", ids, texts);
  EXPECT_EQ(expected, ids);
  EXPECT_EQ("cat", texts.front());
  // The vectors still hold the results for cat. Getting only eos back shows that this form
  // replaces their contents, while addSubwords and computeSubwords append.
  dict->getSubwords(Dictionary::EOS, ids, texts);
  EXPECT_EQ(std::vector<int32_t>{eos}, ids);
  EXPECT_EQ(std::vector<std::string>{Dictionary::EOS}, texts);

  // An end of sentence outside the vocabulary has no features at all.
  auto noEos = build(args, "cat dog");
  // Without a line feed in the text no EOS is read, so it stays unknown. Falling back to n-grams,
  // as for other unknown words, would make this list non-empty.
  EXPECT_TRUE(noEos->getSubwords(Dictionary::EOS).empty());
}

// The id passed in selects the path: a known id appends its stored list, -1 appends n-grams
// computed from the text, and an EOS with -1 appends nothing. The leading 42 shows that earlier
// contents of the line stay in place.
TEST(DictionarySubwords, AddSubwordsByKindOfToken) {
  auto args = quietArgs();
  auto dict = build(args, "cat\n");
  const int32_t cat = dict->getId("cat");

  std::vector<int32_t> line{42};
  dict->addSubwords(line, "cat", cat);
  std::vector<int32_t> expected{42};
  expected.insert(expected.end(), dict->getSubwords(cat).begin(), dict->getSubwords(cat).end());
  EXPECT_EQ(expected, line);

  line.assign({42});
  dict->addSubwords(line, "dog", -1);
  expected.assign({42});
  dict->computeSubwords("<dog>", expected);
  EXPECT_EQ(expected, line);

  line.assign({42});
  dict->addSubwords(line, Dictionary::EOS, -1);
  EXPECT_EQ(std::vector<int32_t>{42}, line);

  // With maxn at 0 only the word's own id is appended, although the list stored for cat was built
  // earlier and still holds n-grams.
  args->maxn = 0;
  line.assign({42});
  dict->addSubwords(line, "cat", cat);
  EXPECT_EQ((std::vector<int32_t>{42, cat}), line);
}

// The direct path for unknown words must agree with wrapping the word by hand. The brackets add
// two bytes, so lengths 254 and 255 become 256 and 257.
TEST(DictionarySubwords, LongUnknownTokenMatchesWrappedComputation) {
  Dictionary dict(quietArgs());
  for (size_t length : {1u, 100u, 254u, 255u, 1000u}) {
    std::string word;
    for (size_t i = 0; i < length; i++) {
      word.push_back(static_cast<char>('a' + i % 26));
    }
    std::vector<int32_t> expected;
    dict.computeSubwords(Dictionary::BOW + word + Dictionary::EOW, expected);
    EXPECT_EQ(expected, dict.getSubwords(word)) << length;
    std::vector<int32_t> line;
    dict.addSubwords(line, word, -1);
    EXPECT_EQ(expected, line) << length;
  }
}

TEST(DictionarySubwords, AQueryTokenIsCutAsReadingTextCutsIt) {
  // A query's token of any length gets the n-grams of the token reading would keep, so one
  // token of hundreds of megabytes costs no more than one at the bound.
  Dictionary dict(quietArgs());
  const size_t bound = Dictionary::MAX_WORD_BYTES;
  const std::string accent = "\xC3\xA9";
  // With the bound at 4096 bytes, the tokens are kept as 4096, 4095 and 4096 bytes: one byte over,
  // a two-byte character across the bound that goes whole, and a token of 1,048,576 bytes. Taking
  // the kept form from readWord ties queries to the reading rule itself.
  for (const std::string& token :
       {std::string(bound + 1, 'a'), std::string(bound - 1, 'a') + accent + "zz",
        std::string(1 << 20, 'q')}) {
    std::istringstream in(token);
    std::string kept;
    ASSERT_TRUE(dict.readWord(in, kept));
    ASSERT_LT(kept.size(), token.size());
    EXPECT_EQ(dict.getSubwords(kept), dict.getSubwords(token)) << token.size();
    std::vector<int32_t> line;
    dict.addSubwords(line, token, -1);
    EXPECT_EQ(dict.getSubwords(kept), line) << token.size();
    std::vector<int32_t> ids;
    std::vector<std::string> texts;
    dict.getSubwords(token, ids, texts);
    EXPECT_EQ(dict.getSubwords(kept), ids) << token.size();
  }
}

TEST(DictionarySubwords, NoBucketsMeansNoNgramFeatures) {
  auto args = quietArgs();
  Dictionary dict(args);
  // A bucket number is a hash modulo args->bucket, so 0 would divide by zero. Zero and negative
  // counts must leave out character and word n-grams before that step.
  for (int bucket : {0, -5}) {
    args->bucket = bucket;
    EXPECT_TRUE(dict.getSubwords("word").empty()) << bucket;
    std::vector<int32_t> line;
    dict.addWordNgrams(line, {1, 2, 3}, 3);
    EXPECT_TRUE(line.empty()) << bucket;
  }
}

// -------------------------------------------------------------------------------------------
// Tokenizer

TEST(DictionaryTokenizer, SeparatorsAndEndOfSentence) {
  // A line feed ends a token and also yields an EOS, so blank lines give one EOS each. A carriage
  // return only separates, which makes a CR LF pair one line end. The zero byte separates too;
  // that text needs its explicit length of 3, as the literal would otherwise stop after a. Bytes
  // such as 0xFF, 0x01 and 0x7F are token content.
  Dictionary dict(quietArgs());
  const std::string E = Dictionary::EOS;
  const struct {
    std::string text;
    std::vector<std::string> tokens;
  } cases[] = {
      {"a b\n", {"a", "b", E}},
      {"a\n\nb", {"a", E, E, "b"}},
      {"a b", {"a", "b"}},
      {"a\r\nb\r\n", {"a", E, "b", E}},
      {std::string("a\0b", 3), {"a", "b"}},
      {"\t\v\f x \t y\r", {"x", "y"}},
      {"", {}},
      {"   ", {}},
      {"\n", {E}},
      {"caf\xC3\xA9 \xFF\x01\x7F", {"caf\xC3\xA9", "\xFF\x01\x7F"}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(c.tokens, tokensOf(dict, in)) << testing::PrintToString(c.text);
    EXPECT_TRUE(in.eof());
  }
}

TEST(DictionaryTokenizer, OverlongTokensAreCutAtACharacterBoundary) {
  Dictionary dict(quietArgs());
  // With the bound at 4096, 4095 letters and a two-byte accent need 4097 bytes, so 4095 stay. 4094
  // letters and a three-byte euro also need 4097 and keep 4094, while 4093 letters and the euro
  // fill 4096 exactly and lose only the z.
  const size_t bound = Dictionary::MAX_WORD_BYTES;
  const std::string accent = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  const struct {
    std::string token;
    std::string kept;
  } cases[] = {
      {std::string(bound, 'a'), std::string(bound, 'a')},
      {std::string(bound + 1, 'a'), std::string(bound, 'a')},
      {std::string(3 * bound, 'b'), std::string(bound, 'b')},
      // A character the bound would split goes whole.
      {std::string(bound - 1, 'a') + accent + "z", std::string(bound - 1, 'a')},
      {std::string(bound - 2, 'a') + euro, std::string(bound - 2, 'a')},
      {std::string(bound - 3, 'a') + euro + "z", std::string(bound - 3, 'a') + euro},
      // Bytes that are no text at all are cut at the bound itself.
      {std::string(bound + 5, '\x80'), std::string(bound, '\x80')},
  };
  for (const auto& c : cases) {
    // The tail shows that the surplus of a cut token is skipped, not handed out as a second token:
    // next and EOS must follow directly. The empty tail lets the cut token run into the end of the
    // stream.
    for (const std::string& tail : {std::string(" next\n"), std::string()}) {
      std::istringstream in(c.token + tail);
      std::vector<std::string> expected{c.kept};
      if (!tail.empty()) {
        expected.push_back("next");
        expected.push_back(Dictionary::EOS);
      }
      EXPECT_EQ(expected, tokensOf(dict, in)) << c.token.size() << " bytes";
    }
  }
}

TEST(DictionaryTokenizer, FileStreamMatchesStringStreamAcrossBufferBoundaries) {
  // Lines of varying length put line feeds and token ends at every offset of the file
  // buffer, where a peeked byte has to survive a refill.
  std::string text;
  for (int i = 0; i < 6000; i++) {
    text += std::string(1 + i % 13, static_cast<char>('a' + i % 26));
    text += (i % 7 == 0) ? "\r\n" : (i % 3 == 0 ? "\n" : " ");
  }
  char path[] = "/tmp/velmora_dict_tokensXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The inner scope closes and so flushes the stream before the file is read. Binary mode keeps
    // carriage returns and line feeds as written.
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  Dictionary dict(quietArgs());
  std::istringstream fromString(text);
  std::ifstream fromFile(path, std::ios::binary);
  const auto expected = tokensOf(dict, fromString);
  EXPECT_EQ(expected, tokensOf(dict, fromFile));
  EXPECT_GT(expected.size(), 6000u);
  std::remove(path);
}

// -------------------------------------------------------------------------------------------
// Vocabulary building and thresholding

TEST(DictionaryVocabulary, IdsOrderWordsByCountThenFirstSeenThenLabels) {
  // b, a and EOS occur twice, c once. Ties keep the order of first appearance, so b precedes a and
  // EOS; labels follow the words and order themselves the same way, y before x.
  auto dict = build(quietArgs(), "b a c a\n__label__y b __label__x\n");
  EXPECT_EQ((std::vector<std::string>{"b", "a", Dictionary::EOS, "c", "__label__y", "__label__x"}),
            wordsOf(*dict));
  EXPECT_EQ(4, dict->nwords());
  EXPECT_EQ(2, dict->nlabels());
  EXPECT_EQ(9, dict->ntokens());
  EXPECT_EQ((std::vector<int64_t>{2, 2, 2, 1}), dict->getCounts(entry_type::word));
  for (int32_t i = 0; i < 6; i++) {
    EXPECT_EQ(i, dict->getId(dict->getWord(i)));
    EXPECT_EQ(i, dict->getSubwords(i).front());
  }
}

// Counts in the text: w 4, EOS 3, __label__a 2, v and __label__b 1. Limits are inclusive, so
// minCount 3 keeps the EOS and 4 drops it like another word. ntokens() stays 11 throughout, since
// it counts what was read, not what survived.
TEST(DictionaryVocabulary, MinimumCountsForWordsAndLabels) {
  // Three lines: the end of sentence occurs three times.
  const std::string text = "w w __label__a\nw v __label__b\nw __label__a\n";
  const struct {
    int minCount;
    int minCountLabel;
    std::vector<std::string> entries;
  } cases[] = {
      {1, 0, {"w", Dictionary::EOS, "v", "__label__a", "__label__b"}},
      {3, 0, {"w", Dictionary::EOS, "__label__a", "__label__b"}},
      {4, 2, {"w", "__label__a"}},
      {1, 3, {"w", Dictionary::EOS, "v"}},
  };
  for (const auto& c : cases) {
    auto args = quietArgs();
    args->minCount = c.minCount;
    args->minCountLabel = c.minCountLabel;
    auto dict = build(args, text);
    EXPECT_EQ(c.entries, wordsOf(*dict)) << c.minCount << "/" << c.minCountLabel;
    EXPECT_EQ(11, dict->ntokens());
    // At minCount 4 the EOS is gone and getId returns -1, which must not be used as an index.
    if (c.minCount <= 3) {
      EXPECT_EQ(3, dict->getCounts(entry_type::word)[dict->getId(Dictionary::EOS)]);
    }
  }
}

// The first threshold leaves c with 3 and a with 2. b was dropped with its count, so its two later
// occurrences give 2, not 3. a rises to 3 and ties with c, which stays first because it already
// stood before a. The token total is not reduced by dropping entries: 7 + 5 = 12.
TEST(DictionaryVocabulary, RepeatedThresholdingKeepsTableConsistent) {
  // The emergency path of corpus reading: threshold, keep adding, threshold again.
  Dictionary dict(quietArgs());
  for (const char* w : {"a", "b", "a", "c", "c", "c", "d"}) {
    dict.add(w);
  }
  dict.threshold(2, 2);
  EXPECT_EQ((std::vector<std::string>{"c", "a"}), wordsOf(dict));
  for (const char* w : {"b", "e", "a", "__label__z", "b"}) {
    dict.add(w);
  }
  dict.threshold(1, 1);
  EXPECT_EQ((std::vector<std::string>{"c", "a", "b", "e", "__label__z"}), wordsOf(dict));
  EXPECT_EQ((std::vector<int64_t>{3, 3, 2, 1}), dict.getCounts(entry_type::word));
  EXPECT_EQ(12, dict.ntokens());
  for (int32_t i = 0; i < 5; i++) {
    EXPECT_EQ(i, dict.getId(dict.getWord(i)));
  }
  EXPECT_EQ(-1, dict.getId("d"));
}

TEST(DictionaryVocabulary, BareOrNonUtf8LabelsAreRefusedNamingTheLine) {
  auto args = quietArgs();
  args->input = "train.txt";
  const struct {
    std::string text;
    const char* start;
    const char* about;
  } cases[] = {
      {"__label__a x\n__label__ y\n", "train.txt, line 2: ", "stands alone"},
      {"x y\n\n__label__ok z __label__\n", "train.txt, line 3: ", "stands alone"},
      {"__label__\xFF x\n", "train.txt, line 1: ", "not valid UTF-8"},
      {"a\nb\nc __label__caf\xC3 d\n", "train.txt, line 3: ", "not valid UTF-8"},
      // Overlong form and an encoded surrogate.
      {"__label__\xC0\xAF x\n", "train.txt, line 1: ", "not valid UTF-8"},
      {"w\n__label__\xED\xA0\x80\n", "train.txt, line 2: ", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    try {
      build(args, c.text);
      ADD_FAILURE() << "no exception: " << testing::PrintToString(c.text);
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_EQ(0u, message.find(c.start)) << message;
      EXPECT_NE(std::string::npos, message.find(c.about)) << message;
    }
  }
  // Labels of any script pass, and so do words that are not text.
  auto dict = build(args, "__label__caf\xC3\xA9 __label__\xE2\x82\xAC \xFF\xFE\n");
  EXPECT_EQ(2, dict->nlabels());
  EXPECT_EQ(2, dict->nwords());
}

// A file read in parts on several threads gives the vocabulary that one pass gives: the same
// entries in the same order with the same counts and token count, and the same refusal naming
// the same line. Parts run to several megabytes, so their reads cross buffer refills.
TEST(DictionaryVocabulary, ReadingInPartsOnThreadsGivesWhatOnePassGives) {
  fixtures::TempDir dir;
  const std::string path = dir.file("corpus.txt");
  Rng rng = makeRng(11);
  std::string corpus;
  for (int line = 0; line < 120000; line++) {
    const int words = uniformInt(rng, 0, 12);
    if (line % 997 == 0) {
      corpus += "__label__l" + std::to_string(line % 13) + " ";
    }
    for (int w = 0; w < words; w++) {
      // Frequent and rare words, first seen all over the file.
      const int id =
          uniformInt(rng, 0, 1) == 0 ? uniformInt(rng, 0, 50) : uniformInt(rng, 0, 60000);
      corpus += "w" + std::to_string(id) + (w % 5 == 4 ? "\t" : " ");
    }
    corpus += line % 101 == 0 ? "\r\n\n" : "\n";
  }
  const std::string overlong(5000, 'x');
  // Beyond the plain corpus: a limit of 3, for which counts must be summed over the parts before
  // thresholding; a last line with no line feed, ending in a token above the length bound; a
  // single line with no line end to divide at; six bytes for up to eight threads; and refused
  // labels in the middle and near the end, whose line number depends on the parts before.
  const struct {
    std::string text;
    int64_t minCount;
  } cases[] = {
      {corpus, 1},
      {corpus, 3},
      {corpus + "tail without a line feed " + overlong, 1},
      {"one line and no line feed at all " + overlong + " end", 1},
      {"\n\n\n  \n", 1},
      {corpus.substr(0, corpus.size() / 2) + "__label__ bare\n" + corpus, 1},
      {corpus + corpus.substr(0, 1000) + "__label__caf\xC3 x\n", 1},
  };
  for (const auto& c : cases) {
    fixtures::writeFile(path, c.text);
    auto args = quietArgs();
    args->input = path;
    args->minCount = c.minCount;
    // A refusal is returned as text, so it is compared between thread counts just like a saved
    // dictionary.
    auto read = [&](int32_t threads) {
      Dictionary dict(args);
      std::ifstream in(path);
      try {
        dict.readFromFile(in, path, threads, 0);
      } catch (const std::invalid_argument& e) {
        return std::string("refused: ") + e.what();
      }
      return saved(dict);
    };
    const std::string one = read(1);
    for (int32_t threads : {2, 3, 8}) {
      // Comparing inside EXPECT_TRUE keeps a failure from printing whole dictionaries; the first
      // 80 bytes are enough to tell a refusal from an image.
      EXPECT_TRUE(read(threads) == one)
          << threads << " threads, text of " << c.text.size() << " bytes: " << one.substr(0, 80);
    }
  }
}

// None of the 4 tokens reaches a count of 5. The summary must come out before the exception, so
// its zero counts are visible beside the error; 4 tokens show as 0M because whole millions are
// printed.
TEST(DictionaryVocabulary, EmptyVocabularyIsRefusedAfterTheSummary) {
  auto args = quietArgs();
  args->minCount = 5;
  args->verbose = 1;
  test::clearConsole();
  try {
    build(args, "rare words only\n");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ("Empty vocabulary. Try a smaller -minCount value.", e.what());
  }
  EXPECT_EQ("\rRead 0M words\nNumber of words:  0\nNumber of labels: 0\n", test::consoleText());
}

// 500,000 lines of one word make a million tokens, half of them EOS, just enough for one progress
// report. Level 2 prints it during reading and then the summary, whose first line repeats it;
// level 1 prints the summary alone.
TEST(DictionaryVocabulary, ConsoleOutputByVerbosity) {
  std::string million;
  for (int i = 0; i < 500000; i++) {
    million += "a\n";
  }
  const std::string summary = "\rRead 1M words\nNumber of words:  2\nNumber of labels: 0\n";
  const struct {
    int verbose;
    std::string console;
  } cases[] = {
      {0, ""},
      {1, summary},
      {2, "\rRead 1M words" + summary},
  };
  for (const auto& c : cases) {
    auto args = quietArgs();
    args->verbose = c.verbose;
    test::clearConsole();
    auto dict = build(args, million);
    EXPECT_EQ(c.console, test::consoleText()) << c.verbose;
    EXPECT_EQ(1000000, dict->ntokens());
  }
  test::clearConsole();
}

// Leaves the interrupt hook clear however the test ends.
struct InterruptGuard {
  InterruptGuard() { test::setInterrupt(true); }
  ~InterruptGuard() { test::setInterrupt(false); }
};

// The hook is set from the start, yet the exception comes only at the poll on token 1,000,000, so
// exactly that many have been counted when it is thrown.
TEST(DictionaryVocabulary, ReadingPollsForInterruptEveryMillionTokens) {
  std::string text;
  for (int i = 0; i < 1500000; i++) {
    text += "tok ";
  }
  auto args = quietArgs();
  Dictionary dict(args);
  std::istringstream in(text);
  {
    InterruptGuard guard;
    EXPECT_THROW(dict.readFromFile(in), UserInterrupt);
  }
  EXPECT_EQ(1000000, dict.ntokens());

  // Below a million tokens there is no poll.
  std::istringstream shortText(text.substr(0, 4 * 999999));
  // shortText holds 999,999 tokens of 4 bytes each, one short of the poll. The guard keeps the
  // hook set, so a poll would throw.
  Dictionary other(args);
  InterruptGuard guard;
  EXPECT_NO_THROW(other.readFromFile(shortText));
  EXPECT_EQ(999999, other.ntokens());
}

// -------------------------------------------------------------------------------------------
// Subsampling and unsupervised lines

TEST(DictionaryUnsupervisedLine, KeepThresholdsAndDiscard) {
  // Four words, each a quarter of the tokens: t / f = 0.25, keep threshold 0.5 + 0.25.
  auto args = quietArgs();
  // The text has no line feed, so no EOS joins and each fraction f stays a quarter. A word is kept
  // up to sqrt(t / f) + t / f = 0.5 + 0.25, and a draw equal to that still keeps it.
  args->t = 0.0625;
  auto dict = build(args, "a b c d");
  for (int32_t id = 0; id < 4; id++) {
    EXPECT_FALSE(dict->discard(id, 0.75f));
    EXPECT_TRUE(dict->discard(id, 0.7500001f));
    EXPECT_FALSE(dict->discard(id, 0.0f));
  }
  // Subsampling does not apply under the supervised model: 0.99 is above the threshold of 0.75 and
  // the word stays.
  args->model = model_name::sup;
  EXPECT_FALSE(dict->discard(0, 0.99f));
}

TEST(DictionaryUnsupervisedLine, SamplesWordsWithOneDrawEach) {
  auto args = quietArgs();
  // Each entry is one of 5 tokens, so t / f is 0.3125 and the threshold 0.559 + 0.3125.
  args->t = 0.0625;  // keeps each word of this text with a probability near 0.87
  auto dict = build(args, "a b __label__x c\n");
  const int32_t a = dict->getId("a");
  const int32_t b = dict->getId("b");
  const int32_t c = dict->getId("c");

  std::istringstream in("a zz b __label__x __label__unknown c a b c a\nb");
  Rng rng(7);
  Rng mirror(7);
  std::vector<int32_t> words;
  const int32_t n = dict->getLine(in, words, rng);

  // Known tokens are counted (labels too), unknown ones skipped, the line ends at the EOS.
  EXPECT_EQ(9, n);
  std::vector<int32_t> expected;
  // Only known words draw, eight of them with the EOS. zz and both labels take no draw; a stray
  // one would shift the decisions after it and leave the generators out of step.
  for (int32_t id : {a, b, c, a, b, c, a, dict->getId(Dictionary::EOS)}) {
    const real u = static_cast<real>(uniformReal(mirror));
    if (!dict->discard(id, u)) {
      expected.push_back(id);
    }
  }
  EXPECT_EQ(expected, words);
  // Both generators have made the same number of draws.
  EXPECT_EQ(mirror(), rng());
}

TEST(DictionaryUnsupervisedLine, LongLinesComeInPiecesAndStreamsRewind) {
  auto args = quietArgs();
  args->t = 1.0;  // every word kept
  std::string text;
  for (int i = 0; i < 2100; i++) {
    text += "a ";
  }
  text += "\n";
  auto dict = build(args, text);
  std::istringstream in(text);
  Rng rng(1);
  std::vector<int32_t> words;
  // A piece ends once more than 1024 words are collected, hence 1025. The 2100 words and the EOS
  // make 2101 tokens, split as 1025 + 1025 + 51. Nothing is discarded, so the returned count
  // equals the number of ids.
  for (int32_t expected : {1025, 1025, 51}) {
    EXPECT_EQ(expected, dict->getLine(in, words, rng));
    EXPECT_EQ(static_cast<size_t>(expected), words.size());
  }
  EXPECT_EQ(dict->getId(Dictionary::EOS), words.back());
  // The next read finds the end of the stream; the one after starts over.
  EXPECT_EQ(0, dict->getLine(in, words, rng));
  EXPECT_TRUE(words.empty());
  EXPECT_EQ(1025, dict->getLine(in, words, rng));
}

// The EOS occurs twice, below the limit of 3, and b once, so only a remains, with id 0. The line
// feed is then skipped like another unknown token, and the three a from both lines arrive in one
// read.
TEST(DictionaryUnsupervisedLine, RemovedEndOfSentenceDoesNotEndTheLine) {
  auto args = quietArgs();
  args->minCount = 3;
  args->t = 1.0;
  const std::string text = "a a\na b\n";
  auto dict = build(args, text);
  ASSERT_EQ(-1, dict->getId(Dictionary::EOS));
  std::istringstream in(text);
  Rng rng(1);
  std::vector<int32_t> words;
  EXPECT_EQ(3, dict->getLine(in, words, rng));
  EXPECT_EQ((std::vector<int32_t>{0, 0, 0}), words);
}

// -------------------------------------------------------------------------------------------
// Supervised lines and word n-grams

std::shared_ptr<Args> supervisedArgs(int wordNgrams, int maxn) {
  // maxn 0 switches character n-grams off, so a line yields word ids and word n-grams alone;
  // otherwise lengths run from 2 to maxn.
  auto args = quietArgs();
  args->model = model_name::sup;
  args->wordNgrams = wordNgrams;
  args->minn = maxn == 0 ? 0 : 2;
  args->maxn = maxn;
  return args;
}

TEST(DictionarySupervisedLine, BigramBucketUsesSignExtendedHashes) {
  auto args = supervisedArgs(2, 0);
  auto dict = build(args, "a __label__x\n");
  const int32_t nwords = dict->nwords();

  std::vector<int32_t> line;
  // The numbers are the hashes of a and </s> read as signed: 3826002220 - 4294967296 = -468965076,
  // and likewise -677604519. The first, widened with its sign, is multiplied by 116049371 and the
  // second added, modulo 2^64. Modulo 2,000,000 buckets this leaves 1179901, and nwords(), here 2,
  // is added for the id.
  dict->addWordNgrams(line, {-468965076, -677604519}, 2);
  EXPECT_EQ(std::vector<int32_t>{nwords + 1179901}, line);

  std::istringstream in("a __label__x\n");
  std::vector<int32_t> words;
  std::vector<int32_t> labels;
  // The label is counted among the 3 tokens but leaves no trace in the word hashes, so a and EOS
  // form the same bigram as above.
  EXPECT_EQ(3, dict->getLine(in, words, labels));
  EXPECT_EQ(
      (std::vector<int32_t>{dict->getId("a"), dict->getId(Dictionary::EOS), nwords + 1179901}),
      words);
  EXPECT_EQ(std::vector<int32_t>{0}, labels);
}

// Labels go to their own list in line order, q then p, though their ids are 1 and 0. They leave no
// gap between words: a with b and b with EOS give 2 bigrams after the 3 word ids. Reading stops at
// the first line feed.
TEST(DictionarySupervisedLine, LabelsBetweenWordsDoNotBreakBigrams) {
  auto args = supervisedArgs(2, 0);
  auto dict = build(args, "__label__p a __label__q b\n");
  const int32_t a = dict->getId("a");
  const int32_t b = dict->getId("b");
  const int32_t eos = dict->getId(Dictionary::EOS);
  const int32_t p = dict->getId("__label__p") - dict->nwords();
  const int32_t q = dict->getId("__label__q") - dict->nwords();

  std::istringstream in("__label__q a __label__p b\nnext line");
  std::vector<int32_t> words;
  std::vector<int32_t> labels;
  EXPECT_EQ(5, dict->getLine(in, words, labels));

  std::vector<int32_t> expected{a, b, eos};
  const auto h = [&](const std::string& w) { return static_cast<int32_t>(dict->hash(w)); };
  dict->addWordNgrams(expected, {h("a"), h("b"), h(Dictionary::EOS)}, 2);
  ASSERT_EQ(5u, expected.size());
  EXPECT_EQ(expected, words);
  EXPECT_EQ((std::vector<int32_t>{q, p}), labels);
}

TEST(DictionarySupervisedLine, NgramOrderByStartThenLength) {
  auto args = supervisedArgs(3, 0);
  args->bucket = 1000003;
  Dictionary dict(args);
  const std::vector<int32_t> hashes{-5, 7, 123456789};
  std::vector<int32_t> line;
  dict.addWordNgrams(line, hashes, 3);

  // Widening through int64_t fills the upper 32 bits of a negative hash with ones, as the
  // dictionary does; the arithmetic below then wraps modulo 2^64.
  const auto ext = [](int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); };
  const uint64_t m = 116049371u;
  // A longer n-gram extends the previous one by a multiply and an add, so a start yields its
  // bigram, then its trigram, before the next start begins. The dictionary is empty, so no
  // nwords() offset is added.
  const uint64_t h01 = ext(-5) * m + ext(7);
  const uint64_t h012 = h01 * m + ext(123456789);
  const uint64_t h12 = ext(7) * m + ext(123456789);
  std::vector<int32_t> expected;
  for (uint64_t h : {h01, h012, h12}) {
    expected.push_back(static_cast<int32_t>(h % 1000003u));
  }
  EXPECT_EQ(expected, line);

  for (int n : {1, 0, -2}) {
    line.clear();
    dict.addWordNgrams(line, hashes, n);
    EXPECT_TRUE(line.empty()) << n;
  }
}

// __label__rare occurs once, below the label limit of 2, so it is as unknown as __label__never:
// neither yields a label or a feature. All 6 tokens are still counted, unlike in the unsupervised
// form, which counts known tokens only.
TEST(DictionarySupervisedLine, UnknownTokensAndRareLabels) {
  auto args = supervisedArgs(2, 3);
  args->minCountLabel = 2;
  auto dict = build(args, "__label__common cat\n__label__common __label__rare dog\n");
  ASSERT_EQ(1, dict->nlabels());
  const int32_t cat = dict->getId("cat");

  std::istringstream in("__label__rare cat __label__never fish __label__common\n");
  std::vector<int32_t> words;
  std::vector<int32_t> labels;
  EXPECT_EQ(6, dict->getLine(in, words, labels));

  // Known word: own id and n-grams; unknown word: n-grams only; both join the bigrams.
  std::vector<int32_t> expected;
  dict->addSubwords(expected, "cat", cat);
  dict->addSubwords(expected, "fish", -1);
  dict->addSubwords(expected, Dictionary::EOS, dict->getId(Dictionary::EOS));
  const auto h = [&](const std::string& w) { return static_cast<int32_t>(dict->hash(w)); };
  // Word n-grams follow the subwords of the whole line, not those of each word.
  dict->addWordNgrams(expected, {h("cat"), h("fish"), h(Dictionary::EOS)}, 2);
  EXPECT_EQ(expected, words);
  EXPECT_EQ(std::vector<int32_t>{0}, labels);
}

TEST(DictionarySupervisedLine, LineWithoutFinalLineFeedAndRewind) {
  auto args = supervisedArgs(1, 0);
  auto dict = build(args, "x y\n");
  std::istringstream in("x y");
  std::vector<int32_t> words;
  std::vector<int32_t> labels;
  const std::vector<int32_t> expected{dict->getId("x"), dict->getId("y")};
  EXPECT_EQ(2, dict->getLine(in, words, labels));
  EXPECT_EQ(expected, words);
  // The first read ended at the end of the stream, so the next one starts over at once.
  EXPECT_TRUE(in.eof());
  EXPECT_EQ(2, dict->getLine(in, words, labels));
  EXPECT_EQ(expected, words);
}

// The words are unknown and character n-grams are off, so ids come from the bigrams alone: 1500
// hashes give 1499. Passing 1024 words, where the unsupervised form cuts a line, must not cut this
// one.
TEST(DictionarySupervisedLine, LongLineKeepsEveryWordHash) {
  auto args = supervisedArgs(2, 0);
  auto dict = build(args, "known\n");
  std::string text;
  std::vector<int32_t> hashes;
  for (int i = 0; i < 1500; i++) {
    const std::string w = "w" + std::to_string(i);
    text += w + " ";
    hashes.push_back(static_cast<int32_t>(dict->hash(w)));
  }
  std::istringstream in(text);
  std::vector<int32_t> words, labels;
  EXPECT_EQ(1500, dict->getLine(in, words, labels));
  std::vector<int32_t> expected;
  dict->addWordNgrams(expected, hashes, 2);
  ASSERT_EQ(1499u, expected.size());
  EXPECT_EQ(expected, words);
}

// -------------------------------------------------------------------------------------------
// Binary form and dump

TEST(DictionaryPersistence, SavedLayoutOfTwoWords) {
  // Five tokens: a three times and EOS twice. The image has 28 bytes of header, 11 for a and 14
  // for </s>, 53 in all.
  auto dict = build(quietArgs(), "a a\na\n");
  const std::string expected =
      Image().header(2, 2, 0, 5, -1).entry("a", 3, 0).entry("</s>", 2, 0).str();
  EXPECT_EQ(expected, saved(*dict));

  std::ostringstream dump;
  dict->dump(dump);
  EXPECT_EQ("2\na 3 word\n</s> 2 word\n", dump.str());
}

// The image holds words, counts and types; the lookup table and n-gram lists are rebuilt on
// loading from args. Both dictionaries share the same args here, as other n-gram lengths or bucket
// counts would give other lists.
TEST(DictionaryPersistence, LoadRebuildsIdsSubwordsAndSmallTable) {
  auto args = quietArgs();
  args->bucket = 5000;
  auto original = build(args, "a a\na\n");
  std::istringstream in(saved(*original));
  Dictionary loaded(args, in);

  EXPECT_EQ(2, loaded.nwords());
  EXPECT_EQ(0, loaded.nlabels());
  EXPECT_EQ(5, loaded.ntokens());
  EXPECT_FALSE(loaded.isPruned());
  for (int32_t id = 0; id < 2; id++) {
    EXPECT_EQ(original->getWord(id), loaded.getWord(id));
    EXPECT_EQ(id, loaded.getId(loaded.getWord(id)));
    EXPECT_EQ(original->getSubwords(id), loaded.getSubwords(id));
  }
  // ceil(2 / 0.7) = 3 slots.
  for (const char* w : {"a", "</s>", "b", "zzz", ""}) {
    // find returns a slot, not an id. For an unknown word it is the empty slot where the search
    // stopped, so the table must keep at least one.
    EXPECT_LT(loaded.find(w), 3) << w;
  }
  EXPECT_EQ(-1, loaded.getId("b"));
  EXPECT_EQ(saved(*original), saved(loaded));
}

TEST(DictionaryPersistence, AddingToASmallTableGrowsItAndLookupsEnd) {
  auto args = quietArgs();
  auto original = build(args, "a a\na\n");
  std::istringstream in(saved(*original));
  Dictionary loaded(args, in);
  // Three slots hold "a" and "</s>"; filling them would leave unknown words nowhere to stop
  // their search, so adding moves the entries to a table with the room of a corpus's.
  for (const char* w : {"b", "c", "d", "a"}) {
    loaded.add(w);
  }
  EXPECT_EQ(0, loaded.getId("a"));
  EXPECT_EQ(2, loaded.getId("b"));
  EXPECT_EQ(4, loaded.getId("d"));
  EXPECT_EQ(-1, loaded.getId("e"));
  // threshold() followed by init() brings the grown table back to a size fitted to its entries,
  // which the memory limit checks, and the search for an unknown word must still end there.
  loaded.threshold(1, 1);
  loaded.init();
  EXPECT_EQ(-1, loaded.getId("e"));
  EXPECT_LT(loaded.memoryBytes(), 100000);
}

TEST(DictionaryPersistence, RoundTripWithLabelsAndSampling) {
  auto args = quietArgs();
  args->bucket = 997;
  const std::string text = "__label__p one two two\n__label__q two three\n";
  auto original = build(args, text);
  std::istringstream in(saved(*original));
  Dictionary loaded(args, in);
  ASSERT_EQ(original->nwords(), loaded.nwords());
  ASSERT_EQ(original->nlabels(), loaded.nlabels());
  EXPECT_EQ(wordsOf(*original), wordsOf(loaded));
  for (entry_type type : {entry_type::word, entry_type::label}) {
    EXPECT_EQ(original->getCounts(type), loaded.getCounts(type));
  }
  for (int32_t id = 0; id < original->nwords(); id++) {
    EXPECT_EQ(original->getSubwords(id), loaded.getSubwords(id));
    // The keep thresholds are not in the image. Equal decisions for low, middle and high draws
    // show that they were derived again from the stored counts.
    for (real u : {0.1f, 0.5f, 0.9f}) {
      EXPECT_EQ(original->discard(id, u), loaded.discard(id, u));
    }
  }
  for (const std::string line : {"two __label__q one oov\n", "__label__p three\n"}) {
    std::istringstream a(line);
    std::istringstream b(line);
    std::vector<int32_t> wordsA, labelsA, wordsB, labelsB;
    original->getLine(a, wordsA, labelsA);
    loaded.getLine(b, wordsB, labelsB);
    EXPECT_EQ(wordsA, wordsB);
    EXPECT_EQ(labelsA, labelsB);
  }
}

TEST(DictionaryPersistence, EveryTruncationIsReportedAndLeavesStateAlone) {
  auto args = quietArgs();
  auto source = build(args, "word __label__lab\nother\n");
  // Pruning to id 0 and bucket 3 puts a bucket pair into the image, so cuts inside the map are
  // tried too. EOS occurs twice and so holds id 0. With the label, which pruning keeps, the image
  // has 28 + 14 + 22 + 8 = 72 bytes.
  std::vector<int32_t> keep{0, source->nwords() + 3};
  source->prune(keep);
  const std::string image = saved(*source);

  auto target = build(args, "kept\n");
  const std::string before = saved(*target);
  for (size_t length = 0; length < image.size(); length++) {
    std::istringstream in(image.substr(0, length));
    try {
      // load must replace the target's state only after the whole section has been read and
      // checked; writing as it goes would make the comparison with before fail at some length.
      target->load(in);
      ADD_FAILURE() << "no exception at length " << length;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ("Truncated dictionary in model file.", e.what()) << length;
    }
    EXPECT_TRUE(in.fail()) << length;
    EXPECT_EQ(before, saved(*target)) << length;
  }
  std::istringstream whole(image);
  target->load(whole);
  EXPECT_EQ(image, saved(*target));
}

TEST(DictionaryPersistence, InconsistentImagesAreRefused) {
  // In the first image entries and labels are both -1, so the sum agrees and the sign alone
  // decides. Words fill the first nwords places and labels the rest, so a label at place 0 of a
  // one-word header is refused. In the pair 4, 1 the second number is the compacted bucket, which
  // must lie below the map size of 1.
  const struct {
    const char* what;
    std::string image;
    const char* message;
  } cases[] = {
      {"negative count of entries", Image().header(-1, 0, -1, 0, -1).str(),
       "Corrupt dictionary in model file."},
      {"kinds do not add up", Image().header(2, 2, 1, 3, -1).entry("a", 1, 0).str(),
       "Corrupt dictionary in model file."},
      {"negative token count", Image().header(0, 0, 0, -4, -1).str(),
       "Corrupt dictionary in model file."},
      {"prune size below -1", Image().header(0, 0, 0, 0, -2).str(),
       "Corrupt dictionary in model file."},
      {"unknown entry type", Image().header(1, 1, 0, 1, -1).entry("a", 1, 7).str(),
       "Corrupt dictionary in model file."},
      {"label among the words", Image().header(1, 1, 0, 1, -1).entry("__label__a", 1, 1).str(),
       "Corrupt dictionary in model file."},
      {"negative occurrence count", Image().header(1, 1, 0, 1, -1).entry("a", -3, 0).str(),
       "Corrupt dictionary in model file."},
      {"repeated word",
       Image().header(3, 3, 0, 3, -1).entry("a", 1, 0).entry("b", 1, 0).entry("a", 1, 0).str(),
       "A word stored twice in the dictionary."},
      {"word repeated as a label",
       Image().header(2, 1, 1, 2, -1).entry("__label__x", 1, 0).entry("__label__x", 1, 1).str(),
       "A word stored twice in the dictionary."},
      {"word above the length bound",
       Image()
           .header(1, 1, 0, 1, -1)
           .entry(std::string(Dictionary::MAX_WORD_BYTES + 1, 'w'), 1, 0)
           .str(),
       "A word of more than 4096 bytes in the dictionary (training keeps at most 4096)."},
      {"compacted bucket out of range",
       Image().header(1, 1, 0, 1, 1).entry("a", 1, 0).raw<int32_t>(4).raw<int32_t>(1).str(),
       "Corrupt dictionary in model file."},
      // A header that promises far more than the bytes hold fails at the end of the data,
      // without reserving for the promise.
      {"huge count of entries",
       Image().header(2147483647, 2147483647, 0, 1, -1).entry("a", 1, 0).str(),
       "Truncated dictionary in model file."},
      {"huge count of pairs",
       Image()
           .header(1, 1, 0, 1, 2000000000)
           .entry("a", 1, 0)
           .raw<int32_t>(0)
           .raw<int32_t>(0)
           .str(),
       "Truncated dictionary in model file."},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.image);
    try {
      Dictionary dict(quietArgs(), in);
      ADD_FAILURE() << "no exception: " << c.what;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(c.message, e.what()) << c.what;
    }
  }
}

TEST(DictionaryPersistence, RefusedImageLeavesTheDictionaryAsItWas) {
  auto args = quietArgs();
  auto target = build(args, "kept words\n");
  const std::string before = saved(*target);
  const std::string longest(Dictionary::MAX_WORD_BYTES, 'w');
  // One image repeats a word, the other holds a word of 4097 bytes. Their headers are consistent,
  // so the refusal comes only from the entries, when a load writing straight into the target would
  // already have changed it.
  for (const std::string& image :
       {Image().header(2, 2, 0, 2, -1).entry("z", 1, 0).entry("z", 1, 0).str(),
        Image().header(1, 1, 0, 1, -1).entry(longest + "w", 1, 0).str()}) {
    std::istringstream in(image);
    EXPECT_THROW(target->load(in), std::invalid_argument);
    EXPECT_EQ(before, saved(*target));
    EXPECT_EQ(0, target->getId("kept"));
  }
  // A word of exactly the bound is what training keeps, and loads.
  std::istringstream in(Image().header(1, 1, 0, 1, -1).entry(longest, 1, 0).str());
  target->load(in);
  EXPECT_EQ(0, target->getId(longest));
}

// Even with no entries a lookup must have a slot to end at. Reading text refuses an empty
// vocabulary, loading accepts one. The line's 3 tokens are unknown and counted nonetheless.
TEST(DictionaryPersistence, EmptyImageLoadsAndAnswersLookups) {
  std::istringstream in(Image().header(0, 0, 0, 0, -1).str());
  Dictionary dict(quietArgs(), in);
  EXPECT_EQ(-1, dict.getId("a"));
  std::istringstream line("a b\n");
  std::vector<int32_t> words, labels;
  EXPECT_EQ(3, dict.getLine(line, words, labels));
  std::ostringstream dump;
  dict.dump(dump);
  EXPECT_EQ("0\n", dump.str());
}

// -------------------------------------------------------------------------------------------
// Pruning

TEST(DictionaryPrune, KeepsSortedWordsAndRenumbersBucketsInGivenOrder) {
  auto args = quietArgs();
  args->bucket = 16;  // few buckets, so the words' n-grams fall into the kept ones
  args->minn = 1;
  args->maxn = 3;
  // Ten words with distinct counts fix the ids 0 .. 9 in the order written.
  std::string text;
  const std::vector<std::string> vocabulary{"w0", "w1", "w2", "w3", "w4",
                                            "w5", "w6", "w7", "w8", "w9"};
  // w0 occurs 20 times and w9 11 times, so no counts tie. No line feed is written, which keeps the
  // EOS out and nwords() at 10.
  for (size_t i = 0; i < vocabulary.size(); i++) {
    for (size_t k = 0; k < 20 - i; k++) {
      text += vocabulary[i] + " ";
    }
  }
  text += "__label__b __label__a __label__a";
  auto dict = build(args, text);
  const std::vector<std::string> before = wordsOf(*dict);
  ASSERT_EQ(vocabulary, std::vector<std::string>(before.begin(), before.begin() + 10));
  const int32_t nwords = dict->nwords();
  ASSERT_EQ(10, nwords);

  std::map<int32_t, int32_t> compact{{10, 0}, {4, 1}};
  // Worked out before pruning, as prune() rewrites the lists. The own id in front becomes the new
  // id; the others lose the old offset of 10 words and, if their bucket is kept, get the new
  // offset of 2.
  std::map<int32_t, std::vector<int32_t>> expectedSubwords;
  for (int32_t old : {2, 7}) {
    const int32_t fresh = old == 2 ? 0 : 1;
    std::vector<int32_t> ids{fresh};
    for (size_t i = 1; i < dict->getSubwords(old).size(); i++) {
      const auto it = compact.find(dict->getSubwords(old)[i] - nwords);
      if (it != compact.end()) {
        ids.push_back(2 + it->second);
      }
    }
    expectedSubwords[fresh] = ids;
  }
  // Otherwise the test would not see any renumbered n-gram.
  ASSERT_GT(expectedSubwords[0].size() + expectedSubwords[1].size(), 2u);

  // idx is also an output: word ids get sorted, bucket ids keep the given order, and each position
  // is then the new id. So 2 becomes 0, 7 becomes 1, bucket 10 becomes 2 and bucket 4 becomes 3.
  // Labels are not listed and are kept anyway.
  std::vector<int32_t> idx{7, 2, nwords + 10, nwords + 4};
  dict->prune(idx);
  EXPECT_EQ((std::vector<int32_t>{2, 7, nwords + 10, nwords + 4}), idx);
  EXPECT_EQ(2, dict->nwords());
  EXPECT_EQ(2, dict->nlabels());
  EXPECT_TRUE(dict->isPruned());
  EXPECT_EQ((std::vector<std::string>{"w2", "w7", "__label__a", "__label__b"}), wordsOf(*dict));
  EXPECT_EQ((std::vector<int64_t>{2, 1}), dict->getCounts(entry_type::label));
  EXPECT_EQ("__label__b", dict->getLabel(1));
  EXPECT_EQ(-1, dict->getId("w3"));
  for (int32_t id = 0; id < 4; id++) {
    EXPECT_EQ(id, dict->getId(dict->getWord(id)));
  }
  EXPECT_EQ(expectedSubwords[0], dict->getSubwords(0));
  EXPECT_EQ(expectedSubwords[1], dict->getSubwords(1));

  // Bucket 10 gives 2 words + 0 = 2 and bucket 4 gives 2 + 1 = 3. Bucket 5 was removed and -1 is
  // no bucket, so both push nothing.
  const struct {
    int32_t bucket;
    std::vector<int32_t> out;
  } hashes[] = {{10, {2}}, {4, {3}}, {5, {}}, {-1, {}}};
  for (const auto& c : hashes) {
    std::vector<int32_t> out;
    dict->pushHash(out, c.bucket);
    EXPECT_EQ(c.out, out) << c.bucket;
  }

  // Texts stay parallel to ids when some n-grams have no bucket left.
  std::vector<int32_t> ids;
  std::vector<std::string> texts;
  dict->getSubwords("w7", ids, texts);
  EXPECT_EQ(expectedSubwords[1], ids);
  EXPECT_EQ(ids.size(), texts.size());

  // The pruned form survives a save and a load.
  std::istringstream in(saved(*dict));
  Dictionary loaded(args, in);
  EXPECT_TRUE(loaded.isPruned());
  EXPECT_EQ(wordsOf(*dict), wordsOf(loaded));
  for (int32_t id = 0; id < 2; id++) {
    EXPECT_EQ(dict->getSubwords(id), loaded.getSubwords(id));
  }
  for (int32_t bucket : {10, 4, 5}) {
    std::vector<int32_t> a, b;
    dict->pushHash(a, bucket);
    loaded.pushHash(b, bucket);
    EXPECT_EQ(a, b) << bucket;
  }
}

// gamma occurs three times and beta twice, so beta has id 1 and becomes 0. With no bucket in idx
// the n-grams all go: beta keeps its own id, the removed gamma gives nothing, and the line has no
// bigrams although wordNgrams is 2. The EOS was not listed and is gone as well.
TEST(DictionaryPrune, WordsOnlyRemovesEveryNgramFeature) {
  auto args = quietArgs();
  args->wordNgrams = 2;
  auto dict = build(args, "alpha beta beta gamma gamma gamma\n");
  const int32_t beta = dict->getId("beta");
  std::vector<int32_t> idx{beta};
  dict->prune(idx);
  EXPECT_EQ(std::vector<int32_t>{beta}, idx);
  EXPECT_EQ(1, dict->nwords());
  EXPECT_TRUE(dict->isPruned());

  EXPECT_EQ(std::vector<int32_t>{0}, dict->getSubwords(0));
  EXPECT_EQ(std::vector<int32_t>{0}, dict->getSubwords("beta"));
  EXPECT_TRUE(dict->getSubwords("gamma").empty());
  std::istringstream in("beta gamma beta\n");
  std::vector<int32_t> words, labels;
  dict->getLine(in, words, labels);
  EXPECT_EQ((std::vector<int32_t>{0, 0}), words);

  const std::string image = saved(*dict);
  // The map size is 0, not -1, which records the pruning. The token total of 7 still includes the
  // removed words.
  EXPECT_EQ(Image().header(1, 1, 0, 7, 0).entry("beta", 2, 0).str(), image);
}

// A repeated id would give one entry two new places, and a negative one names no entry. With 5
// words here, the second list repeats bucket id 7. The check comes before idx or the dictionary is
// changed, so both stay usable after the exception.
TEST(DictionaryPrune, RepeatedOrNegativeIdsAreRefusedWithoutChange) {
  auto dict = build(quietArgs(), "a b c d\n");
  const std::string before = saved(*dict);
  const int32_t nwords = dict->nwords();
  for (const auto& bad :
       std::vector<std::vector<int32_t>>{{1, 1}, {0, nwords + 2, nwords + 2}, {-1, 0}}) {
    std::vector<int32_t> idx = bad;
    EXPECT_THROW(dict->prune(idx), std::invalid_argument);
    EXPECT_EQ(bad, idx);
    EXPECT_EQ(before, saved(*dict));
    EXPECT_FALSE(dict->isPruned());
  }
}

}  // namespace
}  // namespace velmora
