/*
 * Checks the array comparison against hand-written results and against the slow oracle, and
 * replays the resulting transforms. A transform is an ordered recipe: deletions, insertions, then
 * single-element moves whose indexes refer to the array as it stands at that step. A diff instead
 * gives positions in the old and new arrays, so the two are compared separately. For distinct
 * values the replay must produce the new array exactly; for repeated values the tests ask only for
 * agreement with the oracle and a replay that stays in bounds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "DiffOracle.h"
#include "RQFoundation/Diff/ArrayDiff.h"

namespace {

using namespace RQFoundation;

std::vector<char> letters(std::string_view text) { return {text.begin(), text.end()}; }

std::string describe(const std::vector<IndexMove>& moves) {
  std::string text;
  for (const auto& move : moves) text += move.description();
  return text;
}

// Each letter of old and updated is one array element. movedObjects lists objects in the order of
// the transform's moves, while diffMoves is ordered by old position and leaves out inserted
// objects.
struct Example {
  const char* old;
  const char* updated;
  const char* transform;
  const char* movedObjects;
  IndexSet diffDeleted;
  IndexSet diffInserted;
  const char* diffMoves;
};

TEST(ArrayDiff, ComparesTheExamples) {
  // In ABCD to BXAD, deleting C and inserting X at 1 gives A X B D. Moving 2 -> 0 gives B A X D,
  // and moving 2 -> 1 gives B X A D. The diff reports only B as moved, from 1 to 0, because X has
  // no old position.
  const Example examples[] = {
      {"ABC", "CAB", "<moved: [2 -> 0]>", "C", {}, {}, "(2->0)"},
      {"ABC", "BCA", "<moved: [0 -> 2]>", "A", {}, {}, "(0->2)"},
      {"ABCD", "BXAD", "<deleted: [2], inserted: [1], moved: [2 -> 0, 2 -> 1]>", "BX", {2}, {1},
       "(1->0)"},
      {"ABCD", "DCBA", "<moved: [3 -> 0, 3 -> 1, 3 -> 2]>", "DCB", {}, {},
       "(1->2)(2->1)(3->0)"},
      {"", "", "<None>", "", {}, {}, ""},
      {"", "ABC", "<inserted: [0, 1, 2]>", "", {}, {0, 1, 2}, ""},
      {"ABC", "", "<deleted: [0, 1, 2]>", "", {0, 1, 2}, {}, ""},
      {"ABCD", "ABCD", "<None>", "", {}, {}, ""},
      {"AA", "A", "<None>", "", {}, {}, ""},
      // A light run in front of a heavy target moves behind it.
      {"ABCDE", "CDEAB", "<moved: [1 -> 4, 0 -> 3]>", "BA", {}, {}, "(0->3)(1->4)"},
      // A target lighter than the runs in front of it comes forward as a
      // block; then the light A goes behind the heavier B, C, D.
      {"ABCDEF", "EFBCDA", "<moved: [4 -> 0, 5 -> 1, 2 -> 5]>", "EFA", {}, {},
       "(0->5)(4->0)(5->1)"},
  };
  for (const auto& example : examples) {
    // Names the failing row, since the assertions below are shared by the whole table.
    SCOPED_TRACE(std::string(example.old) + " -> " + example.updated);
    const auto old = letters(example.old);
    const auto updated = letters(example.updated);
    const auto edit = editTransform(old, updated);
    EXPECT_EQ(edit.description(), example.transform);
    EXPECT_EQ(edit.movedObjects(), letters(example.movedObjects));
    const auto result = diff(old, updated);
    EXPECT_EQ(result.deleted(), example.diffDeleted);
    EXPECT_EQ(result.inserted(), example.diffInserted);
    EXPECT_EQ(describe(result.moved()), example.diffMoves);
    // Both kinds of results agree with the literal algorithm.
    EXPECT_EQ(edit, oracle::transform(old, updated));
    EXPECT_EQ(result, oracle::diff(old, updated));
  }
}

// One deletion, one insertion and two moves make the count 4. The second move carries X, which the
// same transform inserted: once B has gone to the front, X stands at 2 and moves to 1.
TEST(ArrayDiff, TransformCarriesObjectsAndCount) {
  const auto edit = editTransform(letters("ABCD"), letters("BXAD"));
  EXPECT_EQ(edit.count(), 4u);
  EXPECT_EQ(edit.deletedObjects(), letters("C"));
  EXPECT_EQ(edit.insertedObjects(), letters("X"));
  EXPECT_EQ(edit.moved()[1], (MoveAction<char>{2, 1, 'X'}));
}

// Deletion depends on whether a value occurs in the new array, not on how often. The second A
// therefore stays, and the replay returns the old array rather than the new one.
TEST(ArrayDiff, RepeatedValueIsNeverDeleted) {
  const auto old = letters("AA");
  const auto edit = editTransform(old, letters("A"));
  EXPECT_EQ(edit.count(), 0u);
  EXPECT_EQ(applying(old, edit), old);
}

TEST(ArrayDiff, RepeatedValuesInTheNewArrayGiveAReplayableTransform) {
  // Fewer old elements precede the insertion of X than its new position; the
  // insertion goes to the end instead of past it.
  const auto old = letters("A");
  const auto updated = letters("AAX");
  const auto edit = editTransform(old, updated);
  EXPECT_EQ(edit.description(), "<inserted: [1]>");
  EXPECT_EQ(applying(old, edit), letters("AX"));
  // The diff reports where X stands in the new array, 2, while the transform above inserts it at
  // 1.
  EXPECT_EQ(diff(old, updated).inserted(), IndexSet{2});
}

TEST(EditTransform, ReplaysDeletionsLastFirstThenInsertionsThenMoves) {
  const EditTransform<char> edit({{0, 'A'}, {2, 'C'}}, {{0, 'Z'}}, {{1, 0, 'B'}});
  std::vector<std::string> steps;
  edit.apply([&](const EditTransformAction<char>& action) {
    std::visit(
        [&](const auto& step) {
          // The number in front is the variant alternative: 0 for a deletion, 1 for an insertion,
          // 2 for a move.
          steps.push_back(std::to_string(action.index()) + ":" + step.description() + ":" +
                          step.object);
        },
        action);
  });
  // On ABC this replay removes C, then A, leaving B; Z goes in front, and the move takes B from 1
  // to 0. Deleting index 0 first would leave index 2 outside the array.
  EXPECT_EQ(steps, (std::vector<std::string>{"0:2:C", "0:0:A", "1:0:Z", "2:1 -> 0:B"}));
  // A move inserts its own object; the removed element is discarded.
  EXPECT_EQ(applying(letters("ABC"), edit), letters("BZ"));
}

// Empty groups are left out of the text, and a transform with no actions reads <None>. A move
// inside a transform has spaces around its arrow, while an IndexMove has none.
TEST(EditTransform, TextForms) {
  EXPECT_EQ(EditTransform<int>({}, {}, {}).description(), "<None>");
  EXPECT_EQ(EditTransform<int>({}, {}, {{2, 0, 7}, {12, 3, 8}}).description(),
            "<moved: [2 -> 0, 12 -> 3]>");
  EXPECT_EQ(EditTransform<int>({{3, 1}, {5, 2}}, {}, {}).description(), "<deleted: [3, 5]>");
  EXPECT_EQ(EditTransform<int>({{0, 1}}, {}, {{1, 0, 1}}).description(),
            "<deleted: [0], moved: [1 -> 0]>");
  EXPECT_EQ(IndexMove(2, 10).description(), "(2->10)");
  EXPECT_EQ(detail::CommonSequenceRange<int>({0, 1, 2}).description(), "(0->1:2)");
}

// Index 5 does not exist in a two-element array. EXPECT_DEATH runs the replay in a child process
// and matches its error output, so the test program itself goes on.
TEST(ArrayDiffDeathTest, ReplayOutsideTheArrayStops) {
  const EditTransform<char> edit({}, {{5, 'X'}}, {});
  EXPECT_DEATH(applying(letters("AB"), edit), "outside the array");
}

// Produces pairs of arrays of distinct values: unrelated subsets, and arrays
// derived from each other by block moves, which give runs of several elements
// and so exercise the weighted planning.
class PairGenerator {
 public:
  // A fixed seed repeats the same pairs on every run with one standard library. Shuffles and
  // distributions are implementation-defined, so another library may produce different pairs.
  explicit PairGenerator(std::uint32_t seed) : random_(seed) {}

  std::pair<std::vector<int>, std::vector<int>> next() {
    const int size = pick(0, 40);
    std::vector<int> old(size);
    std::iota(old.begin(), old.end(), 0);
    std::shuffle(old.begin(), old.end(), random_);
    std::vector<int> updated = old;
    // About one pair in four is shuffled completely, which gives mostly short runs. The others get
    // up to four block moves, or none.
    if (pick(0, 3) == 0) {
      std::shuffle(updated.begin(), updated.end(), random_);
    } else {
      for (int blocks = pick(0, 4); blocks > 0 && !updated.empty(); --blocks) {
        const int start = pick(0, int(updated.size()) - 1);
        // The length is at least 1 and ends inside the array. From 0 1 2 3 4, start 1 and length 2
        // leave 0 3 4, and inserting at 3 appends the block: 0 3 4 1 2.
        const int length = pick(1, int(updated.size()) - start);
        std::vector<int> block(updated.begin() + start, updated.begin() + start + length);
        updated.erase(updated.begin() + start, updated.begin() + start + length);
        const int to = pick(0, int(updated.size()));
        updated.insert(updated.begin() + to, block.begin(), block.end());
      }
    }
    for (int deletions = pick(0, 3); deletions > 0 && !updated.empty(); --deletions) {
      updated.erase(updated.begin() + pick(0, int(updated.size()) - 1));
    }
    for (int insertions = pick(0, 3); insertions > 0; --insertions) {
      // Old values lie below 40 and inserted ones start at 1000, so the two cannot collide. Only
      // two insertions can be equal to each other.
      updated.insert(updated.begin() + pick(0, int(updated.size())), 1000 + pick(0, 1000000));
    }
    updated.erase(std::unique(updated.begin(), updated.end()), updated.end());
    std::vector<int> seen;
    // Keeps the first occurrence of each value. `seen` is captured by reference, so copies of the
    // predicate made by the algorithm share it.
    std::erase_if(updated, [&](int value) {
      if (std::find(seen.begin(), seen.end(), value) != seen.end()) return true;
      seen.push_back(value);
      return false;
    });
    return {old, updated};
  }

  // Both bounds are inclusive and low must not exceed high, which is why callers check for an
  // empty array before passing size - 1.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

 private:
  std::mt19937 random_;
};

// Puts all values into three hash classes, so 4 and 7 collide and lookups have to rely on
// equality.
struct CollidingHash {
  std::size_t operator()(int value) const { return std::size_t(value) % 3; }
};

TEST(ArrayDiff, RandomPairsOfDistinctValuesReplayToTheNewArray) {
  PairGenerator pairs(20261218);
  for (int round = 0; round < 3000; ++round) {
    const auto [old, updated] = pairs.next();
    SCOPED_TRACE("round " + std::to_string(round));
    const auto edit = editTransform(old, updated);
    // ASSERT stops at the first failing round, whose number the trace shows, instead of reporting
    // thousands of follow-up failures.
    ASSERT_EQ(applying(old, edit), updated);
    ASSERT_EQ(edit, oracle::transform(old, updated));
    ASSERT_EQ(diff(old, updated), oracle::diff(old, updated));
    // Colliding hashes change nothing but the speed.
    ASSERT_EQ((editTransform<int, CollidingHash>(old, updated)), edit);
  }
}

TEST(ArrayDiff, RandomPairsWithRepeatedValuesMatchTheLiteralAlgorithm) {
  std::mt19937 random(7);
  // The engine is captured by reference, so successive calls return different arrays. With seven
  // possible values, an array of eight or more elements must contain a repeat.
  auto array = [&] {
    std::vector<int> values(std::uniform_int_distribution<int>(0, 12)(random));
    for (auto& value : values) value = std::uniform_int_distribution<int>(0, 6)(random);
    return values;
  };
  for (int round = 0; round < 3000; ++round) {
    const auto old = array();
    const auto updated = array();
    SCOPED_TRACE("round " + std::to_string(round));
    const auto edit = editTransform(old, updated);
    ASSERT_EQ(edit, oracle::transform(old, updated));
    ASSERT_EQ(diff(old, updated), oracle::diff(old, updated));
    // The result is not compared with `updated`, because repeated values need not replay to it. An
    // index outside the array would stop the program here.
    applying(old, edit);  // stays inside the array
  }
}

}  // namespace
