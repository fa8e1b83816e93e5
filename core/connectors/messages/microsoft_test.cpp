// The Microsoft reader with injected tools: pages, overlap, refused items,
// the once-a-minute attempt stamp, an incomplete calendar and the mail
// record's own rules.
#include "connectors/messages/microsoft.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "connectors/messages/testing/spool_testing.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/errors.hpp"

namespace kavio::connectors::messages::microsoft {
namespace {

using nlohmann::ordered_json;

// A valid message received an hour before the 12:00 at which the tests' clock starts. Tests spoil
// single fields of it to reach the refusals.
ordered_json item(const std::string& id, const std::string& received = "2026-03-01T11:00:00Z") {
  return {{"id", id},
          {"conversationId", "conv-" + id},
          {"receivedDateTime", received},
          {"from", {{"emailAddress", {{"name", "Anna"}, {"address", "anna@x.example"}}}}},
          {"subject", "Re: " + id},
          {"body", {{"contentType", "text"}, {"content", "Body " + id}}},
          {"isDraft", false}};
}

// Runs poll against a real store with both tools replaced by recorders. A test sets mail_page and
// calendar, calls run(), then looks at the recorded calls and at what the store holds. The helpers
// take a connection of their own from open(), so they read what poll left behind rather than its
// open transaction.
class Microsoft : public testing::SpoolFixture {
 protected:
  void SetUp() override {
    SpoolFixture::SetUp();
    cfg_["microsoft"] = {{"account", "Owner@Example.com"}};
    auto con = open();
    // Both sources need a granted row, since poll treats a missing one as a refusal and would call
    // no tool.
    accounts::grant_if_undecided(con, "mail");
    accounts::grant_if_undecided(con, "calendar");
    con.commit();
    // The answers are read from the members at call time, so a test can change the page between
    // two runs without building the tools again.
    tools_.call = [this](store::Db&, const ordered_json&, const util::Clock&, const std::string& source,
                         const std::string& tool, const ordered_json& args) -> ordered_json {
      calls_.push_back({tool, args});
      if (tool == "microsoft_mail_page") {
        EXPECT_EQ(source, "mail");
        return mail_page;
      }
      EXPECT_EQ(tool, "microsoft_calendar");
      EXPECT_EQ(source, "calendar");
      return calendar;
    };
    // Returns the number of events, which makes run() the sum of new mail rows and mirrored
    // appointments.
    tools_.mirror = [this](store::Db&, const std::vector<std::string>& names, const std::string& start,
                           const std::string& end, const std::vector<ordered_json>& events, const std::string& zone,
                           const std::string& provider) -> long long {
      mirrored_.push_back({{"names", names}, {"start", start}, {"end", end}, {"events", events}, {"zone", zone},
                           {"provider", provider}});
      return static_cast<long long>(events.size());
    };
  }
  // A key that was not written yet gives a null JSON value, not an error.
  ordered_json state(const std::string& source) {
    auto con = open();
    auto v = store::kv_get(con, "microsoft.poll." + source);
    return v ? ordered_json::parse(*v) : ordered_json();
  }
  std::optional<store::Row> heartbeat() {
    auto con = open();
    return con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'microsoft'");
  }
  long long rows() {
    auto con = open();
    return *con.scalar_int("SELECT COUNT(*) FROM messages");
  }
  long long run() {
    auto con = open();
    return poll(con, cfg_, clock_, tools_);
  }

