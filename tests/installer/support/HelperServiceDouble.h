// Test helper: a stand-in for the privileged helper service on the session
// bus (point it at a private one first). It owns the helper's well-known
// name, records the messages it receives in order, and answers each method
// as the test says: success, a failure, never, or once the test lets it go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace installer::testing {

class HelperServiceDouble {
 public:
  enum class Answer { succeed, fail, never };
  struct Failure {
    std::string domain = "Helper.Error";
    long long code = 1;
    std::string description = "The helper refused.";
  };

  // Serves on its own thread, as another process would.
  explicit HelperServiceDouble(std::string serviceName);
  ~HelperServiceDouble();
  HelperServiceDouble(const HelperServiceDouble&) = delete;
  HelperServiceDouble& operator=(const HelperServiceDouble&) = delete;

  // Whether it owns the name.
  bool isServing() const { return serving_; }

  void setAnswer(const std::string& method, Answer answer, Failure failure);
  void setAnswer(const std::string& method, Answer answer);
  // Runs on the service's thread when method arrives, before it is answered.
  void setAction(const std::string& method, std::function<void()> action);
  // Replies to method wait until release(method).
  void hold(const std::string& method);
  void release(const std::string& method);

  std::vector<std::string> calls() const;
  // Waits until at least count messages have arrived.
  bool waitForCalls(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  bool serving_ = false;
};

}  // namespace installer::testing
