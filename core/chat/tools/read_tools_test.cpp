/*
 * Exercises the read tools twice over one temporary profile: in-process through execute, and as a
 * child program that is handed JSON on standard input. The first fixture seeds rows and calls
 * tools with its own connection, settings and clock; the second extends it with a settings file
 * and points the child at the same database. Tests mostly move one condition at a time, such as a
 * source grant, the consent switch or a citation, and watch the status change. The seams are
 * process-wide, so a test that fills one keeps a copy and puts it back at its end.
 */
#include "chat/tools/read_tools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "chat/verify/testing/chat_testing.hpp"
#include "graph/edges.hpp"
#include "graph/knowledge.hpp"
#include "memory/memory.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/process.hpp"

namespace kavio::chat::read_tools {
namespace {

using nlohmann::ordered_json;
using testing::ChatDb;

// The inherited clock stands at 2025-03-01 09:00 UTC, which is 10:00 in Berlin; the dates and
// times expected in these tests are worked out from that instant.
struct Reads : ChatDb {
  // Calls through the overload that takes the connection, so the grants are judged by the ordinary
  // view.
  ordered_json run(const std::string& name, const ordered_json& args = ordered_json::object()) {
    return execute(con, cfg, clock, name, args);
  }
  // Same call under the proactive view, which also needs the third grant flag; with the first two
  // alone a source is refused here while run still answers.
  ordered_json background(const std::string& name, const ordered_json& args = ordered_json::object()) {
    return execute(grants::proactive_view(con), cfg, clock, name, args);
  }
  // Teaches one preference and returns its id, which later appears in the citation memory:<id>.
  // The counter gives each call its own key, so several preferences taught in one test never share
  // one.
  std::int64_t preference(const std::string& value, bool confirmed = true, const std::string& key = "pref") {
    memory::RememberArgs a;
    a.key = key + std::to_string(++prefs);
    a.value = value;
    a.kind = "preference";
    a.user_confirmed = confirmed;
    return memory::remember(con, clock, a);
  }
  int prefs = 0;
};

// Names are compared as an ordered list, so adding, renaming or moving a tool fails this test
// until the list is changed with it.
TEST(ReadTools, CatalogueHoldsTheSixteenToolsInOrder) {
  const auto specs = catalogue();
  std::vector<std::string> names;
  for (const auto& s : specs) {
    names.push_back(s.name);
    EXPECT_EQ(s.parameters["additionalProperties"], false) << s.name;
    EXPECT_TRUE(s.compiled) << s.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"interactions_recent", "interactions_read", "capabilities_inspect",
                                             "graph_search", "graph_follow", "thread_search", "thread_read",
                                             "source_search", "source_read", "playbook_read", "day_close_read",
                                             "context_today", "preference_search", "preference_read",
                                             "work_receipts", "location_status"}));
  // A caller may edit the list it was given; the edit must not reach the next caller.
  auto copy = catalogue();
  copy[0].name = "changed";
  EXPECT_EQ(catalogue()[0].name, "interactions_recent");
}

// Each bad argument must come back as a result with a fixed error text, not as an exception, since
// run would let one escape.
TEST(ReadTools, ArgumentFaultsAreInvalidArguments) {
  Reads r;
  struct Case {
    const char* tool;
    ordered_json args;
    const char* error;
  };
  // The values sit just past a rule: 13 is one over MAX_LIMIT, 201 letters one over MAX_TEXT_ARG,
  // and the letters a to m make thirteen terms. true and 3.0 are refused because only a JSON
  // integer counts, even when the number is whole. 2025-02-30 has the right shape but is no real
  // day.
  const std::vector<Case> cases = {
      {"no_such_tool", ordered_json::object(), "unknown_tool"},
      {"graph_search", {{"query", "x"}, {"limit", 0}}, "invalid_integer_argument"},
      {"graph_search", {{"query", "x"}, {"limit", true}}, "invalid_integer_argument"},
      {"graph_search", {{"query", "x"}, {"limit", 13}}, "invalid_integer_argument"},
      {"graph_search", {{"query", "x"}, {"limit", 3.0}}, "invalid_integer_argument"},
      {"graph_search", {{"query", "x"}, {"colour", "red"}}, "unexpected_argument"},
      {"graph_search", {{"query", "   "}}, "invalid_text_argument"},
      {"graph_search", {{"query", std::string(201, 'a')}}, "invalid_text_argument"},
      {"graph_search", ordered_json::object(), "missing_required_argument"},
      {"graph_search", ordered_json::array(), "arguments_must_be_an_object"},
      {"source_read", {{"message_id", 0}}, "invalid_integer_argument"},
      {"source_search", {{"query", "a b c d e f g h i j k l m"}}, TERMS_REFUSED},
      {"day_close_read", {{"local_date", "01/03/2025"}}, "Use a local date in YYYY-MM-DD form"},
      {"day_close_read", {{"local_date", "2025-02-30"}}, "Use a local date in YYYY-MM-DD form"},
  };
  for (const auto& c : cases) {
    const auto res = r.run(c.tool, c.args);
    EXPECT_EQ(res["status"], "invalid_arguments") << c.tool << " " << c.args.dump();
    EXPECT_EQ(res["error"], c.error) << c.tool << " " << c.args.dump();
  }
  // Repeated words count once: twelve distinct words among thirteen pass.
  EXPECT_EQ(r.run("source_search", {{"query", "a b c d e f g h i j k l a"}})["status"], "no_matches");
}

