#include "market/interpreter_services.hpp"

#include <mutex>
#include <utility>

namespace pelmora::market {

namespace {

std::mutex& interpreter_services_mutex() {
  static std::mutex mu;
  return mu;
}

MarketBarReader& installed_bar_reader() {
  static MarketBarReader reader;
  return reader;
}

LlmCaller& installed_llm_caller() {
  static LlmCaller caller;
  return caller;
}

}  // namespace

MarketBarReader set_market_bar_reader(MarketBarReader reader) {
  std::lock_guard lock(interpreter_services_mutex());
  return std::exchange(installed_bar_reader(), std::move(reader));
}

Json read_market_bars(int count, const std::string& timeframe, const std::string& symbol) {
  MarketBarReader reader;
  {
    std::lock_guard lock(interpreter_services_mutex());
    reader = installed_bar_reader();
  }
  if (!reader) return Json::array();
  Json bars = reader(count, timeframe, symbol);
  return bars.is_array() ? bars : Json::array();
}

LlmCaller set_llm_caller(LlmCaller caller) {
  std::lock_guard lock(interpreter_services_mutex());
  return std::exchange(installed_llm_caller(), std::move(caller));
}

std::string call_llm(std::string_view role, const std::string& prompt, double temperature, int max_tokens,
                     double timeout_s) {
  LlmCaller caller;
  {
    std::lock_guard lock(interpreter_services_mutex());
    caller = installed_llm_caller();
  }
  if (!caller) throw LlmCallError("LLM call degraded: no model gateway for role " + std::string(role));
  return caller(role, prompt, temperature, max_tokens, timeout_s);
}

}  // namespace pelmora::market