  // With these defaults both reads succeed and bring nothing: no next page, and a calendar view
  // that is complete. A test changes just the part it is about.
  ordered_json mail_page = {{"items", ordered_json::array()}, {"next", nullptr}};
  ordered_json calendar = {{"items", ordered_json::array()}, {"complete", true}};
  // Mail is polled before the calendar, so when both are read, entries 0 and 1 belong to the first
  // run and entry 2 is the mail call of the second.
  std::vector<std::pair<std::string, ordered_json>> calls_;
  std::vector<ordered_json> mirrored_;
  Tools tools_;
};

// The second pass gets m1 again because its window reaches back behind the first; the spool must
// recognise it, so one row is added and not two.
TEST_F(Microsoft, OverlappingPassesStoreAMessageOnce) {
  mail_page["items"] = {item("m1")};
  EXPECT_EQ(run(), 1);
  ASSERT_EQ(calls_.size(), 2u);
  // Without a stored state the window opens 72 hours back: from 12:00 on 1 March to 12:00 on 26
  // February.
  EXPECT_EQ(calls_[0].second, (ordered_json{{"since", "2026-02-26T12:00:00Z"}, {"cursor", ""}}));
  auto s = state("mail");
  EXPECT_EQ(s["since"], "2026-03-01T11:55:00Z");   // the pass began at 12:00, five minutes of overlap
  EXPECT_EQ(s["cycle"], "");
  EXPECT_EQ(s["cursor"], "");
  EXPECT_EQ(s["ok"], "2026-03-01T12:00:00Z");
  EXPECT_EQ(s["account"], "Owner@Example.com");

  clock_.advance({.seconds = 61});
  mail_page["items"] = {item("m1"), item("m2")};
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(calls_[2].second["since"], "2026-03-01T11:55:00Z");
  EXPECT_EQ(rows(), 2);
  auto con = open();
  // Found by its ending, as the id starts with the hash of the account.
  auto row = con.query_one("SELECT * FROM messages WHERE source_record_id LIKE '%:m1'");
  const std::string ident = identity("owner@example.com");
  EXPECT_EQ(ident, identity("Owner@Example.com"));
  EXPECT_EQ(row->get_text("source"), "mail");
  EXPECT_EQ(row->get_text("source_record_id"), "microsoft:" + ident + ":m1");
  EXPECT_EQ(row->get_text("provider_identity"), ident);
  EXPECT_EQ(row->get_text("chat_id"), ident + ":conv-m1");
  EXPECT_EQ(row->get_text("sender_raw"), "anna@x.example");
  EXPECT_EQ(row->get_text("sender_name"), "Anna");
  EXPECT_EQ(row->get_text("subject"), "Re: m1");
  EXPECT_EQ(row->get_int("is_bulk"), 0);
  auto hb = heartbeat();
  EXPECT_EQ(hb->get_text("last_ok"), "2026-03-01T12:01:01Z");
  EXPECT_TRUE(hb->is_null("last_error"));
}

// The draft costs its own row and nothing else: its neighbours are stored, and the cursor advances
// to the next page.
TEST_F(Microsoft, ADraftAmongThreeItemsStoresTwoAndMovesTheCursor) {
  ordered_json draft = item("d");
  draft["isDraft"] = true;
  mail_page = {{"items", {item("a"), draft, item("b")}}, {"next", "https://graph.example/page2"}};
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(rows(), 2);
  auto s = state("mail");
  EXPECT_EQ(s["cursor"], "https://graph.example/page2");
  // A next page keeps the pass open, so its start time and its window are carried over to the
  // following poll.
  EXPECT_EQ(s["cycle"], "2026-03-01T12:00:00Z");
  EXPECT_EQ(s["since"], "2026-02-26T12:00:00Z");
  EXPECT_EQ(heartbeat()->get_text("last_error"), "skipped_items:1");

  // Exactly the minimum interval, which is already enough for another attempt.
  clock_.advance({.seconds = 60});
  mail_page = {{"items", {item("c")}}, {"next", nullptr}};
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(calls_[2].second, (ordered_json{{"since", "2026-02-26T12:00:00Z"}, {"cursor", "https://graph.example/page2"}}));
  // Counted from the first page at 12:00, not from the last one at 12:01, which would have given
  // 11:56.
  EXPECT_EQ(state("mail")["since"], "2026-03-01T11:55:00Z");
}

// The one event is valid, so that the missing completeness alone keeps it from the mirror.
TEST_F(Microsoft, AnIncompleteCalendarViewDeletesNothing) {
  calendar = {{"items", {{{"id", "e1"}, {"start", {{"dateTime", "2026-03-02T09:00:00"}}},
                          {"end", {{"dateTime", "2026-03-02T10:00:00"}}}}}},
              {"complete", false}};
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(mirrored_.empty());
  auto hb = heartbeat();
  // The mail read succeeded in this pass, yet the failed calendar decides the heartbeat, and
  // last_ok stays at its starting value.
  EXPECT_EQ(hb->get_text("last_ok"), "1970-01-01T00:00:00Z");
  EXPECT_EQ(hb->get_text("last_error"), "read_failed:calendar");
  EXPECT_FALSE(state("calendar").contains("ok"));
  EXPECT_EQ(state("calendar")["attempt"], "2026-03-01T12:00:00Z");   // committed before the call

  // The minute must pass first, because the failed attempt left its stamp behind.
  clock_.advance({.seconds = 60});
  calendar["complete"] = true;
  EXPECT_EQ(run(), 1);
  ASSERT_EQ(mirrored_.size(), 1u);
  EXPECT_EQ(mirrored_[0]["names"], ordered_json::array({"Microsoft · Owner@Example.com"}));
  // The window moves with the clock: at 12:01 it runs from 72 hours back to seven days ahead.
  EXPECT_EQ(mirrored_[0]["start"], "2026-02-26T12:01:00Z");
  EXPECT_EQ(mirrored_[0]["end"], "2026-03-08T12:01:00Z");
  EXPECT_EQ(mirrored_[0]["provider"], "microsoft");
  EXPECT_EQ(mirrored_[0]["zone"], "UTC");
  EXPECT_EQ(mirrored_[0]["events"][0]["start"], "2026-03-02T09:00:00Z");
  // The earlier failure keeps its last_ok until a pass without failures.
  EXPECT_EQ(heartbeat()->get_text("last_ok"), "2026-03-01T12:01:00Z");
}

TEST_F(Microsoft, APollWithinAMinuteReadsNothing) {
  mail_page["items"] = {item("m1")};
  EXPECT_EQ(run(), 1);
  const auto before = calls_.size();
  // One second short of the interval. The new message m2 would be stored if the tool were called.
  clock_.advance({.seconds = 59});
  mail_page["items"] = {item("m2")};
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(calls_.size(), before);
  EXPECT_EQ(rows(), 1);
}

// An empty account stops the poll before any source is looked at; a missing permission row stops
// its own source and leaves the other running.
TEST_F(Microsoft, ReadingNeedsAnAccountAndAGrantedRow) {
  cfg_["microsoft"]["account"] = "";
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(calls_.empty());
  cfg_["microsoft"]["account"] = "owner@example.com";
  {
    // The inner block ends this connection before run() opens the next one.
    auto con = open();
    con.exec("DELETE FROM source_permissions WHERE source = 'mail'");
    con.commit();
  }
  mail_page["items"] = {item("m1")};
  EXPECT_EQ(run(), 0);
  // The first run returned before stamping an attempt, so the calendar is read here without
  // advancing the clock.
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].first, "microsoft_calendar");
  EXPECT_EQ(rows(), 0);
}

