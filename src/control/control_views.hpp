#pragma once
// The control server's reports and its two writes outside the tenant
// workspace: the provider key's state, a tenant's metrics, the audit export,
// the advisor's open positions and close requests, the data-upload reports,
// and the stored provider key. Each returns the route's reply; the caller
// has checked the token and the tenant id.

#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "control/control_reply.hpp"

namespace pelmora::control::views {

// The tenant as replies show it: "default" for the empty id.
std::string shown_tenant(const std::string& tenant);
// Empty, or a plain name (letters, digits, "-", "_", ".", no leading dot).
bool plain_or_empty(const std::string& id);
// A query value; empty when absent.
std::string query_text(const HttpRequest& r, const char* name);

HttpResponse api_key_status();
// `cache`: the server's store counts, shown as they are.
HttpResponse tenant_metrics(const std::filesystem::path& root, const std::string& tenant, Json cache);
HttpResponse audit_export(const std::filesystem::path& root, const HttpRequest& r);
HttpResponse open_positions();
HttpResponse data_pipeline(const HttpRequest& r);
// Writes a close request for one positive whole `ticket` and a plain symbol.
HttpResponse close_position(const Json& body);
HttpResponse store_api_key(const Json& body);

}  // namespace pelmora::control::views
