// editTransform() against dtl's shortest edit script on the same arrays of
// distinct values, for three kinds of change. dtl is O(N·D): on a reversal or
// a full shuffle D is about 2N, so at 100,000 values one run takes tens of
// seconds (one iteration each).
//
// editTransform alone also gathers at the end a value that stood before every
// pair of others, once repeated and once with a distinct value each time, up
// to 1,000,000 elements: with the repeated value many runs share one
// destination.
#include <benchmark/benchmark.h>
#include <dtl/dtl.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "RQFoundation/Diff/ArrayDiff.h"

namespace {

using Array = std::vector<std::int64_t>;

enum class Change { kFewMoves, kReversal, kShuffle };

const char* nameOf(Change change) {
  switch (change) {
    case Change::kFewMoves: return "fewMoves";
    case Change::kReversal: return "reversal";
    case Change::kShuffle: return "shuffle";
  }
  return "";
}

// Ten single-element moves, ten insertions and ten deletions at random places.
Array fewMoves(const Array& old, std::mt19937_64& random) {
  Array updated = old;
  // Both bounds of the distribution are inclusive, hence size - 1; size must not be 0. Insertions
  // below pass size() + 1 so that the end is a possible place too.
  auto at = [&](std::size_t size) {
    return std::uniform_int_distribution<std::size_t>(0, size - 1)(random);
  };
  for (int i = 0; i < 10; ++i) {
    const auto from = at(updated.size());
    const auto value = updated[from];
    updated.erase(updated.begin() + static_cast<std::ptrdiff_t>(from));
    updated.insert(updated.begin() + static_cast<std::ptrdiff_t>(at(updated.size() + 1)), value);
  }
  // Deleting before inserting keeps the ten new values from being deleted again. Starting from
  // 1000 values, the length goes to 990 here and back to 1000 below.
  for (int i = 0; i < 10; ++i) {
    updated.erase(updated.begin() + static_cast<std::ptrdiff_t>(at(updated.size())));
  }
  for (int i = 0; i < 10; ++i) {
    // The old array holds 0 to size - 1, so counting on from its size keeps all values distinct.
    const auto value = static_cast<std::int64_t>(old.size()) + i;
    updated.insert(updated.begin() + static_cast<std::ptrdiff_t>(at(updated.size() + 1)), value);
  }
  return updated;
}

// Builds each pair of arrays on first use and keeps it, so that both algorithms are measured on
// identical input and the building stays outside their timed loops. The returned reference remains
// valid as the cache grows, because a std::map doesn't move its entries.
const std::pair<Array, Array>& arrays(Change change, std::int64_t size) {
  static std::map<std::pair<Change, std::int64_t>, std::pair<Array, Array>> cache;
  auto& entry = cache[{change, size}];
  if (entry.first.empty()) {
    // The seed depends only on size and kind of change, so the generator starts the same way in
    // every run: a shuffle of 1000 values uses 1000 * 31 + 2 = 31002.
    std::mt19937_64 random(static_cast<std::uint64_t>(size) * 31 + static_cast<int>(change));
    Array old(static_cast<std::size_t>(size));
    std::iota(old.begin(), old.end(), 0);
    Array updated;
    switch (change) {
      case Change::kFewMoves: updated = fewMoves(old, random); break;
      case Change::kReversal: updated.assign(old.rbegin(), old.rend()); break;
      case Change::kShuffle:
        updated = old;
        std::shuffle(updated.begin(), updated.end(), random);
        break;
    }
    entry = {std::move(old), std::move(updated)};
  }
  return entry;
}

void editTransformCase(benchmark::State& state, Change change) {
  const auto& [old, updated] = arrays(change, state.range(0));
  std::size_t steps = 0;
  for (auto _ : state) {
    auto transform = RQFoundation::editTransform(old, updated);
    steps = transform.count();
    benchmark::DoNotOptimize(transform);
  }
  // The count comes from the last iteration, which stands for all of them since the input doesn't
  // change.
  state.counters["steps"] = static_cast<double>(steps);
}

void dtlCase(benchmark::State& state, Change change) {
  const auto& [old, updated] = arrays(change, state.range(0));
  long long distance = 0;
  for (auto _ : state) {
    dtl::Diff<std::int64_t> script(old, updated);
    script.compose();
    distance = script.getEditDistance();
    benchmark::DoNotOptimize(script);
  }
  state.counters["editDistance"] = static_cast<double>(distance);
}

enum class Gathered { kRepeated, kDistinct };

// [x, 1, 2, x, 3, 4, ...] -> [1, 2, 3, 4, ..., x, x, ...]; x is one value or
// a new one each time.
const std::pair<Array, Array>& gathered(Gathered kind, std::int64_t size) {
  static std::map<std::pair<Gathered, std::int64_t>, std::pair<Array, Array>> cache;
  auto& entry = cache[{kind, size}];
  if (entry.first.empty()) {
    const std::int64_t triples = size / 3;
    Array old, updated, tail;
    for (std::int64_t i = 0; i < triples; ++i) {
      const std::int64_t x = kind == Gathered::kRepeated ? -1 : -1 - i;
      old.insert(old.end(), {x, 2 * i, 2 * i + 1});
      updated.insert(updated.end(), {2 * i, 2 * i + 1});
      tail.push_back(x);
    }
    updated.insert(updated.end(), tail.begin(), tail.end());
    entry = {std::move(old), std::move(updated)};
  }
  return entry;
}

void gatheredCase(benchmark::State& state, Gathered kind) {
  const auto& [old, updated] = gathered(kind, state.range(0));
  for (auto _ : state) {
    auto transform = RQFoundation::editTransform(old, updated);
    benchmark::DoNotOptimize(transform);
  }
}

const int registered = [] {
  for (Change change : {Change::kFewMoves, Change::kReversal, Change::kShuffle}) {
    for (std::int64_t size : {1000, 10000, 100000}) {
      benchmark::RegisterBenchmark((std::string("editTransform/") + nameOf(change)).c_str(),
                                   editTransformCase, change)
          ->Arg(size)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((std::string("dtl/") + nameOf(change)).c_str(), dtlCase,
                                   change)
          ->Arg(size)
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (Gathered kind : {Gathered::kRepeated, Gathered::kDistinct}) {
    const char* name =
        kind == Gathered::kRepeated ? "editTransform/gatheredRepeated" : "editTransform/gatheredDistinct";
    for (std::int64_t size : {100000, 1000000}) {
      benchmark::RegisterBenchmark(name, gatheredCase, kind)->Arg(size)->Unit(benchmark::kMillisecond);
    }
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
