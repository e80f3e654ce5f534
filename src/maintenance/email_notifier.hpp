#pragma once
// Notification mails over SMTP with STARTTLS: a free-form mail and three
// formatted HTML mails (trade alert, risk alert, daily summary).
//
// Settings come from the environment, read once for the process-wide
// notifier: SMTP_HOST (default smtp.gmail.com), SMTP_PORT (587), SMTP_USER,
// SMTP_PASS, SMTP_FROM (default SMTP_USER), NOTIFY_EMAIL_TO (default
// recipients, comma-separated), NOTIFY_RATE_LIMIT (10 mails per 60 s) and
// SMTP_CA_FILE (a CA bundle to verify the server with, in place of the
// system's; verification is never turned off).
//
// A mail is only ever sent over TLS: the connection must switch to TLS with
// STARTTLS and the server's certificate and host name must verify, else the
// delivery fails. Every mail that had recipients but was not sent (not
// configured, over the rate limit, any SMTP, TLS or network error) is
// appended to the queue `data/notify/email_queue.ndjson` of the storage root
// ({to, subject, body, queued_at}) under the journal lock. The password never
// appears in a log line or in the queue. No operation throws, except when the
// queue itself cannot be written.

#include <deque>
#include <filesystem>
#include <string>

#include "base/json.hpp"

namespace pelmora::maintenance {

struct EmailSettings {
  std::string smtp_host = "smtp.gmail.com";
  int smtp_port = 587;
  std::string smtp_user;
  std::string smtp_pass;
  std::string smtp_from;           // empty: the user
  std::string default_recipients;  // comma-separated, as the `To` header
  int rate_limit_per_minute = 10;
  std::string ca_file;             // empty: the system's CA store

  static EmailSettings from_env();
  // Both the user and the password are set.
  bool configured() const { return !smtp_user.empty() && !smtp_pass.empty(); }
};

class EmailNotifier {
 public:
  EmailNotifier(EmailSettings settings, std::filesystem::path queue_file);

  const EmailSettings& settings() const { return settings_; }
  const std::filesystem::path& queue_file() const { return queue_file_; }

  // True when sent. Recipients: `to`, else the default ones; with neither,
  // false and nothing queued.
  bool send(const std::string& to, const std::string& subject, const std::string& html_body);
  bool send_trade_alert(const std::string& action, const std::string& symbol, double volume, double price, double sl,
                        double tp, double pnl = 0.0, const std::string& signal_id = "");
  bool send_risk_alert(const std::string& alert_type, const Json& details);
  bool send_daily_summary(const std::string& date_str, const Json& stats);

 private:
  bool deliver(const std::string& to, const std::string& subject, const std::string& html_body);
  void queue(const std::string& to, const std::string& subject, const std::string& html_body);

  EmailSettings settings_;
  std::filesystem::path queue_file_;
  std::deque<double> sent_at_;  // monotonic seconds of the mails of the last minute
};

// `data/notify/email_queue.ndjson` of the storage root.
std::filesystem::path email_queue_path();

// The process-wide notifier (settings read on first use).
EmailNotifier& email_notifier();

// The mail bodies (an HTML document with the shared style sheet) and their
// subjects, as the notifier sends them.
std::string trade_alert_html(const std::string& action, const std::string& symbol, double volume, double price,
                             double sl, double tp, double pnl, const std::string& signal_id);
std::string risk_alert_html(const std::string& alert_type, const Json& details);
std::string daily_summary_html(const std::string& date_str, const Json& stats);
// "+12.50" for 0 or more, "-3.20" below.
std::string signed_amount(double value);

// The health report's e-mail probe: {status CONFIGURED|NOT_CONFIGURED,
// smtp_host, from, recipients, queued_emails}.
Json email_health_probe();

}  // namespace pelmora::maintenance
