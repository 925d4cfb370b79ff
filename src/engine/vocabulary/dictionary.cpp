#include "vocabulary/dictionary.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <streambuf>

#include "base/binaryio.h"
#include "base/console.h"
#include "base/utils.h"
#include "base/workers.h"
#include "numerics/random.h"

namespace velmora {

const std::string Dictionary::EOS = "</s>";
const std::string Dictionary::BOW = "<";
const std::string Dictionary::EOW = ">";

namespace {

constexpr uint32_t kFnvOffset = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;
constexpr uint64_t kWordNgramMultiplier = 116049371u;
// Three quarters of the id table: beyond this, linear probing gets long, so rare entries are
// dropped while the corpus is still being read.
constexpr int32_t kEmergencyTrigger = 22500000;
constexpr int64_t kProgressStep = 1000000;
constexpr uint32_t kBytesPerPoll = 1u << 22;
// Tokens of one supervised line, and entries of a vocabulary being rebuilt, between interrupt
// polls: a vocabulary of millions of words takes seconds to build.
constexpr int32_t kTokensPerPoll = 1 << 16;
constexpr size_t kEntriesPerPoll = size_t{1} << 16;
// Slots of the lookup table of an empty vocabulary; a power of two.
constexpr size_t kFirstLookupSlots = 16;

const char* const kTruncated = "Truncated dictionary in model file.";
const char* const kCorrupt = "Corrupt dictionary in model file.";
const char* const kRepeated = "A word stored twice in the dictionary.";

// Each byte enters sign-extended, so bytes from 0x80 on set the upper 24 bits.
inline uint32_t fnvStep(uint32_t h, char c) {
  return (h ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)))) * kFnvPrime;
}

inline bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Space, NUL, and the five control bytes tab, line feed, vertical tab, form feed, carriage
// return (9 to 13).
inline bool isSeparator(int c) {
  return c == ' ' || c == 0 ||
         static_cast<unsigned>(c - '\t') <= static_cast<unsigned>('\r' - '\t');
}

// The first n bytes of a token cut at the length bound may end inside a character: the length
// without that partial character, so that a cut keeps valid text valid.
size_t lengthWithoutPartialCharacter(const char* word, size_t n) {
  for (size_t back = 1; back <= 4 && back <= n; back++) {
    const unsigned char c = static_cast<unsigned char>(word[n - back]);
    if ((c & 0xC0) != 0x80) {
      const size_t length = utils::utf8Length(c);
      return length > back ? n - back : n;
    }
  }
  return n;
}

void dropPartialCharacter(std::string& word) {
  word.resize(lengthWithoutPartialCharacter(word.data(), word.size()));
}

inline uint64_t signExtend64(int32_t h) { return static_cast<uint64_t>(static_cast<int64_t>(h)); }

// Word hashes of one supervised line. Most lines fit the inline part, so encoding a line does
// not touch the heap for them.
class HashList {
 public:
  void push(int32_t h) {
    if (size_ < kInline) {
      inline_[size_] = h;
    } else {
      if (size_ == kInline) {
        heap_.assign(inline_, inline_ + kInline);
      }
      heap_.push_back(h);
    }
    size_++;
  }
  const int32_t* data() const { return size_ <= kInline ? inline_ : heap_.data(); }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kInline = 512;
  int32_t inline_[kInline];
  std::vector<int32_t> heap_;
  size_t size_ = 0;
};

}  // namespace

Dictionary::Dictionary(std::shared_ptr<Args> args)
    : args_(std::move(args)),
      lookup_(kFirstLookupSlots, LookupSlot{0, -1}),
      nentries_(0),
      nwords_(0),
      nlabels_(0),
      ntokens_(0),
      pruneMapSize_(-1) {}

Dictionary::Dictionary(std::shared_ptr<Args> args, std::istream& in)
    : args_(std::move(args)),
      nentries_(0),
      nwords_(0),
      nlabels_(0),
      ntokens_(0),
      pruneMapSize_(-1) {
  load(in);
}

Dictionary::Dictionary(std::shared_ptr<Args> args, const Dictionary& other) : Dictionary(other) {
  args_ = std::move(args);
}

// ---------------------------------------------------------------------------------------------
// Store, hashing and lookup

uint32_t Dictionary::hash(const std::string& str) const {
  uint32_t h = kFnvOffset;
  for (char c : str) {
    h = fnvStep(h, c);
  }
  return h;
}

int64_t Dictionary::find(const std::string& w) const { return find(w, hash(w)); }

int64_t Dictionary::find(const std::string& w, uint32_t h) const {
  const size_t slots = idTable_.size();
  size_t slot = h % slots;
  while (idTable_[slot] != -1 && entries_[idTable_[slot]].word != w) {
    if (++slot == slots) {
      slot = 0;
    }
  }
  return static_cast<int64_t>(slot);
}

int32_t Dictionary::getId(const std::string& w) const { return getId(w, hash(w)); }

int32_t Dictionary::getId(const std::string& w, uint32_t h) const {
  if (lookup_.empty()) {
    return idTable_.empty() ? -1 : idTable_[find(w, h)];
  }
  return lookup_[probe(lookup_, w, h,
                       [this](int32_t id) -> const std::string& { return entries_[id].word; })]
      .id;
}

