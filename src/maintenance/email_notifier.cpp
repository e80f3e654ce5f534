/*
 * Builds HTML mails, sends each as one SMTP upload through libcurl, and falls back to a queue file
 * when a mail cannot go out. The trade, risk and daily methods render their page through one
 * shared layout and pass it to send(), which settles the recipients; deliver() then checks the
 * settings and the rate window, wraps the page as MIME and uploads it. The state kept between
 * calls is the list of recent send times, which deliver() trims and extends. The health probe
 * reads the same notifier's settings and counts the lines of its queue file.
 */
#include "maintenance/email_notifier.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>

#include "base/library_setup.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/file_io.hpp"
#include "base/log.hpp"
#include "base/ndjson.hpp"
#include "base/text.hpp"
#include "core/app_paths.hpp"

namespace pelmora::maintenance {

namespace {

// Length of the sliding window in monotonic seconds; a send leaves the window as soon as it is
// exactly this old.
constexpr double kRateWindowS = 60.0;
// Used for the connect phase and for the whole transfer, so connecting eats into the same 15
// seconds. It is a long because curl_easy_setopt is variadic and reads a long for these options.
constexpr long kSmtpTimeoutS = 15;

std::string base64(std::string_view bytes) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Four input bytes give 4 * ((4 + 2) / 3) + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off: 9 becomes 8 in the case of four
  // input bytes.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Header values never carry a line break: one in a recipient or subject
// would start a header of its own.
std::string header_value(std::string_view v) {
  std::string out;
  // Each CR and each LF becomes one space, so a CRLF pair leaves two spaces and the length stays
  // the same.
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

bool is_ascii(std::string_view s) {
  // The loop variable must be unsigned: where plain char is signed, bytes from 0x80 up would be
  // negative and the test would not catch them.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// A subject with non-ASCII text as an RFC 2047 encoded word.
std::string encoded_subject(const std::string& subject) {
  // Line breaks go first, so the ASCII test and the encoded bytes both work on the one-line form.
  const std::string clean = header_value(subject);
  return is_ascii(clean) ? clean : "=?utf-8?b?" + base64(clean) + "?=";
}

// Cuts the base64 text into lines of 76 characters, the MIME limit. Sixty bytes encode to 80
// characters, giving one line of 76 and one of 4. The last line gets its CRLF too, which lets the
// closing boundary start on a line of its own; empty input gives no lines.
std::string wrapped_base64(std::string_view bytes) {
  const std::string b = base64(bytes);
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

std::string mime_message(const std::string& from, const std::string& to, const std::string& subject,
                         const std::string& html) {
  // The closing delimiter starts with "--", and base64 has no '-', so the encoded body cannot be
  // mistaken for it.
  const std::string boundary = "==pelmora_" + base::random_hex(24) + "==";
  std::string m;
  m += "From: " + header_value(from) + "\r\n";
  m += "To: " + header_value(to) + "\r\n";
  m += "Subject: " + encoded_subject(subject) + "\r\n";
  // The time is formatted in UTC, which is what makes the fixed +0000 offset right.
  m += "Date: " + base::fmt_utc(base::now(), "%a, %d %b %Y %H:%M:%S +0000") + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  // The second CRLF is the blank line that ends the mail's headers; the part below ends its own
  // headers in the same way.
  m += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n";
  m += "--" + boundary + "\r\n";
  m += "Content-Type: text/html; charset=\"utf-8\"\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Transfer-Encoding: base64\r\n\r\n";
  m += wrapped_base64(html);
  m += "--" + boundary + "--\r\n";
  return m;
}

// Splits the comma-separated list into the envelope recipients. Blanks are trimmed and empty
// entries dropped, so "a, ,b" gives two recipients.
std::vector<std::string> recipient_list(const std::string& to) {
  std::vector<std::string> out;
  for (const auto& part : base::split(to, ',')) {
    const std::string t = base::trim(part);
    if (!t.empty()) out.push_back(header_value(t));
  }
  return out;
}

// Read cursor over the message. It borrows the string, which must stay alive and unchanged until
// the transfer has ended.
struct Upload {
  const std::string* text;
  std::size_t pos = 0;
};

// Called by libcurl for each chunk; returning 0 ends the upload. With a 16384-byte buffer, a
// 40000-byte message goes out as 16384, 16384 and 7232 bytes, then 0. The position never passes
// the size, so the subtraction cannot wrap.
std::size_t read_upload(char* buf, std::size_t size, std::size_t nitems, void* userp) {
  auto* u = static_cast<Upload*>(userp);
  const std::size_t n = std::min(size * nitems, u->text->size() - u->pos);
  std::memcpy(buf, u->text->data() + u->pos, n);
  u->pos += n;
  return n;
}

// Runs before every curl_easy_init here, so the function it calls has to tolerate being called
// again.
void curl_init_once() { base::prepare_shared_libraries(); }

// One SMTP exchange: STARTTLS required, peer and host verified, login, one
// message. Empty on success, else the error text.
std::string smtp_send(const EmailSettings& s, const std::string& from, const std::vector<std::string>& rcpts,
                      const std::string& message) {
  curl_init_once();
  CURL* curl = curl_easy_init();
  if (!curl) return "cannot start the mail client";
  // Zeroed so that the test after the transfer can tell whether libcurl wrote any detail.
  char errbuf[CURL_ERROR_SIZE] = {};
  struct curl_slist* rcpt_list = nullptr;
  // curl_slist_append copies the text, so the temporary string may go. The list itself is not
  // copied by the handle and has to live until the transfer is over.
  for (const auto& r : rcpts) rcpt_list = curl_slist_append(rcpt_list, ("<" + r + ">").c_str());
  Upload upload{&message};
  const std::string url = "smtp://" + s.smtp_host + ":" + std::to_string(s.smtp_port);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp");
  // CURLUSESSL_ALL ends the exchange when the server will not switch to TLS; CURLUSESSL_TRY would
  // carry on in plain text, login included.
  curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 asks for the certificate to match the host name, a separate check from the chain
  // check above.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, s.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, s.smtp_user.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, s.smtp_pass.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, ("<" + header_value(from) + ">").c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt_list);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  // Makes libcurl send a mail, taking its text from the read callback.
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kSmtpTimeoutS);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kSmtpTimeoutS);
  // Keeps libcurl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode rc = curl_easy_perform(curl);
  // Freed only after the transfer, because the handle uses the list while it runs.
  curl_slist_free_all(rcpt_list);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OK) return {};
  std::string err = curl_easy_strerror(rc);
  if (errbuf[0]) err += std::string(": ") + errbuf;
  return err;
}

// ---- mail layout ----

constexpr std::string_view kStyle = R"(<style>
body{font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;margin:0;padding:0;}
.container{max-width:600px;margin:0 auto;}
.header{background:linear-gradient(135deg,#d4a017,#b8860b);color:#ffffff;padding:16px 20px;border-radius:8px 8px 0 0;}
.header h1{font-size:20px;margin:0;}
.body{background:#fafafa;border:1px solid #e0e0e0;padding:20px;}
.metric{display:inline-block;background:#ffffff;border-radius:6px;text-align:center;min-width:80px;padding:10px;margin:4px;}
.metric .value{font-size:24px;font-weight:bold;}
.metric .label{font-size:11px;color:#888888;text-transform:uppercase;}
.profit{color:#16a34a;}
.loss{color:#dc2626;}
.alert{background:#fef2f2;border-left:4px solid #dc2626;padding:10px;margin:8px 0;}
.footer{font-size:11px;color:#999999;text-align:center;padding:10px;}
</style>)";

// Nineteen characters hold an ISO date and time down to the second, which drops whatever follows
// in the stamp.
std::string footer_time() { return base::utf8_truncate(base::fmt_utc_z(base::now()), 19); }

std::string document(const std::string& header, const std::string& body, const std::string& footer) {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">" + std::string(kStyle) +
         "</head><body><div class=\"container\"><div class=\"header\"><h1>" + header +
         "</h1></div><div class=\"body\">" + body + "</div><div class=\"footer\">" + footer + " — " + footer_time() +
         "</div></div></body></html>";
}

// A non-empty class is added beside "value", so the style sheet can colour the figure; without one
// the figure keeps the plain look.
std::string metric(const std::string& label, const std::string& value, const std::string& cls = "") {
  return "<div class=\"metric\"><div class=\"value" + (cls.empty() ? "" : " " + cls) + "\">" + value +
         "</div><div class=\"label\">" + label + "</div></div>";
}

// Zero counts as profit, in step with the plus sign signed_amount gives it.
std::string amount_class(double v) { return v >= 0 ? "profit" : "loss"; }

std::string value_text(const Json& v) { return v.is_string() ? v.get<std::string>() : base::py_str(v); }

std::string two(double v) { return base::format_fixed(v, 2); }

}  // namespace

EmailSettings EmailSettings::from_env() {
  EmailSettings s;
  if (auto v = base::get_env_nonblank("SMTP_HOST")) s.smtp_host = base::trim(*v);
  if (auto v = base::get_env_nonblank("SMTP_PORT")) {
    // Accepts 1 to 65535; anything else logs a warning and keeps the default already in the
    // struct.
    if (auto n = base::integer_from_text(base::trim(*v)); n && *n > 0 && *n < 65536) s.smtp_port = static_cast<int>(*n);
    else base::log_warning("[EMAIL] SMTP_PORT is not a port number; using " + std::to_string(s.smtp_port));
  }
  s.smtp_user = base::get_env("SMTP_USER").value_or("");
  s.smtp_pass = base::get_env("SMTP_PASS").value_or("");
  s.smtp_from = base::get_env("SMTP_FROM").value_or("");
  if (s.smtp_from.empty()) s.smtp_from = s.smtp_user;
  s.default_recipients = base::get_env("NOTIFY_EMAIL_TO").value_or("");
  if (auto v = base::get_env_nonblank("NOTIFY_RATE_LIMIT")) {
    // Out-of-range or non-numeric text leaves the default in place. Zero is accepted and means no
    // mail is sent: deliver() then finds 0 >= 0 and queues each one.
    if (auto n = base::integer_from_text(base::trim(*v)); n && *n >= 0 && *n <= 1'000'000)
      s.rate_limit_per_minute = static_cast<int>(*n);
  }
  s.ca_file = base::get_env_nonblank("SMTP_CA_FILE").value_or("");
  return s;
}

EmailNotifier::EmailNotifier(EmailSettings settings, std::filesystem::path queue_file)
    : settings_(std::move(settings)), queue_file_(std::move(queue_file)) {}

bool EmailNotifier::send(const std::string& to, const std::string& subject, const std::string& html_body) {
  const std::string recipients = to.empty() ? settings_.default_recipients : to;
  if (recipients.empty()) return false;
  return deliver(recipients, subject, html_body);
}

// Returns true only after a completed SMTP exchange; each other path queues the mail once and
// returns false. A queue that cannot be written throws out of here and so out of send().
bool EmailNotifier::deliver(const std::string& to, const std::string& subject, const std::string& html_body) {
  if (!settings_.configured()) {
    queue(to, subject, html_body);
    return false;
  }
  // Monotonic time keeps clock changes out of the window. Times are appended in order, so trimming
  // from the front is enough: with entries at 100 and 130 and a present of 160, the first is
  // dropped and the second stays.
  const double now = base::monotonic();
  while (!sent_at_.empty() && now - sent_at_.front() >= kRateWindowS) sent_at_.pop_front();
  // A mail turned away here is not recorded, so it uses up none of the allowance. With a limit of
  // 10, the eleventh mail inside the window is queued.
  if (static_cast<int>(sent_at_.size()) >= settings_.rate_limit_per_minute) {
    queue(to, subject, html_body);
    return false;
  }
  // Recorded before the attempt, so failed attempts count as well and a broken server is not tried
  // more often than the limit allows.
  sent_at_.push_back(now);
  // from_env() already fills in the sender, but the constructor takes settings built in other ways
  // too.
  const std::string from = settings_.smtp_from.empty() ? settings_.smtp_user : settings_.smtp_from;
  const std::string message = mime_message(from, to, "[Pelmora] " + subject, html_body);
  std::string error = smtp_send(settings_, from, recipient_list(to), message);
  if (error.empty()) return true;
  // The error comes from the mail client; it is scrubbed of the password all
  // the same before it is shown.
  if (!settings_.smtp_pass.empty()) {
    for (std::size_t at; (at = error.find(settings_.smtp_pass)) != std::string::npos;)
      error.replace(at, settings_.smtp_pass.size(), "****");
  }
  std::cout << "[EMAIL] Failed to send to " << to << ": " << error << std::endl;
  queue(to, subject, html_body);
  return false;
}

void EmailNotifier::queue(const std::string& to, const std::string& subject, const std::string& html_body) {
  // Stores the subject without the "[Pelmora] " prefix, which deliver() adds only to the outgoing
  // message. JSON escapes line breaks inside the HTML, so one mail stays one line.
  const Json line{{"to", to}, {"subject", subject}, {"body", html_body}, {"queued_at", base::fmt_iso_utc(base::now())}};
  if (!base::append_journal_text(queue_file_, base::dump_line(line, false) + "\n"))
    throw std::runtime_error("cannot append to the mail queue " + queue_file_.string());
}

bool EmailNotifier::send_trade_alert(const std::string& action, const std::string& symbol, double volume, double price,
                                     double sl, double tp, double pnl, const std::string& signal_id) {
  const std::string subject = action + " " + symbol + " @ " + two(price) + " " + signed_amount(pnl);
  return send(settings_.default_recipients, subject,
              trade_alert_html(action, symbol, volume, price, sl, tp, pnl, signal_id));
}

bool EmailNotifier::send_risk_alert(const std::string& alert_type, const Json& details) {
  return send(settings_.default_recipients, "RISK: " + alert_type, risk_alert_html(alert_type, details));
}

bool EmailNotifier::send_daily_summary(const std::string& date_str, const Json& stats) {
  const std::string subject =
      "Daily Summary " + date_str + " | P&L: " + signed_amount(base::json_num(stats, "net_pnl", 0.0));
  return send(settings_.default_recipients, subject, daily_summary_html(date_str, stats));
}

std::string signed_amount(double value) {
  // Negative zero passes the >= 0 test, and std::abs keeps it from printing a minus after the
  // plus.
  return value >= 0 ? "+" + base::format_fixed(std::abs(value), 2) : base::format_fixed(value, 2);
}

std::string trade_alert_html(const std::string& action, const std::string& symbol, double volume, double price,
                             double sl, double tp, double pnl, const std::string& signal_id) {
  // The volume is printed in its shortest form, since two fixed decimals would round a lot size
  // such as 0.125.
  std::string body = metric("Symbol", symbol) + metric("Volume", base::shortest_repr(volume)) +
                     metric("Price", two(price)) + metric("P&amp;L", signed_amount(pnl), amount_class(pnl));
  body += "<p style=\"font-size:12px;color:#888888;\">SL: " + two(sl) + " | TP: " + two(tp) + " | Signal: " +
          signal_id + "</p>";
  return document("Trade Alert: " + action, body, "Pelmora");
}

std::string risk_alert_html(const std::string& alert_type, const Json& details) {
  std::string body;
  // Details that are not an object add no boxes, but the alert page is still produced with its
  // title.
  if (details.is_object())
    for (auto it = details.begin(); it != details.end(); ++it)
      body += "<div class=\"alert\"><strong>" + it.key() + "</strong>: " + value_text(it.value()) + "</div>";
  return document("RISK ALERT: " + alert_type, body, "Pelmora Risk Monitor");
}

std::string daily_summary_html(const std::string& date_str, const Json& stats) {
  const double net = base::json_num(stats, "net_pnl", 0.0);
  // Kept as JSON so that a count given as text or as a number is shown as it came; a missing one
  // reads 0.
  const Json trades = stats.is_object() && stats.contains("total_trades") ? stats["total_trades"] : Json(0);
  const double win_rate = base::json_num(stats, "win_rate", 0.0);
  const double dd = base::json_num(stats, "drawdown_pct", 0.0);
  // win_rate is a fraction and drawdown_pct is already a percentage: 0.58 shows as 58%, while 3.2
  // shows as 3.2%.
  const std::string body = metric("Net P&amp;L", signed_amount(net), amount_class(net)) +
                           metric("Trades", value_text(trades)) +
                           metric("Win Rate", base::format_fixed(win_rate * 100.0, 0) + "%") +
                           metric("Max DD", base::format_fixed(dd, 1) + "%");
  return document("Daily Summary — " + date_str, body, "Pelmora");
}

std::filesystem::path email_queue_path() { return core::get_storage_root() / "data" / "notify" / "email_queue.ndjson"; }

EmailNotifier& email_notifier() {
  // Built on the first call, with the initialization guarded by the language. Later changes to the
  // environment have no effect on it.
  static EmailNotifier notifier(EmailSettings::from_env(), email_queue_path());
  return notifier;
}

Json email_health_probe() {
  const EmailSettings& s = email_notifier().settings();
  // The queue's lines, counted in one streaming pass (it may have grown large).
  long long queued = 0;
  if (std::ifstream in(email_notifier().queue_file(), std::ios::binary); in) {
    char buf[1 << 16];
    // Starting from a line break makes an empty file count as zero lines.
    char last = '\n';
    while (in) {
      in.read(buf, sizeof buf);
      // The last read usually hits the end and sets the fail state, yet gcount() still gives the
      // bytes it delivered.
      const std::streamsize n = in.gcount();
      for (std::streamsize i = 0; i < n; ++i) queued += buf[i] == '\n' ? 1 : 0;
      if (n > 0) last = buf[n - 1];
    }
    // Counts a last line that lacks its line break: "a\nb" has one break and counts as two.
    if (last != '\n') ++queued;
  }
  return Json{{"status", s.smtp_user.empty() ? "NOT_CONFIGURED" : "CONFIGURED"},
              {"smtp_host", s.smtp_host},
              {"from", s.smtp_user.empty() ? "(not set)" : s.smtp_user},
              {"recipients", s.default_recipients.empty() ? "(not set)" : s.default_recipients},
              {"queued_emails", queued}};
}

}  // namespace pelmora::maintenance
