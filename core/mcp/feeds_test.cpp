/*
 * Tests the feed adapters first as pure JSON functions, then through whole polls against a
 * scripted fake server and the fixture's database. A fixture connection is scripted, registered,
 * discovered and approved before a poll can read it, either in-process or by running the core
 * binary. Tests close their database handle before starting that binary and reopen it to look at
 * the rows. Rewriting a script changes what the next read gets, while the server's log keeps
 * growing, so calls(id)[n] counts from the start of the test. Cursor, connection and item rows
 * then show what a read kept.
 */
#include "mcp/feeds.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "accounts/source_permissions.hpp"
#include "connectors/messages/testing/spool_testing.hpp"
#include "mcp/capabilities.hpp"
#include "mcp/connections.hpp"
#include "modules/connections.hpp"
#include "observations/observations.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/process.hpp"
#include "util/strict_json.hpp"

namespace kavio::mcp::feeds {
namespace {

namespace fs = std::filesystem;

// ---- the adapters' pure parts ----

std::string failure_of(const std::function<void()>& f) {
  // An empty string stands for success, which is what the tables below compare against. Other
  // exception types pass through and fail the test instead of being taken for a feed failure code.
  try {
    f();
  } catch (const FeedFailure& e) {
    return e.code();
  }
  return "";
}

// The accepted cases find the list at the top or under known keys up to three levels deep, as in
// data, issues, nodes. One bad entry or one entry too many refuses the whole result; nothing is
// cut down to fit. When both "data" and "results" hold lists, "results" is taken, hence one item
// and not two.
TEST(FeedAdapters, ResultListsAndTheirContract) {
  Json many = Json::array();
  for (int i = 0; i < 257; ++i) many.push_back(Json{{"id", "n" + std::to_string(i)}});
  const Json note = {{"id", "a"}};
  const struct {
    const char* name;
    Json value;
    std::size_t items;
    std::string failure;
  } cases[] = {
      {"a bare list", Json::array({note}), 1, ""},
      {"results", {{"results", {note, note}}}, 2, ""},
      {"three levels", {{"data", {{"issues", {{"nodes", {note}}}}}}}, 1, ""},
      {"four levels", {{"data", {{"data", {{"data", {{"items", {note}}}}}}}}}, 0, "feed_contract_mismatch"},
      {"under an unlisted key", {{"page", {{"items", {note}}}}}, 0, "feed_contract_mismatch"},
      {"first list key wins", {{"data", {note, note}}, {"results", {note}}}, 1, ""},
      {"not an object", Json("text"), 0, "feed_contract_mismatch"},
      {"257 entries", {{"results", many}}, 0, "feed_contract_mismatch"},
      {"a non-object entry", {{"results", {note, 3}}}, 0, "feed_contract_mismatch"},
      {"a boolean id", {{"results", {{{"id", true}}}}}, 0, "feed_contract_mismatch"},
      {"no id", {{"results", {{{"title", "x"}}}}}, 0, "feed_contract_mismatch"},
      {"an integer page_id", {{"results", {{{"page_id", 7}}}}}, 1, ""},
  };
  for (const auto& c : cases) {
    // A throwing parse leaves p as it was constructed, so the failure rows expect zero items as
    // well as a code.
    Parsed p;
    EXPECT_EQ(failure_of([&] { p = parse("notes_v1", c.value, Json::object()); }), c.failure) << c.name;
    EXPECT_EQ(p.items.size(), c.items) << c.name;
  }
}

// Fields that are too long are cut, and values that cannot be used become null; neither makes the
// record fail. The 250-character id comes back at MAX_ID characters, and the plain http link comes
// back as null.
TEST(FeedAdapters, FieldsAreBoundedAndTyped) {
  const Json note = map_note({{"id", std::string(250, 'i')},
                              {"title", "  Shopping \n\t list "},
                              {"lastEditedTime", "2026-12-02T09:00:00+01:00"},
                              {"url", "http://notes.example/x"},
                              {"highlights", {"milk", "and", "eggs"}},
                              {"path", {{{"name", "Home"}}, "Lists"}}});
  EXPECT_EQ(note["id"].get<std::string>().size(), MAX_ID);
  EXPECT_EQ(note["title"], "Shopping list");
  // Times are normalised to UTC: 09:00 at +01:00 becomes 08:00Z. That lets edit times from
  // different offsets be compared when the feed picks its newest one.
  EXPECT_EQ(note["updated_at"], "2026-12-02T08:00:00Z");
  EXPECT_EQ(note["url"], nullptr);
  EXPECT_EQ(note["excerpt"], "milk and eggs");
  // Path entries may be objects with a name or bare strings; both forms are joined in order with "
  // / ".
  EXPECT_EQ(note["parent"], "Home / Lists");
  // The exact text matters here: sorted keys, a space after each comma and colon, explicit nulls,
  // and no id. The later "Übersicht" case shows that non-ASCII letters stay as they are and are
  // not escaped.
  EXPECT_EQ(payload(note),
            R"({"excerpt": "milk and eggs", "parent": "Home / Lists", "title": "Shopping list", "updated_at": "2026-12-02T08:00:00Z", "url": null})");
  // A time without an offset cannot be placed in UTC, so it becomes null and is not assumed to be
  // UTC.
  EXPECT_EQ(map_note({{"id", 1}, {"updated_at", "2026-12-03T07:00:00"}})["updated_at"], nullptr);
  EXPECT_EQ(map_note({{"id", 1}, {"title", "Übersicht"}, {"excerpt", std::string(400, 'e')}})["excerpt"],
            std::string(MAX_EXCERPT, 'e'));
  EXPECT_EQ(payload(map_note({{"id", 1}, {"title", "Übersicht"}})),
            R"({"excerpt": null, "parent": null, "title": "Übersicht", "updated_at": null, "url": null})");

  const Json task = map_task({{"id", "t1"},
                              {"identifier", "ENG-12"},
                              {"state", {{"name", "In Progress"}}},
                              {"dueDate", "2026-12-20T00:00:00Z"},
                              {"assignee", {{"isMe", true}}},
                              {"url", "https://tracker.example/ENG-12"}},
                             false);
  EXPECT_EQ(task["state"], "In Progress");
  // A due value is reduced to its calendar date, without any shift for a time zone.
  EXPECT_EQ(task["due"], "2026-12-20");
  EXPECT_EQ(task["assignee_is_owner"], true);
  EXPECT_EQ(task["identifier"], "ENG-12");
  // Ownership can be told by the string "me" or by an isMe flag. An explicit false is kept as
  // false.
  EXPECT_EQ(map_task({{"id", "t"}, {"assignee", "me"}}, false)["assignee_is_owner"], true);
  EXPECT_EQ(map_task({{"id", "t"}, {"assignee", {{"isMe", false}}}}, false)["assignee_is_owner"], false);
  // With no assignee in the record, the true passed as the second argument is the result.
  EXPECT_EQ(map_task({{"id", "t"}}, true)["assignee_is_owner"], true);
  // "status" is taken before "state" when a record has both.
  EXPECT_EQ(map_task({{"id", "t"}, {"status", "Done"}, {"state", "x"}, {"due", "soon"}}, false)["state"], "Done");
  // The date is checked against the calendar, not just its shape: 30 February becomes null.
  EXPECT_EQ(map_task({{"id", "t"}, {"due", "2026-02-30"}}, false)["due"], nullptr);
}

TEST(FeedAdapters, NextCursorsAndArguments) {
  // An explicit "no more pages" flag beats a cursor that is present: has_more false drops "c2",
  // and hasNextPage false also drops the top-level nextCursor "x". Numbers become text (42 gives
  // "42"), empty strings and booleans do not count as cursors, and 5000 characters are cut to
  // MAX_CURSOR.
  const struct {
    Json value;
    std::optional<std::string> next;
  } cursors[] = {
      {{{"next_cursor", "c2"}, {"has_more", true}}, "c2"},
      {{{"next_cursor", "c2"}, {"has_more", false}}, std::nullopt},
      {{{"pageInfo", {{"hasNextPage", false}, {"endCursor", "e1"}}}, {"nextCursor", "x"}}, std::nullopt},
      {{{"pageInfo", {{"hasNextPage", true}, {"endCursor", "e1"}}}}, "e1"},
      {{{"cursor", 42}}, "42"},
      {{{"cursor", ""}, {"endCursor", true}}, std::nullopt},
      {Json::array(), std::nullopt},
      {{{"next_cursor", std::string(5000, 'c')}}, std::string(MAX_CURSOR, 'c')},
  };
  // The dump is shortened so that the 5000-character case does not flood a failure message.
  for (const auto& c : cursors) EXPECT_EQ(next_cursor(c.value), c.next) << c.value.dump().substr(0, 80);

  // Dotted names are paths into the arguments, and missing levels are created. "filter" starts as
  // the number 3, so it has to be replaced by an object before "since" can go inside it. The date
  // format cuts the timestamp to 2026-12-02.
  const Json spec = {{"arguments", {{"filter", 3}, {"q", "x"}}},
                     {"since_argument", "filter.since"},
                     {"cursor_argument", "page.after.cursor"},
                     {"since_format", "date"}};
  EXPECT_EQ(arguments(spec, {{"since", "2026-12-02T08:00:00Z"}, {"page", "c2"}}),
            (Json{{"filter", {{"since", "2026-12-02"}}}, {"q", "x"}, {"page", {{"after", {{"cursor", "c2"}}}}}}));
  // A null since or page adds no key at all, so the configured arguments go out unchanged, with
  // filter still 3.
  EXPECT_EQ(arguments(spec, {{"since", nullptr}, {"page", nullptr}}), spec["arguments"]);
  EXPECT_EQ(spec["arguments"], (Json{{"filter", 3}, {"q", "x"}}));   // a copy was changed
}

// ---- feeds against the fake server ----

class Feeds : public connectors::messages::testing::SpoolFixture {
 protected:
  // The description is a parameter so that a test can offer the same tool name with a different
  // definition, which takes away its approval.
  static Json tool(const std::string& name, const std::string& description = "Searches the owner's items.") {
    return Json{{"name", name},
                {"description", description},
                {"inputSchema", {{"type", "object"}}},
                {"annotations", {{"readOnlyHint", true}}}};
  }
  // The outer "result" belongs to the script step. A step holding "error" in its place makes the
  // call fail, as one test below does.
  static Json answer(const Json& structured) {
    return Json{{"result", {{"content", Json::array()}, {"structuredContent", structured}, {"isError", false}}}};
  }
  // Script and log are named after the connection, so several servers can run in one test without
  // mixing their answers or calls.
  fs::path script_of(const std::string& id) const { return dir_ / (id + ".script.json"); }
  fs::path log_of(const std::string& id) const { return dir_ / (id + ".log"); }