void Dictionary::buildLookup() {
  // At most half full, so that probing for a word that is not there ends soon.
  size_t slots = kFirstLookupSlots;
  while (slots < 2 * entries_.size()) {
    slots *= 2;
  }
  lookup_.assign(slots, LookupSlot{0, -1});
  for (size_t i = 0; i < entries_.size(); i++) {
    if ((i + 1) % kEntriesPerPoll == 0) {
      checkInterrupt();
    }
    place(lookup_, LookupSlot{hash(entries_[i].word), static_cast<int32_t>(i)});
  }
}

template <typename WordOf>
size_t Dictionary::probe(const std::vector<LookupSlot>& table, const std::string& w, uint32_t h,
                         WordOf wordOf) {
  const size_t mask = table.size() - 1;
  size_t slot = h & mask;
  while (table[slot].id >= 0 && (table[slot].hash != h || wordOf(table[slot].id) != w)) {
    slot = (slot + 1) & mask;
  }
  return slot;
}

void Dictionary::place(std::vector<LookupSlot>& table, LookupSlot s) {
  const size_t mask = table.size() - 1;
  size_t slot = s.hash & mask;
  while (table[slot].id >= 0) {
    slot = (slot + 1) & mask;
  }
  table[slot] = s;
}

void Dictionary::grow(std::vector<LookupSlot>& table) {
  std::vector<LookupSlot> old(table.size() * 2, LookupSlot{0, -1});
  old.swap(table);
  for (const LookupSlot& s : old) {
    if (s.id >= 0) {
      place(table, s);
    }
  }
}

void Dictionary::addCounted(const std::string& w, uint32_t h, int64_t count) {
  const size_t slot =
      probe(lookup_, w, h, [this](int32_t id) -> const std::string& { return entries_[id].word; });
  if (lookup_[slot].id >= 0) {
    entries_[lookup_[slot].id].count += count;
    return;
  }
  // The same bound as the table that reading a corpus is specified with.
  if (static_cast<size_t>(nentries_) + 2 > static_cast<size_t>(VOCAB_TABLE_SIZE)) {
    throw std::invalid_argument("Too many distinct words: the vocabulary holds at most " +
                                std::to_string(VOCAB_TABLE_SIZE - 1) + " entries.");
  }
  entries_.push_back(entry{w, count, getType(w), {}});
  lookup_[slot] = LookupSlot{h, nentries_++};
  if (2 * static_cast<size_t>(nentries_) > lookup_.size()) {
    grow(lookup_);
  }
}

void Dictionary::add(const std::string& w) {
  // Adding goes through the lookup table alone, grown as the vocabulary grows: it stays small
  // enough to be cached, where the 30000000 slots that reading a corpus would otherwise probe
  // miss on almost every token. The id table of a finished vocabulary no longer matches once
  // an entry is added; init() builds it again.
  if (!idTable_.empty()) {
    std::vector<int32_t>().swap(idTable_);
  }
  if (lookup_.empty()) {
    buildLookup();
  }
  ntokens_++;
  addCounted(w, hash(w), 1);
}

entry_type Dictionary::getType(int32_t id) const { return entries_[id].type; }

entry_type Dictionary::getType(const std::string& w) const {
  const std::string& prefix = args_->label;
  if (w.size() >= prefix.size() && std::memcmp(w.data(), prefix.data(), prefix.size()) == 0) {
    return entry_type::label;
  }
  return entry_type::word;
}

std::string Dictionary::getWord(int32_t id) const { return entries_[id].word; }

std::string Dictionary::getLabel(int32_t lid) const {
  if (lid < 0 || lid >= nlabels_) {
    throw std::invalid_argument("Label id is out of range [0, " + std::to_string(nlabels_) + "]");
  }
  return entries_[nwords_ + lid].word;
}

// ---------------------------------------------------------------------------------------------
// Subwords

void Dictionary::subwordsOf(const char* word, size_t length, std::vector<int32_t>& ngrams,
                            std::vector<std::string>* substrings) const {
  const int32_t minn = args_->minn;
  const int32_t maxn = args_->maxn;
  // Without buckets there is no row an n-gram could map to.
  if (maxn <= 0 || args_->bucket <= 0) {
    return;
  }
  const uint32_t bucket = static_cast<uint32_t>(args_->bucket);
  for (size_t i = 0; i < length; i++) {
    if (isContinuationByte(word[i])) {
      continue;
    }
    // FNV-1a is incremental: the hash of an n-gram extends the hash of its prefix, so no
    // n-gram string has to be built unless the caller asks for the texts.
    uint32_t h = kFnvOffset;
    size_t j = i;
    for (int32_t n = 1; j < length && n <= maxn; n++) {
      h = fnvStep(h, word[j++]);
      while (j < length && isContinuationByte(word[j])) {
        h = fnvStep(h, word[j++]);
      }
      if (n >= minn && !(n == 1 && (i == 0 || j == length))) {
        const size_t before = ngrams.size();
        pushHash(ngrams, static_cast<int32_t>(h % bucket));
        // Keep the texts parallel to the ids: an n-gram whose bucket was pruned has neither.
        if (substrings != nullptr && ngrams.size() != before) {
          substrings->emplace_back(word + i, j - i);
        }
      }
    }
  }
}

