/*
 * Builds an immutable table of tunable trading parameters, with group records and cross-parameter
 * rules, and serves it through lookups and JSON exports. The first accessor call constructs the
 * Schema singleton: build_groups lists the definitions, build_params flattens them and adds
 * position, choices and units, and the Schema constructor derives a key index and a flat map of
 * defaults. Later calls read that one object, so the references and pointers handed out stay valid
 * until static destruction. Several values are tied together by text alone: group names, key
 * prefixes and suffixes, and the inputs of the rules must match the definitions exactly. One
 * function has an effect outside memory, writing the defaults into a rules file.
 */
#include "core/param_schema.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "core/app_paths.hpp"
#include "base/file_io.hpp"

namespace pelmora::core {

namespace {

using T = ParamType;

// Bit values, so flags can be joined with |: PAPER | FAVORITE is 5 and sets both fields in def. A
// further flag needs the next free power of two, 8.
enum Flag : unsigned { NONE = 0, PAPER = 1, ADVANCED = 2, FAVORITE = 4 };

// Passed where a choice, text or truth-value parameter has no range, and exported as null. def
// receives copies, so this object has to be constructed before the first schema() call, as do the
// choice lists below.
const Json N;  // an absent bound or step

// Fills the fields written per table row; group, order, choices, unit and visible_when are left
// for build_params. Nothing here checks that the default fits the type or lies within the bounds,
// so a row must be right as typed. The literal's form is kept: 70 in a FLOAT row is stored as an
// integer, 0.05 as a floating value.
ParamDef def(const char* key, const char* label, const char* description, ParamType type, Json dflt, Json mn,
             Json mx, Json step, const char* risk, const char* runtime, unsigned flags = NONE) {
  ParamDef d;
  d.key = key;
  d.label = label;
  d.description = description;
  d.type = type;
  d.default_value = std::move(dflt);
  d.min_val = std::move(mn);
  d.max_val = std::move(mx);
  d.step = std::move(step);
  d.risk_level = risk;
  d.runtime_safe = runtime;
  // Each mask test picks one bit, so a row without the last argument (NONE) leaves the three truth
  // values false.
  d.requires_paper_mode = (flags & PAPER) != 0;
  d.advanced = (flags & ADVANCED) != 0;
  d.favorite = (flags & FAVORITE) != 0;
  return d;
}

// Starts from an explicit array so that the result is a list whatever the number of items,
// including none.
Json texts(std::initializer_list<const char*> items) {
  Json a = Json::array();
  for (const char* s : items) a.push_back(s);
  return a;
}

// The same names appear as a path segment in the session policy keys (policies.ASIA. and so on). A
// session added here also needs its three policy rows in build_groups, or it can be chosen but has
// no policy to edit.
const std::vector<std::string> kSessions = {"ASIA", "LONDON", "NEW_YORK", "OVERLAP"};
// Has to contain each id used in the allowed_strategy_ids defaults, otherwise a default would hold
// a value that is not among its choices. The reverse is not needed: grid_osc is offered but stands
// in no default.
const std::vector<std::string> kStrategyIds = {"ema_macd",    "pullback_fade", "adx_breakout",
                                               "wyckoff",     "rsi_extreme",   "boll_band",
                                               "key_level",   "grid_osc",      "composite"};
// The spelling ALLOW is also what rules CPR01 and CPR02 test for, so renaming it means changing
// the filter defaults and those rules too.
const std::vector<std::string> kFilterChoices = {"ALLOW", "BLOCK"};

// Each group's parameters in their order; `order` and `group` are filled in
// from the position in the list.
std::vector<std::pair<std::string, std::vector<ParamDef>>> build_groups() {
  // A vector of pairs rather than a map, because the sequence of groups and of rows inside them
  // becomes the table order and the order numbers.
  std::vector<std::pair<std::string, std::vector<ParamDef>>> g;

  // The condition defaults must match entries of the choices set in build_params character for
  // character; here they are the first three of five. Condition lists carry no bounds, while the
  // ADX limits do: 25 within 15 to 60, in steps of 1.
  g.push_back({"entry_trend", {
    def("trend_mode.long.conditions", "趋势做多条件", "趋势市况下开多单必须同时满足的技术条件。",
        T::STRING_MULTI_CHOICE, texts({"ema9 > ema21", "rsi14 < 70", "price >= ema9"}), N, N, N, "critical", "cold", PAPER),
    def("trend_mode.short.conditions", "趋势做空条件", "趋势市况下开空单必须同时满足的技术条件。",
        T::STRING_MULTI_CHOICE, texts({"ema9 < ema21", "rsi14 > 30", "price <= ema9"}), N, N, N, "critical", "cold", PAPER),
    def("trend_mode.long.min_adx", "趋势做多最小 ADX", "趋势做多入场所需的最低 ADX 强度。",
        T::INT, 25, 15, 60, 1, "high", "cold"),
    def("trend_mode.short.min_adx", "趋势做空最小 ADX", "趋势做空入场所需的最低 ADX 强度。",
        T::INT, 25, 15, 60, 1, "high", "cold"),
    def("trend_mode.long.confidence_boost", "趋势做多置信度加成", "趋势做多信号在基础置信度上增加的幅度。",
        T::FLOAT, 0.05, 0.0, 0.2, 0.01, "medium", "warm"),
    def("trend_mode.short.confidence_boost", "趋势做空置信度加成", "趋势做空信号在基础置信度上增加的幅度。",
        T::FLOAT, 0.05, 0.0, 0.2, 0.01, "medium", "warm"),
  }});

  // Penalties are stored as positive amounts, 0.1 within 0.0 to 0.3; the subtraction is described
  // in the text, not expressed by a sign in the value.
  g.push_back({"entry_range", {
    def("range_mode.long.conditions", "震荡做多条件", "震荡市况下在低位开多单必须满足的条件。",
        T::STRING_MULTI_CHOICE, texts({"rsi14 <= 35", "price <= bb_lower"}), N, N, N, "high", "cold", PAPER),
    def("range_mode.short.conditions", "震荡做空条件", "震荡市况下在高位开空单必须满足的条件。",
        T::STRING_MULTI_CHOICE, texts({"rsi14 >= 65", "price >= bb_upper"}), N, N, N, "high", "cold", PAPER),
    def("range_mode.long.confidence_penalty", "震荡做多置信度惩罚", "震荡做多信号从基础置信度中扣减的幅度。",
        T::FLOAT, 0.1, 0.0, 0.3, 0.01, "medium", "warm"),
    def("range_mode.short.confidence_penalty", "震荡做空置信度惩罚", "震荡做空信号从基础置信度中扣减的幅度。",
        T::FLOAT, 0.1, 0.0, 0.3, 0.01, "medium", "warm"),
  }});

  // The names matter here: build_params gives ALLOW/BLOCK choices to STRING_CHOICE rows that start
  // with entry_direction_filter. and end with _filter. A new direction filter named otherwise
  // would get an empty choice list. The two disable flags default to false, so CPR01 and CPR02
  // stay quiet although the filters default to ALLOW.
  g.push_back({"entry_filter", {
    def("entry_direction_filter.trend_adx_threshold", "趋势 ADX 判定阈值", "入场过滤器判定为趋势市况的 ADX 下限。",
        T::INT, 25, 15, 50, 1, "high", "warm"),
    def("entry_direction_filter.trend_mode_long_filter", "趋势做多过滤", "是否允许趋势模式下的做多入场。",
        T::STRING_CHOICE, "ALLOW", N, N, N, "critical", "cold", PAPER),
    def("entry_direction_filter.trend_mode_short_filter", "趋势做空过滤", "是否允许趋势模式下的做空入场。",
        T::STRING_CHOICE, "ALLOW", N, N, N, "critical", "cold", PAPER),
    def("entry_direction_filter.range_mode_long_filter", "震荡做多过滤", "是否允许震荡模式下的做多入场。",
        T::STRING_CHOICE, "ALLOW", N, N, N, "critical", "cold", PAPER),
    def("entry_direction_filter.range_mode_short_filter", "震荡做空过滤", "是否允许震荡模式下的做空入场。",
        T::STRING_CHOICE, "ALLOW", N, N, N, "critical", "cold", PAPER),
    def("entry_direction_filter.disable_trend_mode", "禁用趋势模式", "开启后不再产生任何趋势模式的入场信号。",
        T::BOOL, false, N, N, N, "critical", "cold", PAPER),
    def("entry_direction_filter.disable_range_mode", "禁用震荡模式", "开启后不再产生任何震荡模式的入场信号。",
        T::BOOL, false, N, N, N, "critical", "cold", PAPER),
  }});

  // The bounds of single rows do not keep the trailing distances consistent: a minimum of 3.0 and
  // a maximum of 1.0 are each within range, yet contradict each other. CPR07 covers that pair, and
  // CPR06 compares the activation threshold with the base distance. The defaults satisfy both: 1.0
  // <= 3.5 and 0.8 <= 2.0.
  g.push_back({"exit_general", {
    def("exit_strategy.break_even.enabled", "保本线启用", "盈利达到触发距离后把止损移到开仓价。",
        T::BOOL, true, N, N, N, "low", "hot"),
    def("exit_strategy.break_even.trigger_atr", "保本触发 ATR 倍数", "浮盈达到多少倍 ATR 时移动止损到保本。",
        T::FLOAT, 0.5, 0.2, 1.5, 0.1, "medium", "hot"),
    def("exit_strategy.trailing_stop.trend.enabled", "趋势追踪止损启用", "趋势持仓是否启用追踪止损。",
        T::BOOL, true, N, N, N, "low", "warm"),
    def("exit_strategy.trailing_stop.trend.min_profit_atr", "追踪止损激活阈值", "浮盈达到多少倍 ATR 后开始追踪止损。",
        T::FLOAT, 0.8, 0.3, 2.0, 0.1, "medium", "warm"),
    def("exit_strategy.trailing_stop.trend.trail_base_atr", "追踪基准 ATR 倍数", "追踪止损与价格之间的基准距离（ATR 倍数）。",
        T::FLOAT, 2.0, 0.5, 5.0, 0.1, "medium", "warm"),
    def("exit_strategy.trailing_stop.trend.min_trail_atr", "追踪最小 ATR", "追踪止损距离的下限（ATR 倍数）。",
        T::FLOAT, 1.0, 0.3, 3.0, 0.1, "medium", "warm"),
    def("exit_strategy.trailing_stop.trend.max_trail_atr", "追踪最大 ATR", "追踪止损距离的上限（ATR 倍数）。",
        T::FLOAT, 3.5, 1.0, 8.0, 0.1, "medium", "warm"),
    def("exit_strategy.trailing_stop.range.enabled", "震荡追踪止损启用", "震荡持仓是否启用追踪止损。",
        T::BOOL, false, N, N, N, "high", "warm"),
  }});

  // partial_close_pct is held as a fraction, 0.4 within 0.1 to 0.8, and no code here converts it.
  // The unit that build_params attaches is only a label.
  g.push_back({"exit_partial", {
    def("exit_strategy.partial_close.trend.enabled", "趋势分批止盈启用", "趋势持仓到达部分止盈位时先平掉一部分。",
        T::BOOL, true, N, N, N, "medium", "warm"),
    def("exit_strategy.partial_close.trend.partial_tp_atr", "部分止盈 ATR 倍数", "浮盈达到多少倍 ATR 时执行部分止盈。",
        T::FLOAT, 1.5, 0.5, 5.0, 0.1, "medium", "warm"),
    def("exit_strategy.partial_close.trend.partial_close_pct", "部分平仓比例", "部分止盈时平掉的仓位比例。",
        T::FLOAT, 0.4, 0.1, 0.8, 0.05, "medium", "warm"),
    def("exit_strategy.partial_close.trend.runner_trail", "尾仓追踪启用", "部分止盈后剩余仓位是否继续追踪止损。",
        T::BOOL, true, N, N, N, "low", "warm"),
  }});

  // The two RSI ranges do not overlap, 65 to 90 for longs and 10 to 35 for shorts, so no cross
  // rule is needed to keep them apart. The holding limit is in seconds: 3600 is one hour, and the
  // range runs from 10 minutes to 8 hours in 5-minute steps.
  g.push_back({"exit_advanced", {
    def("exit_strategy.rsi_exit.trend.rsi_long_exit", "RSI 多头极限退出", "多单在 RSI 高于此值时考虑退出。",
        T::INT, 75, 65, 90, 1, "medium", "hot", ADVANCED),
    def("exit_strategy.rsi_exit.trend.rsi_short_exit", "RSI 空头极限退出", "空单在 RSI 低于此值时考虑退出。",
        T::INT, 25, 10, 35, 1, "medium", "hot", ADVANCED),
    def("exit_strategy.rsi_exit.trend.profit_required_atr", "RSI 退出盈利要求", "RSI 极值退出前至少需要的浮盈（ATR 倍数）。",
        T::FLOAT, 0.3, 0.0, 1.0, 0.1, "medium", "hot", ADVANCED),
    def("exit_strategy.time_exit.range.max_hold_secs", "震荡持仓超时（秒）", "震荡持仓超过此秒数后平仓。",
        T::INT, 3600, 600, 28800, 300, "low", "hot", ADVANCED),
  }});

  // Related limits are meant to rise together, and the defaults do: confidence 0.68 then 0.75
  // (CPR04), 0.78 then 0.82 after losses (CPR05), stop multipliers 1.5 then 1.8 (CPR08). Check
  // those rules when changing one of these defaults. post_close_cooldown_sec has no dotted prefix;
  // it belongs to this group because of the list it stands in, as group membership is not read
  // from the key.
  g.push_back({"risk", {
    def("risk_governor.min_confidence", "最低置信度 (趋势)", "趋势市况下允许开仓的最低信号置信度。",
        T::FLOAT, 0.68, 0.5, 0.9, 0.01, "high", "warm", FAVORITE),
    def("risk_governor.min_confidence_ranging", "最低置信度 (震荡)", "震荡市况下允许开仓的最低信号置信度。",
        T::FLOAT, 0.75, 0.5, 0.9, 0.01, "high", "warm"),
    def("risk_governor.min_confidence_loss3", "3 连亏后最低置信度", "连续亏损 3 笔后允许开仓的最低置信度。",
        T::FLOAT, 0.78, 0.6, 0.95, 0.01, "medium", "warm"),
    def("risk_governor.min_confidence_loss4", "4 连亏后最低置信度", "连续亏损 4 笔后允许开仓的最低置信度。",
        T::FLOAT, 0.82, 0.6, 0.95, 0.01, "medium", "warm"),
    def("risk_governor.max_consecutive_losses", "最大连续亏损笔数", "连续亏损达到此笔数后暂停开仓。",
        T::INT, 4, 2, 8, 1, "high", "warm", FAVORITE),
    def("risk_governor.consecutive_loss_halve", "连亏减半阈值", "连续亏损达到此笔数后仓位减半。",
        T::INT, 3, 2, 6, 1, "medium", "warm"),
    def("risk_governor.spread_kill", "点差熔断", "点差超过此值（点）时禁止开仓。",
        T::FLOAT, 70, 30, 150, 5, "high", "warm", FAVORITE),
    def("risk_governor.spread_wide_sl_expand", "宽点差 SL 扩展阈值", "点差超过此值（点）时改用宽点差止损倍率。",
        T::FLOAT, 50, 20, 100, 5, "medium", "warm"),
    def("risk_governor.sl_atr_multiplier_normal", "SL ATR 倍率（正常）", "正常点差下止损距离的 ATR 倍数。",
        T::FLOAT, 1.5, 0.5, 3.0, 0.1, "high", "warm", FAVORITE),
    def("risk_governor.sl_atr_multiplier_wide_spread", "SL ATR 倍率（宽点差）", "宽点差下止损距离的 ATR 倍数。",
        T::FLOAT, 1.8, 0.8, 4.0, 0.1, "medium", "warm"),
    def("risk_governor.max_positions", "最大持仓数", "同时持有的最大仓位数。",
        T::INT, 4, 1, 8, 1, "high", "cold"),
    def("post_close_cooldown_sec", "平仓后冷却 (秒)", "平仓后等待多少秒才允许再次开仓。",
        T::INT, 180, 30, 1800, 30, "medium", "warm", FAVORITE),
  }});

  // Base and maximum lots share the default 0.05. CPR03 compares with a strict less-than, so
  // equality passes, but raising the base alone to 0.06 makes the rule apply.
  g.push_back({"position", {
    def("position_sizing.base_lots", "基础仓位 (lots)", "每笔开仓的基础手数。",
        T::FLOAT, 0.05, 0.01, 0.5, 0.01, "high", "cold", FAVORITE),
    def("position_sizing.max_lots", "最大仓位 (lots)", "单笔开仓允许的最大手数。",
        T::FLOAT, 0.05, 0.01, 1.0, 0.01, "high", "cold", FAVORITE),
    def("position_sizing.sim_stage_max", "模拟阶段最大仓位", "模拟阶段单笔开仓允许的最大手数。",
        T::FLOAT, 0.05, 0.01, 0.2, 0.01, "low", "cold"),
    def("position_sizing.loss_rate_threshold", "亏损率缩仓阈值", "近期亏损率超过此比例时缩小仓位。",
        T::FLOAT, 0.4, 0.2, 0.6, 0.05, "medium", "warm"),
  }});

  // The four default weights add up to 1.0 (0.35 + 0.25 + 0.2 + 0.2). Neither the bounds nor
  // build_rules hold an edited set to that sum; the upper bounds together reach 1.9.
  g.push_back({"trend_vote", {
    def("trend_vote_model.enabled", "趋势投票启用", "是否用多因子投票判定趋势方向。",
        T::BOOL, true, N, N, N, "high", "warm"),
    def("trend_vote_model.weights.ema_alignment", "EMA 对齐权重", "EMA 排列在趋势投票中的权重。",
        T::FLOAT, 0.35, 0.0, 0.6, 0.05, "medium", "warm"),
    def("trend_vote_model.weights.macd_histogram", "MACD 柱权重", "MACD 柱在趋势投票中的权重。",
        T::FLOAT, 0.25, 0.0, 0.5, 0.05, "medium", "warm"),
    def("trend_vote_model.weights.adx_strength", "ADX 强度权重", "ADX 强度在趋势投票中的权重。",
        T::FLOAT, 0.2, 0.0, 0.4, 0.05, "medium", "warm"),
    def("trend_vote_model.weights.rsi_bias", "RSI 偏向权重", "RSI 偏向在趋势投票中的权重。",
        T::FLOAT, 0.2, 0.0, 0.4, 0.05, "medium", "warm"),
    def("trend_vote_model.min_vote_score", "最低投票分数", "投票得分达到此值才认定趋势成立。",
        T::FLOAT, 0.6, 0.4, 0.8, 0.05, "high", "warm"),
  }});

  // This ADX threshold, 18, is a separate key from entry_direction_filter.trend_adx_threshold, 25;
  // changing one leaves the other as it is. In both regimes the default target is twice the stop
  // distance: 2.0 to 1.0 and 1.0 to 0.5. The upper-case segments are part of the key, and lookup
  // is case-sensitive.
  g.push_back({"regime", {
    def("entry_rules.regime_detection.TRENDING.adx_threshold", "趋势判定 ADX 阈值", "ADX 高于此值时判定为趋势市况。",
        T::INT, 18, 12, 40, 1, "high", "warm"),
    def("entry_rules.regime_detection.TRENDING.sl_atr_mult", "趋势 SL ATR 倍率", "趋势市况下止损距离的 ATR 倍数。",
        T::FLOAT, 1.0, 0.5, 3.0, 0.1, "medium", "warm"),
    def("entry_rules.regime_detection.TRENDING.tp_atr_mult", "趋势 TP ATR 倍率", "趋势市况下止盈距离的 ATR 倍数。",
        T::FLOAT, 2.0, 1.0, 5.0, 0.1, "medium", "warm"),
    def("entry_rules.regime_detection.RANGING.sl_atr_mult", "震荡 SL ATR 倍率", "震荡市况下止损距离的 ATR 倍数。",
        T::FLOAT, 0.5, 0.2, 1.5, 0.1, "medium", "warm"),
    def("entry_rules.regime_detection.RANGING.tp_atr_mult", "震荡 TP ATR 倍率", "震荡市况下止盈距离的 ATR 倍数。",
        T::FLOAT, 1.0, 0.3, 2.0, 0.1, "medium", "warm"),
  }});

  // Scales are multipliers, so 1.0 leaves a size unchanged, 1.1 enlarges it and 0.35 cuts it. The
  // countertrend range ends at 0.8, so within its bounds that scale is a reduction. The soft
  // streak default, 2, lies below the hard one, 3, though their ranges overlap.
  g.push_back({"macro", {
    def("decision_policy.macro.aligned_scale", "顺势仓位倍率", "信号与宏观方向一致时的仓位倍率。",
        T::FLOAT, 1.1, 0.8, 1.5, 0.05, "high", "warm"),
    def("decision_policy.macro.countertrend_scale", "逆势仓位倍率", "信号与宏观方向相反时的仓位倍率。",
        T::FLOAT, 0.35, 0.0, 0.8, 0.05, "high", "warm"),
    def("decision_policy.macro.neutral_scale", "中性仓位倍率", "宏观方向中性时的仓位倍率。",
        T::FLOAT, 1.0, 0.5, 1.2, 0.05, "medium", "warm"),
    def("decision_policy.macro.direction_loss_guard.enabled", "方向亏损保护启用", "顺势方向连续亏损时是否限制继续开仓。",
        T::BOOL, true, N, N, N, "high", "warm"),
    def("decision_policy.macro.direction_loss_guard.aligned_loss_streak_soft", "顺势软限制阈值",
        "顺势方向连亏达到此笔数时降低仓位。", T::INT, 2, 1, 5, 1, "medium", "warm"),
    def("decision_policy.macro.direction_loss_guard.aligned_loss_streak_hard", "顺势硬限制阈值",
        "顺势方向连亏达到此笔数时停止该方向开仓。", T::INT, 3, 2, 6, 1, "medium", "warm"),
  }});

  // Distinct from risk_governor.min_confidence: the routing threshold defaults to 0.15, the risk
  // threshold to 0.68, and no rule compares them.
  g.push_back({"router", {
    def("decision_policy.execution.min_confidence", "路由最低置信度", "策略路由接受信号所需的最低置信度。",
        T::FLOAT, 0.15, 0.05, 0.4, 0.05, "medium", "warm"),
  }});

  // After the three general rows, each session repeats the same three policy rows. The prefix
  // policies. and the suffix .allowed_strategy_ids are what build_params uses to attach the
  // strategy choices, so a new session must follow this naming. The defaults agree on the Asian
  // session: it is absent from allowed_sessions and its allow_new_entry is false.
  g.push_back({"session_scheduler", {
    def("decision_policy.session_scheduler.enabled", "按交易时段调度策略", "开启后按交易时段限制策略与开仓。",
        T::BOOL, false, N, N, N, "medium", "warm", FAVORITE),
    def("decision_policy.session_scheduler.allowed_sessions", "允许交易时段", "允许开仓的交易时段。",
        T::STRING_MULTI_CHOICE, texts({"LONDON", "NEW_YORK", "OVERLAP"}), N, N, N, "medium", "warm", FAVORITE),
    def("decision_policy.session_scheduler.blocked_sessions", "禁止交易时段", "禁止开仓的交易时段。",
        T::STRING_MULTI_CHOICE, Json::array(), N, N, N, "medium", "warm"),
    def("decision_policy.session_scheduler.policies.ASIA.allow_new_entry", "亚洲盘允许新开仓", "亚洲盘时段是否允许开新仓。",
        T::BOOL, false, N, N, N, "high", "warm"),
    def("decision_policy.session_scheduler.policies.ASIA.risk_scale", "亚洲盘风险缩放", "亚洲盘时段的仓位风险倍率。",
        T::FLOAT, 0.3, 0.0, 2.0, 0.05, "medium", "warm"),
    def("decision_policy.session_scheduler.policies.ASIA.allowed_strategy_ids", "亚洲盘允许策略", "亚洲盘时段允许运行的策略。",
        T::STRING_MULTI_CHOICE, texts({"rsi_extreme", "boll_band", "key_level"}), N, N, N, "high", "warm"),
    def("decision_policy.session_scheduler.policies.LONDON.allow_new_entry", "欧盘允许新开仓", "欧盘时段是否允许开新仓。",
        T::BOOL, true, N, N, N, "medium", "warm"),
    def("decision_policy.session_scheduler.policies.LONDON.risk_scale", "欧盘风险缩放", "欧盘时段的仓位风险倍率。",
        T::FLOAT, 1.0, 0.0, 2.0, 0.05, "medium", "warm"),
    def("decision_policy.session_scheduler.policies.LONDON.allowed_strategy_ids", "欧盘允许策略", "欧盘时段允许运行的策略。",
        T::STRING_MULTI_CHOICE, texts({"ema_macd", "pullback_fade", "adx_breakout", "wyckoff"}), N, N, N, "high", "warm"),
    def("decision_policy.session_scheduler.policies.NEW_YORK.allow_new_entry", "美盘允许新开仓", "美盘时段是否允许开新仓。",
        T::BOOL, true, N, N, N, "medium", "warm"),
    def("decision_policy.session_scheduler.policies.NEW_YORK.risk_scale", "美盘风险缩放", "美盘时段的仓位风险倍率。",
        T::FLOAT, 0.9, 0.0, 2.0, 0.05, "medium", "warm"),
    def("decision_policy.session_scheduler.policies.NEW_YORK.allowed_strategy_ids", "美盘允许策略", "美盘时段允许运行的策略。",
        T::STRING_MULTI_CHOICE, texts({"ema_macd", "wyckoff", "composite"}), N, N, N, "high", "warm"),
    def("decision_policy.session_scheduler.policies.OVERLAP.allow_new_entry", "重叠盘允许新开仓", "欧美重叠时段是否允许开新仓。",
        T::BOOL, true, N, N, N, "medium", "warm"),
    def("decision_policy.session_scheduler.policies.OVERLAP.risk_scale", "重叠盘风险缩放", "欧美重叠时段的仓位风险倍率。",
        T::FLOAT, 1.0, 0.0, 2.0, 0.05, "medium", "warm"),
    def("decision_policy.session_scheduler.policies.OVERLAP.allowed_strategy_ids", "重叠盘允许策略", "欧美重叠时段允许运行的策略。",
        T::STRING_MULTI_CHOICE, texts({"ema_macd", "pullback_fade", "wyckoff", "composite"}), N, N, N, "high", "warm"),
  }});
  return g;
}

// Works in two passes: the first flattens the groups and stamps group and order, the second adds
// choices, unit and visibility by key. The defaults map and the exports follow the resulting
// sequence.
std::vector<ParamDef> build_params() {
  std::vector<ParamDef> out;
  for (auto& [group, defs] : build_groups()) {
    // Restarts for each group, so numbering is local to it: the first row of risk gets 1 although
    // 33 rows precede it in the table.
    int order = 0;
    for (auto& d : defs) {
      // Copied, not moved, because the same name is needed for the remaining rows of the group.
      // Group and order have to be set before the row is moved into the result.
      d.group = group;
      d.order = ++order;
      out.push_back(std::move(d));
    }
  }
  // The vector no longer grows in this pass, so the reference to the key stays valid throughout
  // the loop body.
  for (auto& d : out) {
    const std::string& k = d.key;
    // The first matching branch wins, and a key that matches none keeps an empty choice list.
    // Renaming a key in build_groups without changing this chain therefore drops its choices
    // without any error.
    if (k == "trend_mode.long.conditions")
      d.choices = {"ema9 > ema21", "rsi14 < 70", "price >= ema9", "macd > 0", "adx > 25"};
    else if (k == "trend_mode.short.conditions")
      d.choices = {"ema9 < ema21", "rsi14 > 30", "price <= ema9", "macd < 0", "adx > 25"};
    else if (k == "range_mode.long.conditions")
      d.choices = {"rsi14 <= 35", "price <= bb_lower", "rsi14 <= 30", "stoch_k < 20"};
    else if (k == "range_mode.short.conditions")
      d.choices = {"rsi14 >= 65", "price >= bb_upper", "rsi14 >= 70", "stoch_k > 80"};
    else if (d.type == T::STRING_CHOICE && k.starts_with("entry_direction_filter.") && k.ends_with("_filter"))
      d.choices = kFilterChoices;
    else if (k == "decision_policy.session_scheduler.allowed_sessions" ||
             k == "decision_policy.session_scheduler.blocked_sessions")
      d.choices = kSessions;
    else if (k.starts_with("decision_policy.session_scheduler.policies.") && k.ends_with(".allowed_strategy_ids"))
      d.choices = kStrategyIds;

    // Stands outside the chain above so that a parameter can have choices as well as a unit or a
    // condition.
    if (k == "exit_strategy.partial_close.trend.partial_close_pct") d.unit = "%";
    if (k == "exit_strategy.partial_close.trend.enabled")
      d.visible_when = "exit_strategy.partial_close.trend.enabled == True";
  }
  return out;
}

// The keys must equal the group names in build_groups. A name missing here does not fail:
// get_params_by_group puts that group last, and get_group_meta makes up a record for it. The last
// field is the sort position and currently agrees with the position in the list, so sorting leaves
// the sequence unchanged.
std::vector<GroupMeta> build_group_meta() {
  return {
      {"entry_trend", "入场规则 — 趋势", "trending_up", "趋势市场中的做多/做空入场条件", 1},
      {"entry_range", "入场规则 — 震荡", "swap_horiz", "震荡市场中的高低位反转入场条件", 2},
      {"entry_filter", "入场过滤", "filter_alt", "全局入场方向过滤器与风控阻挡规则", 3},
      {"exit_general", "出场规则", "exit_to_app", "止损止盈、保本线、价格跟踪", 4},
      {"exit_partial", "分批出场", "call_split", "部分止盈与尾仓奔跑策略", 5},
      {"exit_advanced", "高级出场条件", "tune", "RSI 极值退出、时间止损、波动退出", 6},
      {"risk", "风控参数", "shield", "置信度门槛、点差保护、连续亏损规则", 7},
      {"position", "仓位管理", "pie_chart", "基础仓位、最大仓位、亏损缩仓", 8},
      {"trend_vote", "趋势投票模型", "how_to_vote", "EMA / MACD / ADX / RSI 多因子投票权重", 9},
      {"regime", "市况检测", "landscape", "ADX 趋势/震荡判定阈值", 10},
      {"macro", "宏观方向门", "gavel", "Agent 方向门配置、逆势缩放与亏损保护", 11},
      {"router", "策略路由", "alt_route", "不同市况下的策略优先级与权重分配", 12},
      {"session_scheduler", "时段调度", "schedule", "按亚洲盘、欧盘、美盘对白名单策略和开仓权限进行调度", 13},
  };
}

// A rule describes the unwanted state, so a condition that holds means a conflict. The defaults
// trigger none of the eight; CPR05, for example, asks 0.82 < 0.78.
std::vector<CrossParamRule> build_rules() {
  using Test = CrossParamRule::Test;
  // Assigns by field name because the argument order differs from the member order in
  // CrossParamRule, where description and condition come before severity; a positional initialiser
  // would mix up the texts.
  auto rule = [](const char* id, const char* severity, Test test, std::vector<std::string> inputs,
                 const char* condition, const char* description, const char* fix_hint) {
    CrossParamRule r;
    r.id = id;
    r.severity = severity;
    r.test = test;
    r.inputs = std::move(inputs);
    r.condition = condition;
    r.description = description;
    r.fix_hint = fix_hint;
    return r;
  };
  // Input order carries meaning: the flag comes first for FlagWithAllowFilter, and the left
  // operand first for comparisons. The condition text states the same test a second time, so test,
  // inputs and text must be changed together.
  return {
      rule("CPR01", "warning", Test::FlagWithAllowFilter,
           {"entry_direction_filter.disable_range_mode", "entry_direction_filter.range_mode_long_filter",
            "entry_direction_filter.range_mode_short_filter"},
           "entry_direction_filter.disable_range_mode and (entry_direction_filter.range_mode_long_filter == "
           "'ALLOW' or entry_direction_filter.range_mode_short_filter == 'ALLOW')",
           "震荡模式已禁用，但震荡过滤器仍为 ALLOW", "将 range_mode_long_filter 和 range_mode_short_filter 设为 BLOCK"),
      rule("CPR02", "warning", Test::FlagWithAllowFilter,
           {"entry_direction_filter.disable_trend_mode", "entry_direction_filter.trend_mode_long_filter",
            "entry_direction_filter.trend_mode_short_filter"},
           "entry_direction_filter.disable_trend_mode and (entry_direction_filter.trend_mode_long_filter == "
           "'ALLOW' or entry_direction_filter.trend_mode_short_filter == 'ALLOW')",
           "趋势模式已禁用，但趋势过滤器仍为 ALLOW", "将 trend_mode_long_filter 和 trend_mode_short_filter 设为 BLOCK"),
      rule("CPR03", "error", Test::LessThan, {"position_sizing.max_lots", "position_sizing.base_lots"},
           "position_sizing.max_lots < position_sizing.base_lots", "最大仓位小于基础仓位", "max_lots 必须 >= base_lots"),
      rule("CPR04", "warning", Test::GreaterThan, {"risk_governor.min_confidence", "risk_governor.min_confidence_ranging"},
           "risk_governor.min_confidence > risk_governor.min_confidence_ranging",
           "最低置信度(趋势) > 最低置信度(震荡)，震荡通常需要更高门槛",
           "震荡市场假信号更多，建议 min_confidence_ranging >= min_confidence"),
      rule("CPR05", "error", Test::LessThan, {"risk_governor.min_confidence_loss4", "risk_governor.min_confidence_loss3"},
           "risk_governor.min_confidence_loss4 < risk_governor.min_confidence_loss3",
           "连亏4笔后的置信度门槛不应低于连亏3笔后", "min_confidence_loss4 应 >= min_confidence_loss3"),
      rule("CPR06", "warning", Test::GreaterThan,
           {"exit_strategy.trailing_stop.trend.min_profit_atr", "exit_strategy.trailing_stop.trend.trail_base_atr"},
           "exit_strategy.trailing_stop.trend.min_profit_atr > exit_strategy.trailing_stop.trend.trail_base_atr",
           "追踪止损激活阈值不应高于追踪基准距离", "激活阈值应 <= 追踪距离，否则永远无法激活"),
      rule("CPR07", "error", Test::GreaterThan,
           {"exit_strategy.trailing_stop.trend.min_trail_atr", "exit_strategy.trailing_stop.trend.max_trail_atr"},
           "exit_strategy.trailing_stop.trend.min_trail_atr > exit_strategy.trailing_stop.trend.max_trail_atr",
           "追踪最小 ATR 不应大于最大 ATR", "min_trail_atr 必须 <= max_trail_atr"),
      rule("CPR08", "warning", Test::GreaterThan,
           {"risk_governor.sl_atr_multiplier_normal", "risk_governor.sl_atr_multiplier_wide_spread"},
           "risk_governor.sl_atr_multiplier_normal > risk_governor.sl_atr_multiplier_wide_spread",
           "正常点差 SL 倍率不应大于宽点差 SL 倍率", "宽点差应使用更宽的止损"),
  };
}

// Members initialise in declaration order and the constructor body runs after them, so params is
// complete before index and defaults are derived from it.
struct Schema {
  std::vector<ParamDef> params = build_params();
  std::vector<GroupMeta> groups = build_group_meta();
  std::vector<CrossParamRule> rules = build_rules();
  // The keys are views into the strings owned by params and do not copy them. Growing or
  // reordering params afterwards, or copying a Schema, would leave views or positions that refer
  // to the wrong storage.
  std::unordered_map<std::string_view, std::size_t> index;
  Json defaults = Json::object();

