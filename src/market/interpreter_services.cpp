/*
 * Keeps the process-wide model caller behind a mutex, where set_llm_caller swaps it and call_llm
 * fetches it, while bar reads take no lock here and go to the current bar source.
 */
#include "market/interpreter_services.hpp"

#include "market/bar_source.hpp"

#include <mutex>
#include <utility>

namespace pelmora::market {

namespace {

std::mutex& interpreter_services_mutex() {
  static std::mutex mu;
  return mu;
}

LlmCaller& installed_llm_caller() {
  static LlmCaller caller;
  return caller;
}

}  // namespace

Json read_market_bars(int count, const std::string& timeframe, const std::string& symbol) {
  Json bars = bar_source()->read_bars(count, timeframe, symbol);
  return bars.is_array() ? bars : Json::array();
}

LlmCaller set_llm_caller(LlmCaller caller) {
  std::lock_guard lock(interpreter_services_mutex());
  return std::exchange(installed_llm_caller(), std::move(caller));
}

std::string call_llm(std::string_view role, const std::string& prompt, double temperature, int max_tokens,
                     double timeout_s) {
  // The caller is copied under the lock and run after its release, so a slow model call does not
  // hold up set_llm_caller.
  LlmCaller caller;
  {
    std::lock_guard lock(interpreter_services_mutex());
    caller = installed_llm_caller();
  }
  if (!caller) throw LlmCallError("LLM call degraded: no model gateway for role " + std::string(role));
  return caller(role, prompt, temperature, max_tokens, timeout_s);
}

}  // namespace pelmora::market