void Dictionary::subwordsOfToken(const std::string& token, std::vector<int32_t>& ngrams,
                                 std::vector<std::string>* substrings) const {
  // A query's token may be of any length, where reading text cuts every token at the length
  // bound: it is cut the same way here, which bounds the n-grams (and their memory) one token
  // can demand, and gives the token the n-grams it would have had in a text.
  size_t size = token.size();
  if (size > MAX_WORD_BYTES) {
    size = lengthWithoutPartialCharacter(token.data(), MAX_WORD_BYTES);
  }
  // Out-of-vocabulary tokens are wrapped in a stack buffer so that encoding a line does not
  // allocate per token; only very long tokens take the heap.
  constexpr size_t kInline = 256;
  const size_t length = BOW.size() + size + EOW.size();
  if (length <= kInline) {
    char buffer[kInline];
    std::memcpy(buffer, BOW.data(), BOW.size());
    std::memcpy(buffer + BOW.size(), token.data(), size);
    std::memcpy(buffer + BOW.size() + size, EOW.data(), EOW.size());
    subwordsOf(buffer, length, ngrams, substrings);
  } else {
    const std::string wrapped = BOW + token.substr(0, size) + EOW;
    subwordsOf(wrapped.data(), wrapped.size(), ngrams, substrings);
  }
}

void Dictionary::computeSubwords(const std::string& word, std::vector<int32_t>& ngrams,
                                 std::vector<std::string>* substrings) const {
  subwordsOf(word.data(), word.size(), ngrams, substrings);
}

void Dictionary::pushHash(std::vector<int32_t>& out, int32_t bucketIndex) const {
  if (pruneMapSize_ == 0 || bucketIndex < 0) {
    return;
  }
  if (pruneMapSize_ > 0) {
    const auto it = pruneMap_.find(bucketIndex);
    if (it == pruneMap_.end()) {
      return;
    }
    bucketIndex = it->second;
  }
  out.push_back(nwords_ + bucketIndex);
}

void Dictionary::initNgrams() {
  for (size_t i = 0; i < entries_.size(); i++) {
    if ((i + 1) % kEntriesPerPoll == 0) {
      checkInterrupt();
    }
    entry& e = entries_[i];
    e.subwords.clear();
    e.subwords.push_back(static_cast<int32_t>(i));
    if (e.word != EOS) {
      subwordsOfToken(e.word, e.subwords, nullptr);
    }
  }
}

const std::vector<int32_t>& Dictionary::getSubwords(int32_t id) const {
  return entries_[id].subwords;
}

std::vector<int32_t> Dictionary::getSubwords(const std::string& word) const {
  const int32_t id = getId(word);
  if (id >= 0) {
    return entries_[id].subwords;
  }
  std::vector<int32_t> ngrams;
  if (word != EOS) {
    subwordsOfToken(word, ngrams, nullptr);
  }
  return ngrams;
}

void Dictionary::getSubwords(const std::string& word, std::vector<int32_t>& ngrams,
                             std::vector<std::string>& substrings) const {
  ngrams.clear();
  substrings.clear();
  const int32_t id = getId(word);
  if (id >= 0) {
    ngrams.push_back(id);
    substrings.push_back(word);
  }
  if (word != EOS) {
    subwordsOfToken(word, ngrams, &substrings);
  }
}

void Dictionary::addSubwords(std::vector<int32_t>& line, const std::string& token,
                             int32_t wid) const {
  if (wid < 0) {
    if (token != EOS) {
      subwordsOfToken(token, line, nullptr);
    }
  } else if (args_->maxn <= 0) {
    line.push_back(wid);
  } else {
    const std::vector<int32_t>& ngrams = entries_[wid].subwords;
    line.insert(line.end(), ngrams.begin(), ngrams.end());
  }
}

// ---------------------------------------------------------------------------------------------
// Corpus reading and line encoding

bool Dictionary::readWord(std::istream& in, std::string& word) const {
  word.clear();
  std::streambuf* sb = in.rdbuf();
  if (sb == nullptr) {
    in.setstate(std::ios_base::eofbit);
    return false;
  }
  bool cut = false;
  // Bytes passed over without a token to show for them: a long run of separators or the tail
  // of an overlong token. The caller polls per token, so these poll on their own.
  uint32_t passed = 0;
  int c = sb->sgetc();
  while (c != std::char_traits<char>::eof()) {
    if (!isSeparator(c)) {
      // The rest of an overlong token is read past but not kept.
      if (word.size() < MAX_WORD_BYTES) {
        word.push_back(static_cast<char>(c));
      } else {
        cut = true;
        if (++passed % kBytesPerPoll == 0) {
          checkInterrupt();
        }
      }
      c = sb->snextc();
      continue;
    }
    if (!word.empty()) {
      // A line feed stays in the stream so that the next call reports the end of sentence.
      if (c != '\n') {
        sb->sbumpc();
      }
      if (cut) {
        dropPartialCharacter(word);
      }
      return true;
    }
    sb->sbumpc();
    if (c == '\n') {
      word = EOS;
      return true;
    }
    if (++passed % kBytesPerPoll == 0) {
      checkInterrupt();
    }
    c = sb->sgetc();
  }
  in.setstate(std::ios_base::eofbit);
  if (cut) {
    dropPartialCharacter(word);
  }
  return !word.empty();
}

void Dictionary::reset(std::istream& in) const {
  if (in.eof()) {
    in.clear();
    in.seekg(std::streampos(0));
  }
}

