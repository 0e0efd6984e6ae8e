// A clipboard manager's view of the messaging framework: build a request,
// write and read it, and have the echo provider answer it on the run loop.
// With the argument "desktop" it installs the desktop backends instead, as the
// agent does, and asks for trust: the backends' module must load from where
// the libraries were installed, wherever the program itself is.
#include <chrono>
#include <cstdio>
#include <string>

#include "KWXPC/KWXPCEchoServiceProvider.h"
#include "KWXPC/KWXPCLog.h"
#include "KWXPC/KWXPCServiceCenter.h"
#include "KWXPC/KWXPCServiceMessage.h"
#include "KWXPC/KWXPCServiceRequest.h"
#include "platform/Accessibility.h"
#include "platform/DesktopBackends.h"
#include "platform/RunLoop.h"

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == std::string("desktop")) {
    // Called through its address, as the agent hands it on: in a program
    // built without PIE that address is a stub in the program itself.
    void (*volatile install)() = platform::installDesktopBackends;
    install();
    std::printf("trusted: %d\n", platform::accessibilityBackend()->promptTrustProcess());
    return 0;
  }

  KWXPCServiceRequest request;
  request.setProviderIdentifier("EchoService");
  request.setOperationIdentifier("Echo");
  request.setUserData(nlohmann::json(42));

  KWXPCServiceMessage message;
  message.setMessageType(KWXPCMessageTypeRequest);
  message.setMessageIdentifier(7);
  message.setMessageContent(request.dictRepresentation());
  auto data = message.JSONData();
  if (!data) return 2;
  auto read = KWXPCServiceMessage::fromJSONData(*data);
  if (!read || (*read)->messageIdentifier() != 7 || !(*read)->messageContent()) return 3;

  auto center = std::make_shared<KWXPCServiceCenter>();
  center->registerProvider(std::make_shared<KWXPCEchoServiceProvider>());
  bool answered = false;
  center->dispatchServiceRequest(
      std::make_shared<KWXPCServiceRequest>(*(*read)->messageContent()),
      [&](std::shared_ptr<KWXPCServiceResponse> response, std::optional<platform::Error> error) {
        answered = !error && response && response->userData() == nlohmann::json(42);
      });
  auto loop = platform::RunLoop::main();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!answered && std::chrono::steady_clock::now() < deadline)
    loop->runOnce(std::chrono::milliseconds(100));
  if (!answered) return 4;

  KWXPCLogSetLoggingLevel(KWXPCLogLevelInfo);
  KWXPCLogInfo(KWXPCLogSender::named("OutsideProgram"), "answered %@", message.messageIdentifier());
  std::printf("outside program: ok\n");
  return 0;
}
