#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "queries/meter.h"
#include "test_console.h"

namespace velmora {
namespace {

using Predictions = std::vector<std::pair<real, int32_t>>;

// Predictions carry log-probabilities; the meter only looks at the label index.
Predictions predict(const std::vector<int32_t>& labels) {
  Predictions predictions;
  for (int32_t label : labels) {
    predictions.emplace_back(std::log(0.5f), label);
  }
  return predictions;
}

void expectValue(double expected, double actual, const std::string& what) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << " is " << actual << ", expected NaN";
    // The positive quiet NaN, which the stream writes as "nan" rather than "-nan".
    EXPECT_FALSE(std::signbit(actual)) << what;
  } else {
    EXPECT_DOUBLE_EQ(expected, actual) << what;
  }
}

const double kNaN = std::nan("");

TEST(MeterTest, EmptyMeterReportsNaNAndZeroExamples) {
  Meter meter;
  EXPECT_EQ(0u, meter.getLoggedExamples());
  expectValue(kNaN, meter.precision(), "precision");
  expectValue(kNaN, meter.recall(), "recall");
  expectValue(kNaN, meter.f1Score(), "f1");

  test::clearConsole();
  meter.writeGeneralMetrics(Rcout, 1);
  // A positive quiet NaN: a "-nan" here would mean the value came from 0.0 / 0.0.
  EXPECT_EQ("N\t0\nP@1\tnan\nR@1\tnan\n", test::consoleText());
}

TEST(MeterTest, OverlappingPredictionGivesOverallAndPerLabelValues) {
  Meter meter;
  meter.log({1, 2}, predict({2, 3}));

  EXPECT_EQ(1u, meter.getLoggedExamples());
  expectValue(0.5, meter.precision(), "precision");
  expectValue(0.5, meter.recall(), "recall");
  expectValue(0.5, meter.f1Score(), "f1");

  struct Case {
    int32_t label;
    double precision, recall, f1;
  };
  const std::vector<Case> cases = {
      {2, 1.0, 1.0, 1.0},   // predicted and true
      {3, 0.0, kNaN, 0.0},  // predicted, never true
      {1, kNaN, 0.0, 0.0},  // true, never predicted
  };
  for (const Case& c : cases) {
    const std::string name = "label " + std::to_string(c.label);
    expectValue(c.precision, meter.precision(c.label), name + " precision");
    expectValue(c.recall, meter.recall(c.label), name + " recall");
    expectValue(c.f1, meter.f1Score(c.label), name + " f1");
  }
}

TEST(MeterTest, QueryingAnUnseenLabelAddsAnEmptyRecord) {
  struct Case {
    const char* name;
    double (Meter::*query)(int32_t);
    int32_t label;
  };
  const std::vector<Case> cases = {
      {"precision", &Meter::precision, 7},
      {"recall", &Meter::recall, 8},
      {"f1", &Meter::f1Score, 9},
  };
  Meter meter;
  meter.log({0}, predict({0}));
  for (const Case& c : cases) {
    ASSERT_EQ(0u, meter.getPerLabel().count(c.label)) << c.name;
    expectValue(kNaN, (meter.*c.query)(c.label), c.name);
    ASSERT_EQ(1u, meter.getPerLabel().count(c.label)) << c.name;
    const Meter::Metrics& record = meter.getPerLabel().at(c.label);
    EXPECT_EQ(0u, record.goldCount) << c.name;
    EXPECT_EQ(0u, record.predictedCount) << c.name;
    EXPECT_EQ(0u, record.correctCount) << c.name;
  }
  EXPECT_EQ(4u, meter.getPerLabel().size());
  // The totals are untouched by the queries.
  EXPECT_EQ(1u, meter.getTotals().goldCount);
  EXPECT_EQ(1u, meter.getTotals().predictedCount);
  EXPECT_EQ(1u, meter.getTotals().correctCount);
}