void Dictionary::readFromFile(std::istream& in) {
  std::string word;
  int64_t emergencyBound = 1;
  int64_t line = 1;
  while (readWord(in, word)) {
    const int32_t before = nentries_;
    add(word);
    // A label is checked where it first appears: later lines repeat an entry already known.
    if (nentries_ != before && entries_.back().type == entry_type::label) {
      checkLabel(entries_.back().word, line);
    }
    if (word == EOS) {
      line++;
    }
    if (ntokens_ % kProgressStep == 0) {
      if (args_->verbose > 1) {
        Rcout << "\rRead " << ntokens_ / kProgressStep << "M words" << std::flush;
      }
      checkInterrupt();
    }
    if (nentries_ > kEmergencyTrigger) {
      emergencyBound++;
      threshold(emergencyBound, emergencyBound);
    }
  }
  finishReading();
}

void Dictionary::finishReading() {
  threshold(args_->minCount, args_->minCountLabel);
  init();
  if (args_->verbose > 0) {
    Rcout << "\rRead " << ntokens_ / kProgressStep << "M words\n";
    Rcout << "Number of words:  " << nwords_ << "\n";
    Rcout << "Number of labels: " << nlabels_ << "\n" << std::flush;
  }
  if (nentries_ == 0) {
    throw std::invalid_argument("Empty vocabulary. Try a smaller -minCount value.");
  }
}

namespace {

// Bytes [begin, end) of a file, read through a buffer of their own: readWord() reads them as
// it would read the whole file from `begin` on.
class FileRange : public std::streambuf {
 public:
  FileRange(const std::string& path, int64_t begin, int64_t end)
      : remaining_(end - begin), buffer_(size_t{1} << 20) {
    if (file_.open(path, std::ios_base::in | std::ios_base::binary) == nullptr ||
        file_.pubseekpos(std::streampos(begin), std::ios_base::in) != std::streampos(begin)) {
      throw std::invalid_argument(path + " cannot be opened for training!");
    }
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) {
      return traits_type::to_int_type(*gptr());
    }
    if (remaining_ <= 0) {
      return traits_type::eof();
    }
    const std::streamsize n =
        file_.sgetn(buffer_.data(), static_cast<std::streamsize>(std::min<int64_t>(
                                        remaining_, static_cast<int64_t>(buffer_.size()))));
    if (n <= 0) {
      remaining_ = 0;  // the file is shorter than it was
      return traits_type::eof();
    }
    remaining_ -= n;
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::filebuf file_;
  int64_t remaining_;
  std::vector<char> buffer_;
};

// The distinct tokens of a run of whole lines in the order they first appear, with their
// counts and the line, within the run, where each first appears.
struct PartCounts {
  struct Seen {
    std::string word;
    int64_t count;
    uint32_t hash;
    int64_t line;
  };
  std::vector<Seen> seen;
  int64_t tokens = 0;
  int64_t lines = 0;
  bool tooMany = false;
};

// Part boundaries: byte offsets just after a line feed, so that no token or line is split and
// each part reads what a single pass would read from there. A part with no line feed ahead of
// its share's start is joined to the one before.
std::vector<int64_t> lineBoundaries(const std::string& path, int64_t size, int32_t parts) {
  std::vector<int64_t> bounds{0};
  std::ifstream in(path, std::ios_base::binary);
  std::vector<char> chunk(size_t{1} << 16);
  for (int32_t k = 1; k < parts; k++) {
    const int64_t from = std::max(size * k / parts, bounds.back());
    const int64_t until = size * (k + 1) / parts;
    in.clear();
    in.seekg(std::streampos(from));
    int64_t at = from;
    int64_t found = -1;
    while (found < 0 && at < until && in) {
      in.read(chunk.data(), static_cast<std::streamsize>(
                                std::min<int64_t>(until - at, static_cast<int64_t>(chunk.size()))));
      const int64_t n = static_cast<int64_t>(in.gcount());
      if (n <= 0) {
        break;
      }
      const void* feed = std::memchr(chunk.data(), '\n', static_cast<size_t>(n));
      if (feed != nullptr) {
        found = at + (static_cast<const char*>(feed) - chunk.data()) + 1;
      }
      at += n;
    }
    if (found > bounds.back() && found < size) {
      bounds.push_back(found);
    }
  }
  bounds.push_back(size);
  return bounds;
}

}  // namespace

void Dictionary::readFromFile(std::istream& in, const std::string& path, int32_t threads,
                              int64_t minBytes) {
  int64_t size = -1;
  if (threads > 1 && !path.empty()) {
    std::ifstream probe(path, std::ios_base::binary | std::ios_base::ate);
    if (probe.is_open()) {
      size = static_cast<int64_t>(probe.tellg());
    }
  }
  if (size < std::max<int64_t>(minBytes, 1) || nentries_ != 0 || ntokens_ != 0 ||
      !countInParts(path, size, threads)) {
    readFromFile(in);
    return;
  }
  finishReading();
}

