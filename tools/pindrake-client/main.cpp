// pindrake-client: a command-line client of the paste agent. It sends one
// request to the provider "helper_service" and prints the answer as JSON, as
// the clipboard manager would see it.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KWXPC/KWXPCClientServiceConnection.h"
#include "KWXPC/KWXPCErrors.h"
#include "KWXPC/KWXPCServiceConnectionDelegate.h"
#include "KWXPC/KWXPCServiceRequest.h"
#include "KWXPC/KWXPCServiceResponse.h"
#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "platform/RunLoop.h"
#include "relay/BuildSettings.h"

namespace {

// These values are also spelled out in the usage text, so the two have to change together.
constexpr int kExitAnswered = 0;
constexpr int kExitErrorAnswer = 1;
constexpr int kExitNoConnection = 2;
constexpr int kExitTimedOut = 3;
constexpr int kExitUsage = 64;

// An operation has to be listed here to be sent at all, because main refuses other names before it
// connects. The usage text repeats the list.
constexpr std::string_view kOperations[] = {"api_version", "paste", "validate-paste",
                                            "is-accessibility-trusted", "exit"};

// Where to look when the agent does not answer: its state and its log, as
// the installer's launchctl keeps it (a user service, or its own supervisor).
std::string agentStateHelp() {
  const std::string label = std::string(relay::settings::kVendorIdentifierPrefix) + ".pindrake-agent";
  return "The agent's state and log, once the installer has installed it:\n"
         "  with a systemd user manager (the agent is the user service " + label + "):\n"
         "    systemctl --user status " + label + "\n"
         "    journalctl --user -u " + label + "\n"
         "  without one (launchctl's own supervisor keeps it, and\n"
         "  ~/.config/autostart/" + label + ".desktop loads it at login):\n"
         "    the supervisor's log $XDG_RUNTIME_DIR/launchctl/" + label + ".log\n"
         "    (/tmp/relay-runtime-$(id -u)/launchctl/ without XDG_RUNTIME_DIR)\n";
}

void printUsage(std::FILE* stream) {
  std::fputs(
      "usage: pindrake-client [--host HOST] [--port PORT] [--timeout SECONDS] OPERATION [STATUS]\n"
      "\n"
      "Sends one request to the agent's provider \"helper_service\" and prints the\n"
      "answer as JSON. OPERATION is one of: api_version, paste, validate-paste,\n"
      "is-accessibility-trusted, exit. \"exit\" takes an optional integer STATUS with\n"
      "which the agent ends.\n"
      "\n"
      "  --host HOST        the agent's address (default 127.0.0.1)\n"
      "  --port PORT        the agent's port (default 51879)\n"
      "  --timeout SECONDS  how long to wait for the answer (default 10)\n"
      "  --help             this text\n"
      "  --version          the client's version\n"
      "\n"
      "Exit status: 0 answered, 1 error answer, 2 no connection, 3 no answer in time,\n"
      "64 bad usage. Errors are printed to standard error with their domain, code\n"
      "and description.\n"
      "\n",
      stream);
  std::fputs(agentStateHelp().c_str(), stream);
}

// Accepts the text only if all of it is one integer. The plus sign is stripped because
// std::from_chars does not take one, so "+5" gives 5. "12x" fails because parsing stops before the
// end, a lone "+" because nothing is left, and a number too large for long long because from_chars
// reports an error.
std::optional<long long> parseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void printError(std::string_view what, const platform::Error& error) {
  std::cerr << "pindrake-client: " << what << ": domain " << error.domain() << ", code "
            << error.code() << ": " << error.localizedDescription() << "\n";
}

// The usage text states the default host, port and timeout as plain words, so a change here or to
// KWXPCDefaultPort has to be made there too.
struct Options {
  std::string host = "127.0.0.1";
  int port = KWXPCDefaultPort;
  double timeout = 10;
  std::string operation;
  std::optional<long long> status;
};

// Sends the request once the connection is open and ends the main loop
// with the outcome.
class Client : public KWXPCServiceConnectionDelegate, public std::enable_shared_from_this<Client> {
 public:
  explicit Client(Options options) : options_(std::move(options)) {}

  // Blocks until finish() stops the main run loop, then returns the status it recorded. The client
  // must already be owned by a shared_ptr, since otherwise weak_from_this() is empty and neither
  // the delegate nor the timer would reach it.
  int run() {
    connection_ =
        KWXPCClientServiceConnection::connectionWithHostname(options_.host, options_.port);
    // The delegate is set before the start so that no early event of the connection is missed.
    connection_->setDelegate(weak_from_this());
    connection_->start();
    std::weak_ptr<Client> weakSelf = weak_from_this();
    // The timer is set right after the connection starts, so the limit covers connecting as well
    // as waiting for the answer; the default of 10 seconds becomes 10000 milliseconds. It holds
    // the client weakly and therefore does not keep it alive.
    platform::DispatchQueue::main().asyncAfter(
        std::chrono::milliseconds(static_cast<long long>(options_.timeout * 1000)), [weakSelf] {
          if (auto self = weakSelf.lock()) {
            std::cerr << "pindrake-client: no answer within the time-out\n";
            self->finish(kExitTimedOut);
          }
        });
    platform::RunLoop::main()->run();
    // The delegate is removed first so that stopping the connection does not report back to a
    // client that has its outcome.
    connection_->setDelegate({});
    connection_->stop();
    return status_;
  }

