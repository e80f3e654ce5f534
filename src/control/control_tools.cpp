// The command lines of the control server and of chat tuning (the two
// tools share this file so that the command-line library is compiled once).
#include <CLI/CLI.hpp>
#include <iostream>

#include "base/env.hpp"
#include "base/text.hpp"
#include "control/auth/accounts.hpp"
#include "control/chat_tuning.hpp"
#include "control/control_server.hpp"
#include "core/app_paths.hpp"
#include "core/tenant_manager.hpp"

namespace pelmora::control {

namespace fs = std::filesystem;

namespace {

// Parses a tool's command line; absent when the tool goes on (help shown:
// 0; a bad command line: 2).
std::optional<int> parse_line(CLI::App& app, const std::vector<std::string>& args, const char* name) {
  // The vector holds bare pointers into `args`, so `args` must outlive the parse; it does, being
  // the caller's vector.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  if (argv.empty()) argv.push_back(name);
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError in CLI11, so its handler has to come first; in the other
    // order --help would print an error and return 2.
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << app.help() << "error: " << e.what() << "\n";
    return 2;
  }
  return std::nullopt;
}

}  // namespace

int control_api_main(const std::vector<std::string>& args) {
  ControlSettings s;
  std::string token;
  CLI::App app{"Control server", args.empty() ? "control_api" : args[0]};
  // The options write straight into `s`, and capture_default_str shows the values `s` holds at
  // this moment, so the help text follows the defaults of ControlSettings.
  app.add_option("--host", s.host, "listen host")->capture_default_str();
  app.add_option("--port", s.port, "listen port")->check(CLI::Range(0, 65535))->capture_default_str();
  app.add_option("--token", token, "control token (prefer CONTROL_API_TOKEN: options show in the process list)");
  app.add_option("--rate-limit-per-minute", s.rate_limit_per_minute, "tune and webhook requests per tenant and minute")
      ->capture_default_str();
  app.add_option("--idempotency-ttl-seconds", s.idempotency_ttl_seconds, "how long /tune replies are kept")
      ->capture_default_str();
  app.add_option("--webhook-max-skew-seconds", s.webhook_max_skew_seconds, "allowed webhook clock skew")
      ->capture_default_str();
  app.add_option("--webhook-nonce-ttl-seconds", s.webhook_nonce_ttl_seconds, "how long webhook nonces are kept")
      ->capture_default_str();
  if (auto done = parse_line(app, args, "control_api")) return *done;
  // A token given on the command line wins over the environment. The webhook tokens and secrets
  // below have no option and come from the environment alone; an unset variable becomes empty
  // text.
  s.token = !token.empty() ? token : base::get_env("CONTROL_API_TOKEN").value_or("");
  s.feishu_token = base::get_env("FEISHU_WEBHOOK_TOKEN").value_or("");
  s.feishu_secret = base::get_env("FEISHU_WEBHOOK_SECRET").value_or("");
  s.qq_token = base::get_env("QQ_WEBHOOK_TOKEN").value_or("");
  s.qq_secret = base::get_env("QQ_WEBHOOK_SECRET").value_or("");

  const fs::path root = core::get_app_dir();
  auto accounts =
      std::shared_ptr<auth::AccountStore>(auth::make_sqlite_account_store(root / "data" / "auth" / "accounts.db"));
  auto handler = std::make_shared<ControlHandler>(s, root, accounts);

  dashboard::HttpServer server(control_router(handler), nullptr, control_server_options(handler));
  // Listening is split from running so that an address that cannot be bound gives a message and
  // exit code 1 before anything is announced.
  try {
    server.listen(s.host, static_cast<std::uint16_t>(s.port));
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  // Printed once the socket listens, so a parent process can wait for this line. The port is asked
  // of the server because --port accepts 0, where the system picks one.
  std::cout << base::dump_line(Json{{"ok", true}, {"host", s.host}, {"port", server.port()}}) << std::endl;
  server.run(/*stop_on_signals=*/true);
  return 0;
}

// Exit codes: 0 when the command's result says ok, 1 when it does not or when something throws, 2
// for a bad command line.
int chat_tuning_tool_main(const std::vector<std::string>& args) {
  std::string role, channel, text, approved = "false", tenant;
  CLI::App app{"Chat tuning: applies one chat command to a tenant", args.empty() ? "chat_tuning" : args[0]};
  app.add_option("--role", role, "role of the sender")->required();
  app.add_option("--channel", channel, "channel name")->required();
  app.add_option("--text", text, "the chat sentence")->required();
  app.add_option("--approved", approved, "1, on, yes or true approve the command")->capture_default_str();
  app.add_option("--tenant-id", tenant, "tenant (empty: the default tenant)");
  if (auto done = parse_line(app, args, "chat_tuning")) return *done;
  try {
    // Its result is not used, so only an exception stops a bad id here, before the tenant reaches
    // the tuning code.
    core::check_tenant_id(tenant);
    const Json result = apply_chat_command(core::get_app_dir(), role, channel, text, truthy_word(approved), tenant);
    std::cout << base::dump_pretty(result) << std::endl;
    return base::json_bool(result, "ok") ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "chat_tuning: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace pelmora::control
