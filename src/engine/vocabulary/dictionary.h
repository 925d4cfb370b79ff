#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "numerics/real.h"
#include "settings/args.h"

namespace velmora {

// Stored as one byte in model files.
enum class entry_type : int8_t { word = 0, label = 1 };

// One vocabulary item.
struct entry {
  std::string word;
  int64_t count;
  entry_type type;
  // The entry's own id, then the feature ids of its character n-grams.
  std::vector<int32_t> subwords;
};

// The vocabulary: maps tokens to dense ids, counts them, tells words from labels and expands
// words into hashed character n-gram features. Rows 0 .. nwords - 1 of the input matrix are
// words, row nwords + b is hash bucket b.
//
// After construction from text (readFromFile) or from a model file (load) the dictionary is
// read-only; every const member may then be called from several threads at once.
class Dictionary {
 public:
  // Slots of the id table of a dictionary built from text.
  static constexpr int32_t VOCAB_TABLE_SIZE = 30000000;
  // An unsupervised line is returned in pieces of at most MAX_LINE_TOKENS + 1 tokens.
  static constexpr int32_t MAX_LINE_TOKENS = 1024;
  // The longest token kept, in bytes: a longer one is cut to this length (less the bytes of a
  // character the cut would split) wherever text is read and wherever a query's word is
  // expanded into n-grams, and a model file holding a longer word is refused. A word's n-grams grow
  // with its length times maxn, so this bounds the work and memory one word can demand.
  static constexpr size_t MAX_WORD_BYTES = 4096;

  static const std::string EOS;
  static const std::string BOW;
  static const std::string EOW;

  explicit Dictionary(std::shared_ptr<Args> args);
  // Reads the binary form; throws std::invalid_argument when the data is truncated or
  // inconsistent (see load).
  Dictionary(std::shared_ptr<Args> args, std::istream& in);
  // A copy of `other` that reads its settings from `args` from now on.
  Dictionary(std::shared_ptr<Args> args, const Dictionary& other);

  // Store, hashing and lookup.
  uint32_t hash(const std::string& str) const;
  int64_t find(const std::string& w) const;
  int64_t find(const std::string& w, uint32_t h) const;
  int32_t getId(const std::string& w) const;
  int32_t getId(const std::string& w, uint32_t h) const;
  void add(const std::string& w);
  // Room for `count` entries, so that adding that many moves none of them.
  void reserve(size_t count) { entries_.reserve(count); }
  entry_type getType(int32_t id) const;
  entry_type getType(const std::string& w) const;
  std::string getWord(int32_t id) const;
  std::string getLabel(int32_t lid) const;
  int32_t nwords() const { return nwords_; }
  int32_t nlabels() const { return nlabels_; }
  int64_t ntokens() const { return ntokens_; }
  // True once the vocabulary has been pruned (in memory or in the file it was loaded from).
  bool isPruned() const { return pruneMapSize_ >= 0; }
  // The number of bucket rows a pruned vocabulary keeps; -1 when it was never pruned.
  int64_t pruneMapSize() const { return pruneMapSize_; }

  // Subwords.
  void computeSubwords(const std::string& word, std::vector<int32_t>& ngrams,
                       std::vector<std::string>* substrings = nullptr) const;
  void pushHash(std::vector<int32_t>& out, int32_t bucketIndex) const;
  void initNgrams();
  const std::vector<int32_t>& getSubwords(int32_t id) const;
  std::vector<int32_t> getSubwords(const std::string& word) const;
  void getSubwords(const std::string& word, std::vector<int32_t>& ngrams,
                   std::vector<std::string>& substrings) const;
  void addSubwords(std::vector<int32_t>& line, const std::string& token, int32_t wid) const;

  // Corpus reading and line encoding.
  bool readWord(std::istream& in, std::string& word) const;
  void reset(std::istream& in) const;
  void readFromFile(std::istream& in);
  // The same for `in`, a stream of the file `path`, read on `threads` threads when the file
  // holds at least `minBytes` bytes: each thread counts the tokens of a run of whole lines, and
  // the runs' counts are merged in file order, which gives the same entries in the same order,
  // the same counts and the same messages.
  static constexpr int64_t kParallelReadBytes = int64_t{32} << 20;
  void readFromFile(std::istream& in, const std::string& path, int32_t threads,
                    int64_t minBytes = kParallelReadBytes);
  void threshold(int64_t minWordCount, int64_t minLabelCount);
  void initTableDiscard();
  // Finishes a vocabulary built by add() and threshold(): its discard table, n-grams and
  // lookup tables.
  void init();
  bool discard(int32_t id, real rand) const;
  // The share of a word's occurrences that training keeps (1 for those subsampling never drops).
  real keepShare(int32_t id) const;
  int32_t getLine(std::istream& in, std::vector<int32_t>& words, std::minstd_rand& rng) const;
  int32_t getLine(std::istream& in, std::vector<int32_t>& words,
                  std::vector<int32_t>& labels) const;
  void addWordNgrams(std::vector<int32_t>& line, const std::vector<int32_t>& hashes,
                     int32_t n) const;
  // The input row of the word n-gram made of `count` (at least 2) consecutive words whose
  // hashes (hash() of each token, as getLine keeps them) are hashes[0 .. count), the row
  // addWordNgrams gives it; -1 when it has none (no buckets, or its bucket was pruned).
  int32_t wordNgramRow(const int32_t* hashes, size_t count) const;
  // Bytes of memory the vocabulary holds: entries, their n-gram lists and the lookup tables.
  int64_t memoryBytes() const;
  std::vector<int64_t> getCounts(entry_type type) const;

