#include "autotune.h"

#include <cmath>

namespace velmora {

namespace {

constexpr int kDefaultBucket = 2000000;

template <typename T>
T clampTo(T value, T low, T high) {
  return std::min(std::max(value, low), high);
}

}  // namespace

AutotuneStrategy::AutotuneStrategy(const Args& startArgs, unsigned seed)
    : centerArgs(),
      durationSeconds(startArgs.autotuneDuration),
      generator(seed),
      askCount(0),
      centerMinnIndex(0),
      centerDsubExponent(1),
      centerBucket(kDefaultBucket),
      minnCandidates({0, 2, 3}) {
  updateBest(startArgs);
}

int AutotuneStrategy::getIndex(int value, const std::vector<int>& choices) {
  const auto found = std::find(choices.begin(), choices.end(), value);
  if (found == choices.end()) {
    return 0;
  }
  return static_cast<int>(found - choices.begin());
}

void AutotuneStrategy::updateBest(const Args& args) {
  centerArgs = args;
  centerMinnIndex = getIndex(args.minn, minnCandidates);
  // A dsub of 0 has no logarithm (log2 gives -inf, which no int can hold); treat it as 1.
  centerDsubExponent =
      args.dsub == 0 ? 0 : static_cast<int>(std::log2(static_cast<double>(args.dsub)));
  if (args.bucket != 0) {
    centerBucket = args.bucket;
  }
}

Args AutotuneStrategy::ask(double elapsedSeconds) {
  // A zero budget or a NaN elapsed time would give a NaN spread; both mean the budget is spent.
  double t = elapsedSeconds / static_cast<double>(durationSeconds);
  if (!(t < 1.0)) {
    t = 1.0;
  }

  askCount++;
  if (askCount == 1) {
    // The first trial trains the user's own configuration.
    return centerArgs;
  }

  Args args = centerArgs;

  if (!args.isManual("epoch")) {
    args.epoch = clampTo(getArgGauss(centerArgs.epoch, generator, 2.8, 2.5, t, false), 1, 100);
  }
  if (!args.isManual("lr")) {
    args.lr = clampTo(getArgGauss(centerArgs.lr, generator, 1.9, 1.0, t, false), 0.01, 5.0);
  }
  if (!args.isManual("dim")) {
    args.dim = clampTo(getArgGauss(centerArgs.dim, generator, 1.4, 0.3, t, false), 1, 1000);
  }
  if (!args.isManual("wordNgrams")) {
    args.wordNgrams =
        clampTo(getArgGauss(centerArgs.wordNgrams, generator, 4.3, 2.4, t, true), 1, 5);
  }
  if (!args.isManual("dsub")) {
    const int exponent = getArgGauss(centerDsubExponent, generator, 2.0, 1.0, t, true);
    if (exponent > 4) {
      args.dsub = 16;
    } else if (exponent < 1) {
      args.dsub = 2;
    } else {
      args.dsub = static_cast<size_t>(1) << exponent;
    }
  }
  if (!args.isManual("minn")) {
    const int last = static_cast<int>(minnCandidates.size()) - 1;
    const int index = clampTo(getArgGauss(centerMinnIndex, generator, 4.0, 1.4, t, true), 0, last);
    args.minn = minnCandidates[index];
  }
  if (!args.isManual("maxn")) {
    args.maxn = args.minn != 0 ? args.minn + 3 : 0;
  }
  if (!args.isManual("bucket")) {
    // Buckets hold character and word n-grams; without either they would be wasted rows.
    if (args.wordNgrams > 1 || args.maxn != 0) {
      args.bucket =
          clampTo(getArgGauss(centerBucket, generator, 2.0, 1.5, t, false), 10000, 10000000);
    } else {
      args.bucket = 0;
    }
  }
  if (!args.isManual("loss")) {
    args.loss = loss_name::softmax;
  }

  return args;
}

}  // namespace velmora