  Schema() {
    for (std::size_t i = 0; i < params.size(); ++i) {
      // Keys must be unique. With a duplicate, emplace would keep the first position while the
      // assignment below would keep the last default, so get_param_def and the flat defaults would
      // disagree.
      index.emplace(params[i].key, i);
      defaults[params[i].key] = params[i].default_value;
    }
  }
};

// A function-local static is built on the first call, and the language guarantees a single
// construction even when threads arrive together. It is const, so later reads need no lock.
const Schema& schema() {
  static const Schema s;
  return s;
}

// Sets the shape of a group in get_all_groups_sorted; a field added to GroupMeta reaches the
// output only when it is added here.
Json group_json(const GroupMeta& g) {
  return Json{{"key", g.key}, {"label", g.label}, {"icon", g.icon}, {"description", g.description}, {"order", g.order}};
}

}  // namespace

// The views point to string literals, so they remain valid for the whole run. The switch has no
// default case, which lets a compiler warn when a new enumerator lacks a text.
std::string_view param_type_text(ParamType t) {
  switch (t) {
    case ParamType::FLOAT: return "float";
    case ParamType::INT: return "int";
    case ParamType::BOOL: return "bool";
    case ParamType::STRING_CHOICE: return "string_choice";
    case ParamType::STRING_MULTI_CHOICE: return "string_multi_choice";
    case ParamType::FLOAT_RANGE: return "float_range";
  }
  // Reached only by a value outside the named enumerators, such as one made by a cast.
  return "float";
}

// These three return references into the singleton, so a caller can keep them without copying.
const std::vector<ParamDef>& all_param_defs() { return schema().params; }
const std::vector<GroupMeta>& all_group_defs() { return schema().groups; }
const std::vector<CrossParamRule>& cross_param_rules() { return schema().rules; }

// Looks up the position in the hash index, then returns the address of that element:
// risk_governor.min_confidence gives position 33, counted from 0. The pointer refers to shared
// constant data and must not be deleted.
const ParamDef* get_param_def(std::string_view key) {
  const auto& s = schema();
  auto it = s.index.find(key);
  return it == s.index.end() ? nullptr : &s.params[it->second];
}

// Works in four steps: create the groups in display order, hand out the parameters, sort each
// list, then drop the empty groups.
std::vector<std::pair<std::string, std::vector<const ParamDef*>>> get_params_by_group() {
  std::vector<std::pair<std::string, std::vector<const ParamDef*>>> out;
  // Seeding from the group records first makes the display order decide, whatever the order of the
  // parameters.
  for (const auto& g : all_group_defs()) out.push_back({g.key, {}});
  for (const auto& p : all_param_defs()) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == p.group; });
    if (it == out.end()) {
      out.push_back({p.group, {}});
      // The iterator is taken again because push_back may reallocate the vector and invalidate the
      // old one.
      it = std::prev(out.end());
    }
    // Stores addresses of the shared definitions, so the returned lists stay usable without owning
    // them.
    it->second.push_back(&p);
  }
  for (auto& [_, list] : out)
    std::stable_sort(list.begin(), list.end(), [](const ParamDef* a, const ParamDef* b) {
      // Order is unique within a group as build_params numbers it, so the key comparison matters
      // only if two definitions ever share a number.
      return a->order != b->order ? a->order < b->order : a->key < b->key;
    });
  // A group record without parameters disappears here, though get_all_groups_sorted still lists
  // it.
  std::erase_if(out, [](const auto& e) { return e.second.empty(); });
  return out;
}

