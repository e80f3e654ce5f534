#pragma once
// The interactive strategy builder: the user develops a strategy in a chat
// with the developer role. Each user message is one turn: the model replies
// in Chinese and extracts values for four dimensions (market hypothesis,
// entry rule, exit rule, risk constraints); the builder scores how complete
// they are, derives advice without a model (blockers, conflicts, risk
// alerts, two candidate plans, next questions) and says whether the draft
// may be generated. Generation composes a document from the four texts and
// hands it to the custom draft generation (custom_draft_routes.hpp).
//
// One conversation exists for all connections, in
// `config/strategy_interactive_state.json` (written atomically) and mirrored
// into the custom workspace. One mutex serialises turns, generations and
// resets: a turn reads the state, waits for the model and writes the state
// with nothing else in between; a reset arriving meanwhile waits for it. A
// damaged state file counts as an empty conversation and is moved aside as
// `strategy_interactive_state.corrupt.<epoch>.json` before the next turn
// writes.
//
// Settings (environment): STRATEGY_BUILDER_PING_INTERVAL_S, the seconds of
// client silence after which the WebSocket server pings (25);
// STRATEGY_BUILDER_MODEL_TIMEOUT_S, the seconds a turn waits for the model
// (60).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

inline constexpr double kBuilderPingIntervalS = 25.0;
inline constexpr double kBuilderModelTimeoutS = 60.0;
inline constexpr std::size_t kBuilderMessageLimit = 40;

double strategy_builder_ping_interval_s();
double strategy_builder_model_timeout_s();

// The one lock of turns, generations and resets.
std::mutex& strategy_builder_mutex();

std::filesystem::path _interactive_state_file();

// "command" for a text starting with "/", "code" for one holding three
// backticks, the fallback otherwise (and for an empty text).
std::string _interactive_message_kind(std::string_view text, std::string_view fallback);
// A message in normal form; absent for anything that is not a map.
std::optional<Json> _normalize_interactive_message(const Json& message);
// The text without its <think>…</think> blocks (any case), trimmed.
std::string strip_think_blocks(std::string_view text);

// {risk_per_trade_pct, max_positions, has_session_filter} of a risk text.
Json _extract_strategy_builder_risk_metrics(std::string_view text);
Json _build_strategy_builder_insights(const Json& knowledge);
// The client view of a state.
Json _interactive_state_payload(const Json& state);
// {reply, knowledge_update, focus_next} of a model answer.
Json _parse_strategy_builder_response(std::string_view text);

// Callers hold strategy_builder_mutex() for these three.
Json _load_interactive_state_with_fallback();
void _save_interactive_state(const Json& state);
void _reset_interactive_state();

// The state as stored, for views: never writes (no lock needed).
Json read_interactive_state();

// One turn (takes the builder lock): the client view plus reply,
// should_prompt_generation, llm_used and message_kind.
Json _process_strategy_builder_turn(const std::string& user_text, const std::string& conversation_id,
                                    const std::string& message_kind, const Json& message_meta = Json::object());
// Generation from the finished conversation (takes the builder lock).
Json _generate_strategy_from_interactive_state(const std::string& temp_model, const std::string& compile_target);
// Reset under the builder lock.
void reset_interactive_strategy_locked();

// GET /api/strategy/interactive/state, POST …/generate, POST …/reset and the
// WebSocket /ws/strategy-interactive; only beside a front end.
void mount_interactive_builder_routes(Router& router, bool frontend_present);

}  // namespace pelmora::dashboard