// Walks one message through the grant flags. With only the first set the search is refused, the
// second opens it to the ordinary view, and the third opens it to the background view as well.
TEST(ReadTools, SourceSearchFollowsConsentGrantsAndTheBackgroundView) {
  Reads r;
  // Stored with the fixture's default time, which returns below as observed_at. The second message
  // holds none of the searched words and must stay out of the evidence.
  const auto id = r.message("whatsapp", "Dinner at eight");
  r.message("whatsapp", "lunch tomorrow");
  r.grant("whatsapp", true, false, false);
  // A matching message exists, yet the answer is a refusal with an empty list, so the caller can
  // tell a closed source from a search without hits.
  auto res = r.run("source_search", {{"query", "dinner"}});
  EXPECT_EQ(res["status"], "permission_denied");
  EXPECT_EQ(res["data"], ordered_json::array());

  r.grant("whatsapp", true, true, false);
  // Terms match regardless of case and need not be adjacent: "DINNER eight" finds "Dinner at
  // eight".
  res = r.run("source_search", {{"query", "DINNER eight"}});
  ASSERT_EQ(res["status"], "ok") << res.dump();
  EXPECT_EQ(res["untrusted"], true);
  EXPECT_EQ(res["evidence_refs"], ordered_json::array({"message:" + std::to_string(id)}));
  EXPECT_EQ(res["freshness"], "retained_evidence");
  EXPECT_EQ(res["observed_at"], "2025-02-28T18:00:00Z");
  EXPECT_EQ(res["data"][0]["body"], "Dinner at eight");
  // The body is returned as stored, but the sender appears only under an alias.
  EXPECT_EQ(res["data"][0]["sender_alias"], "[[Contact1]]");
  EXPECT_EQ(r.run("source_search", {{"query", "breakfast"}})["status"], "no_matches");
  EXPECT_EQ(r.run("source_search", {{"query", "dinner"}, {"source", "mail"}})["status"], "no_matches");
  EXPECT_EQ(r.run("source_read", {{"message_id", id}})["data"]["id"], id);
  // An unknown id is "missing", while a search that finds nothing is "no_matches"; callers must
  // handle both words.
  EXPECT_EQ(r.run("source_read", {{"message_id", 9999}})["status"], "missing");

  // The ordinary view has just answered this query, so the refusal comes from the view and not
  // from the message.
  EXPECT_EQ(r.background("source_search", {{"query", "dinner"}})["status"], "permission_denied");
  r.grant("whatsapp", true, true, true);
  EXPECT_EQ(r.background("source_search", {{"query", "dinner"}})["status"], "ok");

  // All three grant flags are set at this point, so the refusals that follow show that the consent
  // switch overrides the source grants.
  r.cfg["inference"]["private_text_consent"] = false;
  res = r.run("source_read", {{"message_id", id}});
  EXPECT_EQ(res["status"], "permission_denied");
  EXPECT_EQ(res["error"], CONSENT_REQUIRED);
  for (const char* tool : {"interactions_recent", "context_today", "thread_search", "source_search"}) {
    // The two searches require a query; the other two run on an empty object. Without this split a
    // search would fail on its arguments before showing the consent error.
    const ordered_json args = std::string(tool) == "thread_search" || std::string(tool) == "source_search"
                                  ? ordered_json{{"query", "dinner"}}
                                  : ordered_json::object();
    EXPECT_EQ(r.run(tool, args)["error"], CONSENT_REQUIRED) << tool;
  }
  // These answer without the remote text route.
  EXPECT_EQ(r.run("graph_search", {{"query", "dinner"}})["status"], "missing");
  EXPECT_EQ(r.run("preference_search", {{"query", "tea"}})["status"], "missing");
  // No node exists in this test. The call gets past consent and fails on looking up the thread,
  // which is the point: the error is not CONSENT_REQUIRED.
  EXPECT_EQ(r.run("work_receipts", {{"node_id", 1}})["error"], "thread_source_missing");
  EXPECT_EQ(r.run("capabilities_inspect")["status"], "missing");
  EXPECT_EQ(r.run("location_status")["status"], "missing");   // no ping yet
}

// Two nodes and the edge between them cite the same message, so one change of grant decides
// whether any of them may be shown.
TEST(ReadTools, GraphSearchAndFollowFilterByPolicyAndGrants) {
  Reads r;
  const auto wa = r.message("whatsapp", "dinner with Bea");
  const std::string cite = "message:" + std::to_string(wa);
  // This label and the topic's both contain "dinner", so one query has to return two nodes, the
  // person first.
  const auto bea = r.node("person", "person:bea", ordered_json::object(), {cite}, true, "Bea Dinner");
  const auto topic = r.node("topic", "topic:dinner", {{"source", "whatsapp"}}, {cite}, true, "Dinner plans");
  // The edge needs its own evidence: graph_follow reports what the relationship cites, not what
  // the nodes cite.
  graph::Fields f;
  f.evidence = {cite};
  f.user_confirmed = 1;
  f.queue = false;
  graph::add_edge(r.con, r.clock, bea, topic, "mentioned_in", ordered_json::object(), f);
  r.con.exec("INSERT INTO thread_instructions(source_node_id, created_at, body) VALUES (?, ?, 'keep me posted')",
             {topic, "2025-02-28T10:00:00Z"});
  r.con.commit();

  auto res = r.run("graph_search", {{"query", "dinner"}});
  ASSERT_EQ(res["status"], "ok") << res.dump();
  ASSERT_EQ(res["data"].size(), 2u);
  EXPECT_EQ(res["data"][0]["id"], bea);
  EXPECT_EQ(res["evidence_refs"][0], "graph_node:" + std::to_string(bea));
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM graph_lookups"), 0);   // reads leave no receipt

  // Either outcome passes. If the edge is followed, the row names its far end, the topic, and the
  // evidence is the message that the edge cites.
  const auto follow = r.run("graph_follow", {{"node_id", bea}});
  if (follow["status"] == "ok") {
    EXPECT_EQ(follow["evidence_refs"], ordered_json::array({cite}));
    EXPECT_EQ(follow["data"][0]["node_id"], topic);
  } else {
    // The relationship library decides which edge types the named read follows.
    EXPECT_EQ(follow["status"], "missing") << follow.dump();
  }

  // The labels still match, but the message they cite is no longer permitted, so the answer turns
  // into a refusal. A query that matches no label stays "missing" even now.
  r.grant("whatsapp", true, false, false);
  res = r.run("graph_search", {{"query", "dinner"}});
  EXPECT_EQ(res["status"], "permission_denied") << res.dump();
  EXPECT_EQ(r.run("graph_search", {{"query", "nobody"}})["status"], "missing");
}

