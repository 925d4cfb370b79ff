/*
 * Checks how AutotuneStrategy proposes training settings by working out the expected proposals
 * independently. The usual pattern is to build a strategy from startRecord, spend the first ask,
 * which hands back the start record unchanged, then copy the strategy's generator, repeat the
 * expected draws on the copy with getArgGauss, and compare both the record and the final generator
 * state. The order and number of random draws are therefore pinned as firmly as the values.
 * Elapsed seconds become a position t in the budget that sets the spread of the draws, and
 * updateBest moves the center they are made around. The last tests check getArgGauss itself
 * against normalDeviate, since the other tests take it as their reference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "autotune.h"
#include "numerics/random.h"
#include "settings/args.h"

namespace velmora {
namespace {

// The options the strategy may change. An option named in a record's manualArgs is left at its
// center value, so tests pin them all and then erase one name to free it. The order here is not
// the draw order, which is epoch, lr, dim, wordNgrams, dsub, minn and then bucket.
const std::vector<std::string> kTunedOptions = {"epoch", "dsub", "lr",     "dim", "wordNgrams",
                                                "minn",  "maxn", "bucket", "loss"};

// Seconds. startRecord stores it as autotuneDuration and the tests divide elapsed times by it, so
// 75 seconds is t = 0.25. The literal times in the tests assume 300, so changing this value means
// changing them too.
constexpr double kBudget = 300.0;

// Every field of the record, so a proposal that touches anything it should not is caught.
void expectSameArgs(const Args& expected, const Args& actual, const std::string& context) {
  // Names the proposal in any failure below. The checks are EXPECT, not ASSERT, so one run reports
  // all the differing fields. A field added to Args has to be added here as well, or changes to it
  // go unnoticed.
  SCOPED_TRACE(context);
  EXPECT_EQ(expected.manualArgs, actual.manualArgs);
  EXPECT_EQ(expected.input, actual.input);
  EXPECT_EQ(expected.output, actual.output);
  // Compared exactly, with no tolerance: the expected value comes from the same arithmetic on the
  // same deviates, so even the last bit should agree.
  EXPECT_EQ(expected.lr, actual.lr);
  EXPECT_EQ(expected.lrUpdateRate, actual.lrUpdateRate);
  EXPECT_EQ(expected.dim, actual.dim);
  EXPECT_EQ(expected.ws, actual.ws);
  EXPECT_EQ(expected.epoch, actual.epoch);
  EXPECT_EQ(expected.minCount, actual.minCount);
  EXPECT_EQ(expected.minCountLabel, actual.minCountLabel);
  EXPECT_EQ(expected.neg, actual.neg);
  EXPECT_EQ(expected.wordNgrams, actual.wordNgrams);
  EXPECT_EQ(expected.loss, actual.loss);
  EXPECT_EQ(expected.model, actual.model);
  EXPECT_EQ(expected.bucket, actual.bucket);
  EXPECT_EQ(expected.minn, actual.minn);
  EXPECT_EQ(expected.maxn, actual.maxn);
  EXPECT_EQ(expected.thread, actual.thread);
  EXPECT_EQ(expected.t, actual.t);
  EXPECT_EQ(expected.label, actual.label);
  EXPECT_EQ(expected.verbose, actual.verbose);
  EXPECT_EQ(expected.pretrainedVectors, actual.pretrainedVectors);
  EXPECT_EQ(expected.saveOutput, actual.saveOutput);
  EXPECT_EQ(expected.seed, actual.seed);
  EXPECT_EQ(expected.qout, actual.qout);
  EXPECT_EQ(expected.retrain, actual.retrain);
  EXPECT_EQ(expected.qnorm, actual.qnorm);
  EXPECT_EQ(expected.cutoff, actual.cutoff);
  EXPECT_EQ(expected.dsub, actual.dsub);
  EXPECT_EQ(expected.autotuneValidationFile, actual.autotuneValidationFile);
  EXPECT_EQ(expected.autotuneMetric, actual.autotuneMetric);
  EXPECT_EQ(expected.autotunePredictions, actual.autotunePredictions);
  EXPECT_EQ(expected.autotuneDuration, actual.autotuneDuration);
  EXPECT_EQ(expected.autotuneModelSize, actual.autotuneModelSize);
}

// A supervised-looking record whose untuned fields all differ from the defaults.
Args startRecord() {
  Args args;
  args.input = "train.txt";
  args.output = "model";
  args.model = model_name::sup;
  args.loss = loss_name::ns;
  args.lr = 0.3;
  args.epoch = 7;
  args.dim = 33;
  args.wordNgrams = 2;
  // Not one of the values 0, 2 and 3 that a proposal can choose, so the strategy has to fall back
  // to position 0 when minn is free.
  args.minn = 1;
  args.maxn = 4;
  args.bucket = 12345;
  args.dsub = 8;
  args.ws = 9;
  args.neg = 11;
  args.minCount = 2;
  args.thread = 1;
  args.verbose = 0;
  args.seed = 17;
  args.cutoff = 77;
  args.qnorm = true;
  args.autotuneValidationFile = "valid.txt";
  args.autotuneDuration = static_cast<int>(kBudget);
  // Neither name is a tuned option, so all the tuned ones stay free while the manual set is still
  // non-empty, and a proposal that dropped the set would be noticed.
  args.setManual("input");
  args.setManual("neg");
  return args;
}

void setAllTunedManual(Args& args) {
  for (const std::string& name : kTunedOptions) {
    args.setManual(name);
  }
}

TEST(AutotuneStrategyTest, GetIndexFindsFirstMatchOrZero) {
  struct Case {
    int value;
    std::vector<int> choices;
    int expected;
  };
  // A missing value and an empty list both give 0, so the result alone cannot tell "found first"
  // from "not found": 0 and 1 looked up in {0, 2, 3} both return 0. With duplicates the first
  // position wins, as for 5 in {1, 5, 5}, which gives 1.
  const std::vector<Case> cases = {
      {0, {0, 2, 3}, 0}, {2, {0, 2, 3}, 1}, {3, {0, 2, 3}, 2}, {1, {0, 2, 3}, 0},
      {5, {1, 5, 5}, 1}, {9, {}, 0},        {7, {4, 4, 7}, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, AutotuneStrategy::getIndex(c.value, c.choices)) << "value " << c.value;
  }
}

TEST(AutotuneStrategyTest, SeedIsReducedModuloTheGeneratorModulus) {
  struct Case {
    unsigned seed;
    Rng::result_type state;
  };
  // The modulus is 2147483647. A seed that reduces to 0 becomes state 1, which covers 0, the
  // modulus itself and 4294967294, twice the modulus. 2147483650 is 3 above the modulus and gives
  // state 3; 42 is already below it and stays as it is.
  const std::vector<Case> cases = {
      {0u, 1}, {2147483647u, 1}, {4294967294u, 1}, {2147483650u, 3}, {42u, 42},
  };
  for (const Case& c : cases) {
    AutotuneStrategy strategy(startRecord(), c.seed);
    EXPECT_TRUE(strategy.getGenerator() == Rng(c.state)) << "seed " << c.seed;
  }
}

TEST(AutotuneStrategyTest, FirstProposalIsTheStartRecordAndDrawsNothing) {
  // The first ask ignores the time, so a value past the budget or below zero must give the same
  // untouched record. Each time needs a new strategy, because only the first ask behaves this way.
  for (double elapsed : {0.0, 150.0, 1e9, -5.0}) {
    const Args start = startRecord();
    AutotuneStrategy strategy(start, 99);
    const Rng before = strategy.getGenerator();
    const Args proposal = strategy.ask(elapsed);
    expectSameArgs(start, proposal, "elapsed " + std::to_string(elapsed));
    EXPECT_TRUE(strategy.getGenerator() == before) << "elapsed " << elapsed;
  }
}

TEST(AutotuneStrategyTest, AllTunedOptionsManualLeavesRecordAndGeneratorAlone) {
  Args start = startRecord();
  setAllTunedManual(start);
  AutotuneStrategy strategy(start, 5);
  // Compared only after the whole loop, so a draw made by any of the asks, even one whose result
  // was thrown away, would show up as a changed state.
  const Rng before = strategy.getGenerator();
  for (double elapsed : {0.0, 10.0, 100.0, 200.0, 299.0, 1000.0}) {
    expectSameArgs(start, strategy.ask(elapsed), "elapsed " + std::to_string(elapsed));
  }
  EXPECT_TRUE(strategy.getGenerator() == before);
}

// Each row leaves exactly one tuned option free (all others manual) and checks the proposed
// value against the documented rule, drawn on a copy of the generator; the copy must end in
// the same state, so a row also pins down how many deviates the option consumes.
struct SingleOptionCase {
  // Must match a name in kTunedOptions, because the test erases it from manualArgs to free the
  // option. The label is only for failure messages.
  std::string option;
  std::string label;
  // Runs after the other options are marked manual and prepares the center. Then apply receives
  // expected as a copy of that center, changes just the free option, and advances reference by
  // exactly the draws the strategy should make.
  std::function<void(Args&)> setCenter;
  std::function<void(const Args& center, Args& expected, Rng& reference, double t)> apply;
};

std::vector<SingleOptionCase> singleOptionCases() {
  // The lambdas below copy this and the loop values with [=], since they run after this function
  // has returned and references to its locals would dangle.
  auto clampInt = [](int v, int lo, int hi) { return std::min(std::max(v, lo), hi); };
  std::vector<SingleOptionCase> cases;
  for (int epoch : {1, 5, 100}) {
    cases.push_back({"epoch", "epoch " + std::to_string(epoch), [=](Args& a) { a.epoch = epoch; },
                     [=](const Args& c, Args& e, Rng& r, double t) {
                       // A false last argument scales the center by 2 to the power of the deviate:
                       // around 5, a deviate of 0.5 gives 7.07, cut to 7. The int result is
                       // truncated first and clamped afterwards, so around 100 any positive
                       // deviate ends at 100.
                       e.epoch = clampInt(getArgGauss(c.epoch, r, 2.8, 2.5, t, false), 1, 100);
                     }});
  }
  for (double lr : {0.01, 0.1, 5.0}) {
    cases.push_back({"lr", "lr " + std::to_string(lr), [=](Args& a) { a.lr = lr; },
                     [](const Args& c, Args& e, Rng& r, double t) {
                       e.lr =
                           std::min(std::max(getArgGauss(c.lr, r, 1.9, 1.0, t, false), 0.01), 5.0);
                     }});
  }
  for (int dim : {1, 100, 1000}) {
    cases.push_back({"dim", "dim " + std::to_string(dim), [=](Args& a) { a.dim = dim; },
                     [=](const Args& c, Args& e, Rng& r, double t) {
                       e.dim = clampInt(getArgGauss(c.dim, r, 1.4, 0.3, t, false), 1, 1000);
                     }});
  }
  for (int n : {1, 5}) {
    cases.push_back(
        {"wordNgrams", "wordNgrams " + std::to_string(n), [=](Args& a) { a.wordNgrams = n; },
         [=](const Args& c, Args& e, Rng& r, double t) {
           // The true argument makes the draw additive: around 1, a deviate of 2.6 gives 3.6, cut
           // to 3, and a negative deviate ends at the lower bound of 1.
           e.wordNgrams = clampInt(getArgGauss(c.wordNgrams, r, 4.3, 2.4, t, true), 1, 5);
         }});
  }
  // dsub -> base-2 exponent the draw is centred on, truncated toward zero.
  const std::vector<std::pair<size_t, int>> dsubExponents = {
      {1, 0}, {2, 1}, {3, 1}, {8, 3}, {16, 4}};
  // The init captures copy the two parts of the pair, because in C++17 a lambda cannot capture a
  // structured binding directly.
  for (const auto& [dsub, exponent] : dsubExponents) {
    cases.push_back({"dsub", "dsub " + std::to_string(dsub),
                     [dsub = dsub](Args& a) { a.dsub = dsub; },
                     [exponent = exponent](const Args&, Args& e, Rng& r, double t) {
                       // The draw is made on the exponent, not on dsub. A result of 3 gives 1 << 3
                       // = 8, while results below 1 become 2 and those above 4 become 16. The
                       // value 1 can therefore be a center but never a proposal.
                       const int x = getArgGauss(exponent, r, 2.0, 1.0, t, true);
                       e.dsub = x > 4 ? 16 : (x < 1 ? 2 : (size_t{1} << x));
                     }});
  }
  // minn -> its position among 0, 2, 3 (0 for anything else); maxn stays manual.
  const std::vector<std::pair<int, int>> minnPositions = {{0, 0}, {2, 1}, {3, 2}, {1, 0}, {7, 0}};
  for (const auto& [minn, position] : minnPositions) {
    cases.push_back(
        {"minn", "minn " + std::to_string(minn), [minn = minn](Args& a) { a.minn = minn; },
         [position = position](const Args&, Args& e, Rng& r, double t) {
           const int candidates[] = {0, 2, 3};
           // The draw moves the position, not minn itself, and is clamped before it is used as an
           // index. From position 0, a deviate of 1.7 is cut to 1 and picks 2.
           e.minn =
               candidates[std::min(std::max(getArgGauss(position, r, 4.0, 1.4, t, true), 0), 2)];
         }});
  }
  // maxn follows the (manual) minn without a draw.
  for (int minn : {0, 2, 3}) {
    cases.push_back(
        {"maxn", "maxn after minn " + std::to_string(minn),
         [=](Args& a) {
           a.minn = minn;
           // No row expects maxn to be 1, so a strategy that merely kept the center's value would
           // fail. The expected results are 0, 5 and 6 for minn 0, 2 and 3.
           a.maxn = 1;
         },
         [=](const Args&, Args& e, Rng&, double) { e.maxn = minn == 0 ? 0 : minn + 3; }});
  }
  // bucket is drawn around the center's count when word n-grams or subwords need it.
  struct BucketCenter {
    int bucket, wordNgrams, maxn;
  };
  // The rows cover word n-grams alone, subwords alone, and both together. The first and last
  // counts sit on the clamp bounds of 10000 and 10000000.
  for (const BucketCenter& b :
       std::vector<BucketCenter>{{10000, 2, 0}, {2000000, 1, 5}, {10000000, 3, 6}}) {
    cases.push_back({"bucket", "bucket " + std::to_string(b.bucket),
                     [=](Args& a) {
                       a.bucket = b.bucket;
                       a.wordNgrams = b.wordNgrams;
                       a.maxn = b.maxn;
                     },
                     [=](const Args& c, Args& e, Rng& r, double t) {
                       e.bucket =
                           clampInt(getArgGauss(c.bucket, r, 2.0, 1.5, t, false), 10000, 10000000);
                     }});
  }
  // ... and is 0, without a draw, when neither is used.
  cases.push_back({"bucket", "bucket unused",
                   [](Args& a) {
                     // A nonzero count, so that the expected 0 has to come from the rule and not
                     // from the center.
                     a.bucket = 500000;
                     a.wordNgrams = 1;
                     a.maxn = 0;
                   },
                   [](const Args&, Args& e, Rng&, double) { e.bucket = 0; }});
  // The center uses another loss, so the switch to softmax is visible. It takes no draw, and the
  // reference generator is left alone.
  cases.push_back({"loss", "loss", [](Args& a) { a.loss = loss_name::hs; },
                   [](const Args&, Args& e, Rng&, double) { e.loss = loss_name::softmax; }});
  return cases;
}

TEST(AutotuneStrategyTest, EachFreeOptionFollowsItsRule) {
  struct Time {
    double elapsed;
    double t;
  };
  // A budget of 300 seconds; beyond it counts as the end of the schedule.
  const std::vector<Time> times = {{0, 0},      {75, 0.25}, {150, 0.5},
                                   {225, 0.75}, {300, 1},   {5000, 1}};
  for (const SingleOptionCase& c : singleOptionCases()) {
    Args center = startRecord();
    setAllTunedManual(center);
    // Frees the one option under test. With the others pinned, any extra draw or changed field can
    // only come from this option's rule.
    center.manualArgs.erase(c.option);
    c.setCenter(center);
    AutotuneStrategy strategy(center, 123);
    // Without this, the first comparison would meet the unchanged start record instead of a drawn
    // proposal.
    strategy.ask(0);  // the unchanged first proposal
    for (int round = 0; round < 20; round++) {
      for (const Time& time : times) {
        const std::string context = c.label + " at t " + std::to_string(time.t);
        // Has to be copied before the ask, which advances the strategy's own generator. Taking a
        // new copy for each proposal also stops one mismatch from shifting those after it.
        Rng reference = strategy.getGenerator();
        // updateBest is not called in this test, so each proposal starts from the same center and
        // does not build on the one before.
        Args expected = center;
        c.apply(center, expected, reference, time.t);
        const Args proposal = strategy.ask(time.elapsed);
        expectSameArgs(expected, proposal, context);
        ASSERT_TRUE(strategy.getGenerator() == reference) << context;
      }
    }
  }
}

// With every option free the draws happen in a fixed order, and the subword and bucket rules
// look at the values just drawn for the same proposal.
TEST(AutotuneStrategyTest, FreeOptionsAreDrawnInOrderFromTheNewValues) {
  auto clampInt = [](int v, int lo, int hi) { return std::min(std::max(v, lo), hi); };
  Args start = startRecord();
  AutotuneStrategy strategy(start, 555);
  strategy.ask(0);
  Args center = start;
  int centerMinnPosition = 0;  // start minn 1 is not a candidate
  int centerDsubExponent = 3;  // start dsub 8
  // Tracked apart from center because a best record may have bucket 0, and the next draw must
  // still use the last nonzero count.
  int centerBucket = start.bucket;
  int bucketsUsed = 0, bucketsUnused = 0;
  for (int i = 0; i < 300; i++) {
    // Cycles through 0, 50, ... 300 seconds, so t runs from 0 to 1 and then drops back. The spread
    // depends only on the time passed in, not on the time of earlier asks.
    const double elapsed = (i % 7) * 50.0;
    const double t = std::min(1.0, elapsed / kBudget);
    Rng r = strategy.getGenerator();
    Args e = center;
    // These lines must keep the strategy's draw order. They share one generator, so swapping two
    // of them would give each option the other's deviate.
    e.epoch = clampInt(getArgGauss(center.epoch, r, 2.8, 2.5, t, false), 1, 100);
    e.lr = std::min(std::max(getArgGauss(center.lr, r, 1.9, 1.0, t, false), 0.01), 5.0);
    e.dim = clampInt(getArgGauss(center.dim, r, 1.4, 0.3, t, false), 1, 1000);
    e.wordNgrams = clampInt(getArgGauss(center.wordNgrams, r, 4.3, 2.4, t, true), 1, 5);
    const int x = getArgGauss(centerDsubExponent, r, 2.0, 1.0, t, true);
    e.dsub = x > 4 ? 16 : (x < 1 ? 2 : (size_t{1} << x));
    const int candidates[] = {0, 2, 3};
    e.minn = candidates[clampInt(getArgGauss(centerMinnPosition, r, 4.0, 1.4, t, true), 0, 2)];
    e.maxn = e.minn == 0 ? 0 : e.minn + 3;
    // Tests the values just drawn in e, not those in center. With wordNgrams 1 and minn 0, maxn is
    // 0 and no deviate is used; drawing one and discarding it would fail the generator comparison
    // below.
    if (e.wordNgrams > 1 || e.maxn != 0) {
      e.bucket = clampInt(getArgGauss(centerBucket, r, 2.0, 1.5, t, false), 10000, 10000000);
      bucketsUsed++;
    } else {
      e.bucket = 0;
      bucketsUnused++;
    }
    e.loss = loss_name::softmax;

    const Args proposal = strategy.ask(elapsed);
    expectSameArgs(e, proposal, "proposal " + std::to_string(i));
    ASSERT_TRUE(strategy.getGenerator() == r) << "proposal " << i;

    // Proposals 9, 19, 29 and so on become the new center, so the rules are also checked around
    // drawn values and not just around the start record.
    if (i % 10 == 9) {
      strategy.updateBest(proposal);
      center = proposal;
      // Turns the chosen values back into what the draws are centered on: minn 0, 2, 3 into
      // positions 0, 1, 2, and dsub 2, 4, 8, 16 into exponents 1 to 4.
      centerMinnPosition = proposal.minn == 0 ? 0 : (proposal.minn == 2 ? 1 : 2);
      centerDsubExponent =
          proposal.dsub == 2 ? 1 : (proposal.dsub == 4 ? 2 : (proposal.dsub == 8 ? 3 : 4));
      if (proposal.bucket != 0) {
        centerBucket = proposal.bucket;
      }
    }
  }
  // Both branches of the bucket rule were taken.
  EXPECT_GT(bucketsUsed, 0);
  EXPECT_GT(bucketsUnused, 0);
}

TEST(AutotuneStrategyTest, ZeroBudgetCountsAsSpent) {
  // 0 / 0 would be a NaN position in the schedule and a NaN spread.
  Args start = startRecord();
  start.autotuneDuration = 0;
  AutotuneStrategy strategy(start, 77);
  strategy.ask(0);
  for (int i = 0; i < 20; i++) {
    Rng reference = strategy.getGenerator();
    // Passes t = 1, so the spread is the end value: 2.5 for epoch and 1.0 for lr. Only these two
    // options are checked because they are drawn first, and the reference is copied again in each
    // round, so the later draws need no repeating here.
    const int epoch =
        std::min(std::max(getArgGauss(start.epoch, reference, 2.8, 2.5, 1.0, false), 1), 100);
    const double lr =
        std::min(std::max(getArgGauss(start.lr, reference, 1.9, 1.0, 1.0, false), 0.01), 5.0);
    const Args p = strategy.ask(0);
    EXPECT_EQ(epoch, p.epoch);
    EXPECT_EQ(lr, p.lr);
  }
}

TEST(AutotuneStrategyTest, SameSeedAndTimesGiveSameProposals) {
  const std::vector<double> times = {0, 5, 40, 90, 150, 200, 260, 310};
  auto run = [&](unsigned seed) {
    AutotuneStrategy strategy(startRecord(), seed);
    std::vector<Args> proposals;
    for (size_t i = 0; i < times.size(); i++) {
      proposals.push_back(strategy.ask(times[i]));
      // Moves the center partway through, so the later proposals also show that recentering
      // repeats exactly. Index 3 is reached in each run, with that run's own proposal.
      if (i == 3) {
        strategy.updateBest(proposals.back());
      }
    }
    return proposals;
  };
  const std::vector<Args> first = run(31);
  const std::vector<Args> second = run(31);
  const std::vector<Args> other = run(32);
  // Proposal 0 is the start record whatever the seed, so a difference can only appear from index 1
  // on. One differing epoch, lr or dim is enough.
  bool anyDifference = false;
  for (size_t i = 0; i < times.size(); i++) {
    expectSameArgs(first[i], second[i], "proposal " + std::to_string(i));
    anyDifference = anyDifference || first[i].epoch != other[i].epoch ||
                    first[i].lr != other[i].lr || first[i].dim != other[i].dim;
  }
  EXPECT_TRUE(anyDifference) << "a different seed should give different proposals";
}

TEST(AutotuneStrategyTest, ProposalsStayInsideTheirDomains) {
  const std::set<size_t> dsubs = {2, 4, 8, 16};
  const std::set<int> minns = {0, 2, 3};
  std::set<int> epochsSeen, dimsSeen, ngramsSeen, bucketsSeen;
  std::set<double> lrsSeen;
  // Centers at the edges of every domain, so proposals keep running into the bounds.
  struct Center {
    int epoch;
    double lr;
    int dim, wordNgrams, minn, bucket;
    size_t dsub;
  };
  // The first center's dsub of 1 lies outside the set of allowed results, so proposals must leave
  // it for 2 or more.
  const std::vector<Center> centers = {{1, 0.01, 1, 1, 0, 10000, 1},
                                       {100, 5.0, 1000, 5, 3, 10000000, 16}};
  for (const Center& c : centers) {
    Args start = startRecord();
    start.epoch = c.epoch;
    start.lr = c.lr;
    start.dim = c.dim;
    start.wordNgrams = c.wordNgrams;
    start.minn = c.minn;
    start.bucket = c.bucket;
    start.dsub = c.dsub;
    AutotuneStrategy strategy(start, 2024);
    strategy.ask(0);
    for (int i = 0; i < 400; i++) {
      // Steps through 0, 75, 150, 225 and 300 seconds, covering the wide, narrowing and narrow
      // parts of the schedule.
      const Args p = strategy.ask(kBudget * (i % 5) / 4.0);
      ASSERT_GE(p.epoch, 1);
      ASSERT_LE(p.epoch, 100);
      ASSERT_GE(p.lr, 0.01);
      ASSERT_LE(p.lr, 5.0);
      ASSERT_GE(p.dim, 1);
      ASSERT_LE(p.dim, 1000);
      ASSERT_GE(p.wordNgrams, 1);
      ASSERT_LE(p.wordNgrams, 5);
      ASSERT_EQ(1u, dsubs.count(p.dsub)) << p.dsub;
      ASSERT_EQ(1u, minns.count(p.minn)) << p.minn;
      ASSERT_EQ(p.minn == 0 ? 0 : p.minn + 3, p.maxn);
      if (p.wordNgrams > 1 || p.maxn != 0) {
        ASSERT_GE(p.bucket, 10000);
        ASSERT_LE(p.bucket, 10000000);
      } else {
        ASSERT_EQ(0, p.bucket);
      }
      ASSERT_EQ(loss_name::softmax, p.loss);
      epochsSeen.insert(p.epoch);
      lrsSeen.insert(p.lr);
      dimsSeen.insert(p.dim);
      ngramsSeen.insert(p.wordNgrams);
      bucketsSeen.insert(p.bucket);
    }
  }
  // Both ends of every range are reached, so the clamps are exercised, not just obeyed.
  for (int bound : {1, 100}) EXPECT_EQ(1u, epochsSeen.count(bound)) << "epoch " << bound;
  // Looking up exact doubles works here because a clamped draw returns the bound itself, not a
  // nearby value.
  for (double bound : {0.01, 5.0}) EXPECT_EQ(1u, lrsSeen.count(bound)) << "lr " << bound;
  for (int bound : {1, 1000}) EXPECT_EQ(1u, dimsSeen.count(bound)) << "dim " << bound;
  for (int bound : {1, 5}) EXPECT_EQ(1u, ngramsSeen.count(bound)) << "wordNgrams " << bound;
  // 0 is no clamp bound: it comes from proposals with wordNgrams 1 and minn 0, where buckets are
  // not needed.
  for (int bound : {0, 10000, 10000000})
    EXPECT_EQ(1u, bucketsSeen.count(bound)) << "bucket " << bound;
}

TEST(AutotuneStrategyTest, BucketRestartsFromTheLastNonzeroCenter) {
  Args start = startRecord();
  setAllTunedManual(start);
  start.manualArgs.erase("bucket");
  start.wordNgrams = 2;  // manual: buckets are always needed
  start.bucket = 0;

  // Center bucket given to each updateBest (none for the first row), and the count the next
  // proposal must be drawn around.
  struct Step {
    int newCenterBucket;
    int drawnAround;
  };
  // With no nonzero count seen yet, draws are made around 2000000. A later center with 0 leaves
  // the remembered 50000 in place. Scaling 0 by any power of two would stay 0, so drawing around
  // it would pin each proposal to the lower bound of 10000.
  const std::vector<Step> steps = {{-1, 2000000}, {50000, 50000}, {0, 50000}, {3000000, 3000000}};
  AutotuneStrategy strategy(start, 7);
  strategy.ask(0);
  for (const Step& step : steps) {
    // The -1 in the first row means no updateBest call, so the start record's own 0 is what gets
    // tested. The 0 in the third row is a real center and is passed on.
    if (step.newCenterBucket >= 0) {
      Args center = start;
      center.bucket = step.newCenterBucket;
      strategy.updateBest(center);
    }
    for (int i = 0; i < 10; i++) {
      Rng reference = strategy.getGenerator();
      // Half the budget gives t = 0.5, hence the literal here. Bucket is the only free option, so
      // its draw is the first one made on the copied generator.
      const int expected =
          std::min(std::max(getArgGauss(step.drawnAround, reference, 2.0, 1.5, 0.5, false), 10000),
                   10000000);
      EXPECT_EQ(expected, strategy.ask(kBudget / 2).bucket) << "around " << step.drawnAround;
    }
  }
}

TEST(AutotuneStrategyTest, UpdateBestReplacesTheWholeCenter) {
  AutotuneStrategy strategy(startRecord(), 3);
  Args best = startRecord();
  best.epoch = 42;
  best.ws = 3;
  best.qout = true;
  // lr was free when the strategy was built. Marking it manual only in the new center shows that
  // the manual set is read from the current center and not kept from construction.
  best.setManual("lr");
  strategy.updateBest(best);
  expectSameArgs(best, strategy.getCenterArgs(), "center");

  // A proposal carries the new center's untuned fields and manual set, and keeps manual lr.
  strategy.ask(0);
  const Args p = strategy.ask(10);
  EXPECT_EQ(3, p.ws);
  EXPECT_TRUE(p.qout);
  EXPECT_EQ(best.lr, p.lr);
  EXPECT_EQ(best.manualArgs, p.manualArgs);
}

TEST(AutotuneStrategyGaussTest, SpreadNarrowsOverTheBudget) {
  struct Case {
    double t;
    double sigma;  // with startSigma 2.0 and endSigma 0.5
  };
  // The spread holds at the start value up to t = 0.25, falls linearly, and holds at the end value
  // from 0.75. Halfway through it is 2.0 - 1.5 * 0.5 = 1.25. Values of t outside 0 to 1 get the
  // nearest end's spread.
  const std::vector<Case> cases = {{-1.0, 2.0}, {0.0, 2.0}, {0.25, 2.0}, {0.5, 1.25},
                                   {0.75, 0.5}, {1.0, 0.5}, {3.0, 0.5}};
  for (const Case& c : cases) {
    Rng generator(11);
    Rng reference(11);
    for (int i = 0; i < 20; i++) {
      // One deviate is taken per call, so the pair of calls in each round keeps the two generators
      // level. The same deviate is added in additive mode and used as a power of two in the other.
      const double x = normalDeviate(reference, c.sigma);
      EXPECT_EQ(1.5 + x, getArgGauss(1.5, generator, 2.0, 0.5, c.t, true)) << "t " << c.t;
      const double y = normalDeviate(reference, c.sigma);
      EXPECT_EQ(1.5 * std::pow(2.0, y), getArgGauss(1.5, generator, 2.0, 0.5, c.t, false))
          << "t " << c.t;
      ASSERT_TRUE(generator == reference);
    }
  }
}

TEST(AutotuneStrategyGaussTest, IntegerResultsTruncateTowardZero) {
  Rng generator(8);
  Rng reference(8);
  int fractionalNegatives = 0;
  for (int i = 0; i < 200; i++) {
    const double x = normalDeviate(reference, 1.0);
    const int result = getArgGauss(0, generator, 1.0, 1.0, 0.0, true);
    EXPECT_EQ(static_cast<int>(std::trunc(x)), result) << x;
    // Between -1 and 0, truncation gives 0 where rounding down would give -1. The counter proves
    // that such deviates did occur, since other positive or whole results would not tell the two
    // apart.
    if (x > -1.0 && x < 0.0) {
      EXPECT_EQ(0, result) << x;
      fractionalNegatives++;
    }
  }
  EXPECT_GT(fractionalNegatives, 0);
}

TEST(AutotuneStrategyGaussTest, IntegerResultsSaturateInsteadOfOverflowing) {
  Rng generator(21);
  Rng reference(21);
  int saturated = 0;
  for (int i = 0; i < 100; i++) {
    const double x = normalDeviate(reference, 2.0);
    // Worked out as a double so that it can exceed the int range. A deviate of 1 gives 4.0e9, and
    // anything above roughly 0.1 already passes INT_MAX.
    const double exact = 2.0e9 * std::pow(2.0, x);
    const int result = getArgGauss(2000000000, generator, 2.0, 2.0, 0.0, false);
    // The comparison comes before the cast below, because converting a double that does not fit
    // into an int is undefined behavior in C++.
    if (exact >= static_cast<double>(INT_MAX)) {
      EXPECT_EQ(INT_MAX, result) << x;
      saturated++;
    } else {
      EXPECT_EQ(static_cast<int>(exact), result) << x;
    }
  }
  EXPECT_GT(saturated, 0);
}

}  // namespace
}  // namespace velmora
