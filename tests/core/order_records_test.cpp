// The order request and the execution report: field order, JSON forms, and
// reports passed on as written.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "core/order_records.hpp"
#include "support/test_support.hpp"

namespace PELMORA_UNITY_ID {
using namespace pelmora;
using namespace pelmora::core;

// Values that do not have a field's own form, such as a ticket "0", an order_id 88.0 or a retcode
// "DONE", must come back unchanged. The largest ticket, 18446744073709551615, is above the signed
// 64-bit limit of 9223372036854775807, so it would not survive as a long long.
TEST(ExecutionReportRecord, ReadAndWrittenBackByteForByte) {
  const char* const reports[] = {
      R"({"signal_id": "s1", "status": "FILLED", "action": "OPEN", "ticket": 100001, "order_id": 100001, "deal_id": 500001, "volume": 0.1, "fill_price": 2650.0, "retcode": 10009, "comment": "advisor-sim", "ts": "2027.01.15 08:00:01"})",
      R"({"status": "filled", "signal_id": 42, "ticket": "0", "order_id": 88.0, "latency_ms": 12.5, "reason": null, "intent_id": 5, "effective_param_snapshot": null, "note": {"a": [1, 2.0, "x"]}})",
      R"({"signal_id": "s2", "deal_id": "4242", "status": "WEIRD", "retcode": "DONE", "_completed_at": 5, "reconciliation_ok": "yes", "retries": 1.0})",
      R"({"x": 1, "signal_id": "s3", "status": "TIMEOUT", "reason": "EA_REPORT_INVALID_JSON", "ts": "2027-01-15T08:00:00.000000+00:00", "_completed_at": 1800000000.25, "ticket": 18446744073709551615})",
      R"({})",
  };
  for (const char* text : reports) {
    SCOPED_TRACE(text);
    Json j = Json::parse(text);
    // The expected text is the parsed report dumped again, so spacing in the source does not
    // count, but key order and the form of numbers do: 1.0 may not turn into 1.
    EXPECT_EQ(base::dump_line(ExecutionReport::from_json(j).to_json()), base::dump_line(j));
  }
  // Input that is not an object gives an empty report instead of an error.
  EXPECT_EQ(ExecutionReport::from_json(Json::array()).to_json(), Json::object());
}

TEST(ExecutionReportRecord, BuiltReportsInFieldOrderWithTheirForms) {
  // The guard holds the clock still, so a start 15 ms ago gives a latency of exactly 15 and ts is
  // a known text.
  pelmora::testing::ClockGuard clock;
  ExecutionReport r = ExecutionReport::made(ReportStatus::filled, "s", "ORDER_FILLED", base::now_epoch_ms() - 15);
  // Set first but written after retcode: a built report follows its field order, not the order of
  // assignment.
  r.intent_id = "i";
  r.retcode = 10009;
  r.ticket = 555;
  r.reconciliation_ok = true;
  r.completed_at = 1800000000.0;
  EXPECT_EQ(base::dump_line(r.to_json()),
            "{\"signal_id\": \"s\", \"status\": \"FILLED\", \"reason\": \"ORDER_FILLED\", \"latency_ms\": 15, "
            "\"ts\": \"2027-01-15T08:00:00.000000+00:00\", \"ticket\": 555, \"reconciliation_ok\": true, "
            "\"retcode\": 10009, \"intent_id\": \"i\", \"_completed_at\": 1800000000.0}");
  // Without a start time the latency is left out, not written as 0.
  EXPECT_FALSE(ExecutionReport::made(ReportStatus::acked, "s", "MOCK_EXECUTION").to_json().contains("latency_ms"));
}

TEST(ExecutionReportRecord, ReadersLookAtValuesKeptAsWritten) {
  auto r = ExecutionReport::from_json(
      Json::parse(R"({"status": "Rejected", "signal_id": 7, "reason": 12, "ticket": " 0 ", "deal_id": 9.7})"));
  // "Rejected" is not in the exact form the typed field takes, so the field stays empty and the
  // text is kept. status_value still recognises it without regard to case.
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.status_value(), ReportStatus::rejected);
  EXPECT_EQ(r.signal_id_text(), "7");
  EXPECT_EQ(r.reason_text(), "12");
  EXPECT_TRUE(r.ticket_missing());
  // The ticket " 0 " counts as missing once trimmed, so deal_id is used instead and 9.7 is cut to
  // 9.
  EXPECT_EQ(r.effective_ticket(), 9);