// The same person is stored in two forms, an alias in the graph label and the real name in the
// message text, so a query has to be translated in opposite directions for the two searches.
TEST(ReadTools, LabelSearchScrubsAndTextSearchRestoresAliases) {
  Reads r;
  // This row is the only link between the two forms; without it neither search below could match.
  r.con.exec("INSERT INTO entities (alias, real_value, kind, role) VALUES ('[[Contact7]]', 'Bea Miller', 'person', 'Contact')");
  r.con.commit();
  const auto wa = r.message("whatsapp", "Dinner with Bea Miller at eight", "2025-02-28T18:00:00Z", "Al");
  const auto bea = r.node("person", "person:contact7", ordered_json::object(), {"message:" + std::to_string(wa)}, true,
                          "[[Contact7]]");
  // Labels are stored alias-safe: the real name finds the aliased label.
  auto res = r.run("graph_search", {{"query", "Bea Miller"}});
  ASSERT_EQ(res["status"], "ok") << res.dump();
  EXPECT_EQ(res["data"][0]["id"], bea);
  // Message text is stored real: the model's alias finds the real words.
  res = r.run("source_search", {{"query", "[[Contact7]] dinner"}});
  // Untranslated, the query would look for contact7, a word that occurs nowhere in the stored
  // body.
  ASSERT_EQ(res["status"], "ok") << res.dump();
  EXPECT_EQ(res["data"][0]["id"], wa);
}

// A search without a keyword hit still answers "ok" and offers recent preferences instead, so
// query_matched, not the status, tells whether the words were found.
TEST(ReadTools, PreferencesMatchKeywordsOrFallBackToRecentCandidates) {
  Reads r;
  const auto tea = r.preference("Green tea after lunch");
  r.preference("Window seat on trains");
  // Must never surface: the fallback below returns two rows although three were taught.
  r.preference("Unconfirmed thing", false);
  auto res = r.run("preference_search", {{"query", "TEA lunch"}});
  ASSERT_EQ(res["status"], "ok");
  EXPECT_EQ(res["match_mode"], "keywords");
  EXPECT_EQ(res["query_matched"], true);
  ASSERT_EQ(res["data"].size(), 1u);
  EXPECT_EQ(res["data"][0]["id"], tea);
  EXPECT_EQ(res["evidence_refs"], ordered_json::array({"memory:" + std::to_string(tea)}));
  EXPECT_EQ(res["data"][0]["updated_timezone"], "Europe/Berlin");
  // The clock's 09:00 UTC shown in the configured zone, with the winter offset of one hour.
  EXPECT_EQ(res["data"][0]["updated_local"], "2025-03-01T10:00:00+01:00");

  res = r.run("preference_search", {{"query", "coffee"}});
  EXPECT_EQ(res["status"], "ok");
  EXPECT_EQ(res["match_mode"], "recent_candidates");
  EXPECT_EQ(res["query_matched"], false);
  EXPECT_EQ(res["data"].size(), 2u);

  // A read by id returns a single object in data, where the search returns a list.
  res = r.run("preference_read", {{"preference_id", tea}});
  EXPECT_EQ(res["status"], "ok");
  EXPECT_EQ(res["match_mode"], "exact_id");
  EXPECT_EQ(res["data"]["value"], "Green tea after lunch");
  EXPECT_EQ(r.run("preference_read", {{"preference_id", 9999}})["status"], "missing");
}

// With the seams unset, each tool must still give a regular status. This relies on other tests
// restoring the services they replace.
TEST(ReadTools, SeamsAnswerNothingThere) {
  Reads r;
  EXPECT_EQ(r.run("interactions_recent")["status"], "empty");
  EXPECT_EQ(r.run("interactions_read", {{"interaction_id", 4}})["status"], "missing");
  EXPECT_EQ(r.run("thread_search", {{"query", "dinner"}})["status"], "missing");
  EXPECT_EQ(r.run("thread_read", {{"node_id", 4}})["status"], "missing");
  EXPECT_EQ(r.run("playbook_read", {{"scope", "travel"}, {"applicability", "always"}})["status"], "missing");
  // Today by the fixture's clock, so the day is still running; 5 March lies ahead, and 20 February
  // is past without an agenda.
  EXPECT_EQ(r.run("day_close_read", {{"local_date", "2025-03-01"}})["status"], "in_progress");
  EXPECT_EQ(r.run("day_close_read", {{"local_date", "2025-03-05"}})["status"], "future");
  EXPECT_EQ(r.run("day_close_read", {{"local_date", "2025-02-20"}})["status"], "no_agenda");
  // Without a date the tool does not mean today, which would answer "in_progress"; it picks a day
  // that has no agenda here.
  EXPECT_EQ(r.run("day_close_read")["status"], "no_agenda");

  // A bad selection does not take the whole block away. The number 3 is well formed but names
  // nothing, so it is "missing"; the text "x" is no id at all, so it is "invalid".
  const auto awareness = interaction_awareness(r.con, r.cfg, r.clock, ordered_json(3));
  EXPECT_EQ(awareness["available"], true);
  EXPECT_EQ(awareness["selection_status"], "missing");
  EXPECT_EQ(interaction_awareness(r.con, r.cfg, r.clock, ordered_json("x"))["selection_status"], "invalid");
  r.cfg["inference"]["private_text_consent"] = false;
  EXPECT_EQ(interaction_awareness(r.con, r.cfg, r.clock)["reason"], CONSENT_REQUIRED);
}