  // Persistence, dump and pruning.
  void save(std::ostream& out) const;
  // Replaces the contents by the binary form read from `in`. When the stream ends early
  // (the stream is then left in its failed state) or the data is inconsistent, throws
  // std::invalid_argument and leaves this dictionary as it was.
  void load(std::istream& in);
  void dump(std::ostream& out) const;
  // The vocabulary of a run that continues training on new data, whose vocabulary is `more`
  // (read with thresholds low enough to count every entry): every entry keeps its id and adds
  // the count `more` gives it, and the words (labels) of `more` missing here follow the words
  // (labels) here, most frequent first, when they occur at least minWordCount (minLabelCount)
  // times. Labels keep their label index. The token count is the sum of both. Returns the
  // number of words and of labels added. A pruned vocabulary cannot be extended
  // (std::invalid_argument).
  std::pair<int32_t, int32_t> extend(const Dictionary& more, int64_t minWordCount,
                                     int64_t minLabelCount);
  // Keeps the listed word ids and bucket features; rewrites `idx` to the order in which the
  // caller copies matrix rows. Throws std::invalid_argument, changing nothing, when `idx`
  // holds a negative or repeated id.
  void prune(std::vector<int32_t>& idx);

 private:
  void subwordsOf(const char* word, size_t length, std::vector<int32_t>& ngrams,
                  std::vector<std::string>* substrings) const;
  void subwordsOfToken(const std::string& token, std::vector<int32_t>& ngrams,
                       std::vector<std::string>* substrings) const;
  void addWordNgrams(std::vector<int32_t>& line, const int32_t* hashes, size_t count,
                     int32_t n) const;
  // The id table of a loaded vocabulary; throws std::invalid_argument when a word repeats.
  std::vector<int32_t> buildIdTable(const std::vector<entry>& entries) const;
  // Refuses a label that would break the R side later: the bare prefix, or bytes that are
  // not UTF-8 text. `line` counts from 1.
  void checkLabel(const std::string& label, int64_t line) const;
  void buildLookup();
  // Adds `count` occurrences of `w`, whose hash is `h`, without counting them as tokens read.
  void addCounted(const std::string& w, uint32_t h, int64_t count);
  // Counts the file in parts on threads; false, with nothing counted, when a part holds too
  // many distinct tokens to merge at no more cost than reading the file in one pass.
  bool countInParts(const std::string& path, int64_t size, int32_t threads);
  // What follows the counting of a corpus: thresholds, tables, the summary lines.
  void finishReading();

  // Lookups of a finished vocabulary go through a copy of the id table with a power-of-two
  // number of slots, each holding a word's hash beside its id: a probe compares hashes and
  // reads the entry's string only when they agree, and the table is small enough to stay in
  // cache, where the 30000000 slots of a built table miss on almost every token. It is also
  // the table that add() keeps up to date; idTable_ is empty from the first add() until
  // init() builds it for the finished vocabulary.
  struct LookupSlot {
    uint32_t hash;
    int32_t id;
  };

  // Open addressing over a power-of-two table of LookupSlot, for the vocabulary's own lookup
  // table and for the tables of the parts of a corpus counted on threads. probe() gives the
  // slot holding `w` (hash `h`), or the empty slot where it would go, wordOf(id) being the
  // word of an id; place() puts a slot's entry in the first free slot from its hash on;
  // grow() doubles a table, keeping every entry.
  template <typename WordOf>
  static size_t probe(const std::vector<LookupSlot>& table, const std::string& w, uint32_t h,
                      WordOf wordOf);
  static void place(std::vector<LookupSlot>& table, LookupSlot s);
  static void grow(std::vector<LookupSlot>& table);

  std::shared_ptr<Args> args_;
  std::vector<int32_t> idTable_;
  std::vector<LookupSlot> lookup_;
  std::vector<entry> entries_;
  std::vector<real> keepThresholds_;
  int32_t nentries_;
  int32_t nwords_;
  int32_t nlabels_;
  int64_t ntokens_;
  int64_t pruneMapSize_;
  std::unordered_map<int32_t, int32_t> pruneMap_;
};

}  // namespace velmora