bool Dictionary::countInParts(const std::string& path, int64_t size, int32_t threads) {
  const std::vector<int64_t> bounds = lineBoundaries(path, size, threads);
  const size_t partCount = bounds.size() - 1;
  std::vector<PartCounts> parts(partCount);
  // A part that holds more distinct tokens than this would take more memory merged than a
  // single pass, which would also start dropping rare entries while reading; it is read so.
  const size_t maxDistinct =
      static_cast<size_t>(std::max<int64_t>(kEmergencyTrigger / std::max(threads, 1), 1 << 20));
  std::atomic<size_t> nextPart{0};
  std::atomic<int64_t> tokensRead{0};
  std::atomic<bool> stop{false};

  WorkerJob job;
  job.work = [&](int32_t, InterruptPoll& poll) {
    WorkerStopScope scope(stop);
    std::string word;
    for (size_t k = nextPart++; k < partCount && !stop.load(); k = nextPart++) {
      PartCounts& part = parts[k];
      FileRange range(path, bounds[k], bounds[k + 1]);
      std::istream stream(&range);
      // The part's own lookup table: ids are indices into part.seen.
      std::vector<LookupSlot> table(size_t{1} << 12, LookupSlot{0, -1});
      auto wordOf = [&part](int32_t id) -> const std::string& { return part.seen[id].word; };
      int64_t unreported = 0;
      while (readWord(stream, word)) {
        const uint32_t h = hash(word);
        const size_t slot = probe(table, word, h, wordOf);
        if (table[slot].id >= 0) {
          part.seen[table[slot].id].count++;
        } else {
          if (part.seen.size() >= maxDistinct) {
            part.tooMany = true;
            stop.store(true);
            return;
          }
          table[slot] = LookupSlot{h, static_cast<int32_t>(part.seen.size())};
          part.seen.push_back(PartCounts::Seen{word, 1, h, part.lines + 1});
          if (2 * part.seen.size() > table.size()) {
            grow(table);
          }
        }
        part.tokens++;
        if (word == EOS) {
          part.lines++;
        }
        if (++unreported == kTokensPerPoll) {
          tokensRead += unreported;
          unreported = 0;
          poll();
        }
      }
      tokensRead += unreported;
    }
  };
  job.stop = [&stop] { stop.store(true); };
  int64_t shown = 0;
  job.tick = [&] {
    const int64_t millions = tokensRead.load() / kProgressStep;
    if (args_->verbose > 1 && millions > shown) {
      shown = millions;
      Rcout << "\rRead " << millions << "M words" << std::flush;
    }
  };
  runWorkers(std::min<int32_t>(threads, static_cast<int32_t>(partCount)),
             CallerRole::worksWhenAlone, job);
  // A worker that could not start leaves its parts to the others, so every part was counted
  // unless one held too many distinct tokens.
  for (const PartCounts& part : parts) {
    if (part.tooMany) {
      return false;
    }
  }

  // Merged in file order, every part's tokens in the order they first appear there: the order
  // of first appearance in the whole file, as a single pass gives it.
  int64_t linesBefore = 0;
  for (PartCounts& part : parts) {
    for (PartCounts::Seen& seen : part.seen) {
      const int32_t before = nentries_;
      addCounted(seen.word, seen.hash, seen.count);
      if (nentries_ != before && entries_.back().type == entry_type::label) {
        checkLabel(entries_.back().word, linesBefore + seen.line);
      }
      if ((nentries_ + 1) % kEntriesPerPoll == 0) {
        checkInterrupt();
      }
    }
    ntokens_ += part.tokens;
    linesBefore += part.lines;
    std::vector<PartCounts::Seen>().swap(part.seen);
  }
  if (nentries_ > kEmergencyTrigger) {
    // A single pass would have dropped rare entries while reading: it is made instead.
    entries_.clear();
    nentries_ = 0;
    ntokens_ = 0;
    buildLookup();
    return false;
  }
  return true;
}

void Dictionary::checkLabel(const std::string& label, int64_t line) const {
  const std::string where = args_->input + ", line " + std::to_string(line) + ": ";
  if (label.size() == args_->label.size()) {
    throw std::invalid_argument(where + "the label prefix " + args_->label +
                                " stands alone; write the label's name right after it.");
  }
  if (!utils::isValidUtf8(label.data(), label.size())) {
    throw std::invalid_argument(where +
                                "a label is not valid UTF-8 text; convert the file to UTF-8 "
                                "(for example with iconv) and train again.");
  }
}

void Dictionary::threshold(int64_t minWordCount, int64_t minLabelCount) {
  // Stable, so entries of one type with equal counts keep their previous relative order
  // (first appearance, for a vocabulary read from text): ids do not depend on the library's
  // sorting algorithm.
  const auto before = [](const entry& a, const entry& b) {
    if (a.type != b.type) {
      return a.type < b.type;
    }
    return a.count > b.count;
  };
  // A vocabulary already in order (the words of a vector file, all counted once) stays as it
  // is, which a stable sort would also give, without seconds of sorting that cannot poll.
  if (!std::is_sorted(entries_.begin(), entries_.end(), before)) {
    std::stable_sort(entries_.begin(), entries_.end(), before);
  }
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const entry& e) {
                                  return (e.type == entry_type::word && e.count < minWordCount) ||
                                         (e.type == entry_type::label && e.count < minLabelCount);
                                }),
                 entries_.end());
  entries_.shrink_to_fit();
  std::vector<int32_t>().swap(idTable_);
  nentries_ = static_cast<int32_t>(entries_.size());
  nwords_ = 0;
  nlabels_ = 0;
  for (const entry& e : entries_) {
    if (e.type == entry_type::word) {
      nwords_++;
    } else {
      nlabels_++;
    }
  }
  // Reading may go on adding after an emergency threshold: the lookup table serves it.
  buildLookup();
}