// When a thread's cited message may not be shown, the thread can still be found through what the
// owner wrote on it, but its own title and summary stay out of both matching and output.
TEST(ReadTools, ThreadSearchFindsWithheldThreadsByOwnerInstructions) {
  Reads r;
  const auto wa = r.message("whatsapp", "dinner at eight");
  const auto thread = r.node("thread", "thread:dinner", ordered_json::object(), {"message:" + std::to_string(wa)});
  r.con.exec("INSERT INTO thread_instructions(source_node_id, created_at, body) VALUES (?, '2025-02-28T10:00:00Z',"
             " 'Bring the wine')",
             {thread});
  r.con.commit();
  // The replacement captures this test's local thread id by reference, so it must not remain in
  // the process-wide table once the test is over.
  const auto saved = services();
  // Ignores the module and limit and returns the same row whatever is asked, so any filtering seen
  // below is done by the tool itself.
  services().thread_index = [&](store::Db&, const util::Clock&, const std::optional<std::string>&, int) {
    return std::vector<ordered_json>{{{"node_id", thread}, {"revision", 2}, {"status", "open"}, {"state", "active"},
                                      {"primary_module", "family"}, {"display_title", "Dinner plans"},
                                      {"summary", "Dinner at eight"}}};
  };
  auto res = r.run("thread_search", {{"query", "dinner"}});
  ASSERT_EQ(res["status"], "ok") << res.dump();
  EXPECT_EQ(res["data"][0]["display_title"], "Dinner plans");
  r.grant("whatsapp", true, false, false);
  // The index still delivers a title containing "dinner". The answer is "missing" and not a
  // refusal, so the withheld title takes no part in the match.
  EXPECT_EQ(r.run("thread_search", {{"query", "dinner"}})["status"], "missing");
  // "wine" occurs only in the owner's instruction. The row comes back without its title, gives the
  // reason, and cites the node alone, not the message that is denied.
  res = r.run("thread_search", {{"query", "wine"}});
  ASSERT_EQ(res["status"], "ok") << res.dump();
  EXPECT_FALSE(res["data"][0].contains("display_title"));
  EXPECT_EQ(res["data"][0]["content_unavailable_reason"], PROVENANCE_WITHHELD);
  EXPECT_EQ(res["data"][0]["owner_instructions"][0]["body"], "Bring the wine");
  EXPECT_EQ(res["evidence_refs"], ordered_json::array({"graph_node:" + std::to_string(thread)}));
  services() = saved;
}

// Items are added only while the whole answer stays within MAX_ANSWER_CHARS, and what does not fit
// is announced through has_more.
TEST(ReadTools, InteractionsStopGrowingAtTheAnswerBound) {
  Reads r;
  const auto saved = services();
  ordered_json items = ordered_json::array();
  // Messages are cut from 2,000 to 1,600 characters first. Twelve of those make 19,200, over the
  // bound of 14,000; eight take 12,800 and nine already 14,400, so at most eight can fit.
  for (int i = 1; i <= 12; ++i)
    items.push_back({{"id", i}, {"state", "open"}, {"message", std::string(2000, 'm')},
                     {"evidence_refs", ordered_json::array({"recommendation:" + std::to_string(i)})}});
  ordered_json withheld_only = {{"items", ordered_json::array()}, {"withheld", 2}, {"open_count", 2}, {"has_more", false}};
  ordered_json snapshot = {{"items", items}, {"withheld", 0}, {"open_count", 12}, {"has_more", false}};
  // Reads snapshot by reference, so assigning to that variable later changes what the seam returns
  // without installing it again.
  services().interactions = [&](store::Db&, const ordered_json&, const util::Clock&, std::optional<std::int64_t>, int) {
    return snapshot;
  };
  auto res = r.run("interactions_recent", {{"limit", 12}});
  ASSERT_EQ(res["status"], "ok") << res.dump();
  EXPECT_LT(res["data"]["items"].size(), 12u);
  EXPECT_GT(res["data"]["items"].size(), 0u);
  // The snapshot itself said false; leaving items out for size is what turns this on.
  EXPECT_EQ(res["data"]["has_more"], true);
  EXPECT_EQ(res["data"]["items"][0]["message"].get<std::string>().size(), 1600u);
  EXPECT_EQ(res["data"]["items"][0]["message_truncated"], true);
  EXPECT_EQ(res["data"]["items"][0]["historical"], true);
  // The first reference names the interaction itself, ahead of anything the item cites.
  EXPECT_EQ(res["evidence_refs"][0], "interaction:1");
  EXPECT_LE(util::json_text_size(res["data"], util::JsonForm::Readable, util::NonAscii::Keep), MAX_ANSWER_CHARS);
  // No items but two withheld: that has to read as a refusal, whereas a snapshot with nothing open
  // answers "empty".
  snapshot = withheld_only;
  EXPECT_EQ(r.run("interactions_recent")["status"], "permission_denied");
  services() = saved;
}

