#pragma once
// What the market interpreter needs from areas above this one: recent bars
// of the traded symbol (the bridge's bar feed) and one call of a language
// model in a named role (the model gateway). The executable installs both at
// start-up; tests install fakes.
//
// Until a bar reader is installed, reads give no bars. Until a model caller
// is installed, every call fails as a degraded call (LlmCallError), the
// answer the gateway gives when no model can serve the role.

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelmora::market {

// ---- bars ----

// Recent bars of the traded symbol through the installed bar source's feed
// (market/bar_source.hpp): (count, timeframe such as "M5" or "H1", symbol;
// empty for the active symbol) -> a list of bar maps {time, open, high, low,
// close, tick_volume}, oldest first; a non-list answer reads as no bars.
// Exceptions from the source reach the caller.
Json read_market_bars(int count, const std::string& timeframe, const std::string& symbol = "");

// ---- language model ----

// The trend-analyst role of the model gateway.
inline constexpr std::string_view kRoleTrendAnalyst = "趋势分析师";

// A failed or degraded model call.
class LlmCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// (role, prompt, temperature, max tokens, timeout seconds) -> the answer
// text; throws on a failed or degraded call.
using LlmCaller = std::function<std::string(std::string_view role, const std::string& prompt, double temperature,
                                            int max_tokens, double timeout_s)>;

// Installs a caller (nullptr restores the degraded stand-in); returns the
// previous one.
LlmCaller set_llm_caller(LlmCaller caller);
// One call through the installed caller. The stand-in throws
// LlmCallError("LLM call degraded: no model gateway for role <role>").
std::string call_llm(std::string_view role, const std::string& prompt, double temperature, int max_tokens,
                     double timeout_s);

}  // namespace pelmora::market
