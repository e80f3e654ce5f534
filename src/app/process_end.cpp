/*
 * Chooses between an ordinary return and an immediate exit, closing the stores first only in the
 * second case.
 */
#include "app/process_end.hpp"

#include <exception>
#include <string>

#include "base/log.hpp"
#include "base/named_thread.hpp"
#include "base/process_exit.hpp"
#include "core/learning_store.hpp"
#include "learning/trading_brain.hpp"
#include "positions/trader_state.hpp"

namespace pelmora::app {

void end_stores() {
  try {
    positions::close_kept_state_db();
  } catch (const std::exception& e) {
    // The database is whole either way: every change was a committed transaction.
    base::log_warning(std::string("[engine] trader-state database not closed: ") + e.what());
  }
  // The cast yields null for a store of another type, which is then left alone.
  if (auto* brain = dynamic_cast<learning::TradingBrain*>(&core::get_brain())) brain->close();
}

int end_process(int code) {
  // With no thread alive end_stores is skipped, since ordinary destruction follows.
  if (base::ThreadRegistry::instance().alive_threads().empty()) return code;
  end_stores();
  base::leave_process(code);
}

}  // namespace pelmora::app