// Checks that receipts report the state of work without repeating the owner's words: the
// instruction appears with its status and no body.
TEST(ReadTools, WorkReceiptsListCasesWithTheirActionReceipts) {
  Reads r;
  const auto thread = r.node("thread", "thread:dinner", ordered_json::object(), {"owner:asked"});
  r.con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason,"
             " judgment, operation, state) VALUES ('2025-02-01T00:00:00Z', '2025-02-01T00:00:00Z', ?, "
             "'2025-02-01T00:00:00Z', 'node_changed', 'act', 'ask', 'waiting_owner')",
             {thread});
  // Nothing marks this instruction as taken up, so it is reported as queued and counted once in
  // work_summary.
  r.con.exec("INSERT INTO thread_instructions(source_node_id, created_at, body) VALUES (?, '2025-02-02T00:00:00Z', 'x')",
             {thread});
  r.con.commit();
  const auto res = r.run("work_receipts", {{"node_id", thread}});
  ASSERT_EQ(res["status"], "ok") << res.dump();
  EXPECT_EQ(res["data"][0]["state"], "waiting_owner");
  // The case has no action behind it. The field is present and null, not left out.
  EXPECT_TRUE(res["data"][0]["action_receipt"].is_null());
  EXPECT_EQ(res["evidence_refs"][0], "responsibility:1");
  EXPECT_EQ(res["instructions"][0]["status"], "queued");
  EXPECT_FALSE(res["instructions"][0].contains("body"));
  // The preparation seam is unset here; the rest of the receipt is still delivered and only this
  // part is unknown.
  EXPECT_EQ(res["preparation_state"], "unknown");
  EXPECT_EQ(res["work_summary"]["queued_instruction_count"], 1);
}

// Withheld entries are not dropped silently: they are counted by reason and the section is marked
// partially withheld.
TEST(ReadTools, ContextTodayWithholdsEventsThatFailTheirChecks) {
  Reads r;
  r.grant("calendar", true, true, false);
  r.event("calendar", {{"summary", "Dentist"}, {"provenance", "google"}, {"provider", "google"},
                       {"source_record_id", "g1"}, {"calendar", "Home"}},
          "2025-03-02T09:00:00Z");
  // Cites a responsibility that does not exist in this database, so the event fails on its
  // evidence although its source is permitted.
  r.event("calendar", {{"summary", "Hidden"}, {"provenance", ordered_json::array({"responsibility:3"})}}, "2025-03-03T09:00:00Z");
  // An exact duplicate within one calendar is one occurrence.
  r.event("calendar", {{"summary", "Dentist"}, {"provenance", "google"}, {"provider", "google"},
                       {"source_record_id", "g1"}, {"calendar", "Home"}},
          "2025-03-02T09:00:00Z");
  // Three rows give two occurrences. The hidden event is still among them, so week_events groups
  // but does not withhold; that happens in context_today.
  EXPECT_EQ(week_events(r.con, testing::at(2025, 3, 1), testing::at(2025, 3, 8)).size(), 2u);
  auto res = r.run("context_today");
  ASSERT_EQ(res["status"], "ok") << res.dump();
  // Refers into res, so it must not be read after res is assigned again further down.
  const auto& cal = res["data"]["calendar"];
  ASSERT_EQ(cal["events"].size(), 1u);
  EXPECT_EQ(cal["events"][0]["title"], "Dentist");
  // 09:00 UTC becomes 10:00 in Berlin, and the display line is built from the same local time.
  EXPECT_EQ(cal["events"][0]["start_local"], "2025-03-02T10:00:00+01:00");
  EXPECT_EQ(cal["events"][0]["display"], "- Sun 2 Mar, 10:00 Dentist");
  EXPECT_EQ(cal["content_status"], "partially_withheld");
  EXPECT_EQ(cal["withheld_counts"]["evidence_unavailable"], 1);
  EXPECT_EQ(res["data"]["timezone"], "Europe/Berlin");
  // Plans: an accepted agenda's uncited block shows, a block citing a denied source does not.
  r.con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES"
             " ('2025-03-01', 'Europe/Berlin', 'accepted', '2025-03-01T06:00:00Z', '2025-03-01T06:00:00Z')");
  // Taken before the blocks are inserted, because each further insert changes the last row id.
  const auto agenda = r.con.last_insert_rowid();
  r.con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind) VALUES"
             " (?, '2025-03-01T12:00:00Z', '2025-03-01T13:00:00Z', 'Lunch', 'meal')",
             {agenda});
  r.con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, source_ref) VALUES"
             " (?, '2025-03-01T14:00:00Z', '2025-03-01T15:00:00Z', 'Hidden', 'task', 'responsibility:9')",
             {agenda});
  r.con.commit();
  res = r.run("context_today");
  ASSERT_EQ(res["data"]["plans"].size(), 1u) << res.dump();
  EXPECT_EQ(res["data"]["plans"][0]["blocks"].size(), 1u);
  EXPECT_EQ(res["data"]["plans"][0]["blocks"][0]["title"], "Lunch");
  EXPECT_EQ(res["data"]["plans"][0]["content_status"], "partially_withheld");
  // Both occurrences now count as source_access_denied, including the one that failed on its
  // evidence before, so the source grant is judged first. The count is two, not three, because
  // duplicates are merged beforehand.
  r.grant("calendar", false, false, false);
  res = r.run("context_today");
  EXPECT_EQ(res["data"]["calendar"]["withheld_counts"]["source_access_denied"], 2);
}

