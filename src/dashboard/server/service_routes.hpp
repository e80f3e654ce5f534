#pragma once
// Small routes around the pages: the keep-alive ping, the price-freshness
// probe, the dashboard's own restart and the language routes.
//
// Restart writes `logs/_restart.sh` (storage root), started detached by
// /bin/sh: it waits, looking every 2 s, until this process is gone, then
// starts `<executable> --engine-instance` in the restart folder (the
// executable's folder when installed, the working folder otherwise). The
// dashboard ends 3 s after answering. A script that cannot be written fails
// the request and starts nothing.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "dashboard/server/frontend.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

// (pass, detail): "MT5_NONE" without a quote from the terminal bridge, else
// "OK_0.0pts".
std::pair<bool, std::string> probe_price_freshness();

struct RestartPlan {
  fs::path script;      // the script to write
  fs::path folder;      // restart folder
  fs::path executable;  // the program started there
  long long pid = 0;    // the process waited on
};

// The script's text: every element single-quoted.
std::string restart_script_text(const RestartPlan& plan);

struct ServiceHooks {
  // Starts the written script detached; throws when it cannot.
  std::function<void(const fs::path& script)> launch;
  // Ends this dashboard (after the answer went out).
  std::function<void()> end_process;
};
ServiceHooks default_service_hooks();

void mount_service_routes(Router& router, std::shared_ptr<const FrontendSetup> setup,
                          ServiceHooks hooks = default_service_hooks());

}  // namespace pelmora::dashboard