  void connectionDidStart(const std::shared_ptr<KWXPCServiceConnection>& connection) override {
    auto request = std::make_shared<KWXPCServiceRequest>();
    request->setProviderIdentifier("helper_service");
    request->setOperationIdentifier(options_.operation);
    if (options_.status) request->setUserData(nlohmann::json(*options_.status));
    std::weak_ptr<Client> weakSelf = weak_from_this();
    connection->performRequest(request, [weakSelf](std::shared_ptr<KWXPCServiceResponse> response,
                                                   std::optional<platform::Error> error) {
      auto self = weakSelf.lock();
      if (!self) return;
      if (error && error->domain() == KWXPCErrorDomain && error->code() == KWXPCErrorConnectionClosing) {
        // The connection ended with the request still open: the agent went
        // away (or was not one), which is no connection, not its answer.
        std::cerr << "pindrake-client: the connection closed before an answer came\n";
        self->finish(kExitNoConnection);
        return;
      }
      if (error) {
        printError("error answer", *error);
        if (error->domain() == "AccessibilityClientUtilities.Error" && error->code() == 1) {
          // The trust error carries no text of its own; say what it means here.
          std::cerr << "pindrake-client: the agent cannot type into the desktop (it is not "
                       "trusted); the agent's log says why\n";
        } else if (std::string reason = error->localizedFailureReason(); !reason.empty()) {
          std::cerr << "pindrake-client: " << reason << "\n";
        }
        self->finish(kExitErrorAnswer);
        return;
      }
      nlohmann::json answer = response ? response->dictRepresentation() : nlohmann::json::object();
      std::cout << platform::writeJSON(answer) << std::endl;
      self->finish(kExitAnswered);
    });
  }

  void connectionDidFail(const std::shared_ptr<KWXPCServiceConnection>&,
                         const platform::Error& error) override {
    if (finished_) return;
    printError("cannot connect to " + options_.host + " port " + std::to_string(options_.port),
               error);
    std::cerr << "\nIs the agent running? " << agentStateHelp();
    finish(kExitNoConnection);
  }

  // A close is an error only while no outcome is recorded. Once an answer, a failure or the
  // time-out has called finish(), it passes silently.
  void connectionDidStop(const std::shared_ptr<KWXPCServiceConnection>&) override {
    if (finished_) return;
    std::cerr << "pindrake-client: the connection closed before an answer came\n";
    finish(kExitNoConnection);
  }

  // Notifications are ignored and do not end the wait.
  void connectionDidReceiveServiceNotification(
      const std::shared_ptr<KWXPCServiceConnection>&,
      const std::shared_ptr<KWXPCServiceNotification>&) override {}

 private:
  // The first outcome wins. If an answer has set status 0 and the time-out fires before the loop
  // has ended, the second call changes nothing.
  void finish(int status) {
    if (finished_) return;
    finished_ = true;
    status_ = status;
    platform::RunLoop::main()->stop();
  }

  Options options_;
  std::shared_ptr<KWXPCClientServiceConnection> connection_;
  bool finished_ = false;
  // Holds the result of run() in case the loop ends without a call to finish().
  int status_ = kExitNoConnection;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string_view> positional;
  for (int index = 1; index < argc; ++index) {
    std::string_view argument = argv[index];
    auto value = [&]() -> std::optional<std::string_view> {
      if (index + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++index]);
    };
    if (argument == "--help" || argument == "-h") {
      printUsage(stdout);
      return 0;
    }
    if (argument == "--version") {
      std::cout << "pindrake-client " << relay::settings::kProjectVersion << "\n";
      return 0;
    }
    if (argument == "--host") {
      auto host = value();
      if (!host || host->empty()) return printUsage(stderr), kExitUsage;
      options.host = std::string(*host);
    } else if (argument == "--port") {
      auto text = value();
      auto port = text ? parseInteger(*text) : std::nullopt;
      if (!port || *port < 1 || *port > 65535) {
        std::cerr << "pindrake-client: --port needs a port number from 1 to 65535\n";
        return kExitUsage;
      }
      options.port = static_cast<int>(*port);
    } else if (argument == "--timeout") {
      auto text = value();
      auto seconds = text ? parseInteger(*text) : std::nullopt;
      if (!seconds || *seconds < 1 || *seconds > 86400) {
        std::cerr << "pindrake-client: --timeout needs a whole number of seconds from 1 to 86400\n";
        return kExitUsage;
      }
      options.timeout = static_cast<double>(*seconds);
    } else if (argument.starts_with("--")) {
      std::cerr << "pindrake-client: unknown option " << argument << "\n";
      printUsage(stderr);
      return kExitUsage;
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.empty()) {
    printUsage(stderr);
    return kExitUsage;
  }
  options.operation = std::string(positional[0]);
  bool known = false;
  for (auto operation : kOperations) known = known || operation == options.operation;
  if (!known) {
    std::cerr << "pindrake-client: unknown operation " << options.operation << "\n";
    printUsage(stderr);
    return kExitUsage;
  }
  if (positional.size() > 2 || (positional.size() == 2 && options.operation != "exit")) {
    std::cerr << "pindrake-client: only \"exit\" takes an argument (its status)\n";
    return kExitUsage;
  }
  if (positional.size() == 2) {
    options.status = parseInteger(positional[1]);
    if (!options.status) {
      std::cerr << "pindrake-client: the exit status must be an integer\n";
      return kExitUsage;
    }
  }
  auto client = std::make_shared<Client>(std::move(options));
  const int status = client->run();
  // The connection's worker thread may still be winding down; ending without
  // the teardown of static objects keeps it from running into destroyed ones.
  platform::exitProcess(status);
}