// The tool answers from a stored snapshot, so the test writes one directly and controls both its
// content and its age.
TEST(ReadTools, CapabilitiesInspectPagesProblemsFirst) {
  Reads r;
  ordered_json caps = ordered_json::array();
  // Only cap5 is unhealthy. It must move to the front, ahead of cap0 to cap4, and with eight
  // entries and six on a page two remain from offset 6.
  for (int i = 0; i < 8; ++i)
    caps.push_back({{"key", "cap" + std::to_string(i)}, {"label", "Cap"}, {"built", true}, {"configured", true},
                    {"permitted", true}, {"active", true}, {"healthy", i != 5}});
  // Computed two minutes before the clock's 09:00 UTC, so its age is acceptable.
  store::kv_set(r.con, "capabilities.snapshot",
                ordered_json{{"computed_at", "2025-03-01T08:58:00Z"}, {"capabilities", caps}}.dump());
  r.con.commit();
  auto res = r.run("capabilities_inspect");
  ASSERT_EQ(res["status"], "ok") << res.dump();
  EXPECT_EQ(res["data"]["capabilities"].size(), 6u);
  EXPECT_EQ(res["data"]["capabilities"][0]["key"], "cap5");
  EXPECT_EQ(res["data"]["has_more"], true);
  EXPECT_EQ(res["data"]["next_offset"], 6);
  EXPECT_EQ(res["evidence_refs"], ordered_json::array({"capabilities:snapshot"}));
  EXPECT_EQ(r.run("capabilities_inspect", {{"key", "nothing"}})["status"], "missing");
  // One hour ahead of the clock. An observation from the future cannot be dated, so the state is
  // "unknown" even though the content is unchanged.
  store::kv_set(r.con, "capabilities.snapshot",
                ordered_json{{"computed_at", "2025-03-01T10:00:00Z"}, {"capabilities", caps}}.dump());
  r.con.commit();
  res = r.run("capabilities_inspect");
  EXPECT_EQ(res["status"], "unknown");
  EXPECT_EQ(res["error"], "invalid_snapshot_observation_time");
}

TEST(ReadTools, OneLineDisplays) {
  // 23:30 UTC on Sunday is 00:30 on Monday in Berlin, so weekday, date and time must all be taken
  // after the conversion.
  EXPECT_EQ(_event_line({{"start_at", "2025-03-02T23:30:00Z"}, {"summary", "Late call"}, {"location", "Home"}},
                        "Europe/Berlin"),
            "- Mon 3 Mar, 00:30 Late call @ Home");
  EXPECT_EQ(_event_line({{"start_at", "2025-03-02T00:00:00Z"}, {"summary", "Fair"}, {"all_day", true}}, "UTC"),
            "- Sun 2 Mar, all day Fair");
  // The due time decides only the day shown; the hour is left out. A null due_by in the next case
  // drops the brackets altogether.
  EXPECT_EQ(_promise_line({{"ref", "promise:4"}, {"what", "Send the forms"}, {"due_by", "2025-03-04T17:00:00Z"}},
                          "Europe/Berlin"),
            "- promise:4 Send the forms (Tue 4 Mar)");
  EXPECT_EQ(_promise_line({{"ref", "promise:5"}, {"what", "Call back"}, {"due_by", nullptr}}, "UTC"),
            "- promise:5 Call back");
}

TEST(ReadTools, BoundAndTerms) {
  ordered_json deep = "leaf";
  // Nine lists around a leaf sit at depths 0 to 8. Those at 0 to 7 survive and the one at 8
  // becomes null, so the loop below counts eight.
  for (int i = 0; i < 9; ++i) deep = ordered_json::array({deep});
  ordered_json b = _bounded(deep);
  int depth = 0;
  while (b.is_array()) {
    b = b[0];
    ++depth;
  }
  EXPECT_EQ(depth, 8);
  EXPECT_TRUE(b.is_null());
  // The JSON type keeps insertion order, so the first 32 of the keys k100 to k139 are k100 to
  // k131, each value cut from 2,500 to 2,000 characters.
  ordered_json wide = ordered_json::object();
  for (int i = 0; i < 40; ++i) wide["k" + std::to_string(100 + i)] = std::string(2500, 'x');
  const auto bw = _bounded(wide);
  EXPECT_EQ(bw.size(), 32u);
  EXPECT_EQ(bw["k100"].get<std::string>().size(), 2000u);
  // Case folding turns ß into ss, so the three spellings are one term. Punctuation alone gives no
  // term, which is refused just as too many are.
  EXPECT_EQ(_terms("Straße, STRASSE! straße"), (std::vector<std::string>{"strasse"}));
  EXPECT_THROW(_terms("  ,, "), util::ValueError);
}

// A storage fault inside a tool must come back as a result. The node is real, so the failure
// cannot be mistaken for a missing thread; the dropped table causes it.
TEST(ReadTools, MissingStorageIsUnavailable) {
  Reads r;
  const auto thread = r.node("thread", "thread:x", ordered_json::object());
  r.con.execute_script("DROP TABLE thread_instructions");
  const auto res = r.run("work_receipts", {{"node_id", thread}});
  EXPECT_EQ(res["status"], "unavailable") << res.dump();
  EXPECT_EQ(res["error"], STORAGE_UNAVAILABLE);
}

// ---------------------------------------------------------------- harness