void Dictionary::initTableDiscard() {
  keepThresholds_.resize(entries_.size());
  const double t = args_->t;
  for (size_t i = 0; i < entries_.size(); i++) {
    const real f = static_cast<real>(entries_[i].count) / static_cast<real>(ntokens_);
    keepThresholds_[i] = static_cast<real>(std::sqrt(t / f) + t / f);
  }
}

void Dictionary::init() {
  // Adding needed room for every distinct token; the vocabulary that is kept needs a table
  // sized to itself, as a loaded one has, instead of 120 MB of mostly empty slots for as long
  // as the model lives.
  idTable_ = buildIdTable(entries_);
  initTableDiscard();
  initNgrams();
  buildLookup();
}

bool Dictionary::discard(int32_t id, real rand) const {
  if (args_->model == model_name::sup) {
    return false;
  }
  return rand > keepThresholds_[id];
}

real Dictionary::keepShare(int32_t id) const {
  if (args_->model == model_name::sup) {
    return 1.0f;
  }
  return std::min(1.0f, keepThresholds_[static_cast<size_t>(id)]);
}

int32_t Dictionary::getLine(std::istream& in, std::vector<int32_t>& words,
                            std::minstd_rand& rng) const {
  reset(in);
  words.clear();
  std::string token;
  int32_t ntokens = 0;
  while (readWord(in, token)) {
    const int32_t id = getId(token);
    if (id < 0) {
      continue;
    }
    ntokens++;
    if (entries_[id].type == entry_type::word) {
      const real u = static_cast<real>(uniformReal(rng));
      if (!discard(id, u)) {
        words.push_back(id);
      }
    }
    if (ntokens > MAX_LINE_TOKENS || token == EOS) {
      break;
    }
  }
  return ntokens;
}

int32_t Dictionary::getLine(std::istream& in, std::vector<int32_t>& words,
                            std::vector<int32_t>& labels) const {
  reset(in);
  words.clear();
  labels.clear();
  HashList hashes;
  std::string token;
  int32_t ntokens = 0;
  while (readWord(in, token)) {
    // A text of hundreds of megabytes is one line: it polls as it is read.
    if ((ntokens + 1) % kTokensPerPoll == 0) {
      checkInterrupt();
    }
    const uint32_t h = hash(token);
    const int32_t id = getId(token, h);
    const entry_type type = id < 0 ? getType(token) : entries_[id].type;
    ntokens++;
    if (type == entry_type::word) {
      addSubwords(words, token, id);
      hashes.push(static_cast<int32_t>(h));
    } else if (id >= 0) {
      labels.push_back(id - nwords_);
    }
    if (token == EOS) {
      break;
    }
  }
  addWordNgrams(words, hashes.data(), hashes.size(), args_->wordNgrams);
  return ntokens;
}

void Dictionary::addWordNgrams(std::vector<int32_t>& line, const std::vector<int32_t>& hashes,
                               int32_t n) const {
  addWordNgrams(line, hashes.data(), hashes.size(), n);
}

void Dictionary::addWordNgrams(std::vector<int32_t>& line, const int32_t* hashes, size_t count,
                               int32_t n) const {
  // Without buckets there is no row a word n-gram could map to.
  if (n <= 1 || args_->bucket <= 0) {
    return;
  }
  const uint64_t bucket = static_cast<uint64_t>(args_->bucket);
  const size_t span = static_cast<size_t>(n);
  for (size_t i = 0; i < count; i++) {
    if ((i + 1) % kTokensPerPoll == 0) {
      checkInterrupt();
    }
    uint64_t h = signExtend64(hashes[i]);
    for (size_t j = i + 1; j < count && j < i + span; j++) {
      h = h * kWordNgramMultiplier + signExtend64(hashes[j]);
      pushHash(line, static_cast<int32_t>(h % bucket));
    }
  }
}

int32_t Dictionary::wordNgramRow(const int32_t* hashes, size_t count) const {
  if (count < 2 || args_->bucket <= 0) {
    return -1;
  }
  uint64_t h = signExtend64(hashes[0]);
  for (size_t j = 1; j < count; j++) {
    h = h * kWordNgramMultiplier + signExtend64(hashes[j]);
  }
  std::vector<int32_t> row;
  pushHash(row, static_cast<int32_t>(h % static_cast<uint64_t>(args_->bucket)));
  return row.empty() ? -1 : row[0];
}

int64_t Dictionary::memoryBytes() const {
  int64_t bytes = static_cast<int64_t>(sizeof(Dictionary));
  bytes += static_cast<int64_t>(idTable_.capacity() * sizeof(int32_t));
  bytes += static_cast<int64_t>(lookup_.capacity() * sizeof(LookupSlot));
  bytes += static_cast<int64_t>(keepThresholds_.capacity() * sizeof(real));
  bytes += static_cast<int64_t>(entries_.capacity() * sizeof(entry));
  for (const entry& e : entries_) {
    // Short words live inside the string object itself (up to 15 bytes in libstdc++).
    if (e.word.capacity() > 15) {
      bytes += static_cast<int64_t>(e.word.capacity() + 1);
    }
    bytes += static_cast<int64_t>(e.subwords.capacity() * sizeof(int32_t));
  }
  // A hash-map node holds the pair and a link; the buckets hold a pointer each.
  bytes += static_cast<int64_t>(pruneMap_.size() *
                                    (sizeof(std::pair<int32_t, int32_t>) + 2 * sizeof(void*)) +
                                pruneMap_.bucket_count() * sizeof(void*));
  return bytes;
}

