#pragma once

#include <cstdint>

namespace velmora {

// One point of a training run's history, taken by the token counter.
struct TrainingPoint {
  // The share of the run's token budget processed (0 to 1, a little above 1 at the end), and
  // the same in passes over the data.
  double progress = 0.0;
  double epoch = 0.0;
  // The average training loss of the examples of every worker since the previous point; NaN
  // when there were none.
  double loss = 0.0;
  // Filled when the point scored a validation set: precision and recall of the k most probable
  // labels, and the model's loss on the validation examples.
  bool validated = false;
  double precision = 0.0;
  double recall = 0.0;
  double validationLoss = 0.0;
};

}  // namespace velmora