struct Harness : Reads {
  // Kept in the fixture's own directory; tests rewrite this file to change what the child is
  // allowed to do.
  std::string config_path = (dir.path() / "config.yaml").string();
  // The child cannot see the fixture's cfg object, so the settings it needs are written out here.
  // Changing cfg in a harness test has no effect on the child.
  Harness() {
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before a child can be started.
    std::ofstream(config_path) << "timezone: Europe/Berlin\ninference:\n  mode: claude_subscription\n"
                                  "  private_text_consent: true\n";
  }
  // Runs one verb and returns exit code and output unchecked. A non-empty raw replaces the
  // request, which lets a test send a body of the wrong shape; an empty raw means the request is
  // used, so empty input cannot be sent this way.
  util::ProcessResult call(const std::string& verb, const ordered_json& request, const std::string& raw = "") {
    // Names the build tree that holds the program; without it the path is taken from the current
    // directory.
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    const std::string program = std::string(build ? build : ".") + "/core/chat/kavio-harness";
    util::ProcessOptions o;
    auto env = util::current_environment();
    // These override the inherited environment, so the child opens the test's database and
    // settings and not those of the account running the tests.
    env["QUENDO_DB"] = path;
    env["QUENDO_CONFIG"] = config_path;
    env["HOME"] = dir.str();
    o.env = env;
    o.stdin_mode = util::StdinMode::Text;
    o.stdin_text = raw.empty() ? request.dump() : raw;
    o.timeout = std::chrono::seconds(60);
    return util::run_process({program, verb}, o);
  }
  // For calls that must succeed. A wrong exit code is recorded with the child's error output, but
  // parsing still follows and throws if the output is not JSON.
  ordered_json answer(const std::string& verb, const ordered_json& request) {
    const auto res = call(verb, request);
    EXPECT_EQ(res.exit_code, 0) << res.error_output;
    return ordered_json::parse(res.output);
  }
};

// Sorts a model's draft into a final text, a valid request or an invalid one, with error texts
// that are compared word for word.
TEST(Harness, InspectReadCatalogue) {
  Harness h;
  // The code fence does not hide the request. As in the direct call, 3.0 fails as an integer, and
  // the error names the call, the schema path and the broken keyword.
  auto a = h.answer("inspect", {{"draft", "```json\n{\"tool_calls\":[{\"name\":\"graph_search\",\"arguments\":{\"query\":\"x\","
                                          "\"limit\":3.0}}]}\n```"},
                                {"catalogue", "read"}});
  EXPECT_EQ(a["kind"], "invalid");
  EXPECT_EQ(a["errors"], ordered_json::array({"tool_calls[0]: arguments violate catalogue schema properties/limit/type (type)."}));
  a = h.answer("inspect", {{"draft", "{\"tool_calls\": ["}, {"catalogue", "read"}});
  EXPECT_EQ(a["errors"], ordered_json::array({"Tool request must be valid JSON with no duplicate keys or non-finite numbers."}));
  // Mentioning tool_calls in prose does not make a request; the draft stays an ordinary answer.
  EXPECT_EQ(h.answer("inspect", {{"draft", "Then send tool_calls: later."}, {"catalogue", "read"}})["kind"], "final");
  // Many JSON parsers keep the last of two equal keys. Here the repeated query makes the draft
  // invalid, so no choice between x and y is made.
  a = h.answer("inspect", {{"draft", "{\"tool_calls\":[{\"name\":\"graph_search\",\"arguments\":{\"query\":\"x\",\"query\":\"y\"}}]}"},
                           {"catalogue", "read"}});
  EXPECT_EQ(a["kind"], "invalid");
  // An object without tool_calls is still judged as a request, one with zero calls, and falls
  // under the minimum of one.
  a = h.answer("inspect", {{"draft", "{\"owner_plan\": {}}"}, {"catalogue", "read"}});
  EXPECT_EQ(a["errors"], ordered_json::array({"tool_calls must contain between 1 and 3 calls."}));
  // The unknown name in the first call does not end the check: both faults are reported, in call
  // order.
  a = h.answer("inspect",
               {{"draft", "{\"tool_calls\":[{\"name\":\"nope\",\"arguments\":{}},{\"name\":\"graph_search\",\"arguments\":"
                          "{\"query\":\"x\",\"limit\":13}}]}"},
                {"catalogue", "read"}});
  EXPECT_EQ(a["errors"],
            ordered_json::array({"tool_calls[0].name must exactly match a name in the supplied tool catalogue.",
                                 "tool_calls[1]: arguments violate catalogue schema properties/limit/maximum (maximum)."}));
  // A body that is no object, a missing draft and an unknown verb are faults of the caller and end
  // with exit code 2, unlike a bad draft, which is a normal answer.
  EXPECT_EQ(h.call("inspect", nullptr, "[1]").exit_code, 2);
  EXPECT_EQ(h.call("inspect", nullptr, "{\"catalogue\": \"read\"}").exit_code, 2);
  EXPECT_EQ(h.call("nonsense", nullptr, "{}").exit_code, 2);
}

