#pragma once
// The Commander against the gateway fixture's fake trend-analyst provider
// (fakeai/m1 on 127.0.0.1): each perspective is recognised by its system
// prompt and answers from its own script (one response per request, the
// last one repeated), and a held answer waits until the test releases it.
// The market context answers a scripted session analysis; the jitter of the
// back-offs is fixed, and waits run on the manual clock.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "base/json.hpp"
#include "gateway_fixture.hpp"
#include "llm/commander_client.hpp"
#include "market/context_services.hpp"
#include "support/fake_http_server.hpp"

namespace pelmora::llm {

class ScriptedSessions final : public market::MarketContextServices {
 public:
  Json analysis;
  bool fail = false;
  int calls = 0;
  Json analyze_all_sessions(std::string_view) override {
    ++calls;
    if (fail) throw std::runtime_error("no quote");
    return analysis;
  }
};

// A session analysis with a mild bullish reading, no trend lock (top ADX
// 24) and a regime the locks leave alone.
inline Json bullish_analysis(double score = 2.0) {
  return Json{{"all_sessions",
               {{"ASIA", {{"adx", 18.0}, {"direction", "NEUTRAL"}, {"score", 0.2}}},
                {"LONDON", {{"adx", 24.0}, {"direction", "BULLISH"}, {"score", 1.4}}}}},
              {"overall_score", score},
              {"overall_direction", "BULLISH"},
              {"regime", "RANGING"},
              {"regime_detail", {{"confidence", 0.6}, {"flags", {"range_bound"}}, {"vol_ratio", 1.2}}},
              {"regime_aware_direction", "BULLISH"},
              {"current_session", "LONDON"},
              {"volume_price_match", {{"match_quality", "BULLISH_VOLUME_LEADING"}, {"match_score", 0.4}}}};
}

inline std::string verdict(const char* direction, double confidence, const char* why = "evidence") {
  return Json{{"direction", direction}, {"confidence", confidence}, {"reason", why}}.dump();
}

// Which perspective a request came from: technical, macro or feedback.
inline std::string perspective_of(const testing::RecordedRequest& r) {
  auto body = base::parse_json(r.body);
  if (!body) return "";
  const std::string system = base::json_text((*body)["messages"][0]["content"]);
  if (system.find("technical analyst") != std::string::npos) return "technical";
  if (system.find("macro strategist") != std::string::npos) return "macro";
  if (system.find("learning strategist") != std::string::npos) return "feedback";
  return "";
}

inline std::string user_prompt_of(const testing::RecordedRequest& r) {
  auto body = base::parse_json(r.body);
  return body ? base::json_text((*body)["messages"][1]["content"]) : "";
}

class CommanderFake {
 public:
  explicit CommanderFake(testing::FakeHttpServer& server) {
    server.set_handler([this](const testing::RecordedRequest& r) { return answer(r); });
  }
  // Every perspective answers `text` (200).
  void all(const std::string& text) {
    std::lock_guard lk(mu_);
    for (const char* p : {"technical", "macro", "feedback"}) scripts_[p] = {openai_reply(text)};
  }
  void script(const std::string& perspective, std::deque<testing::FakeResponse> answers) {
    std::lock_guard lk(mu_);
    scripts_[perspective] = std::move(answers);
  }
  // Answers wait until release().
  void hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard lk(mu_);
    return waiting_;
  }
  std::vector<std::string> order() {
    std::lock_guard lk(mu_);
    return order_;
  }

 private:
  testing::FakeResponse answer(const testing::RecordedRequest& r) {
    std::unique_lock lk(mu_);
    const std::string p = perspective_of(r);
    order_.push_back(p);
    ++waiting_;
    cv_.wait(lk, [&] { return !held_; });
    --waiting_;
    auto& script = scripts_[p];
    if (script.empty()) return testing::FakeResponse{500, R"({"error": "unscripted"})"};
    testing::FakeResponse out = script.front();
    if (script.size() > 1) script.pop_front();
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
  std::map<std::string, std::deque<testing::FakeResponse>> scripts_;
  std::vector<std::string> order_;
};

// Installs the scripted sessions, a fixed jitter and a fresh last good
// direction for its lifetime.
class CommanderWorld {
 public:
  explicit CommanderWorld(double jitter = 0.25) {
    previous_ = market::set_context_services(sessions);
    previous_jitter_ = set_commander_jitter([jitter](double low, double) { return low + jitter; });
    reset_last_good_direction();
  }
  ~CommanderWorld() {
    market::set_context_services(previous_);
    set_commander_jitter(previous_jitter_);
    reset_last_good_direction();
  }
  CommanderWorld(const CommanderWorld&) = delete;
  CommanderWorld& operator=(const CommanderWorld&) = delete;

  std::shared_ptr<ScriptedSessions> sessions = std::make_shared<ScriptedSessions>();

 private:
  std::shared_ptr<market::MarketContextServices> previous_;
  JitterSource previous_jitter_;
};

}  // namespace pelmora::llm
