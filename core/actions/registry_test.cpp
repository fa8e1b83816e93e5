/*
 * Checks the registry through its public functions only, with no fixture and no state carried
 * between tests. Small builders make parameter sets, and the tests vary one part of them at a
 * time. Refusals are compared by their full text through refusal, where an empty string means the
 * call was accepted, so rewording a message in the registry means changing the table here. Further
 * tests cover normalised output, calendar spans with and without limits, targets and address
 * literals.
 */
#include "actions/registry.hpp"

#include <gtest/gtest.h>

#include "tobrin/types/jid.h"

using nlohmann::ordered_json;
namespace reg = kavio::actions::registry;

namespace {

// The phone server part as the client library's constants table names it.
std::string pn() { return "@" + tobrin::types::PhoneServer(); }

// Catches only ActionValidationError. Any other exception, such as a JSON type error, escapes and
// fails the running test instead of passing for a refusal.
std::string refusal(const std::string& type, const ordered_json& params,
                    const std::optional<reg::Limits>& limits = std::nullopt) {
  try {
    reg::validate_params(type, params, limits);
  } catch (const reg::ActionValidationError& e) {
    return e.what();
  }
  // Accepted. No refusal has an empty message, so the two outcomes can't be confused.
  return "";
}

// Has the accepted shape of a schema hash: 64 lower-case hex digits. The table uses 64 capital
// "A"s to show that case matters.
const std::string HASH(64, 'a');

// Starts from a valid call and lays over on top, key by key. An override of null leaves the key in
// place with no value, which the registry treats as missing. mcp({}) passes a null JSON value,
// which has nothing to iterate, so the valid call stays unchanged.
ordered_json mcp(ordered_json over) {
  ordered_json p{{"connection_id", "notes"}, {"tool", "add"}, {"schema_hash", HASH}, {"arguments", ordered_json::object()}};
  for (auto it = over.begin(); it != over.end(); ++it) p[it.key()] = it.value();
  return p;
}

// Valid apart from the body, so a refusal in the length cases can only come from the body.
ordered_json wa(const std::string& body) {
  return {{"account_id", "4915100000001" + pn()},
          {"recipient_jid", "4915100000002" + pn()},
          {"body", body},
          {"source_ref", "message:1"}};
}

// The sender has blanks and capitals on purpose; a later test expects it back trimmed and in lower
// case.
ordered_json unsub(const std::string& method, const std::string& endpoint) {
  return {{"sender", " News@Example.ORG "}, {"method", method}, {"endpoint", endpoint}};
}

// Counts from 1, because 0 is refused as an id. The table uses 200 and 201 to test both sides of
// the limit.
ordered_json ids(int n) {
  ordered_json a = ordered_json::array();
  for (int i = 1; i <= n; ++i) a.push_back(i);
  return a;
}

// Covers case, surrounding blanks, underscores and the longer alias of code.change. scope_for and
// default_policy_for take the loose spellings too, since they go through the same normalisation.
TEST(Registry, NormalisesTypeNames) {
  EXPECT_EQ(reg::normalize_action_type(" EMAIL_SEND "), "email.send");
  EXPECT_EQ(reg::normalize_action_type("Email.Send"), "email.send");
  EXPECT_EQ(reg::normalize_action_type("code_change_request"), "code.change");
  EXPECT_EQ(reg::scope_for("code.change"), "code");
  EXPECT_EQ(reg::default_policy_for("calendar_cancel"), "notify_grace");
  try {
    reg::normalize_action_type(" Calendar_Delete");
    FAIL();
  } catch (const reg::ActionValidationError& e) {
    // The text names the type as normalised, trimmed and dotted, not as it was passed in.
    EXPECT_STREQ(e.what(), "unknown action type: calendar.delete");
  }
  // The count and both ends of the table are fixed here, so adding a type, or moving the first or
  // last one, has to be reflected in these lines.
  ASSERT_EQ(reg::ACTION_TYPES().size(), 12u);
  EXPECT_EQ(reg::ACTION_TYPES().front().name, "mcp.call");
  EXPECT_EQ(reg::ACTION_TYPES().back().name, "code.merge");
}

// One row for each rule, with the exact text expected. Where the parameters break more than one
// rule, the order of checks in validate_params decides which message appears, so reordering those
// checks can change results here.
TEST(Registry, RefusalsAndPassesAsATable) {
  struct Case {
    const char* what;
    std::string type;
    ordered_json params;
    std::string message;   // "" passes
  };
  // Exactly at the limit and accepted; the next row adds one byte and is refused.
  const std::string body16k(16000, 'x');
  // With one "x" added this is 16,001 bytes but only 8,001 characters, so its refusal shows that
  // the limit counts bytes.
  std::string umlauts;
  for (int i = 0; i < 8000; ++i) umlauts += "\xc3\xa4";   // 16,000 bytes, 8,000 characters
  const std::vector<Case> cases = {
      {"not a mapping", "email.send", ordered_json::array(), "action params must be a mapping"},
      {"missing key", "email.send", {{"to", "a@b.c"}, {"subject", " "}, {"body", "x"}}, "email.send requires subject"},
      {"null key", "email.send", {{"to", nullptr}, {"subject", "s"}, {"body", "x"}}, "email.send requires to"},
      {"empty list counts as present", "email.send", {{"to", ordered_json::array()}, {"subject", "s"}, {"body", "x"}},
       "email.send requires at least one recipient"},
      {"blank list item", "email.send", {{"to", {"a@b.c", " "}}, {"subject", "s"}, {"body", "x"}},
       "email.send requires at least one recipient"},
      {"recipient a number", "email.send", {{"to", 5}, {"subject", "s"}, {"body", "x"}}, "email.send requires a recipient"},
      {"mcp arguments {} present", "mcp.call", mcp({}), ""},
      {"mcp without tool", "mcp.call", mcp({{"tool", nullptr}}), "mcp.call requires tool"},
      {"mcp arguments a list", "mcp.call", mcp({{"arguments", {1}}}), "MCP arguments must be a bounded object"},
      {"mcp arguments too big", "mcp.call", mcp({{"arguments", {{"x", std::string(100000, 'y')}}}}),
       "MCP arguments must be a bounded object"},
      {"mcp bad connection", "mcp.call", mcp({{"connection_id", "Notes"}}), "Invalid MCP connection"},
      {"mcp bad hash", "mcp.call", mcp({{"schema_hash", std::string(64, 'A')}}), "MCP action requires the reviewed schema hash"},
      {"mcp long tool", "mcp.call", mcp({{"tool", std::string(129, 't')}}), "Invalid MCP tool"},
      {"whatsapp 16,000 bytes", "whatsapp.send", wa(body16k), ""},
      {"whatsapp one byte more", "whatsapp.send", wa(body16k + "x"), "whatsapp.send body is too long"},
      {"whatsapp fewer characters, too many bytes", "whatsapp.send", wa(umlauts + "x"), "whatsapp.send body is too long"},
      {"whatsapp group recipient", "whatsapp.send",
       {{"account_id", "4915100000001" + pn()}, {"recipient_jid", "12345-678@g.us"}, {"body", "x"}, {"source_ref", "m"}},
       "whatsapp.send requires a direct phone JID"},
      {"whatsapp bad account", "whatsapp.send",
       {{"account_id", "1234" + pn()}, {"recipient_jid", "4915100000002" + pn()}, {"body", "x"}, {"source_ref", "m"}},
       "whatsapp.send requires a paired account id"},
      {"promise ids [true]", "promise.archive", {{"promise_ids", {true}}, {"reason", "done"}},
       "promise.archive requires a bounded list of promise ids"},
      {"promise ids [0]", "promise.archive", {{"promise_ids", {0}}, {"reason", "done"}},
       "promise.archive requires a bounded list of promise ids"},
      {"promise ids []", "promise.archive", {{"promise_ids", ordered_json::array()}, {"reason", "done"}},
       "promise.archive requires a bounded list of promise ids"},
      {"promise ids 201", "promise.archive", {{"promise_ids", ids(201)}, {"reason", "done"}},
       "promise.archive requires a bounded list of promise ids"},
      {"promise ids 200", "promise.archive", {{"promise_ids", ids(200)}, {"reason", "done"}}, ""},
      {"unsubscribe method", "email.unsubscribe", unsub("post", "https://example.org/u"),
       "email.unsubscribe method must be one of ('one_click', 'mailto')"},
      {"unsubscribe blank in endpoint", "email.unsubscribe", unsub("one_click", "https://example.org/a b"),
       "email.unsubscribe endpoint contains illegal characters"},
      {"unsubscribe wrong scheme", "email.unsubscribe", unsub("one_click", "http://example.org/u"),
       "email.unsubscribe one_click endpoint must start with https://"},
      {"unsubscribe mailto scheme", "email.unsubscribe", unsub("mailto", "https://example.org/u"),
       "email.unsubscribe mailto endpoint must start with mailto:"},
      {"unsubscribe private literal", "email.unsubscribe", unsub("one_click", "https://192.168.1.4/u"),
       "email.unsubscribe endpoint points at a non-public address (192.168.1.4)"},
      {"unsubscribe loopback v6", "email.unsubscribe", unsub("one_click", "https://[::1]:8443/u"),
       "email.unsubscribe endpoint points at a non-public address (::1)"},
      {"unsubscribe .local", "email.unsubscribe", unsub("one_click", "https://printer.local/u"),
       "email.unsubscribe endpoint points at a local host (printer.local)"},
      {"unsubscribe no host", "email.unsubscribe", unsub("one_click", "https:///u"), "email.unsubscribe endpoint has no host"},
      {"unsubscribe host name is not resolved", "email.unsubscribe", unsub("one_click", "https://intranet.example.org/u"), ""},
      {"update changes a list", "calendar.update", {{"event_ref", "event:1"}, {"changes", {1}}, {"reason", "r"}},
       "calendar.update changes must be a mapping"},
      {"plan update summary only", "calendar.update",
       {{"event_ref", "plan_event:abc"}, {"changes", {{"summary", "x"}}}, {"reason", "r"}}, ""},
      {"plan update location", "calendar.update",
       {{"event_ref", "plan_event:abc"}, {"changes", {{"location", "x"}}}, {"reason", "r"}},
       "a plan-mirror update changes only ['description', 'end', 'start', 'summary']"},
      {"plan update start only", "calendar.update",
       {{"event_ref", "plan_event:abc"}, {"changes", {{"start", "2030-01-01T10:00:00+01:00"}}}, {"reason", "r"}},
       "a plan-mirror update moves start and end together"},
      {"plan cancel needs no changes", "calendar.cancel", {{"event_ref", "plan_event:abc"}, {"summary", "s"}, {"reason", "r"}}, ""},
      {"plan cancel malformed", "calendar.cancel", {{"event_ref", "plan_event:a/b"}, {"summary", "s"}, {"reason", "r"}},
       "malformed plan event id in 'plan_event:a/b'"},
      {"plan mirror date", "calendar.create",
       {{"summary", "s"}, {"start", "2030-01-01T10:00:00Z"}, {"end", "2030-01-01T11:00:00Z"}, {"plan_mirror", "01/02/2030"}},
       "plan_mirror must be the plan's local date (YYYY-MM-DD)"},
      {"plan mirror names a calendar", "calendar.create",
       {{"summary", "s"}, {"start", "2030-01-01T10:00:00Z"}, {"end", "2030-01-01T11:00:00Z"}, {"plan_mirror", "2030-01-01"},
        {"calendar", "Work"}},
       "a plan-mirror entry goes to the plan calendar; it names no other"},
      {"date alone has no offset", "calendar.create", {{"summary", "s"}, {"start", "2030-01-01"}, {"end", "2030-01-02T00:00:00Z"}},
       "calendar entry times must carry a timezone offset"},
      {"unreadable start", "calendar.create", {{"summary", "s"}, {"start", "tomorrow"}, {"end", "2030-01-02T00:00:00Z"}},
       "calendar entry needs a readable start and end time"},
      {"end before start", "calendar.create",
       {{"summary", "s"}, {"start", "2030-01-01T10:00:00Z"}, {"end", "2030-01-01T10:00:00Z"}},
       "calendar entry must end after it starts"},
  };
  // EXPECT_EQ lets the loop go on after a failure, so one run reports every wrong row, each
  // labelled with its what text.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.type, c.params), c.message) << c.what;
}

// Looks at what validate_params returns, not at what it refuses: trimmed text, the renamed key,
// and values brought to one form.
TEST(Registry, NormalisedParametersAreANewMapping) {
  const ordered_json code{{"title", " Fix "}, {"body", "make it so"}};
  const auto v = reg::validate_params("code.change", code);
  // The request came in under "body"; the result carries it as "request" only.
  EXPECT_EQ(v["request"], "make it so");
  EXPECT_EQ(v["title"], "Fix");
  EXPECT_FALSE(v.contains("body"));
  EXPECT_EQ(code["title"], " Fix ") << "the caller's mapping is untouched";

  // Method and endpoint are both padded and in capitals. The method is folded to lower case, but
  // the endpoint is only trimmed, since its scheme is compared without regard to case.
  const auto u = reg::validate_params("email.unsubscribe", unsub(" MAILTO ", " MAILTO:list@example.org?subject=stop "));
  EXPECT_EQ(u["sender"], "news@example.org");
  EXPECT_EQ(u["method"], "mailto");
  EXPECT_EQ(u["endpoint"], "MAILTO:list@example.org?subject=stop") << "stored as written";
  EXPECT_EQ(reg::validate_params("email.unsubscribe", unsub("one_click", "HTTPS://Example.org/U"))["endpoint"],
            "HTTPS://Example.org/U");

  // The padded ref still counts as a plan event, so the stricter rules for changes apply. Start
  // and end have different offsets: 07:00 and 10:30 in UTC, which is a valid order.
  const auto m = reg::validate_params(
      "calendar.update",
      {{"event_ref", " plan_event:x1 "},
       {"changes", {{"start", "2030-05-02T09:00+02:00"}, {"end", "2030-05-02T10:30Z"}, {"summary", 7}}},
       {"reason", "moved"}});
  EXPECT_EQ(m["event_ref"], "plan_event:x1");
  // The input had no seconds; the written form adds them and keeps the offset.
  EXPECT_EQ(m["changes"]["start"], "2030-05-02T09:00:00+02:00");
  EXPECT_EQ(m["changes"]["end"], "2030-05-02T10:30:00Z");
  // A number among the changes is turned into text.
  EXPECT_EQ(m["changes"]["summary"], "7");
}

// Each row gives both inputs, the limits, both expected texts and the disposition, so a row tests
// the written form as well as the decision to clamp.
TEST(Registry, CalendarSpanTable) {
  struct Case {
    std::string start, end;
    std::optional<reg::Limits> limits;
    std::string want_start, want_end, disposition;
  };
  // At most 480 minutes; a longer entry is cut to 60 from its start.
  const reg::Limits model{480, 60};
  // In row order: 540 minutes exceed 480, so the end moves to 10:00. Without limits the same span
  // stays. Two whole days from midnight are exempt. One hour on the clock is three hours in UTC.
  // Blanks are trimmed, while "+00:00" and the fraction survive. Zero limits mean 480 and 60, so
  // twelve hours shrink to one.
  const std::vector<Case> cases = {
      {"2026-10-04T09:00:00+02:00", "2026-10-04T18:00:00+02:00", model, "2026-10-04T09:00:00+02:00",
       "2026-10-04T10:00:00+02:00", "clamped"},
      {"2026-10-04T09:00:00+02:00", "2026-10-04T18:00:00+02:00", std::nullopt, "2026-10-04T09:00:00+02:00",
       "2026-10-04T18:00:00+02:00", "kept"},
      {"2026-10-04T00:00:00+02:00", "2026-10-06T00:00:00+02:00", model, "2026-10-04T00:00:00+02:00",
       "2026-10-06T00:00:00+02:00", "kept"},
      {"2026-10-04T17:30+02:00", "2026-10-04T18:30Z", std::nullopt, "2026-10-04T17:30:00+02:00", "2026-10-04T18:30:00Z",
       "kept"},
      {" 2026-10-04T18:30Z ", "2026-10-04T19:00:00.250000+00:00", std::nullopt, "2026-10-04T18:30:00Z",
       "2026-10-04T19:00:00.250000+00:00", "kept"},
      {"2026-10-04T08:00:00Z", "2026-10-04T20:00:00Z", reg::Limits{0, 0}, "2026-10-04T08:00:00Z", "2026-10-04T09:00:00Z",
       "clamped"},
  };
  for (const auto& c : cases) {
    auto [s, e, d] = reg::calendar_span(c.start, c.end, c.limits);
    EXPECT_EQ(s, c.want_start) << c.start;
    EXPECT_EQ(e, c.want_end) << c.end;
    EXPECT_EQ(d, c.disposition) << c.start << " " << c.end;
  }
  // The same clamping through validate_params, which must pass the limits on and record that the
  // end was moved.
  const auto clamped = reg::validate_params(
      "calendar.create", {{"summary", "Long"}, {"start", "2026-10-04T09:00:00+02:00"}, {"end", "2026-10-04T18:00:00+02:00"}},
      model);
  EXPECT_EQ(clamped["span_disposition"], "clamped");
}

TEST(Registry, TargetsAndPublicAddresses) {
  // Subject and body are left out: target_for needs only the target key and doesn't check the
  // required ones.
  EXPECT_EQ(reg::target_for("email.send", {{"to", {"a@x.org", "b@x.org"}}}), "a@x.org,b@x.org");
  // The target of memory.note is "domain", which isn't a required key; its absence gives "", not a
  // refusal.
  EXPECT_EQ(reg::target_for("memory.note", {{"body", "b"}}), "");
  EXPECT_EQ(reg::target_for("calendar.create", {{"calendar", ""}}), "");
  EXPECT_EQ(reg::target_for("whatsapp.send", {{"recipient_jid", "49151" + pn()}}), "49151" + pn());
  // Covers several special-purpose blocks in both address families. The last entry is an IPv4
  // address mapped into IPv6, which must be judged by the private address inside it.
  for (const char* host : {"10.1.2.3", "127.0.0.1", "169.254.1.1", "172.16.0.1", "224.0.0.1", "240.0.0.1", "0.0.0.0",
                           "fe80::1", "fc00::1", "ff02::1", "::", "::ffff:10.0.0.1"})
    EXPECT_TRUE(reg::non_public_ip_literal(host)) << host;
  // Ordinary public addresses, and a host name: a name isn't an IP literal, so the answer is
  // false.
  for (const char* host : {"93.184.216.34", "2606:4700:4700::1111", "example.org", "8.8.8.8"})
    EXPECT_FALSE(reg::non_public_ip_literal(host)) << host;
}

}  // namespace
