#pragma once
// The production order path: one request file for the expert advisor per
// order intent, then a bounded wait for its report.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "bridge/order_path.hpp"

namespace pelmora::bridge {

namespace fs = std::filesystem;

inline constexpr double EA_BRIDGE_MIN_WAIT_S = 1.0;

// The wait override beside the inbox report: its extension replaced by `.timeout`.
fs::path ea_timeout_override_path(const fs::path& execution_report_path);
// 20 s, or the number in the override file (an unreadable text keeps 20 s).
double ea_bridge_wait_limit(const std::optional<fs::path>& execution_report_path);

// Writes `to_ea/<signal_id>.request.json` (unless an earlier send of the same
// intent already did, in this process or one before it: intents are kept in
// `data/order_intents/` before their request is published) and waits for
// `from_ea/<signal_id>.report.json` or a matching inbox report; the
// advisor's report comes back as written, with the dispatch's intent id, the
// OPEN's parameter snapshot when it has none, and the effective ticket. A
// report already there, or older than the request, is set aside, never
// taken. Without a usable report by the deadline, a request the advisor has
// not taken is taken back (TIMEOUT with `request_withdrawn`); one it has
// taken leaves the order in doubt (TIMEOUT with `in_doubt`; a retry of the
// intent waits for the same report, and the position book's sweep books a
// later one). Every outcome is a line of the day file. A signal id that is
// not a plain file name is refused before any file is written
// (SIGNAL_ID_INVALID); a request that cannot be written, or whose intent
// cannot be recorded, is answered at once (EA_REQUEST_WRITE_FAILED,
// INTENT_JOURNAL_WRITE_FAILED). The project root (archive, day file,
// intents) is the one the signal names.
class EaBridgeOrderPath final : public OrderPath {
 public:
  // `execution_report_path`: the inbox report, absent when not configured.
  // The path keeps its own intent store unless `shared_intents` is given.
  explicit EaBridgeOrderPath(std::optional<fs::path> execution_report_path = std::nullopt,
                             IntentStore* shared_intents = nullptr);
  ~EaBridgeOrderPath() override;

  OrderOutcome send(const Json& signal, const std::string& symbol,
                    const std::optional<std::string>& intent_id = std::nullopt) override;
  // Takes the signal's request back (into the archive, in one step) while
  // the advisor has not taken it, and forgets the intent.
  bool take_back(const Json& signal, const std::optional<std::string>& intent_id = std::nullopt) override;

 private:
  std::optional<fs::path> report_path_;
  std::unique_ptr<IntentStore> own_intents_;
  IntentStore& intents_;
};

}  // namespace pelmora::bridge