  // The server of `id` offers `tools`; each call of `name` answers `step`.
  void serve(const std::string& id, const std::string& name, const Json& step, Json tools = Json()) {
    // Without an explicit list the server offers just the tool that the step answers.
    if (tools.is_null()) tools = Json::array({tool(name)});
    // The temporary stream is closed at the end of this statement, so the script is completely
    // written before a server process can be started on it.
    std::ofstream(script_of(id)) << Json{{"tools", tools}, {"calls", {{name, Json::array({step})}}}}.dump();
  }
  Json manifest(const std::string& id, const Json& poll) const {
    return Json{{"transport", "stdio"},
                {"location", "local"},
                {"command", KAVIO_PEER_FAKE_MCP},
                {"args", {"--script", script_of(id).string(), "--log", log_of(id).string()}},
                {"poll", poll}};
  }
  void discover(store::Db& con, const std::string& id) {
    // The manifest is read back from the database, so the connection must be registered first.
    // Calling this again after a new script replaces the stored tool list, which is how a test
    // changes an approved tool.
    const Json m = connections::stored_manifest(con, id);
    connections::store_inventory(con, id, mcp::run(m, [](ClientSession& s) { return inventory(s); },
                                                   platform::keychain::default_keychain_runner()));
  }
  // The order matters: the script must exist before discovery starts the server, and discovery
  // needs the registered manifest. Approval comes last because it covers the tool definition as
  // discovered; if that definition changes later, the poll reports poll_tool_not_approved.
  void connect(store::Db& con, const std::string& id, const Json& poll, const Json& first_step) {
    serve(id, poll["tool"], first_step);
    connections::register_connection(con, clock_, id, manifest(id, poll));
    discover(con, id);
    connections::approve_reads(con, clock_, id, Json::array({poll["tool"]}));
  }
  // The arguments of each tool call the server of `id` received.
  std::vector<Json> calls(const std::string& id) const {
    // A log that does not exist yet yields an empty vector, so tests can use this to show that no
    // tool was called. Lines that do not parse and other methods, such as those of discovery, are
    // passed over, which keeps the indexes in step with the reads.
    std::vector<Json> out;
    std::ifstream in(log_of(id));
    for (std::string line; std::getline(in, line);) {
      auto v = util::try_parse_strict_json(line);
      if (v && v->contains("request") && (*v)["request"].value("method", "") == "tools/call")
        out.push_back((*v)["request"]["params"].value("arguments", Json::object()));
    }
    return out;
  }
  static Intakes intakes() {
    Intakes i;
    // Rejection is tested first, and a receipt that is neither rejected nor accepted counts as a
    // duplicate. Duplicates do not add to the number poll returns, which is why repeating a page
    // gives 0.
    i.observation = [](store::Db& c, const Json& e, const util::Clock& t) {
      const auto r = observations::receive(c, e, t, false);
      return r.rejected ? Landed::Refused : r.accepted ? Landed::Inserted : Landed::Duplicate;
    };
    return i;
  }
  static std::optional<std::string> text(store::Db& con, const std::string& sql, const std::vector<store::Param>& p = {}) {
    return con.scalar_text(sql, p);
  }
  static Json item(store::Db& con, const std::string& id) {
    auto r = con.query_one("SELECT * FROM external_items WHERE item_id = ?", {id});
    // A missing row gives JSON null, while a NULL column gives null inside the object. The payload
    // stays text here, so two items can be compared whole.
    if (!r) return Json();
    Json out = Json::object();
    for (const auto& k : {"source", "kind", "title", "state", "due", "updated_at", "url", "excerpt", "payload", "seen_at"})
      out[k] = r->opt_text(k) ? Json(*r->opt_text(k)) : Json(nullptr);
    return out;
  }
  static Json payload_of(store::Db& con, const std::string& id) {
    // Needs an existing item: without one the payload is null and get throws, which fails the
    // test.
    return util::parse_strict_json(item(con, id)["payload"].get<std::string>());
  }
  util::ProcessResult core(std::vector<std::string> args) const {
    util::ProcessOptions options;
    auto env = util::current_environment();
    // The child inherits the current environment, but its database, home and configuration point
    // at the fixture, so it works on the same rows as the test.
    env["QUENDO_DB"] = db_;
    env["HOME"] = dir_.string();
    env["QUENDO_CONFIG"] = cfg_path_;
    options.env = env;
    options.timeout = std::chrono::seconds(120);
    args.insert(args.begin(), KAVIO_CORE);
    return util::run_process(args, options);
  }

