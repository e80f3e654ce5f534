#pragma once
// The settings page's routes: the language-model keys (shown masked only),
// the terminal's files folder, and the application updater's buttons
// (check, stage, promote, restart, roll back) with the configuration sync.
//
// The routes are thin: the updater and the settings store do the work; the
// answers copy the updater's result beside a `success` flag. The manifest
// is always the configured source (`update_manifest_url`, else the update
// server's default): a request body cannot point the updater elsewhere.
// Moving the terminal folder moves where orders are written, so only an
// absolute path to an existing folder is accepted, and the change is
// recorded as a `settings` system message with the old and the new path.

#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

void mount_settings_routes(Router& router);
// The key status of every provider the outside agent gateway knows (the
// local model server aside): {success, configured, providers}.
Json api_key_status();

}  // namespace pelmora::dashboard