// Returns by value, since the fallback record is a local object that could not be returned by
// reference.
GroupMeta get_group_meta(std::string_view group_key) {
  for (const auto& g : all_group_defs())
    if (g.key == group_key) return g;
  // Order 99 sorts a made-up record behind the known groups, which use 1 to 13.
  GroupMeta m;
  m.key = std::string(group_key);
  m.label = std::string(group_key);
  m.icon = "settings";
  m.order = 99;
  return m;
}

Json get_all_groups_sorted() {
  // Sorts a copy, because the shared list is const and its sequence must stay as it is for other
  // readers.
  std::vector<GroupMeta> groups = all_group_defs();
  std::stable_sort(groups.begin(), groups.end(), [](const GroupMeta& a, const GroupMeta& b) { return a.order < b.order; });
  Json out = Json::array();
  for (const auto& g : groups) out.push_back(group_json(g));
  return out;
}

// Returns the map filled by the Schema constructor, so repeated calls build nothing.
const Json& get_schema_defaults_flat() { return schema().defaults; }

// The pointer separates an unknown key from a default that is false or an empty list. Callers must
// test the pointer, not the value: disable_trend_mode yields a valid pointer to false.
const Json* schema_default(std::string_view key) {
  const ParamDef* d = get_param_def(key);
  return d ? &d->default_value : nullptr;
}

