#include "training/hotrows.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace velmora {

HotRows::HotRows(real* rows, int64_t count, int64_t n, const std::vector<double>& weights,
                 size_t limit)
    : rows_(rows), n_(n), slots_(static_cast<size_t>(count), -1) {
  if (limit == 0) {
    return;
  }
  if (weights.size() != slots_.size()) {
    throw std::logic_error("Hot rows need one weight per row.");
  }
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

void HotRows::Local::take(int32_t slot) {
  const int64_t n = shared_.n_;
  const real* row =
      shared_.rows_ + static_cast<int64_t>(shared_.hot_[static_cast<size_t>(slot)]) * n;
  std::copy(row, row + n, copy(slot));
  std::copy(row, row + n, base(slot));
  changed_[static_cast<size_t>(slot)] = 1;
  changedSlots_.push_back(slot);
}

void HotRows::Local::merge() {
  const int64_t n = shared_.n_;
  for (const int32_t slot : changedSlots_) {
    real* row = shared_.rows_ + static_cast<int64_t>(shared_.hot_[static_cast<size_t>(slot)]) * n;
    const real* mine = copy(slot);
    const real* last = base(slot);
    for (int64_t j = 0; j < n; j++) {
      row[j] += mine[j] - last[j];
    }
    changed_[static_cast<size_t>(slot)] = 0;
  }
  changedSlots_.clear();
}

}  // namespace velmora
