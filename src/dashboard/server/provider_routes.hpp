#pragma once
// The model panels' routes: which role uses which model, the providers with
// their keys masked, adding, changing and removing a provider; and the
// learning page with the loss lessons' actions. They exist only beside a
// front-end folder. Every change goes through the model gateway's
// administration (its locked writers), so two binding writes both land.
// The `/api/v2` provider routes are mounted by the start-up sequence.

#include "base/json.hpp"
#include "dashboard/server/router.hpp"

namespace pelmora::dashboard {

// Mounts the routes when `frontend_present`; nothing otherwise.
void mount_provider_and_learning_routes(Router& router, bool frontend_present);

// The `/api/v2` provider routes (the start-up sequence's provider hook).
bool mount_v2_provider_routes(Router& router);

// `doc` with every text field whose name holds "key", "token", "secret" or
// "password" (any case, at any depth) replaced by its masked form.
Json mask_secret_fields(const Json& doc);

}  // namespace pelmora::dashboard