Json export_param_def(const ParamDef& d) {
  // Begins as an array so that a parameter without choices exports an empty list and not null.
  Json choices = Json::array();
  for (const auto& c : d.choices) choices.push_back(c);
  // A field added to ParamDef has to be added here to reach the frontend. For visible_when, both
  // branches are made Json so that the conditional has one type, and a missing condition becomes
  // null.
  return Json{{"key", d.key},
              {"label", d.label},
              {"description", d.description},
              {"type", std::string(param_type_text(d.type))},
              {"default", d.default_value},
              {"group", d.group},
              {"subgroup", d.subgroup},
              {"order", d.order},
              {"min_val", d.min_val},
              {"max_val", d.max_val},
              {"step", d.step},
              {"choices", std::move(choices)},
              {"unit", d.unit},
              {"visible_when", d.visible_when ? Json(*d.visible_when) : Json()},
              {"risk_level", d.risk_level},
              {"requires_paper_mode", d.requires_paper_mode},
              {"advanced", d.advanced},
              {"runtime_safe", d.runtime_safe},
              {"favorite", d.favorite}};
}

// The result is one flat list in table order; each entry carries its group and order, so a reader
// can regroup it.
Json export_schema_for_frontend() {
  Json out = Json::array();
  for (const auto& d : all_param_defs()) out.push_back(export_param_def(d));
  return out;
}

// Reads the file, replaces one section and writes the whole document back, so the other sections
// pass through this function unchanged.
Json export_schema_defaults_to_v3(const std::optional<std::filesystem::path>& v3_path) {
  std::filesystem::path target = v3_path ? *v3_path : code_root() / "config" / "strategy_rules_v3.json";
  Json data = Json::object();
  // Only an object is taken over. A readable file whose root is a list or a single value is
  // treated like a missing one, and its content is replaced on writing.
  if (auto existing = base::read_json(target); existing && existing->is_object()) data = std::move(*existing);
  const Json& defaults = get_schema_defaults_flat();
  // Replaces the section as a whole and does not merge, so entries for keys that have left the
  // schema disappear from the file.
  data["_schema_defaults"] = defaults;
  // A failed write is raised as an exception, so a normal return means that the write reported
  // success.
  if (!base::atomic_write_json(target, data)) throw std::runtime_error("cannot write " + target.string());
  return defaults;
}

}  // namespace pelmora::core