std::vector<int64_t> Dictionary::getCounts(entry_type type) const {
  std::vector<int64_t> counts;
  for (const entry& e : entries_) {
    if (e.type == type) {
      counts.push_back(e.count);
    }
  }
  return counts;
}

// ---------------------------------------------------------------------------------------------
// Persistence, dump and pruning

void Dictionary::save(std::ostream& out) const {
  binaryio::writeValue(out, nentries_);
  binaryio::writeValue(out, nwords_);
  binaryio::writeValue(out, nlabels_);
  binaryio::writeValue(out, ntokens_);
  binaryio::writeValue(out, pruneMapSize_);
  for (const entry& e : entries_) {
    out.write(e.word.data(), static_cast<std::streamsize>(e.word.size()));
    out.put(0);
    binaryio::writeValue(out, e.count);
    binaryio::writeValue(out, e.type);
  }
  for (const auto& pair : pruneMap_) {
    binaryio::writeValue(out, pair.first);
    binaryio::writeValue(out, pair.second);
  }
}

void Dictionary::load(std::istream& in) {
  int32_t nentries = 0;
  int32_t nwords = 0;
  int32_t nlabels = 0;
  int64_t ntokens = 0;
  int64_t pruneMapSize = 0;
  binaryio::readValue(in, nentries);
  binaryio::readValue(in, nwords);
  binaryio::readValue(in, nlabels);
  binaryio::readValue(in, ntokens);
  binaryio::readValue(in, pruneMapSize);
  if (!in) {
    throw std::invalid_argument(kTruncated);
  }
  if (nentries < 0 || nwords < 0 || nlabels < 0 || ntokens < 0 || pruneMapSize < -1 ||
      static_cast<int64_t>(nwords) + nlabels != nentries ||
      pruneMapSize > std::numeric_limits<int32_t>::max() - static_cast<int64_t>(nwords)) {
    throw std::invalid_argument(kCorrupt);
  }

  // Entries are appended as they are read, never reserved by the header's count: a damaged
  // count must not turn into a huge allocation before the stream runs out.
  std::streambuf* sb = in.rdbuf();
  std::vector<entry> entries;
  for (int32_t i = 0; i < nentries; i++) {
    entry e{std::string(), 0, entry_type::word, {}};
    while (true) {
      const int c = sb->sbumpc();
      if (c == std::char_traits<char>::eof()) {
        in.setstate(std::ios_base::eofbit | std::ios_base::failbit);
        throw std::invalid_argument(kTruncated);
      }
      if (c == 0) {
        break;
      }
      if (e.word.size() == MAX_WORD_BYTES) {
        throw std::invalid_argument("A word of more than " + std::to_string(MAX_WORD_BYTES) +
                                    " bytes in the dictionary (training keeps at most " +
                                    std::to_string(MAX_WORD_BYTES) + ").");
      }
      e.word.push_back(static_cast<char>(c));
    }
    int8_t type = 0;
    binaryio::readValue(in, e.count);
    binaryio::readValue(in, type);
    if (!in) {
      throw std::invalid_argument(kTruncated);
    }
    // Words must come first: a label index is its id minus nwords, and a label stored among
    // the words would give a negative index.
    const int8_t expected = static_cast<int8_t>(i < nwords ? entry_type::word : entry_type::label);
    if (e.count < 0 || type != expected) {
      throw std::invalid_argument(kCorrupt);
    }
    e.type = static_cast<entry_type>(type);
    entries.push_back(std::move(e));
  }

  std::unordered_map<int32_t, int32_t> pruneMap;
  for (int64_t p = 0; p < pruneMapSize; p++) {
    int32_t from = 0;
    int32_t to = 0;
    binaryio::readValue(in, from);
    binaryio::readValue(in, to);
    if (!in) {
      throw std::invalid_argument(kTruncated);
    }
    // Compacted buckets are numbered from 0; anything else would name a row past the matrix.
    if (to < 0 || to >= pruneMapSize) {
      throw std::invalid_argument(kCorrupt);
    }
    pruneMap[from] = to;
  }
  if (pruneMapSize > 0 && static_cast<int64_t>(pruneMap.size()) != pruneMapSize) {
    // A repeated bucket keeps its last pair. The size then counts the pairs that remain, so
    // that saving writes exactly what loading reads back, and every compacted index has to stay
    // below that count, which bounds the rows the kept buckets may reach.
    pruneMapSize = static_cast<int64_t>(pruneMap.size());
    for (const auto& pair : pruneMap) {
      if (pair.second >= pruneMapSize) {
        throw std::invalid_argument(kCorrupt);
      }
    }
  }

  // Every word once: a repeated one would lengthen the probe chains of the lookup table by
  // one slot per copy, so that a million copies take minutes to load.
  std::vector<int32_t> idTable = buildIdTable(entries);

  entries_ = std::move(entries);
  idTable_ = std::move(idTable);
  nentries_ = nentries;
  nwords_ = nwords;
  nlabels_ = nlabels;
  ntokens_ = ntokens;
  pruneMapSize_ = pruneMapSize;
  pruneMap_ = std::move(pruneMap);
  initTableDiscard();
  initNgrams();
  buildLookup();
}

