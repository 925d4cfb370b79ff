#pragma once

#include <cstdint>
#include <vector>

#include "numerics/real.h"

namespace velmora {

// Copies of their own, for each training thread, of the input rows that every thread writes
// all the time (the rows of the commonest character n-grams, which thousands of words share).
// A row written by several cores at once moves between their caches at every write; at 8
// threads that halved the speed of CBOW with character n-grams. Each thread trains its copies
// and adds what it changed to the shared rows every few thousand words (merge()); a copy takes
// the shared row's values, with the others' changes, at its first use after a merge.
//
// Only runs on several threads use copies: a run on one thread writes the shared rows, as
// before, and gives the same bytes.
class HotRows {
 public:
  // Copies of the at most `limit` rows with the largest positive weights among the `count`
  // rows of n reals from `rows`; `weights` holds one per row, or nothing when limit is 0.
  HotRows(real* rows, int64_t count, int64_t n, const std::vector<double>& weights, size_t limit);

  size_t size() const { return hot_.size(); }

  // How the updates name row `row`: the row itself, or for a hot row ~place (negative), so
  // that finding a thread's copy takes no lookup of the row.
  int32_t code(int32_t row) const {
    if (hot_.empty()) {
      return row;
    }
    const int32_t slot = slots_[static_cast<size_t>(row)];
    return slot < 0 ? row : ~slot;
  }

  // One thread's copies. Not shared between threads.
  class Local {
   public:
    explicit Local(const HotRows& shared);

    // The row to train for the row of code() `code`: for a hot row the copy, for another the
    // shared row itself. A copy first used since the last merge takes the shared row's values
    // then, so that what a thread reads lags behind the others by one merge at most.
    real* rowAt(int32_t code) {
      if (code >= 0) {
        return shared_.rows_ + static_cast<int64_t>(code) * shared_.n_;
      }
      const int32_t slot = ~code;
      if (changed_[static_cast<size_t>(slot)] == 0) {
        take(slot);
      }
      return copy(slot);
    }

    // Adds what the copies used since the last merge gained to the shared rows.
    void merge();

   private:
    // The shared row's values into the copy and its merge base; the copy is then in use.
    void take(int32_t slot);
    real* copy(int32_t slot) { return values_.data() + static_cast<int64_t>(slot) * shared_.n_; }
    real* base(int32_t slot) {
      return values_.data() + (static_cast<int64_t>(shared_.hot_.size()) + slot) * shared_.n_;
    }

    const HotRows& shared_;
    // The copies, then the values they took from the shared rows.
    std::vector<real> values_;
    std::vector<uint8_t> changed_;
    std::vector<int32_t> changedSlots_;
  };

 private:
  real* rows_;
  int64_t n_;
  // The hot rows, and per row of the matrix its place among them or -1 (none when no row is
  // hot: runs on one thread and skip-gram make no table the size of the matrix).
  std::vector<int32_t> hot_;
  std::vector<int32_t> slots_;
};

}  // namespace velmora