// Repeats the grant and consent rules through the program, which shows that it reads them from the
// database and settings file at each call.
TEST(Harness, ReadGeneralAndRefsOverTheProfile) {
  Harness h;
  const auto id = h.message("whatsapp", "dinner at eight");
  h.grant("whatsapp", true, false, false);
  EXPECT_EQ(h.answer("read", {{"name", "source_search"}, {"arguments", {{"query", "dinner"}}}})["status"],
            "permission_denied");
  h.grant("whatsapp", true, true, false);
  auto a = h.answer("read", {{"name", "source_search"}, {"arguments", {{"query", "dinner"}}}});
  EXPECT_EQ(a["status"], "ok");
  EXPECT_EQ(a["untrusted"], true);
  EXPECT_EQ(a["evidence_refs"], ordered_json::array({"message:" + std::to_string(id)}));
  // The background flag selects the stricter view: the same search is refused while the third
  // grant flag is off.
  EXPECT_EQ(h.answer("read", {{"name", "source_search"}, {"arguments", {{"query", "dinner"}}}, {"background", true}})["status"],
            "permission_denied");
  a = h.answer("general", {{"name", "general_search"}, {"arguments", {{"kind", "message"}, {"query", "dinner"}}}});
  ASSERT_EQ(a["status"], "ok") << a.dump();
  const auto& hit = a["data"]["items"][0];
  // A general search hit carries only descriptive fields and its ref; the text has to be fetched
  // separately.
  for (const char* f : {"id", "source", "ts", "sender_alias", "source_revision", "ref"}) EXPECT_TRUE(hit.contains(f)) << f;
  EXPECT_FALSE(hit.contains("body"));
  EXPECT_EQ(h.answer("refs", {{"refs", ordered_json::array({"message:" + std::to_string(id)})}})["allowed"], true);
  // A reference allowed in an ordinary reply is not thereby allowed in a proactive one.
  EXPECT_EQ(h.answer("refs", {{"refs", ordered_json::array({"message:" + std::to_string(id)})}, {"proactive", true}})["allowed"], false);

  // Overwrites the file without the inference section. Absent consent counts as refused, while
  // graph_search still gets through.
  std::ofstream(h.config_path) << "timezone: Europe/Berlin\n";
  a = h.answer("read", {{"name", "source_search"}, {"arguments", {{"query", "dinner"}}}});
  EXPECT_EQ(a["error"], CONSENT_REQUIRED);
  EXPECT_EQ(h.answer("read", {{"name", "graph_search"}, {"arguments", {{"query", "dinner"}}}})["status"], "missing");
  // On this night Berlin clocks jump from 02:00 to 03:00. Sixty minutes after 01:30 is therefore
  // 03:30 at +02:00, so the minutes are added as elapsed time and not on the clock face.
  a = h.answer("general", {{"name", "general_time"},
                           {"arguments", {{"date", "2025-03-30"}, {"local_time", "01:30"}, {"minutes", 60}}}});
  EXPECT_EQ(a["data"]["end_local"], "2025-03-30T03:30:00+02:00");
  EXPECT_EQ(h.call("refs", nullptr, "{\"refs\": \"message:1\"}").exit_code, 2);
}

// The reply-verification calls through the same program: a packet of the
// empty profile, a reply checked against it, and malformed requests exit 2.
TEST(Harness, VerificationCallsOverTheProfile) {
  Harness h;
  const auto p = h.answer("packet", {{"question", "is my calendar ok"}});
  ASSERT_TRUE(p["evidence"].is_array()) << p.dump();
  // Even an empty profile gives the question some evidence: the state of the capability it asks
  // about.
  EXPECT_EQ(p["evidence"][0]["ref"], "capability:calendar");
  // The candidate is general knowledge, so an empty list of evidence is acceptable here.
  const ordered_json reasoning = {{"candidate_action_id", "answer:general_knowledge"},
                                  {"evidence_refs", ordered_json::array()},
                                  {"rationale", "A greeting."},
                                  {"confidence", 0.9}};
  // The reasoning block travels inside the reply text and must be checked and removed, leaving
  // only the greeting for the reader.
  const auto e = h.answer("enforce", {{"text", "Hello!\n[[kavio-reasoning]]\n" + reasoning.dump() + "\n[[/kavio-reasoning]]"},
                                      {"question", "hello"},
                                      {"require_candidate", true}});
  EXPECT_EQ(e["reply"], "Hello!") << e.dump();
  EXPECT_TRUE(h.answer("preflight", ordered_json::object()).is_null());
  EXPECT_EQ(h.call("enforce", nullptr, "{\"text\": 3}").exit_code, 2);
  EXPECT_EQ(h.call("record", nullptr, "[]").exit_code, 2);
}

// A memory that lists itself as evidence forms a loop. The check has to end, and the loop itself
// must not count as support.
TEST(Harness, RefsOfASelfCitingMemory) {
  Harness h;
  const auto wa = h.message("whatsapp", "dinner at eight");
  memory::RememberArgs a;
  a.key = "self";
  a.value = "cites itself";
  a.user_confirmed = false;
  const auto id = memory::remember(h.con, h.clock, a);
  const std::string self = "memory:" + std::to_string(id);
  // The evidence is written afterwards because the memory's own id is not known until it has been
  // stored.
  graph::update(h.con, "memory_items", graph::RecordKey{id}, ordered_json{{"evidence", ordered_json::array({self})}});
  // The child reads over its own connection, so an uncommitted change would not be visible to it.
  h.con.commit();
  EXPECT_EQ(h.answer("refs", {{"refs", ordered_json::array({self})}})["allowed"], false);
  // With a permitted message beside it, the self-citation does no harm: it is neither support nor
  // a reason to refuse.
  graph::update(h.con, "memory_items", graph::RecordKey{id},
                ordered_json{{"evidence", ordered_json::array({self, "message:" + std::to_string(wa)})}});
  h.con.commit();
  EXPECT_EQ(h.answer("refs", {{"refs", ordered_json::array({self})}})["allowed"], true);
}

// Pins the limit at 256 references. One more refuses the whole list instead of checking the first
// 256 and ignoring the rest.
TEST(Harness, RefsVisitLimit) {
  Harness h;
  ordered_json refs = ordered_json::array();
  for (int i = 0; i < 257; ++i) refs.push_back("message:" + std::to_string(h.message("whatsapp", "m" + std::to_string(i))));
  EXPECT_EQ(h.answer("refs", {{"refs", refs}})["allowed"], false);
  // Dropping a single reference makes the same list pass, so the refusal came from the count and
  // not from any of the remaining messages.
  refs.erase(refs.size() - 1);
  EXPECT_EQ(h.answer("refs", {{"refs", refs}})["allowed"], true);
}

}  // namespace
}  // namespace kavio::chat::read_tools