std::vector<int32_t> Dictionary::buildIdTable(const std::vector<entry>& entries) const {
  // At least one slot, so that an empty vocabulary still answers lookups with -1.
  const double slots = std::ceil(static_cast<double>(entries.size()) / 0.7);
  std::vector<int32_t> table(std::max<size_t>(1, static_cast<size_t>(slots)), -1);
  for (size_t i = 0; i < entries.size(); i++) {
    const std::string& w = entries[i].word;
    size_t slot = hash(w) % table.size();
    while (table[slot] != -1) {
      if (entries[table[slot]].word == w) {
        throw std::invalid_argument(kRepeated);
      }
      if (++slot == table.size()) {
        slot = 0;
      }
    }
    table[slot] = static_cast<int32_t>(i);
  }
  return table;
}

void Dictionary::dump(std::ostream& out) const {
  out << static_cast<uint64_t>(entries_.size()) << "\n";
  for (const entry& e : entries_) {
    out << e.word << " " << e.count << " " << (e.type == entry_type::word ? "word" : "label")
        << "\n";
  }
  out << std::flush;
}

std::pair<int32_t, int32_t> Dictionary::extend(const Dictionary& more, int64_t minWordCount,
                                               int64_t minLabelCount) {
  if (isPruned()) {
    throw std::invalid_argument("A pruned vocabulary cannot take new words.");
  }
  std::vector<entry> words;
  std::vector<entry> labels;
  for (const entry& e : entries_) {
    (e.type == entry_type::word ? words : labels).push_back(entry{e.word, e.count, e.type, {}});
  }
  const size_t oldWords = words.size();
  const size_t oldLabels = labels.size();
  for (const entry& e : more.entries_) {
    const int32_t id = getId(e.word);
    if (id >= 0) {
      entry& known = entries_[id].type == entry_type::word ? words[id] : labels[id - nwords_];
      known.count += e.count;
    } else if (e.type == entry_type::word ? e.count >= minWordCount : e.count >= minLabelCount) {
      (e.type == entry_type::word ? words : labels).push_back(entry{e.word, e.count, e.type, {}});
    }
  }
  // `more` lists its entries by decreasing count within each kind, so the new ones are in that
  // order already, as a fresh vocabulary would have them.
  std::vector<entry> entries = std::move(words);
  const int32_t nwords = static_cast<int32_t>(entries.size());
  entries.insert(entries.end(), std::make_move_iterator(labels.begin()),
                 std::make_move_iterator(labels.end()));
  std::vector<int32_t> idTable = buildIdTable(entries);
  const std::pair<int32_t, int32_t> added(
      nwords - static_cast<int32_t>(oldWords),
      static_cast<int32_t>(entries.size()) - nwords - static_cast<int32_t>(oldLabels));
  entries_ = std::move(entries);
  idTable_ = std::move(idTable);
  nentries_ = static_cast<int32_t>(entries_.size());
  nwords_ = nwords;
  nlabels_ = nentries_ - nwords;
  ntokens_ += more.ntokens_;
  initTableDiscard();
  initNgrams();
  buildLookup();
  return added;
}

void Dictionary::prune(std::vector<int32_t>& idx) {
  std::vector<int32_t> words;
  std::vector<int32_t> ngrams;
  for (int32_t id : idx) {
    if (id < 0) {
      throw std::invalid_argument("Cannot prune the dictionary: negative row id.");
    }
    if (id < nwords_) {
      words.push_back(id);
    } else {
      ngrams.push_back(id);
    }
  }
  std::sort(words.begin(), words.end());
  std::vector<int32_t> sortedNgrams = ngrams;
  std::sort(sortedNgrams.begin(), sortedNgrams.end());
  // A repeated word would stop the compaction below from finding the words after it.
  if (std::adjacent_find(words.begin(), words.end()) != words.end() ||
      std::adjacent_find(sortedNgrams.begin(), sortedNgrams.end()) != sortedNgrams.end()) {
    throw std::invalid_argument("Cannot prune the dictionary: repeated row id.");
  }

  idx = words;
  if (!ngrams.empty()) {
    for (size_t p = 0; p < ngrams.size(); p++) {
      pruneMap_[ngrams[p] - nwords_] = static_cast<int32_t>(p);
    }
    idx.insert(idx.end(), ngrams.begin(), ngrams.end());
  }
  pruneMapSize_ = static_cast<int64_t>(pruneMap_.size());

  size_t w = 0;
  for (size_t i = 0; i < entries_.size(); i++) {
    const bool kept = entries_[i].type == entry_type::label ||
                      (w < words.size() && static_cast<size_t>(words[w]) == i);
    if (!kept) {
      continue;
    }
    if (w != i) {
      entries_[w] = std::move(entries_[i]);
    }
    w++;
  }
  nwords_ = static_cast<int32_t>(words.size());
  nentries_ = nwords_ + nlabels_;
  entries_.resize(static_cast<size_t>(nentries_));
  idTable_ = buildIdTable(entries_);
  initNgrams();
  buildLookup();
}

}  // namespace velmora
