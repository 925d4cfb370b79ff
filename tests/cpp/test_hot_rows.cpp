#include <gtest/gtest.h>

#include <vector>

#include "training/hotrows.h"

namespace velmora {
namespace {

constexpr int64_t kWidth = 3;

std::vector<real> rowOf(const real* row) { return std::vector<real>(row, row + kWidth); }

TEST(HotRows, CopiesTheHeaviestRowsOnly) {
  std::vector<real> matrix(6 * kWidth, 0.0f);
  // Rows 1 and 4 tie: the lower row wins; a row of weight 0 is never copied.
  const std::vector<double> weights = {5.0, 2.0, 0.0, 9.0, 2.0, 0.0};
  HotRows three(matrix.data(), 6, kWidth, weights, 3);
  EXPECT_EQ(three.size(), 3u);
  HotRows::Local local(three);
  for (int32_t row = 0; row < 6; row++) {
    const bool hot = row == 0 || row == 1 || row == 3;
    EXPECT_EQ(three.code(row) < 0, hot) << "row " << row;
    EXPECT_EQ(local.rowAt(three.code(row)) == matrix.data() + row * kWidth, !hot) << "row " << row;
  }
  EXPECT_EQ(HotRows(matrix.data(), 6, kWidth, weights, 10).size(), 4u);
  // None asked for: every row is the shared one, and no weights are needed.
  HotRows none(matrix.data(), 6, kWidth, {}, 0);
  HotRows::Local direct(none);
  EXPECT_EQ(none.code(5), 5);
  EXPECT_EQ(direct.rowAt(5), matrix.data() + 5 * kWidth);
}

TEST(HotRows, MergesAddEveryThreadsChangesAndCopiesTakeTheOthers) {
  std::vector<real> matrix = {1, 2, 3, 10, 20, 30};
  HotRows hot(matrix.data(), 2, kWidth, {1.0, 0.0}, 1);
  HotRows::Local a(hot);
  HotRows::Local b(hot);
  real* ra = a.rowAt(hot.code(0));
  real* rb = b.rowAt(hot.code(0));
  ASSERT_NE(ra, matrix.data());
  EXPECT_EQ(rowOf(ra), (std::vector<real>{1, 2, 3}));
  // Each thread trains its copy; the shared row does not change until a merge.
  ra[0] += 0.5f;
  ra[2] -= 1.0f;
  rb[0] += 0.25f;
  rb[1] += 4.0f;
  // A write to the shared row from elsewhere (a thread without copies) is kept.
  matrix[1] += 100.0f;
  EXPECT_EQ(rowOf(matrix.data()), (std::vector<real>{1, 102, 3}));
  // Within a merge interval a copy is not refreshed: the same address, its own values.
  EXPECT_EQ(a.rowAt(hot.code(0)), ra);
  EXPECT_EQ(rowOf(a.rowAt(hot.code(0))), (std::vector<real>{1.5f, 2, 2}));

  a.merge();
  EXPECT_EQ(rowOf(matrix.data()), (std::vector<real>{1.5f, 102, 2}));
  b.merge();
  EXPECT_EQ(rowOf(matrix.data()), (std::vector<real>{1.75f, 106, 2}));
  // The first use after a merge takes the shared values, every thread's changes in them.
  EXPECT_EQ(rowOf(a.rowAt(hot.code(0))), (std::vector<real>{1.75f, 106, 2}));

  // A merge adds only what changed since the copy was taken; merging again adds nothing.
  a.rowAt(hot.code(0))[1] += 1.0f;
  a.merge();
  a.merge();
  b.merge();
  EXPECT_EQ(rowOf(matrix.data()), (std::vector<real>{1.75f, 107, 2}));
  EXPECT_EQ(rowOf(b.rowAt(hot.code(0))), rowOf(matrix.data()));
  EXPECT_EQ(rowOf(matrix.data() + kWidth), (std::vector<real>{10, 20, 30}));
}

}  // namespace
}  // namespace velmora