  // A ticket that is absent, null, false or zero in number or text counts as missing, and order_id
  // or deal_id then stands in: ticket 0 with deal_id 5 gives 5. A ticket of -4 is present but not
  // usable, and "x" is no number, so that case answers 0 without being missing.
  struct Case {
    const char* report;
    long long ticket;
    bool missing;
  } cases[] = {
      {R"({"ticket": 0, "deal_id": 5})", 5, true},      {R"({"ticket": "12", "order_id": 3})", 12, false},
      {R"({"ticket": -4, "order_id": "x"})", 0, false}, {R"({"order_id": 3})", 3, true},
      {R"({"ticket": false})", 0, true},                {R"({"ticket": "0.0"})", 0, true},
      {R"({"ticket": null, "deal_id": 1e3})", 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    auto rep = ExecutionReport::from_json(Json::parse(c.report));
    EXPECT_EQ(rep.effective_ticket(), c.ticket);
    EXPECT_EQ(rep.ticket_missing(), c.missing);
  }
}

TEST(ExecutionReportRecord, FieldsSetOnAReadReportKeepTheirPlaceOrGoLast) {
  auto r = ExecutionReport::from_json(Json::parse(R"({"signal_id": "s", "ticket": "0", "status": "FILLED", "deal_id": 77})"));
  r.intent_id = "i1";
  // A read report keeps the key order it came with, so a field set later has to be given its
  // place, which is the end.
  r.append_key("intent_id");
  // The value is worked out before the assignment: the text "0" is missing, so deal_id supplies
  // 77. Adding the key again below does not move it from second place.
  r.ticket = r.effective_ticket();  // replaces the text in its place
  r.append_key("ticket");
  r.completed_at = 5.5;
  r.append_key("_completed_at");
  EXPECT_EQ(base::dump_line(r.to_json()), "{\"signal_id\": \"s\", \"ticket\": 77, \"status\": \"FILLED\", "
                                          "\"deal_id\": 77, \"intent_id\": \"i1\", \"_completed_at\": 5.5}");
  ExecutionReport built;
  built.append_key("x");  // a built report keeps field order
  EXPECT_TRUE(built.key_order.empty());
}

TEST(ExecutionReportRecord, KeysPutByNameKeepTheirOrderAndForms) {
  ExecutionReport r;
  EXPECT_TRUE(r.empty());
  r.put("status", "HOLD");  // not a status word: kept as written, in its place
  r.put("reason", "R");
  r.put("ticket", "0");  // a text: kept as written
  r.put("ticket", 7);    // now in its field, in the same place
  // An unknown name with a null value is still a key, and it is written out as null.
  r.put("_multi_reports", nullptr);
  EXPECT_FALSE(r.empty());
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.status_text(), "HOLD");
  EXPECT_EQ(r.ticket, 7);
  EXPECT_EQ(base::dump_line(r.to_json()),
            "{\"status\": \"HOLD\", \"reason\": \"R\", \"ticket\": 7, \"_multi_reports\": null}");
  r.put("status", "FILLED");
  // The number replaces the 7 from before in the same place, and the typed field is emptied so
  // that the two cannot disagree.
  r.put("ticket", 7.5);  // a decimal is not a ticket's form: the field gives way
  EXPECT_FALSE(r.ticket);
  EXPECT_EQ(base::dump_line(r.to_json()),
            "{\"status\": \"FILLED\", \"reason\": \"R\", \"ticket\": 7.5, \"_multi_reports\": null}");

  // A report built field by field takes a new key after the keys it writes.
  pelmora::testing::ClockGuard clock;
  ExecutionReport made = ExecutionReport::made(ReportStatus::acked, "s", "MOCK_EXECUTION");
  // The lower-case word is kept as written where the status already stood, while status_value
  // still reads it as acked.
  made.put("status", "acked");
  made.put("note", 1);
  EXPECT_EQ(base::dump_line(made.to_json()),
            "{\"signal_id\": \"s\", \"status\": \"acked\", \"reason\": \"MOCK_EXECUTION\", "
            "\"ts\": \"2027-01-15T08:00:00.000000+00:00\", \"note\": 1}");
  EXPECT_EQ(made.status_value(), ReportStatus::acked);
  // Reading an object without keys gives the same emptiness as a report that was just constructed.
  EXPECT_TRUE(ExecutionReport::from_json(Json::object()).empty());
}

TEST(OrderRequestRecord, WrittenInFileOrderAndReadBack) {
  OrderRequest q;
  q.signal_id = "sig_1";
  q.intent_id = "i";
  q.symbol = "XAUUSD";
  q.action = "OPEN";
  q.side = "BUY";
  q.volume = 1.0;
  // Zeros that were set are written out, here and for the ticket, so a field left unset stays
  // distinct from one set to 0.
  q.sl_price = 0.0;
  q.tp_price = 2700.5;
  q.ticket = 0;
  q.signal = Json{{"side", "buy"}};
  q.ts = "t";
  q.effective_param_snapshot = Json{{"a", 1}};
  // Extra keys come after the named fields, so timeframe ends the line.
  q.extra["timeframe"] = "M5";
  const std::string text = base::dump_line(q.to_json());
  EXPECT_EQ(text,
            "{\"signal_id\": \"sig_1\", \"intent_id\": \"i\", \"symbol\": \"XAUUSD\", \"action\": \"OPEN\", \"side\": "
            "\"BUY\", \"volume\": 1.0, \"sl_price\": 0.0, \"tp_price\": 2700.5, \"ticket\": 0, \"signal\": {\"side\": "
            "\"buy\"}, \"ts\": \"t\", \"effective_param_snapshot\": {\"a\": 1}, \"timeframe\": \"M5\"}");
  OrderRequest back = OrderRequest::from_json(Json::parse(text));
  // Reading and writing again must give the same text, which also shows that the extra key
  // survives the round trip.
  EXPECT_EQ(base::dump_line(back.to_json()), text);
  EXPECT_EQ(back.action_value(), Action::open);
  EXPECT_EQ(back.side_value(), Side::buy);

  // A position-book request read as written: volume as an integer, a ticket as text.
  const char* book = R"({"signal_id": "s", "action": "CLOSE_TICKET", "volume": 1, "ticket": "9", "reason": "auto"})";
  OrderRequest other = OrderRequest::from_json(Json::parse(book));
  EXPECT_EQ(base::dump_line(other.to_json()), base::dump_line(Json::parse(book)));
  EXPECT_EQ(other.action_value(), Action::close_ticket);
  // The volume 1 is an integer, not the decimal form the field takes, so the field stays empty and
  // the value is written back as 1 instead of 1.0.
  EXPECT_FALSE(other.volume);
}

}  // namespace PELMORA_UNITY_ID
