/*
 * Turns a strategy's evaluation into one shape of verdict, weaknesses, dimension scores and hints,
 * names a failure mode from that shape, and builds Chinese prompts for a model from both.
 * normalize_evaluation comes first: the classifier and the prompt builders read its output by key.
 * The dimension names it writes therefore have to match the ones the classifier tests and the
 * draft prompt's requirements mention.
 */
#include "authoring/strategy_reflector.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/text.hpp"

namespace pelmora::authoring {

namespace {

double reflector_num(const Json& m, const char* key, double fallback) {
  const Json* v = base::json_find(m, key);
  if (!v || v->is_null()) return fallback;
  return base::json_to_number(*v).value_or(fallback);
}

// Collects findings while thresholds are checked. A dimension is listed once however often it
// fails, but each non-empty hint is kept: a low win rate plus a low profit factor gives one
// "profitability" weakness and two hints.
struct Findings {
  Json weaknesses = Json::array();
  Json hints = Json::array();
  void add(const std::string& dim, const std::string& hint) {
    if (std::find(weaknesses.begin(), weaknesses.end(), Json(dim)) == weaknesses.end()) weaknesses.push_back(dim);
    if (!hint.empty()) hints.push_back(hint);
  }
};

bool weak(const Json& normalized, const char* dim) {
  const Json* w = base::json_find(normalized, "weaknesses");
  return w && w->is_array() && std::find(w->begin(), w->end(), Json(dim)) != w->end();
}

// A missing step on the way to the raw figure gives 0.0, so the classifier sees absent data as
// zero trades, win rate or profit factor.
double raw_value(const Json& normalized, const char* dim, const char* key) {
  const Json* dims = base::json_find(normalized, "dimensions");
  if (!dims) return 0.0;
  const Json* d = base::json_find(*dims, dim);
  if (!d) return 0.0;
  const Json* raw = base::json_find(*d, "raw");
  return raw ? reflector_num(*raw, key, 0.0) : 0.0;
}

}  // namespace

// A value of 45 on the range 40 to 60 gives 5 / 20 * 100 = 25. The two early returns also cover
// low == high, so the division does not meet a zero range.
int reflector_scale(double value, double low, double high, int max_score) {
  if (value <= low) return 10;
  if (value >= high) return max_score;
  const double share = (value - low) / (high - low) * max_score;
  return std::max(5, static_cast<int>(std::floor(share)));
}

// The source picks which fields are read and which thresholds apply; the result has the same five
// keys for each source. The verdict is passed through in trimmed lower case and is not derived
// from the scores.
Json normalize_evaluation(const std::string& source, const Json& raw_evaluation, const Json& raw_metrics) {
  std::string verdict = base::to_lower(base::trim(base::json_text_or(raw_evaluation, "verdict")));
  if (verdict.empty()) verdict = "needs_improve";
  Json dims = Json::object();
  Findings f;
  // Metrics that are not an object become an empty one, so each field takes its fallback. For
  // "sandbox" that means 0 trades, 0 win rate, 0 profit factor and 100% drawdown, which marks
  // three dimensions weak and is later classified as MULTI_FACTOR.
  const Json metrics = raw_metrics.is_object() ? raw_metrics : Json::object();
  if (source == "gui") {
    const Json* score = base::json_find(raw_evaluation, "score");
    const Json scores = score && score->is_object() ? *score : Json::object();
    for (const char* dim : {"executability", "robustness", "risk_control"}) {
      const double v = reflector_num(scores, dim, 0.0);
      // A score of 0 is treated as not given and becomes 50, which is under 55, so a dimension
      // without a score is listed as weak.
      const long long s = v == 0.0 ? 50 : static_cast<long long>(v);
      dims[dim] = Json{{"score", s}};
      if (s < 55) f.add(dim, "");
    }
    if (verdict != "pass") {
      std::string advice = base::json_text_or(raw_evaluation, "advice");
      f.hints.push_back(advice.empty() ? "草稿需要补充风控和入场/出场规则" : advice);
    }
  } else if (source == "sandbox") {
    const double t = reflector_num(metrics, "total_trades", 0.0);
    // Sandbox win rates arrive as percentages and are stored as fractions, because the classifier
    // compares them with 0.4. Live win rates are read as fractions already.
    const double w = reflector_num(metrics, "win_rate", 0.0) / 100.0;
    const double p = reflector_num(metrics, "profit_factor", 0.0);
    const double d = reflector_num(metrics, "max_drawdown_pct", 100.0);
    const double s = reflector_num(metrics, "sharpe_ratio", 0.0);
    const Json* gv = base::json_find(metrics, "guards_tripped");
    const bool g = gv && base::json_truthy(*gv);
    dims["profitability"] = Json{{"score", reflector_scale(w * 100.0, 40, 60)},
                                 {"raw", {{"win_rate", w}, {"profit_factor", p}, {"sharpe", s}}}};
    // Drawdown is scored by what is left of 100, so that higher is better: a 20% drawdown gives
    // 80, and 30 / 35 * 100 is cut to 85.
    dims["risk_control"] =
        Json{{"score", reflector_scale(100.0 - d, 50, 85)}, {"raw", {{"max_drawdown_pct", d}, {"guards_tripped", g}}}};
    dims["executability"] = Json{{"score", reflector_scale(t, 10, 30)}, {"raw", {{"total_trades", t}}}};
    dims["robustness"] = Json{{"score", reflector_scale(p, 1.0, 2.0)}, {"raw", {{"profit_factor", p}}}};
    const size_t before = f.hints.size();
    if (t < 10)
      f.add("executability", "交易笔数不足 (" + std::to_string(static_cast<long long>(t)) + "/10)，信号触发频率过低");
    if (w < 0.40)
      f.add("profitability", "胜率过低 (" + base::format_fixed(w * 100.0, 1) + "%)，入场方向或时机需要调整");
    if (p < 1.0) f.add("profitability", "盈亏因子 < 1.0 (" + base::format_fixed(p, 2) + ")，止损/止盈比例失衡");
    if (d > 50.0) f.add("risk_control", "最大回撤过高 (" + base::format_fixed(d, 1) + "%)，需增加仓位或止损约束");
    if (g) f.add("risk_control", "触发沙盒熔断，连亏或回撤超限");
    // With no threshold crossed, profitability is still listed, so a sandbox evaluation has at
    // least one weakness.
    if (f.hints.size() == before) f.add("profitability", "多项指标处于临界值，需整体优化");
  } else if (source == "live_pnl") {
    const double w = reflector_num(metrics, "win_rate", 0.0);
    const double p = reflector_num(metrics, "profit_factor", 0.0);
    dims["profitability"] = Json{{"score", reflector_scale(w * 100.0, 40, 60)}, {"raw", metrics}};
    dims["consistency"] = Json{{"score", reflector_scale(p, 0.8, 1.5)}, {"raw", metrics}};
    if (w < 0.35) f.add("profitability", "实盘胜率显著偏低，策略可能过拟合或市况不再匹配");
    if (p < 0.8) f.add("profitability", "实盘盈亏因子过低，离场规则需要调整");
  } else {
    dims["overall"] = Json{{"score", 50}};
    f.add("profitability", "缺少评估数据，请先运行沙盒或AI评估");
  }
  if (f.hints.empty()) f.hints.push_back("部分维度需要改进，请参考评估详情");
  Json out = Json::object();
  out["verdict"] = verdict;
  out["source"] = source;
  out["weaknesses"] = f.weaknesses;
  out["dimensions"] = dims;
  out["hints"] = f.hints;
  return out;
}

// The order of the tests decides: three or more weaknesses win over a specific cause, then come
// rare signals, risk without profitability, and the profitability split.
std::string classify_failure_mode(const Json& normalized) {
  const Json* w = base::json_find(normalized, "weaknesses");
  if (w && w->is_array() && w->size() >= 3) return "MULTI_FACTOR";
  // Seven sandbox trades make executability weak but are not too rare here. A "gui" evaluation
  // carries no raw figures, so its weak executability reads as zero trades and passes this test.
  if (weak(normalized, "executability") && raw_value(normalized, "executability", "total_trades") < 5)
    return "SIGNAL_TOO_RARE";
  if (weak(normalized, "risk_control") && !weak(normalized, "profitability")) return "RISK_TOO_HIGH";
  if (weak(normalized, "profitability")) {
    const double wr = raw_value(normalized, "profitability", "win_rate");
    const double pf = raw_value(normalized, "profitability", "profit_factor");
    // Enough wins with a profit factor under 1 point at the exits: 0.45 and 0.8 give
    // EXIT_INADEQUATE, while a win rate of 0.3 gives DIRECTION_WRONG for any profit factor. A pair
    // such as 0.5 and 1.2 falls through to MULTI_FACTOR.
    if (pf < 1.0 && wr >= 0.4) return "EXIT_INADEQUATE";
    if (wr < 0.4) return "DIRECTION_WRONG";
  }
  return "MULTI_FACTOR";
}

std::string failure_guidance(const std::string& mode) {
  static const std::map<std::string, std::string> texts = {
      {"SIGNAL_TOO_RARE",
       "策略信号太少（交易笔数不足10笔）。请放宽入场条件、增加适用市况、降低信心度门槛，使策略在更多K线上产生信号。"},
      {"DIRECTION_WRONG",
       "策略方向判断错误（胜率过低）。请检查EMA方向逻辑、增加趋势过滤器、加入多时间框架确认、或反转入场方向条件。"},
      {"EXIT_INADEQUATE",
       "策略离场规则不合理（盈亏因子<1.0）。请调整止损/止盈ATR倍率、增加移动止损、收紧止损或放宽止盈目标。"},
      {"RISK_TOO_HIGH",
       "策略风险控制不足（回撤过大或触发熔断）。请降低单笔仓位、增加最大回撤限制、缩短持仓时间、增加冷却期。"},
      {"MULTI_FACTOR", "策略在多个维度表现不佳。请全面审视入场逻辑、离场规则、风控参数和市况过滤条件。"},
      {"OVERFITTING", "策略可能过拟合历史数据。请简化入场条件、减少参数数量、增加市况过滤、避免过度优化特定K线形态。"},
  };
  auto it = texts.find(mode);
  // at() throws when its key is absent, so the MULTI_FACTOR entry has to stay in the map.
  return it != texts.end() ? it->second : texts.at("MULTI_FACTOR");
}

std::string build_reflect_sandbox_prompt(const std::string& strategy_id, const std::string& strategy_code,
                                         const Json& normalized_eval, const Json& raw_metrics) {
  // Worked out once, so the mode stated, its guidance and the mode expected in the reply agree.
  const std::string mode = classify_failure_mode(normalized_eval);
  Json p = Json::object();
  p["instruction"] = "分析以下策略的沙盒回测失败原因，输出根因分析和改进后的 on_market_snapshot 方法体";
  p["strategy_id"] = strategy_id;
  p["failure_mode"] = mode;
  p["failure_guidance"] = failure_guidance(mode);
  p["weaknesses"] = normalized_eval.value("weaknesses", Json::array());
  p["hints"] = normalized_eval.value("hints", Json::array());
  p["sandbox_metrics"] = raw_metrics;
  p["current_code"] = strategy_code;
  p["output_requirements"] =
      Json{{"root_cause", "1-2句话根因分析"},
           {"failure_mode", mode},
           {"improvements", "具体改进措施列表（3-5条）"},
           {"improved_signal_body", "改进后的 on_market_snapshot 方法体 Python 代码（不含类定义和装饰器）"},
           {"confidence", "改进后的预期改善程度 (0.0-1.0)"}};
  return base::dump_pretty(p, 2, false);
}

std::string build_improve_draft_prompt(const Json& current_optimized, const Json& normalized_eval) {
  Json p = Json::object();
  p["instruction"] = "根据以下评估反馈，定向改进策略草稿中的弱点维度";
  p["weaknesses_to_fix"] = normalized_eval.value("weaknesses", Json::array());
  p["improvement_hints"] = normalized_eval.value("hints", Json::array());
  p["current_draft"] = current_optimized;
  p["requirements"] = Json::array({"仅改进弱点相关字段，其他字段保持不变",
                                   "如 weakness 含 risk_control，必须在 risk_constraints 中增加具体的风控参数",
                                   "如 weakness 含 robustness，必须补充 invalid_condition 或失效场景",
                                   "如 weakness 含 executability，必须补充具体的入场价格计算逻辑"});
  return base::dump_pretty(p, 2, false);
}

const std::string& improve_draft_system_prompt() {
  static const std::string text =
      "你是Pelmora系统的 AI 策略开发师，负责根据评估反馈定向改进策略草稿。"
      "只返回一个 JSON 草稿对象，至少包含 strategy_name, market_hypothesis, entry_rule, exit_rule, "
      "risk_constraints（至少含 max_position_size, max_open_positions, min_confidence）, "
      "base_engine（ema_macd / wyckoff / composite 之一）和 params（6-10 个关键参数的扁平映射）；只改进弱点维度。";
  return text;
}

}  // namespace pelmora::authoring
