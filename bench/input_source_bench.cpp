// What a change of keyboard layout costs the agent: rendering a layout into
// Unicode key-layout data (from names, and from an X server's keymap over
// its connection), and the key lookup over the rendered data.
#include <benchmark/benchmark.h>

#include "Paste/UnicodeUtils.h"
#include "InputSource.h"
#include "XkbLayout.h"
#include "platform/testing/X11TestSession.h"

namespace li = platform::linux_input;

static void RenderNamedLayout(benchmark::State& state) {
  for (auto _ : state) {
    auto source = li::inputSourceForLayoutNames({.layout = "us", .variant = "dvorak"});
    benchmark::DoNotOptimize(source);
  }
}
BENCHMARK(RenderNamedLayout)->Unit(benchmark::kMillisecond);

static void RenderServerLayout(benchmark::State& state) {
  platform::testing::XvfbServer server;
  if (!server.isRunning()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  li::XkbInputSourceBackend backend(server.display());
  for (auto _ : state) {
    auto source = backend.currentKeyboardInputSource();
    benchmark::DoNotOptimize(source);
  }
}
BENCHMARK(RenderServerLayout)->Unit(benchmark::kMillisecond);

static void LookUpV(benchmark::State& state) {
  auto source = li::inputSourceForLayoutNames({.layout = "us", .variant = "dvorak"});
  const auto& data = *source->unicodeKeyLayoutData;
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::UnicodeUtils::keyCodeForCharacter('v', data));
  }
}
BENCHMARK(LookUpV);

BENCHMARK_MAIN();
