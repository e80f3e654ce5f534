#pragma once
// A model provider whose every call is held unanswered until the test lets
// go, bound to the risk manager's role in an application folder: for the
// tests that show a missing rules file never waits on the model.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/json.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_support.hpp"

namespace pelmora::testing {

class HeldRiskModel {
 public:
  // Writes the provider and the role's binding under `app_dir`/config.
  explicit HeldRiskModel(const std::filesystem::path& app_dir) {
    server_.set_handler([this](const RecordedRequest&) {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      return FakeResponse{503, R"({"error": "overloaded"})"};
    });
    const Json providers = {{"providers",
                             {{"fakeai", {{"baseUrl", server_.base_url() + "/v1"},
                                          {"api", "openai-completions"},
                                          {"apiKey", "sk-fake-rules-0123456789"},
                                          {"models", Json::array({Json{{"id", "risk"}}})}}}}}};
    write_file(app_dir / "config" / "llm_providers.json", providers.dump(2));
    write_file(app_dir / "config" / "agent_models.json",
               Json::array({Json{{"role", "风险管理员"}, {"model", "fakeai/risk"}}}).dump(2));
  }
  // Whatever failed, the model lets go before its server stops.
  ~HeldRiskModel() { release(); }
  HeldRiskModel(const HeldRiskModel&) = delete;
  HeldRiskModel& operator=(const HeldRiskModel&) = delete;

  // True once a call reached the model within `seconds`.
  bool wait_held(double seconds) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return held_ > 0; });
  }
  bool released() {
    std::lock_guard lock(mu_);
    return open_;
  }
  // Every held call and every later one answers (a 503).
  void release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
  FakeHttpServer server_;  // last: it stops first, while the gate still exists
};

}  // namespace pelmora::testing