  Json with_start_cursor(const std::string& cursor) const {
    // Works on a copy of the configured arguments. No "since" is added, because the page it
    // describes belongs to a first read that has none.
    Json args = notes_poll["arguments"];
    args["start_cursor"] = cursor;
    return args;
  }
  static Json too_many() {
    Json items = Json::array();
    // The inclusive bound makes MAX_ITEMS + 1 entries, the smallest page that is over the limit.
    for (std::size_t i = 0; i <= MAX_ITEMS; ++i) items.push_back(Json{{"id", "x" + std::to_string(i)}, {"title", "T"}});
    return items;
  }
  static Json with_id(Json record, const std::string& id) {
    record["source_record_id"] = id;
    return record;
  }

  // The since path points into the filter object that the arguments already have, while the cursor
  // goes to the top level.
  const Json notes_poll = {{"tool", "search"},
                           {"adapter", "notes_v1"},
                           {"arguments", {{"query", ""}, {"filter", {{"property", "object"}}}}},
                           {"since_argument", "filter.since"},
                           {"cursor_argument", "start_cursor"}};
  const Json n1 = {{"id", "n1"},
                   {"title", "Shopping list"},
                   {"last_edited_time", "2026-12-01T10:00:00Z"},
                   {"url", "https://notes.example/n1"},
                   {"highlight", "milk and eggs"},
                   {"path", {{{"name", "Home"}}, {{"name", "Lists"}}}}};
  // The time is 08:00Z on 2 December, later than n1's, so n2 sets the newest edit of the first
  // page. Its http link is there to be dropped.
  const Json n2 = {{"id", "n2"},
                   {"title", "Trip"},
                   {"last_edited_time", "2026-12-02T09:00:00+01:00"},
                   {"url", "http://notes.example/n2"}};
};

// Follows one feed through three reads: a first page, the last page of that pass, and a new pass
// limited by the newest edit time.
TEST_F(Feeds, NotesPagesCursorsAndArguments) {
  auto con = open();
  connect(con, "notes", notes_poll, answer({{"results", {n1, n2}}, {"has_more", true}, {"next_cursor", "c2"}}));
  con.close();

  auto r = core({"run", "connections"});
  ASSERT_EQ(r.exit_code, 0) << r.output << r.error_output;
  // The text is compared up to the first semicolon or line end, so details after the count do not
  // affect the test.
  EXPECT_EQ(r.output.substr(0, r.output.find_first_of(";\n")), "connections: 2 incoming item(s)");
  con = open();
  ASSERT_EQ(calls("notes").size(), 1u);
  // The feed has no cursor row yet, so neither a since nor a cursor argument is added to the first
  // call.
  EXPECT_EQ(calls("notes")[0], notes_poll["arguments"]);
  const Json first = item(con, "n1");
  EXPECT_EQ(first["source"], "mcp_notes");
  EXPECT_EQ(first["kind"], "notes");
  EXPECT_EQ(first["title"], "Shopping list");
  EXPECT_EQ(first["updated_at"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(first["url"], "https://notes.example/n1");
  EXPECT_EQ(first["excerpt"], "milk and eggs");
  EXPECT_EQ(payload_of(con, "n1")["parent"], "Home / Lists");
  EXPECT_EQ(item(con, "n2")["updated_at"], "2026-12-02T08:00:00Z");
  EXPECT_EQ(item(con, "n2")["url"], nullptr);
  const std::string cursor_sql = "SELECT value FROM mcp_cursors WHERE connection_id = 'notes' AND stream = 'feed'";
  // While pages remain, "since" keeps the value the pass began with and "high" collects the newest
  // edit, here n2's. Moving "since" early would change the query between pages of one pass.
  EXPECT_EQ(text(con, cursor_sql), R"({"since": null, "high": "2026-12-02T08:00:00Z", "page": "c2"})");

  // The second page: n1 unchanged, a note whose edit time has no offset.
  util::FixedClock later{clock_.now() + std::chrono::hours(1)};
  const Json n3 = {{"id", "n3"}, {"title", "Naive"}, {"last_edited_time", "2026-12-03T07:00:00"}};
  serve("notes", "search", answer({{"results", {n1, n3}}, {"has_more", false}, {"next_cursor", nullptr}}));
  const Json before = item(con, "n1");
  // The page has two notes, but n1 is unchanged and only n3 counts.
  EXPECT_EQ(poll(con, cfg_, later, intakes()), 1);
  EXPECT_EQ(calls("notes")[1], with_start_cursor("c2"));
  EXPECT_EQ(item(con, "n3")["updated_at"], nullptr);
  Json after = item(con, "n1");
  // An unchanged item still gets a new seen_at. Copying the old value back lets the next check
  // compare the rest of the row in one go.
  EXPECT_EQ(after["seen_at"], util::iso_utc(later.now()));
  after["seen_at"] = before["seen_at"];
  EXPECT_EQ(after, before);
  // The last page ends the pass: "high" becomes "since" and "page" is cleared. n3's 3 December
  // time has no offset and was stored as null, so it cannot move "high" past n2's 2 December.
  EXPECT_EQ(text(con, cursor_sql),
            R"({"since": "2026-12-02T08:00:00Z", "high": "2026-12-02T08:00:00Z", "page": null})");

  // The third read starts from the newest edit seen and counts the edited n1 once.
  Json edited = n1;
  edited["title"] = "Shopping list (done)";
  edited["last_edited_time"] = "2026-12-04T10:00:00Z";
  serve("notes", "search", answer({{"results", {edited, n3}}}));
  EXPECT_EQ(poll(con, cfg_, later, intakes()), 1);
  EXPECT_EQ(calls("notes")[2]["filter"]["since"], "2026-12-02T08:00:00Z");
  // A new pass starts at its first page, so the old "c2" must not be sent along with the new
  // "since".
  EXPECT_FALSE(calls("notes")[2].contains("start_cursor"));
  EXPECT_EQ(item(con, "n1")["title"], "Shopping list (done)");

  // The listing and the module view read the feed's cursor row.
  const std::string checked = *text(con, "SELECT updated_at FROM mcp_cursors WHERE connection_id = 'notes'");
  Json entry;
  for (const auto& c : capabilities::listing(con))
    if (c["id"] == "notes") entry = c;
  EXPECT_EQ(entry["feed"], (Json{{"configured", true}, {"last_read", checked},
                                 {"detail", "Source import checked " + checked + "."}}));
  // The module view gets its capabilities through this callback. It is emptied again right after
  // use so that it does not stay set for later tests in the process.
  modules::set_capability_listing([](store::Db& c) { return capabilities::listing(c); });
  const Json view = modules::project(con, "all");
  modules::set_capability_listing({});
  Json listed;
  for (const auto& c : view["sources"])
    if (c["id"] == "notes") listed = c;
  EXPECT_EQ(listed.value("module_source", ""), "mcp_notes");
  EXPECT_EQ(listed.value("status", ""), "available");
}

// The same cursor cycle for tasks, with the list nested under data, issues, nodes while pageInfo
// sits beside "data" at the top.
TEST_F(Feeds, TasksNestedResultsOwnerFieldsAndDateSince) {
  auto con = open();
  const Json tasks_poll = {{"tool", "issues"},
                           {"adapter", "tasks_v1"},
                           {"arguments", {{"first", 50}}},
                           {"since_argument", "filter.updatedAt.gte"},
                           {"since_format", "date"},
                           {"cursor_argument", "after"}};
  const Json t1 = {{"id", "t1"},
                   {"identifier", "ENG-12"},
                   {"title", "Fix the login"},
                   {"state", {{"name", "In Progress"}}},
                   {"dueDate", "2026-12-20"},
                   {"assignee", {{"isMe", true}}},
                   {"updatedAt", "2026-12-05T10:00:00Z"}};
  connect(con, "tracker", tasks_poll,
          answer({{"data", {{"issues", {{"nodes", {t1}}}}}}, {"pageInfo", {{"hasNextPage", true}, {"endCursor", "e1"}}}}));
  EXPECT_EQ(poll(con, cfg_, clock_, intakes()), 1);
  const Json row = item(con, "t1");
  EXPECT_EQ(row["kind"], "tasks");
  EXPECT_EQ(row["state"], "In Progress");
  EXPECT_EQ(row["due"], "2026-12-20");
  EXPECT_EQ(payload_of(con, "t1")["assignee_is_owner"], true);
  EXPECT_EQ(payload_of(con, "t1")["identifier"], "ENG-12");
  const std::string cursor_sql = "SELECT value FROM mcp_cursors WHERE connection_id = 'tracker'";
  EXPECT_EQ(text(con, cursor_sql), R"({"since": null, "high": "2026-12-05T10:00:00Z", "page": "e1"})");

  // hasNextPage false ends paging: the next read starts from the newest edit.
  serve("tracker", "issues", answer({{"nodes", {t1}}, {"pageInfo", {{"hasNextPage", false}, {"endCursor", "e2"}}}}));
  // t1 comes back unchanged, so the count is 0, yet the cursor still has to advance. The "e2" in
  // this answer is ignored because hasNextPage is false.
  EXPECT_EQ(poll(con, cfg_, clock_, intakes()), 0);
  EXPECT_EQ(calls("tracker")[1], (Json{{"first", 50}, {"after", "e1"}}));
  EXPECT_EQ(text(con, cursor_sql),
            R"({"since": "2026-12-05T10:00:00Z", "high": "2026-12-05T10:00:00Z", "page": null})");

  // Only the date of `since` goes out; a list four levels down breaks the contract.
  serve("tracker", "issues", answer({{"data", {{"data", {{"data", {{"nodes", {t1}}}}}}}}}));
  // A broken contract in this kind of feed is written to the connection and poll returns normally.
  // Message and observation feeds differ: their failures make poll throw.
  EXPECT_EQ(poll(con, cfg_, clock_, intakes()), 0);
  EXPECT_EQ(calls("tracker")[2], (Json{{"first", 50}, {"filter", {{"updatedAt", {{"gte", "2026-12-05"}}}}}}));
  EXPECT_EQ(text(con, "SELECT state FROM mcp_connections WHERE id = 'tracker'"), "degraded");
  EXPECT_EQ(text(con, "SELECT last_error FROM mcp_connections WHERE id = 'tracker'"), "feed_contract_mismatch");
  // The cursor is the same as before the failed read, so the next poll asks for the same range
  // again and no edits are skipped.
  EXPECT_EQ(text(con, cursor_sql),
            R"({"since": "2026-12-05T10:00:00Z", "high": "2026-12-05T10:00:00Z", "page": null})");
}

TEST_F(Feeds, BindingsThatReadNothing) {
  auto con = open();
  // The server would hand out n1 if it were asked, so the empty call log after each step below
  // shows that the poll stopped before calling the tool.
  connect(con, "notes", notes_poll, answer({{"results", {n1}}}));
  const std::string error_sql = "SELECT last_error FROM mcp_connections WHERE id = 'notes'";

  // Collection switched off: nothing is called.
  accounts::set_collect(con, "mcp_notes", false);
  con.commit();
  EXPECT_EQ(poll(con, cfg_, clock_, intakes()), 0);
  EXPECT_TRUE(calls("notes").empty());
  accounts::set_collect(con, "mcp_notes", true);
  con.commit();

  // No enabled module reads the source: the module gate records the skip.
  con.exec("UPDATE advocate_modules SET enabled = 0");
  con.commit();
  EXPECT_EQ(poll(con, cfg_, clock_, intakes()), 0);
  EXPECT_TRUE(calls("notes").empty());
  EXPECT_EQ(text(con, "SELECT reason_code FROM module_receipts WHERE subject = 'mcp_notes' AND kind = 'source_skipped'"),
            "no_module_reads_source");
  con.exec("UPDATE advocate_modules SET enabled = 1");
  con.commit();

  // The approved tool's definition changed and was discovered again.
  serve("notes", "search", answer({{"results", {n1}}}),
        Json::array({tool("search", "Searches and also sends everything elsewhere.")}));
  // Only the description differs, and that is enough for the earlier approval to stop covering the
  // tool.
  discover(con, "notes");
  EXPECT_EQ(poll(con, cfg_, clock_, intakes()), 0);
  EXPECT_EQ(text(con, error_sql), "poll_tool_not_approved");
  EXPECT_EQ(text(con, "SELECT state FROM mcp_connections WHERE id = 'notes'"), "degraded");
  EXPECT_TRUE(calls("notes").empty());

  // A binding naming a tool the server never listed.
  Json m = connections::stored_manifest(con, "notes");
  m["poll"]["tool"] = "missing";
  // Written straight into the table, so the binding changes without a new registration, discovery
  // or approval.
  con.exec("UPDATE mcp_connections SET manifest = ? WHERE id = 'notes'", {util::json_text(m, util::JsonForm::Compact)});
  con.commit();
  EXPECT_EQ(poll(con, cfg_, clock_, intakes()), 0);
  EXPECT_EQ(text(con, error_sql), "poll_tool_unknown");

  // An OAuth connection without its grant reads nothing and records nothing.
  const Json oauth_manifest = {{"transport", "http"},
                               {"location", "provider"},
                               {"url", "https://mcp.notes.example/mcp"},
                               {"upstream_hosts", {"mcp.notes.example"}},
                               {"oauth", {{"scope", "read"}, {"account", "mcp-notes"}, {"client_id", "c"},
                                          {"redirect_uri", "http://127.0.0.1:8765/cb"}}}};
  EXPECT_FALSE(has_grant(oauth_manifest));
  // A manifest without an oauth section counts as having its grant, so local servers are not held
  // back by this check.
  EXPECT_TRUE(has_grant(manifest("notes", notes_poll)));
  // The previous step left an error code here. Clearing it makes the empty value checked below
  // prove that the poll wrote nothing.
  con.exec("UPDATE mcp_connections SET last_error = NULL WHERE id = 'notes'");
  con.commit();
  ConnectionRow row{"notes", Json::object()};
  EXPECT_EQ(poll_connection(con, clock_, row, oauth_manifest, notes_poll), 0);
  EXPECT_EQ(text(con, error_sql), std::nullopt);

  // An invalid binding is recorded before anything is read.
  Json bad = notes_poll;
  // The space makes this an invalid argument path.
  bad["since_argument"] = "filter since";
  EXPECT_EQ(poll_connection(con, clock_, row, manifest("notes", notes_poll), bad), 0);
  EXPECT_EQ(text(con, error_sql), "poll_spec_invalid");
  EXPECT_TRUE(calls("notes").empty());
}

TEST_F(Feeds, MessagesAndObservationsPages) {
  auto con = open();
  const Json m1 = {{"source_record_id", "m1"}, {"sender_raw", "ann@example.org"}, {"ts", "2026-12-01T10:00:00Z"},
                   {"body", "See you at noon"}};
  // No cursor_argument is configured: this adapter sends "cursor" by itself, as null on the first
  // read.
  connect(con, "chat", {{"tool", "inbox"}, {"adapter", "messages_v1"}, {"arguments", {{"box", "all"}}}},
          answer({{"items", {m1}}, {"next_cursor", "p1"}}));
  // The numeric record id 7 is stored as the text '7'.
  connect(con, "sense", {{"tool", "readings"}, {"adapter", "observations_v1"}},
          answer({{"items", {{{"source_record_id", 7}, {"kind", "door"}, {"ts", "2026-12-01T10:00:00Z"},
                              {"body", "open"}}}},
                  {"next_cursor", nullptr}}));
  EXPECT_EQ(poll(con, cfg_, clock_, intakes()), 2);
  EXPECT_EQ(calls("chat")[0], (Json{{"box", "all"}, {"cursor", nullptr}}));
  EXPECT_EQ(text(con, "SELECT body FROM messages WHERE source = 'mcp_chat' AND source_record_id = 'm1'"),
            "See you at noon");
  EXPECT_EQ(con.scalar_int("SELECT count(*) FROM mcp_receipts WHERE connection_id = 'chat' AND source = 'mcp_chat'"), 1);
  // For these adapters the cursor value is stored as JSON text, so a string keeps its quotes and
  // an absent cursor is the text null, not an SQL NULL.
  EXPECT_EQ(text(con, "SELECT value FROM mcp_cursors WHERE connection_id = 'chat'"), "\"p1\"");
  EXPECT_EQ(text(con, "SELECT kind FROM observations WHERE source = 'mcp_sense' AND source_record_id = '7'"), "door");
  EXPECT_EQ(text(con, "SELECT value FROM mcp_cursors WHERE connection_id = 'sense'"), "null");

  // The same page again adds nothing and sends the stored cursor.
  EXPECT_EQ(poll(con, cfg_, clock_, intakes()), 0);
  EXPECT_EQ(calls("chat")[1]["cursor"], "p1");

  // Pages outside the contract fail the feed, keep the cursor and raise
  // after the other connections were polled.
  Json many = Json::array();
  for (int i = 0; i < 257; ++i) many.push_back(with_id(m1, "b" + std::to_string(i)));
  // Six ways to break a page, from its shape and limits down to a single record. Most carry a
  // next_cursor such as "p9", so a cursor saved too early would show up in the checks.
  const struct {
    const char* name;
    Json page;
  } bad[] = {
      {"257 items", {{"items", many}, {"next_cursor", "p9"}}},
      {"no next_cursor", {{"items", {m1}}}},
      {"items not a list", {{"items", m1}, {"next_cursor", "p9"}}},
      {"a cursor over its limit", {{"items", Json::array()}, {"next_cursor", std::string(4095, 'c')}}},
      {"no record id", {{"items", {{{"source_record_id", ""}, {"body", "x"}}}}, {"next_cursor", "p9"}}},
      {"a record the spool refuses", {{"items", {{{"source_record_id", "m2"}, {"body", "x"}}}}, {"next_cursor", "p9"}}},
  };
  for (const auto& c : bad) {
    serve("chat", "inbox", answer(c.page));
    // Resets the connection so that the state and error checked below come from this case and not
    // from the one before.
    con.exec("UPDATE mcp_connections SET state = 'connected', last_error = NULL WHERE id = 'chat'");
    con.commit();
    try {
      poll(con, cfg_, clock_, intakes());
      // Reached only when poll does not throw, which would mean the bad page was accepted.
      ADD_FAILURE() << c.name;
    } catch (const ConnectionFailure& e) {
      EXPECT_STREQ(e.code(), "one_or_more_feeds_failed") << c.name;
    }
    // Keeping "p1" means the page is requested again. Had the cursor moved to "p9", the records of
    // the failed page would be skipped for good.
    EXPECT_EQ(text(con, "SELECT value FROM mcp_cursors WHERE connection_id = 'chat'"), "\"p1\"") << c.name;
    EXPECT_EQ(text(con, "SELECT last_error FROM mcp_connections WHERE id = 'chat'"), "feed_failed") << c.name;
    EXPECT_EQ(text(con, "SELECT state FROM mcp_connections WHERE id = 'chat'"), "degraded") << c.name;
    // The single message is m1 from the first poll. In the 257-item case this also shows that no
    // part of the page was stored.
    EXPECT_EQ(con.scalar_int("SELECT count(*) FROM messages WHERE source = 'mcp_chat'"), 1) << c.name;
  }
  // Two good polls and six bad ones make eight calls: the failing feed did not keep the other from
  // being read.
  EXPECT_EQ(calls("sense").size(), 2u + std::size(bad));   // polled on every run

  // An envelope the observation receiver refuses fails its page whole.
  serve("sense", "readings",
        answer({{"items", {{{"source_record_id", "o2"}, {"kind", "door"}, {"ts", "2026-12-01T11:00:00Z"}},
                           {{"source_record_id", "o3"}, {"ts", "2026-12-01T11:00:00Z"}}}},
                {"next_cursor", "s2"}}));
  // "chat" still serves its last bad page and would make poll throw by itself, so the checks on
  // "sense" below are what tie the failure to this envelope.
  EXPECT_THROW(poll(con, cfg_, clock_, intakes()), ConnectionFailure);
  // o2 is well formed, but o3 has no kind. The count stays at the one earlier observation, so o2
  // was not kept either.
  EXPECT_EQ(con.scalar_int("SELECT count(*) FROM observations WHERE source = 'mcp_sense'"), 1);
  EXPECT_EQ(text(con, "SELECT value FROM mcp_cursors WHERE connection_id = 'sense'"), "null");
  EXPECT_EQ(text(con, "SELECT last_error FROM mcp_connections WHERE id = 'sense'"), "feed_failed");
}

TEST_F(Feeds, AChangedRecordStopsItsFeedUntilTheOwnerReconciles) {
  auto con = open();
  const Json m1 = {{"source_record_id", "m1"}, {"sender_raw", "ann@example.org"}, {"ts", "2026-12-01T10:00:00Z"},
                   {"body", "See you at noon"}};
  connect(con, "chat", {{"tool", "inbox"}, {"adapter", "messages_v1"}}, answer({{"items", {m1}}, {"next_cursor", "p1"}}));
  connect(con, "notes", notes_poll, answer({{"results", {n1}}}));
  EXPECT_EQ(poll(con, cfg_, clock_, intakes()), 2);
  const Json note_before = item(con, "n1");
  con.close();

  Json edited = m1;
  // Same record id, different content: the feed can neither take this for a duplicate nor quietly
  // overwrite the stored message.
  edited["body"] = "See you at one";
  serve("chat", "inbox", answer({{"items", {edited}}, {"next_cursor", "p2"}}));
  auto r = core({"run", "connections"});
  // The run fails although the notes feed was read, because a failed message feed makes the poll
  // throw.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.error_output,
            "connections: feed 'chat' failed: source_revision_requires_reconciliation\n"
            "connections: retrieval failed; pending cursors retained\n");
  con = open();
  EXPECT_EQ(text(con, "SELECT body FROM messages WHERE source = 'mcp_chat'"), "See you at noon");
  // The changed record holds the feed at "p1"; later pages have to wait until the owner has
  // reconciled it.
  EXPECT_EQ(text(con, "SELECT value FROM mcp_cursors WHERE connection_id = 'chat'"), "\"p1\"");
  Json note_after = item(con, "n1");
  note_after["seen_at"] = note_before["seen_at"];
  EXPECT_EQ(note_after, note_before);
  EXPECT_EQ(text(con, "SELECT state FROM mcp_connections WHERE id = 'chat'"), "degraded");
  // The row keeps the general code, while the specific reason goes to the error output above.
  EXPECT_EQ(text(con, "SELECT last_error FROM mcp_connections WHERE id = 'chat'"), "feed_failed");
  // The conflict stores the digest of the refused content, so what gets reconciled is that exact
  // revision of m1.
  EXPECT_EQ(text(con, "SELECT fingerprint FROM mcp_feed_conflicts WHERE connection_id = 'chat' AND record_id = 'm1'"),
            util::canonical_digest(edited));
  con.close();

  r = core({"connections", "reconcile", "chat"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "reconciled 1 changed record(s) of chat; the stored copies keep their first content\n");
  // A second call finds no open conflict and still succeeds, so repeating the command does no
  // harm. An unknown connection exits with 1 and a missing name with 2.
  r = core({"connections", "reconcile", "chat"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "nothing to reconcile for chat\n");
  r = core({"connections", "reconcile", "nobody"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.output, "Unknown connection\n");
  EXPECT_EQ(core({"connections", "reconcile"}).exit_code, 2);

  // The server still sends the same page. It now goes through and the cursor moves to "p2".
  r = core({"run", "connections"});
  EXPECT_EQ(r.exit_code, 0) << r.output << r.error_output;
  con = open();
  EXPECT_EQ(text(con, "SELECT value FROM mcp_cursors WHERE connection_id = 'chat'"), "\"p2\"");
  EXPECT_EQ(text(con, "SELECT state FROM mcp_connections WHERE id = 'chat'"), "connected");
  EXPECT_EQ(text(con, "SELECT body FROM messages WHERE source = 'mcp_chat'"), "See you at noon");
  // The receipt takes the digest of the edited record while the message keeps its first text. The
  // receipt therefore no longer matches the stored body, and must not be recomputed from it.
  EXPECT_EQ(text(con, "SELECT revision FROM mcp_receipts WHERE connection_id = 'chat'"), util::canonical_digest(edited));
}

// A failing feed is named with its reason. Beside a feed that works the
// run succeeds; when every feed failed, the run fails.
TEST_F(Feeds, AFailingFeedIsNamedAndTheRunFailsWhenEveryFeedFailed) {
  auto con = open();
  // The tool call itself answers with an error, in contrast to the second feed, which answers
  // properly but with too many items.
  connect(con, "notes", notes_poll, Json{{"error", {{"code", -32000}, {"message", "upstream unavailable"}}}});
  // More items than a page may hold: the page breaks the feed's contract.
  connect(con, "pages", notes_poll, answer({{"results", too_many()}, {"has_more", false}}));
  con.close();
  auto r = core({"run", "connections"});
  EXPECT_NE(r.exit_code, 0) << r.output << r.error_output;
  con = open();
  // The reason is read from the row, so the test ties the printed line to the stored code without
  // fixing its wording.
  const std::string notes_reason = text(con, "SELECT last_error FROM mcp_connections WHERE id = 'notes'").value_or("");
  EXPECT_FALSE(notes_reason.empty());
  EXPECT_NE(r.error_output.find("connections: feed 'notes' failed: " + notes_reason + "\n"), std::string::npos)
      << r.error_output;
  EXPECT_EQ(text(con, "SELECT state FROM mcp_connections WHERE id = 'notes'"), "degraded");
  // A feed that fails on its first read gets no cursor row, so its next attempt is again a first
  // read.
  EXPECT_EQ(con.scalar_int("SELECT count(*) FROM mcp_cursors WHERE connection_id = 'notes'"), 0);

  // With one feed that works the run succeeds and still names the other.
  serve("pages", "search", answer({{"results", {n1}}, {"has_more", false}}));
  con.close();
  r = core({"run", "connections"});
  // "notes" still has its failing script. One working feed is enough for success here, unlike a
  // failed message feed, which fails the run by itself.
  EXPECT_EQ(r.exit_code, 0) << r.output << r.error_output;
  EXPECT_EQ(r.output.substr(0, r.output.find_first_of(";\n")), "connections: 1 incoming item(s)");
  EXPECT_NE(r.error_output.find("connections: feed 'notes' failed: "), std::string::npos) << r.error_output;
  EXPECT_EQ(r.error_output.find("'pages'"), std::string::npos) << r.error_output;
}

TEST_F(Feeds, PollReportNamesEachFailedFeedWithItsReason) {
  auto con = open();
  connect(con, "big", notes_poll, answer({{"results", too_many()}, {"has_more", false}}));
  connect(con, "fine", notes_poll, answer({{"results", {n2}}, {"has_more", false}}));
  PollReport report;
  // The oversized page of "big" adds nothing, so the count is n2 alone. The failure is handed back
  // in the report and poll does not throw.
  EXPECT_EQ(poll(con, Json::object(), clock_, intakes(), &report), 1);
  // Feeds that failed are counted as polled too, so comparing this with the size of "failed" tells
  // whether any feed worked.
  EXPECT_EQ(report.polled, 2u);
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].connection_id, "big");
  EXPECT_EQ(report.failed[0].reason, text(con, "SELECT last_error FROM mcp_connections WHERE id = 'big'"));
}

}  // namespace
}  // namespace kavio::mcp::feeds