TEST(MeterTest, CountersAccumulateOverExamples) {
  struct Example {
    std::vector<int32_t> gold;
    std::vector<int32_t> predicted;
  };
  const std::vector<Example> examples = {
      {{4, 4}, {4}},     // a duplicated true label counts twice as gold, once as correct
      {{5}, {5, 5}},     // a label predicted twice and true is correct twice
      {{6}, {}},         // nothing predicted
      {{4, 5}, {6, 4}},  // one hit, one miss
  };
  Meter meter;
  for (const Example& e : examples) {
    meter.log(e.gold, predict(e.predicted));
  }

  EXPECT_EQ(4u, meter.getLoggedExamples());
  EXPECT_EQ(6u, meter.getTotals().goldCount);
  EXPECT_EQ(5u, meter.getTotals().predictedCount);
  EXPECT_EQ(4u, meter.getTotals().correctCount);

  struct Expected {
    int32_t label;
    uint64_t gold, predicted, correct;
  };
  const std::vector<Expected> expected = {
      {4, 3, 2, 2},
      {5, 2, 2, 2},
      {6, 1, 1, 0},
  };
  for (const Expected& e : expected) {
    const Meter::Metrics& m = meter.getPerLabel().at(e.label);
    EXPECT_EQ(e.gold, m.goldCount) << "label " << e.label;
    EXPECT_EQ(e.predicted, m.predictedCount) << "label " << e.label;
    EXPECT_EQ(e.correct, m.correctCount) << "label " << e.label;
  }
  EXPECT_EQ(3u, meter.getPerLabel().size());

  expectValue(4.0 / 5.0, meter.precision(), "precision");
  expectValue(4.0 / 6.0, meter.recall(), "recall");
  expectValue(2.0 * 0.8 * (4.0 / 6.0) / (0.8 + 4.0 / 6.0), meter.f1Score(), "f1");
  expectValue(2.0 * 2.0 / 5.0, meter.f1Score(4), "label 4 f1");
  expectValue(2.0 / 3.0, meter.recall(4), "label 4 recall");
}

TEST(MeterTest, DisjointPredictionsGiveNaNOverallButZeroPerLabel) {
  Meter meter;
  meter.log({1}, predict({2}));
  expectValue(0.0, meter.precision(), "precision");
  expectValue(0.0, meter.recall(), "recall");
  expectValue(kNaN, meter.f1Score(), "f1");
  expectValue(0.0, meter.f1Score(1), "label 1 f1");
  expectValue(0.0, meter.f1Score(2), "label 2 f1");
}

TEST(MeterTest, SummaryUsesThreeDigitsAndKeepsTheNotation) {
  // One true label, three predictions of which one is right.
  Meter third;
  third.log({0}, predict({1, 0, 2}));
  // Two examples, half of the predictions right, every true label found once.
  Meter half;
  half.log({0}, predict({0, 1}));
  half.log({1}, predict({1, 2}));

  struct Case {
    const char* name;
    Meter* meter;
    int32_t k;
    bool fixed;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"third, default notation", &third, 3, false, "N\t1\nP@3\t0.333\nR@3\t1\n"},
      {"half, default notation", &half, 2, false, "N\t2\nP@2\t0.5\nR@2\t1\n"},
      {"half, fixed notation", &half, 2, true, "N\t2\nP@2\t0.500\nR@2\t1.000\n"},
  };
  for (const Case& c : cases) {
    test::clearConsole();
    if (c.fixed) {
      Rcout << std::fixed << std::setprecision(6);
    }
    c.meter->writeGeneralMetrics(Rcout, c.k);
    EXPECT_EQ(c.expected, test::consoleText()) << c.name;
    // The precision stays on the stream and the notation is left as it was.
    EXPECT_EQ(3, Rcout.precision()) << c.name;
    EXPECT_EQ(c.fixed, (Rcout.flags() & std::ios_base::fixed) != 0) << c.name;
  }
  test::clearConsole();
}

}  // namespace
}  // namespace velmora
