#include "training/hotrows.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "numerics/rowops.h"

namespace velmora {

HotRows::HotRows(real* rows, int64_t count, int64_t n, const std::vector<double>& weights,
                 size_t limit)
    : rows_(rows), n_(n) {
  if (limit == 0) {
    return;
  }
  if (weights.size() != static_cast<size_t>(count)) {
    throw std::logic_error("Hot rows need one weight per row.");
  }
  slots_.assign(weights.size(), -1);
  std::vector<int32_t> order(weights.size());
  std::iota(order.begin(), order.end(), 0);
  const size_t hot = std::min(limit, order.size());
  // The heaviest first; equal weights by row, so that the choice does not depend on the sort.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(hot), order.end(),
                    [&](int32_t a, int32_t b) {
                      const double wa = weights[static_cast<size_t>(a)];
                      const double wb = weights[static_cast<size_t>(b)];
                      return wa != wb ? wa > wb : a < b;
                    });
  for (size_t k = 0; k < hot && weights[static_cast<size_t>(order[k])] > 0; k++) {
    slots_[static_cast<size_t>(order[k])] = static_cast<int32_t>(hot_.size());
    hot_.push_back(order[k]);
  }
}

HotRows::Local::Local(const HotRows& shared)
    : shared_(shared),
      values_(2 * shared.hot_.size() * static_cast<size_t>(shared.n_)),
      changed_(shared.hot_.size(), 0) {
  changedSlots_.reserve(shared.hot_.size());
}

// The shared rows are read and written through the row kernels, as every row that training
// threads share.
void HotRows::Local::take(int32_t slot) {
  const int64_t n = shared_.n_;
  const real* row =
      shared_.rows_ + static_cast<int64_t>(shared_.hot_[static_cast<size_t>(slot)]) * n;
  rowops::copy(copy(slot), row, n);
  rowops::copy(base(slot), row, n);
  changed_[static_cast<size_t>(slot)] = 1;
  changedSlots_.push_back(slot);
}

void HotRows::Local::merge() {
  const int64_t n = shared_.n_;
  for (const int32_t slot : changedSlots_) {
    real* row = shared_.rows_ + static_cast<int64_t>(shared_.hot_[static_cast<size_t>(slot)]) * n;
    // The copy becomes its change (exactly mine - last), which goes to the shared row; the copy
    // takes the shared values again at its next use.
    real* mine = copy(slot);
    rowops::addScaled(mine, base(slot), -1.0f, n);
    rowops::add(row, mine, n);
    changed_[static_cast<size_t>(slot)] = 0;
  }
  changedSlots_.clear();
}

}  // namespace velmora
