// Serves one request through the provider, as the agent would, and prints
// the answer as one JSON line: {"response": ..., "error": ...}, left in the
// output buffer for the end of the process to write. Then it runs the main
// run loop, so that "exit" can end the process; other operations return
// from main. A quick-exit handler prints "exit handlers ran"; a static
// object, torn down, prints "static objects torn down".
//
//   provider-child OPERATION [USER-DATA-AS-JSON]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "KWXPC/KWXPCServiceCenter.h"
#include "Paste/PDServiceProvider.h"
#include "platform/RunLoop.h"

namespace {

// Stands for the static objects that threads still running may use while
// the process ends.
struct StaticObject {
  ~StaticObject() { std::cout << "static objects torn down" << std::endl; }
} staticObject;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: provider-child OPERATION [USER-DATA-AS-JSON]\n";
    return 64;
  }
  // Written past the output buffer, so that the answer shows only if the
  // end of the process wrote it out first.
  std::at_quick_exit([] {
    constexpr std::string_view kLine = "exit handlers ran\n";
    [[maybe_unused]] auto written = ::write(STDOUT_FILENO, kLine.data(), kLine.size());
  });

  auto center = std::make_shared<KWXPCServiceCenter>();
  center->registerProvider(std::make_shared<agent::PDServiceProvider>());

  auto request = std::make_shared<KWXPCServiceRequest>();
  request->setProviderIdentifier("helper_service");
  request->setOperationIdentifier(argv[1]);
  if (argc > 2) request->setUserData(nlohmann::json::parse(argv[2]));

  center->dispatchServiceRequest(request, [](std::shared_ptr<KWXPCServiceResponse> response,
                                             std::optional<platform::Error> error) {
    nlohmann::json answer = {
        {"response", response ? response->dictRepresentation() : nlohmann::json()},
        {"error", error ? nlohmann::json{{"domain", error->domain()}, {"code", error->code()}}
                        : nlohmann::json()}};
    std::cout << answer.dump() << '\n';
  });
  if (request->operationIdentifier() != "exit") return 0;

  // Should the exit never come, end with a status no request asks for.
  auto watchdog = platform::Timer::scheduled(platform::RunLoop::main(), std::chrono::seconds(30),
                                             false, [](platform::Timer&) { std::_Exit(98); });
  platform::RunLoop::main()->run();
  return 99;
}
