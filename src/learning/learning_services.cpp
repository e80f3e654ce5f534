// The trading brain's learning services: the trade note, the learning
// rings on their worker, the lessons the dashboard applies and dismisses,
// the learning page and the calibrators, each the sibling module's work
// over this store.
#include <chrono>
#include <exception>

#include <sys/resource.h>
#include <unistd.h>
#include <string>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "learning/confidence_calibrators.hpp"
#include "learning/knowledge_notes.hpp"
#include "learning/learning_dashboard.hpp"
#include "learning/learning_rings.hpp"
#include "learning/lesson_reflector.hpp"
#include "learning/factor_scoring.hpp"
#include "learning/loss_lessons.hpp"
#include "learning/trading_brain.hpp"

namespace pelmora::learning {

void TradingBrain::write_trade_note(const Json& entry_features, const Json& outcome) {
  learning::write_trade_note(entry_features, outcome);
}

Json TradingBrain::run_learning_cycles() { return learning::run_learning_cycles(*this); }

void TradingBrain::request_learning_cycles() {
  std::lock_guard lk(rings_mu_);
  if (rings_closing_) return;
  rings_pending_ = true;
  if (rings_worker_) {
    rings_cv_.notify_all();
    return;
  }
  auto body = [this](base::StopEvent& stop) {
    // The worker yields the processor to the trading path.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    std::unique_lock lk(rings_mu_);
    for (;;) {
      // The process's shutdown sets the stop event without a word to this
      // condition, so the wait looks at it twice a second.
      while (!rings_pending_ && !rings_closing_ && !stop.is_set())
        rings_cv_.wait_for(lk, std::chrono::milliseconds(500));
      if (rings_closing_) return;
      if (stop.is_set()) {
        rings_worker_.reset();  // a later request starts a new worker
        rings_pending_ = false;  // a request during the shutdown is dropped
        rings_cv_.notify_all();
        return;
      }
      rings_pending_ = false;
      rings_running_ = true;
      lk.unlock();
      try {
        learning::run_learning_cycles(*this);
      } catch (const std::exception& e) {
        // A failed run changes nothing the trading path reads; the next
        // trade asks again.
        base::log_warning(std::string("[learning] learning cycles failed: ") + e.what());
      }
      try {
        if (learning::has_trades_past_cursor(*this)) learning::run_reflection_cycle(*this);
      } catch (const std::exception& e) {
        // Lessons wait for the next closure; the cursor has not moved.
        base::log_warning(std::string("[learning] lesson reflection failed: ") + e.what());
      }
      lk.lock();
      rings_running_ = false;
      rings_cv_.notify_all();
    }
  };
  try {
    rings_worker_ = base::ThreadRegistry::instance().start("learning-rings", body);
  } catch (const std::exception& e) {
    rings_pending_ = false;
    base::log_warning(std::string("[learning] learning worker not started: ") + e.what());
  }
}

bool TradingBrain::wait_learning_idle(double seconds) {
  std::unique_lock lk(rings_mu_);
  return rings_cv_.wait_for(lk, std::chrono::duration<double>(seconds),
                            [&] { return !rings_running_ && !rings_pending_; });
}

Json TradingBrain::build_learning_dashboard() { return learning::build_learning_dashboard(*this); }

bool TradingBrain::apply_lesson(std::string_view lesson_type) { return learning::apply_lesson(*this, lesson_type); }

bool TradingBrain::dismiss_lesson(std::string_view lesson_type) {
  return learning::dismiss_lesson(*this, lesson_type);
}

Json TradingBrain::calibrate_llm_confidence(std::optional<double> raw_confidence) {
  return learning::calibrate_llm_confidence(*this, raw_confidence);
}

Json TradingBrain::get_factor_adjustment_report(const Json& signal_context) {
  return learning::get_factor_adjustment_report(*this, signal_context);
}

Json TradingBrain::factor_summary() {
  long long key = -1;
  try {
    auto stmt = connection().prepare("SELECT COALESCE(MAX(id), 0) FROM trade_events");
    if (stmt.step()) key = stmt.column_int64(0);
  } catch (const std::exception& e) {
    // Without a key the scores are computed afresh (and answer empty when the
    // store is unavailable).
    base::log_warning_once(std::string("[learning] factor summary key unavailable: ") + e.what());
  }
  Json scores;
  {
    std::lock_guard lk(factor_mu_);
    if (key >= 0 && key == factor_key_) scores = factor_scores_;
  }
  if (scores.is_null()) {
    scores = learning::score_all_factors(*this);
    std::lock_guard lk(factor_mu_);
    factor_key_ = key;
    factor_scores_ = scores;
  }
  learning::annotate_factor_trends(scores);
  return scores;
}

std::string TradingBrain::lesson_prompt_block(std::string_view regime, std::string_view session,
                                              std::string_view side) {
  return learning::lesson_prompt_block(*this, regime, session, side);
}

}  // namespace pelmora::learning