// The stored attempt equals the current time and would hold the poll back if it were honoured.
// That a call happens, and with the default window instead of 2020, shows that the whole state was
// dropped.
TEST_F(Microsoft, AStateOfAnotherAccountStartsAfresh) {
  {
    auto con = open();
    store::kv_set(con, "microsoft.poll.mail",
                  "{\"account\": \"old@example.com\", \"attempt\": \"2026-03-01T12:00:00Z\", \"since\": \"2020-01-01T00:00:00Z\"}");
    con.commit();
  }
  EXPECT_EQ(run(), 0);
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_[0].second["since"], "2026-02-26T12:00:00Z");
}

// The calendar still answers after mail has thrown, so the note names mail alone. The text of the
// exception does not reach the heartbeat.
TEST_F(Microsoft, AFailedMailReadIsNotedBySource) {
  tools_.call = [](store::Db&, const ordered_json&, const util::Clock&, const std::string&, const std::string& tool,
                   const ordered_json&) -> ordered_json {
    if (tool == "microsoft_calendar") return {{"items", ordered_json::array()}, {"complete", true}};
    throw std::runtime_error("connection_failed");
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(heartbeat()->get_text("last_error"), "read_failed:mail");
}

TEST_F(Microsoft, MailRecordsAndAppointments) {
  // The offset tests the conversion: 13:00 at +01:00 must come out as 12:00Z.
  ordered_json html = item("h", "2026-03-01T13:00:00+01:00");
  html["body"] = {{"contentType", "HTML"},
                  {"content", "<html><body><p>Hallo <b>Anna</b>,</p><div>bis &amp; morgen</div></body></html>"}};
  // Without a conversation the chat id falls back to the message id, and a null sender is treated
  // like an absent one.
  html.erase("conversationId");
  html["from"] = nullptr;
  auto rec = mail_record(html, "owner@example.com");
  // The inline tag around the name splits the sentence into lines, the entity is decoded, and the
  // upper-case content type still counts as HTML.
  EXPECT_EQ(rec["body"], "Hallo\nAnna\n,\nbis & morgen");
  EXPECT_EQ(rec["ts"], "2026-03-01T12:00:00Z");
  EXPECT_EQ(rec["sender_raw"], "");
  EXPECT_TRUE(rec["sender_name"].is_null());
  EXPECT_EQ(rec["chat_id"], identity("owner@example.com") + ":h");
  // Seven fractional digits and no offset: read as UTC, with the fraction dropped.
  EXPECT_EQ(mail_record(item("n", "2026-03-01T12:00:00.1234567"), "o")["ts"], "2026-03-01T12:00:00Z");

  ordered_json no_id = item("x");
  no_id.erase("id");
  ordered_json no_time = item("x");
  no_time.erase("receivedDateTime");
  ordered_json draft = item("x");
  draft["isDraft"] = true;
  for (const auto& bad : {no_id, no_time, draft}) {
    try {
      mail_record(bad, "o");
      // Reached when no exception was thrown; the dump tells which of the three items was
      // accepted.
      ADD_FAILURE() << bad.dump();
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid Microsoft message");
    }
  }

  ordered_json ev = {{"id", "e"}, {"subject", "Zahnarzt"}, {"location", {{"displayName", "Praxis"}}},
                     {"start", {{"dateTime", "2026-03-02T09:00:00.0000000"}, {"timeZone", "UTC"}}},
                     {"end", {{"dateTime", "2026-03-02T10:00:00.0000000"}, {"timeZone", "UTC"}}}};
  auto raw = calendar_raw(ev, "Microsoft · o");
  ASSERT_TRUE(raw);
  // Comparing the serialised text also fixes the order of the keys and the escaping of the middle
  // dot, which a field by field check would miss.
  EXPECT_EQ(util::json_text(*raw),
            "{\"uid\": \"e\", \"start\": \"2026-03-02T09:00:00Z\", \"end\": \"2026-03-02T10:00:00Z\", \"calendar_name\": "
            "\"Microsoft \\u00b7 o\", \"summary\": \"Zahnarzt\", \"provenance\": \"microsoft\", \"location\": \"Praxis\"}");
  ordered_json all_day = ev;
  all_day["isAllDay"] = true;
  // Midnight at both ends; the record must keep the dates and drop the times.
  all_day["start"]["dateTime"] = "2026-03-02T00:00:00.0000000";
  all_day["end"]["dateTime"] = "2026-03-03T00:00:00.0000000";
  EXPECT_EQ((*calendar_raw(all_day, "c"))["start"], "2026-03-02");
  EXPECT_EQ((*calendar_raw(all_day, "c"))["end"], "2026-03-03");
  ordered_json cancelled = ev;
  cancelled["isCancelled"] = true;
  ordered_json declined = ev;
  declined["responseStatus"] = {{"response", "declined"}};
  EXPECT_FALSE(calendar_raw(cancelled, "c"));
  EXPECT_FALSE(calendar_raw(declined, "c"));
}

}  // namespace
}  // namespace kavio::connectors::messages::microsoft
