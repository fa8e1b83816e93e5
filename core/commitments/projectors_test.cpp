// The people, conversation, commitment and event projectors and the whole
// projection pass as this build wires it, on a real migrated database file.
#include "commitments/projectors.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "commitments/testing/commitments_testing.hpp"
#include "commitments/obligations.hpp"
#include "commitments/projection.hpp"
#include "graph/fold.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/tidy.hpp"
#include "intake/bulk.hpp"
#include "store/tally.hpp"

namespace kavio::commitments::projectors {
namespace {

using nlohmann::ordered_json;
using testing::at;
using testing::CommitmentsTest;

// One row of the messages table, written so that a test names just the fields it cares about
// through designated initialisers. The fields must be given in declaration order, as C++20
// requires.
struct Msg {
  std::string source = "signal";
  std::string chat{};           // empty: none
  std::string sender = "+44 7700 900 4567";
  std::string name{};           // captured display name
  std::string alias{};
  std::string kind = "direct";
  bool from_me = false;
  std::string ts = "2026-07-08T10:00:00Z";
};

// Fixture with writers and readers over the test database. Each writer commits before it returns,
// so a pass on another connection sees the row, and a later VACUUM INTO finds no transaction open.
class Projectors : public CommitmentsTest {
 protected:
  // Stores a message and returns its row id. The NULLIF calls turn an empty chat, name or alias
  // into NULL, so a default Msg has no chat at all rather than one with an empty id. The running
  // seq_ gives each row its own source_record_id.
  std::int64_t add(const Msg& m) {
    con.exec(
        "INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, sender_alias, ts, body, "
        "is_from_me, conversation_kind, processed) VALUES (?, ?, NULLIF(?, ''), ?, NULLIF(?, ''), NULLIF(?, ''), ?, "
        "'hello', ?, ?, 1)",
        {m.source, "r" + std::to_string(++seq_), m.chat, m.sender, m.name, m.alias, m.ts, m.from_me ? 1 : 0, m.kind});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Adds a vault row that pairs an alias with the real value it hides. This makes no graph node: a
  // test that needs the node must run project_entities afterwards.
  std::int64_t entity(const std::string& alias, const std::string& real, const std::string& kind = "contact") {
    con.exec("INSERT INTO entities(alias, real_value, kind) VALUES (?, ?, ?)", {alias, real, kind});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // The payload is dumped from a JSON value, so this helper can store nothing but well-formed
  // JSON. A test that wants a broken payload has to overwrite the column afterwards. Without an
  // end, ts_end is NULL.
  std::int64_t event(const std::string& ts, const ordered_json& payload, const std::string& source = "calendar",
                     const std::string& type = "appointment", const std::optional<std::string>& end = std::nullopt) {
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, ?, ?, ?)",
             {ts, end, source, type, payload.dump()});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  std::optional<graph::Node> node(const std::string& type, const std::string& key) {
    return graph::get_node_by_key(con, type, key);
  }
  // Projects the owner's own node and returns its id, which the other projectors take as the near
  // end of the owner's edges. The tally is thrown away, so this work does not show in a test's
  // counts.
  std::int64_t owner() {
    Tally t;
    return project_owner(con, clock, t);
  }
  // Rows inserted, updated or deleted through this connection since it was opened. An unchanged
  // value proves that a pass wrote nothing at all, even an update that would set a column to what
  // it already held. Writes by other connections are not in it, so a reopened connection needs a
  // new baseline.
  std::int64_t changes() { return sqlite3_total_changes64(con.handle()); }
  // A missing row or a NULL gives -1, which no COUNT can return, so an expectation of 0 cannot
  // pass on an empty result.
  std::int64_t count(const std::string& sql) { return con.scalar_int(sql).value_or(-1); }
  // An upsert, so a test can classify the same sender twice and the last class holds.
  void sender_class(const std::string& sender, const std::string& cls) {
    con.exec("INSERT INTO mail_sender_class(sender, class) VALUES (?, ?) ON CONFLICT(sender) DO UPDATE SET class = excluded.class",
             {sender, cls});
    con.commit();
  }
};

// ---------------------------------------------------------------- messages

TEST_F(Projectors, SendersFoldToNeutralLabelsAndVaultedOnesAreTheirEntity) {
  // The entity is projected before the messages because a message's alias is resolved to a node
  // that must already exist.
  const auto anna = entity("[[Contact1]]", "Anna Berg");
  Tally te;
  project_entities(con, clock, te);
  add({.sender = "+44 7700 900 4567", .name = "Sam Jones"});
  add({.source = "mail", .chat = "m-1", .sender = "bob@example.com", .name = "Bob Stone", .kind = "unknown"});
  // This sender writes in a group and nowhere else, which is what makes it a participant rather
  // than a contact below.
  const std::string member = "4915112345678@s.whatsapp.net";
  add({.source = "whatsapp", .chat = "120363@g.us", .sender = member, .name = "Kim", .kind = "group"});
  // The same aliased handle appears in a direct chat here and in a group next, so both threads
  // should end up tied to the one entity node.
  add({.source = "whatsapp", .chat = "4917000001111@s.whatsapp.net", .sender = "4917000001111@s.whatsapp.net",
       .alias = "[[Contact1]]"});
  add({.source = "whatsapp", .chat = "120363@g.us", .sender = "4917000001111@s.whatsapp.net", .alias = "[[Contact1]]",
       .kind = "group"});
  add({.source = "signal", .sender = "+1 555 000 9999", .alias = "[[Contact7]]"});   // an alias without a node
  // The owner's own message carries the other side's number and no chat id. It falls into the same
  // thread as the first message, which is why that thread counts 2 further down.
  add({.source = "signal", .sender = "+44 7700 900 4567", .from_me = true});
  // An older contact node of the group-only sender is retired.
  graph::Fields old;
  old.label = "a number ending 5678";
  // Planted under the contact key, so the pass finds a node of the wrong type for a sender that
  // now qualifies as a participant.
  graph::upsert_node(con, clock, "contact", "contact:whatsapp:" + member, old);

  Tally t;
  project_messages(con, clock, t);
  const auto signal = node("contact", "contact:signal:+44 7700 900 4567");
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->label, "a number ending 4567");
  // The captured name is kept, but under tier0 in the props; the label shows four digits of the
  // number instead.
  EXPECT_EQ(signal->props()["tier0"]["sender_name"], "Sam Jones");
  EXPECT_EQ(node("contact", "contact:mail:bob@example.com")->label, "a sender at example.com");
  EXPECT_EQ(node("participant", "participant:whatsapp:" + member)->label, "a group participant");
  // Retired means the status changes; the row itself stays in the graph and can still be looked up
  // by its key.
  EXPECT_EQ(node("contact", "contact:whatsapp:" + member)->status, "superseded");
  // The message names an alias that no entity node answers for. The sender gets neither a contact
  // nor a participant, rather than a node that would bypass the alias.
  EXPECT_FALSE(node("contact", "contact:signal:+1 555 000 9999"));
  EXPECT_FALSE(node("participant", "participant:signal:+1 555 000 9999"));

  const auto entity_node = *node("person", "entity:" + std::to_string(anna));
  const auto group = *node("thread", "thread:whatsapp:120363@g.us");
  const auto direct = *node("thread", "thread:whatsapp:4917000001111@s.whatsapp.net");
  // Membership hangs on the entity node and not on a node for the handle, so a person with several
  // handles stays one member.
  EXPECT_TRUE(graph::get_edge(con, entity_node.id, group.id, "member_of"));
  EXPECT_TRUE(graph::get_edge(con, entity_node.id, direct.id, "member_of"));
  EXPECT_EQ(group.label, "whatsapp thread");
  EXPECT_EQ(group.props()["conversation_kind"], "group");
  // The counterpart of the two edges above: the aliased handle must not also have left a contact
  // node of its own.
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_nodes WHERE type = 'contact' AND node_key LIKE 'contact:whatsapp:4917000001111%'"), 0);
  // Compares each node label with the names and raw addresses of all messages, not just those of
  // the same sender. A NULL name cannot match, since IN against NULL is not true.
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_nodes n JOIN messages m ON n.label IN (m.sender_name, m.sender_raw) "
                  "WHERE COALESCE(m.sender_name, '') != '' OR m.sender_raw != ''"),
            0);

  // A fourth message moves the count and queues nothing; a re-run writes nothing.
  const auto thread = *node("thread", "thread:signal:+44 7700 900 4567");
  EXPECT_EQ(thread.props()["message_count"], 2);
  const auto feed = count("SELECT COUNT(*) FROM graph_changes");
  Tally same;
  // Taken right before the pass, so that the setup's own writes are not counted against it.
  const auto before = changes();
  project_messages(con, clock, same);
  EXPECT_EQ(same.created + same.updated, 0);
  EXPECT_EQ(changes(), before);
  // The thread's count goes from 2 to 3. That is one updated node, yet no row in graph_changes: a
  // moved count alone is not passed on as a change.
  add({.sender = "+44 7700 900 4567"});
  Tally moved;
  project_messages(con, clock, moved);
  EXPECT_EQ(moved.updated, 1);
  EXPECT_EQ(node("thread", "thread:signal:+44 7700 900 4567")->props()["message_count"], 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_changes"), feed);
}

// The WhatsApp address contains an @ but is labelled by its digits, not its domain. Punctuation is
// skipped when digits are picked: 12-34-5-6 reads as 123456 and gives 3456. With fewer than four
// digits none are shown: "(1) - - 2" still counts as a number, while "12-3" is an unknown sender.
TEST_F(Projectors, ContactLabelsNameAtMostFourDigitsOrTheDomain) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"+44 7700 900 4567", "a number ending 4567"},
      {"4915112345678@s.whatsapp.net", "a number ending 5678"},
      {"Anna <anna@example.org>", "a sender at example.org"},
      {"anna@example.org", "a sender at example.org"},
      {"(1) - - 2", "an unsaved number"},
      {"12-3", "an unknown sender"},
      {"someone", "an unknown sender"},
      {"12-34-5-6", "a number ending 3456"},
  };
  // The raw value is streamed into the failure message, as the loop would otherwise not tell which
  // case broke.
  for (const auto& [raw, want] : cases) EXPECT_EQ(contact_label(raw), want) << raw;
}

// ---------------------------------------------------------------- entities

TEST_F(Projectors, EntitiesFollowTheVaultAndLeaveMachineAliasesToSourceAdmission) {
  // The entity's kind picks the node type: an organisation row becomes an organisation node, a
  // contact row a person node.
  const auto shop = entity("[[Org1]]", "Shop News", "organisation");
  const auto anna = entity("[[Contact1]]", "Anna Berg");
  // Two addresses share the alias, so the broadcast check has to look at all the mail behind it
  // and not at one sender.
  add({.source = "mail", .chat = "n", .sender = "news@shop.example", .alias = "[[Org1]]", .kind = "unknown"});
  add({.source = "mail", .chat = "n2", .sender = "deals@shop.example", .alias = "[[Org1]]", .kind = "unknown"});
  Tally t;
  project_entities(con, clock, t);
  // One node for each of the two vault rows; the two messages add nothing to this count.
  EXPECT_EQ(t.created, 2);
  const auto org = *node("organisation", "entity:" + std::to_string(shop));
  EXPECT_EQ(org.label, "[[Org1]]");
  EXPECT_EQ(org.user_confirmed, 1);
  // The vault row's id is in both the key and the props, so a node can be traced back to its row.
  EXPECT_EQ(org.props()["vault_id"], shop);
  EXPECT_EQ(node("person", "entity:" + std::to_string(anna))->props()["kind"], "contact");

  // An alias only broadcast mail supports is source admission's to retire: no write here.
  sender_class("news@shop.example", "broadcast");
  sender_class("deals@shop.example", "broadcast");
  EXPECT_TRUE(is_broadcast_only(con, shop));
  // The class was stored under the lower-case address, so the lookup must disregard case.
  EXPECT_TRUE(is_broadcast_handle(con, "mail", "News@Shop.Example"));
  // The class belongs to mail. The same text as a signal handle is not a broadcaster.
  EXPECT_FALSE(is_broadcast_handle(con, "signal", "news@shop.example"));
  // Changes the vault row first, so that the silent pass below is not silent merely because
  // nothing had moved since the last one.
  con.exec("UPDATE entities SET role = 'newsletter' WHERE id = ?", {shop});
  con.commit();
  const auto before = changes();
  Tally quiet;
  project_entities(con, clock, quiet);
  EXPECT_EQ(quiet.created + quiet.updated, 0);
  EXPECT_EQ(changes(), before);

  // The sender triage's verdict retires a person; a personal verdict brings it back.
  PeopleNeighbours triage;
  // Captured by reference, so flipping the variable changes the answer of the hook that is already
  // installed.
  bool not_a_person = true;
  triage.not_a_person = [&](store::Db&, std::int64_t id) { return id == anna && not_a_person; };
  // The hook singles out one id, so the retirement that follows comes from the verdict; the vault
  // row itself has not changed.
  project_entities(con, clock, t, triage);
  EXPECT_EQ(node("person", "entity:" + std::to_string(anna))->status, "superseded");
  not_a_person = false;
  project_entities(con, clock, t, triage);
  // Retirement is reversible: the pass reactivates the same node under the same key once the
  // verdict is lifted.
  EXPECT_EQ(node("person", "entity:" + std::to_string(anna))->status, "active");
}

// ---------------------------------------------------------------- events

TEST_F(Projectors, EventsAroundThePresentWithRolesSubjectsAndAliasedLabels) {
  // The vault row alone is enough for the aliased label checked below; its node is never projected
  // in this test.
  entity("[[Contact1]]", "Anna Berg");
  const auto me = owner();
  const auto all_day = event("2026-07-10T00:00:00Z",
                             {{"source_record_id", "d1"}, {"calendar", "Home"}, {"all_day", true}, {"summary", "Holiday"}});
  // The run of three spaces is deliberate: the label must come out with single spaces and with the
  // name replaced by its alias.
  const auto meeting = event("2026-07-09T09:00:00Z",
                             {{"source_record_id", "m1"}, {"calendar", "Home"}, {"summary", "Lunch   with Anna Berg"}});
  // Same record id and time as the entry above but in another calendar, which must give a second
  // node instead of merging the two.
  event("2026-07-09T09:00:00Z", {{"source_record_id", "m1"}, {"calendar", "Work"}, {"summary", "Lunch"}});
  const auto kid = event("2026-07-11T15:00:00Z",
                         {{"source_record_id", "k1"}, {"calendar", "Custody"}, {"summary", "Pick up"}, {"all_day", true}});
  // A message deadline from early June gets no node while the life_history row from 2009 does, so
  // the source matters and not age alone.
  const auto old_msg = event("2026-06-07T10:00:00Z", {{"what", "old"}}, "message", "deadline");
  const auto history = event("2009-05-01T00:00:00Z", {{"what", "moved house"}}, "life_history", "life_event");
  // The sale event below names this message in its provenance. Since its sender is classed as
  // broadcast, the event is expected to stay out of the graph.
  const auto bulk_mail = add({.source = "mail", .chat = "n", .sender = "news@shop.example", .kind = "unknown"});
  sender_class("news@shop.example", "broadcast");
  event("2026-07-12T10:00:00Z", {{"what", "sale"}, {"provenance", {"message:" + std::to_string(bulk_mail)}}}, "message", "deadline");
  const auto flight = event("2026-07-20T10:00:00Z", {{"what", "flight"}}, "message", "flight");

  EventNeighbours roles;
  // Stands in for the stored agenda roles, keyed by "event:" and the row id. It ignores the list
  // it is asked about and returns the same two roles each time; the lunch gets none, so its claim
  // comes from the projector's own default.
  roles.stored_roles = [&](store::Db&, const std::vector<std::string>&) {
    std::map<std::string, StoredRole> out;
    // Marked as confirmed, unlike the next one. The difference decides the end of this test, where
    // the hook is gone and the confirmed role's "about" edge survives while the other is
    // superseded.
    out["event:" + std::to_string(all_day)] = {"attend", "owner", 0.9, true, "2026-07-08T01:00:00Z"};
    out["event:" + std::to_string(kid)] = {"notice", "child", 0.8, false, "2026-07-08T01:00:00Z"};
    return out;
  };
  Tally t;
  project_events(con, ordered_json::object(), clock, t, me, roles);

  // A calendar node's key is built from the calendar, the record id and the start, with no row id
  // in it. That is what lets the node outlive a deleted and re-inserted row. The message and
  // life_history events below use the row id instead.
  const auto holiday = *node("event", "event:calendar:Home:d1:2026-07-10T00:00:00Z");
  EXPECT_EQ(holiday.props()["claim"], "attend");
  EXPECT_EQ(holiday.props()["role_confirmed"], true);
  EXPECT_EQ(graph::get_edge(con, me, holiday.id, "attends")->status, "active");
  // The "about" edge runs from the event to whoever it concerns, here the owner. Its projection
  // prop marks it as drawn from a calendar role.
  EXPECT_EQ(graph::get_edge(con, holiday.id, me, "about")->props()["projection"], "calendar_role");
  // The role is cited as evidence beside the event, so the claim can be traced to where it came
  // from.
  EXPECT_NE(holiday.evidence_text.find("agenda_event_roles:event:" + std::to_string(all_day)), std::string::npos);

  const auto lunch = *node("event", "event:calendar:Home:m1:2026-07-09T09:00:00Z");
  EXPECT_EQ(lunch.label, "Lunch with [[Contact1]]");
  // A timed entry without a stored role defaults to attend. The all-day holiday, once its role is
  // gone, defaults to notice.
  EXPECT_EQ(lunch.props()["claim"], "attend");
  EXPECT_TRUE(node("event", "event:calendar:Work:m1:2026-07-09T09:00:00Z"));

  const auto pickup = *node("event", "event:calendar:Custody:k1:2026-07-11T15:00:00Z");
  EXPECT_EQ(pickup.props()["custody"], true);
  // The entry is a notice about someone else, so the owner must not appear as attending it.
  EXPECT_FALSE(graph::get_edge(con, me, pickup.id, "attends"));
  // The child is a shared subject node with a generic label, not an entity. Its confidence is the
  // 0.8 of the role that introduced it.
  const auto child = *node("subject", "calendar-subject:child");
  EXPECT_EQ(child.label, "a child");
  EXPECT_DOUBLE_EQ(child.confidence, 0.8);
  EXPECT_TRUE(graph::get_edge(con, pickup.id, child.id, "about"));

  EXPECT_FALSE(node("event", "event:" + std::to_string(old_msg)));
  EXPECT_EQ(node("event", "event:" + std::to_string(history))->label, "moved house");
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_nodes WHERE label = 'sale'"), 0);
  EXPECT_FALSE(node("event", "event:" + std::to_string(flight)));   // no travel vetting, no mail flight

  // The mirror re-inserts the entry under a new id: the node stays.
  con.exec("DELETE FROM events WHERE id = ?", {meeting});
  // Everything but the row id matches the deleted entry, so the key is the same and the pass
  // should find the existing node.
  event("2026-07-09T09:00:00Z", {{"source_record_id", "m1"}, {"calendar", "Home"}, {"summary", "Lunch   with Anna Berg"}});
  Tally again;
  const auto before = count("SELECT COUNT(*) FROM graph_nodes");
  project_events(con, ordered_json::object(), clock, again, me, roles);
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_nodes"), before);
  EXPECT_EQ(again.created, 0);
  EXPECT_EQ(again.updated, 2);   // the node's and its attendance's evidence name the new row
  Tally third;
  // The refreshed evidence must settle after one pass; if it did not, each run would write again.
  project_events(con, ordered_json::object(), clock, third, me, roles);
  EXPECT_EQ(third.created + third.updated, 0);

  // Without a stored role an all-day entry is a notice and draws no attendance.
  Tally plain;
  // Leaves out the hooks, so the stored roles are gone. What depended on them must be withdrawn,
  // not merely left unrefreshed.
  project_events(con, ordered_json::object(), clock, plain, me);
  EXPECT_EQ(node("event", "event:calendar:Home:d1:2026-07-10T00:00:00Z")->props()["claim"], "notice");
  // get_edge also returns superseded edges. That is why withdrawal is checked by status here,
  // while an edge that was never drawn is checked by its absence.
  EXPECT_EQ(graph::get_edge(con, me, holiday.id, "attends")->status, "superseded");
  EXPECT_EQ(graph::get_edge(con, holiday.id, me, "about")->status, "active");   // the owner confirmed that role
  EXPECT_EQ(graph::get_edge(con, pickup.id, child.id, "about")->status, "superseded");
}

TEST_F(Projectors, AVettedFlightPastItsWindowStaysExpired) {
  const auto me = owner();
  const auto flight = event("2026-07-07T10:00:00Z", {{"what", "flight"}, {"status", "confirmed"}}, "message", "flight",
                            std::string("2026-07-07T12:00:00Z"));
  EventNeighbours travel;
  // Vetting is by row id. The event takes part because its id is in this set, not because its
  // payload says confirmed.
  travel.vetted_flights = [&](store::Db&) { return std::set<std::int64_t>{flight}; };
  Tally t;
  project_events(con, ordered_json::object(), clock, t, me, travel);
  const auto n = *node("event", "event:" + std::to_string(flight));
  EXPECT_EQ(n.props()["subject"], "owner");
  EXPECT_EQ(n.props()["claim"], "attend");
  // Tidy expires one node, the flight that ended at 12:00 on 7 July. The projection must respect
  // that status: setting it back to active would make the two steps undo each other on each run
  // and fill the change feed.
  EXPECT_EQ(graph::tidy::expire_past(con, clock), 1);
  const auto feed = count("SELECT COUNT(*) FROM graph_changes");
  const auto before = changes();
  Tally again;
  project_events(con, ordered_json::object(), clock, again, me, travel);
  EXPECT_EQ(again.created + again.updated, 0);
  EXPECT_EQ(node("event", "event:" + std::to_string(flight))->status, "expired");
  EXPECT_EQ(changes(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_changes"), feed);

  // A withdrawn flight is retired with its attendance, and the change is news.
  const auto withdrawn = event("2026-07-20T10:00:00Z", {{"what", "flight"}, {"status", "withdrawn"}}, "message", "flight");
  // Both ids are vetted, so it is the withdrawn status in the payload that retires the second
  // flight, not a lack of vetting. Its node is created already superseded and gets no attendance
  // edge.
  travel.vetted_flights = [&](store::Db&) { return std::set<std::int64_t>{flight, withdrawn}; };
  project_events(con, ordered_json::object(), clock, again, me, travel);
  const auto w = *node("event", "event:" + std::to_string(withdrawn));
  EXPECT_EQ(w.status, "superseded");
  EXPECT_FALSE(graph::get_edge(con, me, w.id, "attends"));
  // Once vetting lets go, an existing mail flight is superseded.
  travel.vetted_flights = [&](store::Db&) { return std::set<std::int64_t>{}; };
  const auto upcoming = event("2026-07-21T10:00:00Z", {{"what", "flight"}}, "message", "flight");
  // Vetted first, so that an active node with an active attendance exists before vetting is taken
  // away.
  travel.vetted_flights = [&](store::Db&) { return std::set<std::int64_t>{upcoming}; };
  project_events(con, ordered_json::object(), clock, again, me, travel);
  EXPECT_EQ(graph::get_edge(con, me, node("event", "event:" + std::to_string(upcoming))->id, "attends")->status, "active");
  // An empty function instead of one that returns an empty set: having no vetting hook counts as
  // having vetted nothing.
  travel.vetted_flights = {};
  project_events(con, ordered_json::object(), clock, again, me, travel);
  const auto gone = *node("event", "event:" + std::to_string(upcoming));
  // A flight that was never vetted gets no node, as the previous test shows, but one already in
  // the graph is superseded together with its attendance.
  EXPECT_EQ(gone.status, "superseded");
  EXPECT_EQ(graph::get_edge(con, me, gone.id, "attends")->status, "superseded");
}

// ---------------------------------------------------------------- transactions, in-person, obligations

TEST_F(Projectors, CalendarActionsConcernTheObligationsTheyName) {
  const auto pid = candidate("book the dentist", "[]", "manual", 1.0, 1);
  // This creates the obligation that the next line looks up. The lookup is dereferenced without a
  // check, so the order matters.
  project_promise(con, ordered_json::object(), clock, pid);
  const auto oid = *obligations::obligation_for_promise(con, pid);
  // Inserts an executed action with the references as raw text, so that a malformed list can be
  // stored as well.
  auto action = [&](const std::string& type, const std::string& refs) {
    con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, status, disposition, source_refs, result) "
             "VALUES ('2026-07-08T10:00:00Z', '2026-07-08T10:00:00Z', ?, 'executed', 'auto', ?, 'receipt-1')",
             {type, refs});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  };
  // Names one obligation twice, under both the plural and the singular prefix, and a message
  // besides. The two spellings must come down to a single "concerns" edge.
  const auto ok = action("calendar.create", "[\"obligations:" + std::to_string(oid) + "\", \"obligation:" +
                                               std::to_string(oid) + "\", \"message:4\"]");
  const auto broken = action("calendar.update", "{not a list");
  // This names the obligation but is no calendar action, and the next is a calendar action that
  // names no obligation. Neither becomes a transaction, so both conditions are needed.
  action("email.send", "[\"obligation:" + std::to_string(oid) + "\"]");
  action("calendar.cancel", "[\"message:1\"]");
  Tally t;
  ::testing::internal::CaptureStderr();
  project_transactions(con, clock, t);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The row with unreadable references is reported by its id and gets no node; the readable one is
  // still projected.
  EXPECT_NE(err.find("quendo: graph projection skipped action_outbox:" + std::to_string(broken) + ": unreadable source_refs"),
            std::string::npos);
  const auto tx = *node("transaction", "action:" + std::to_string(ok));
  // The label is made from the action type and status: calendar.create with executed gives
  // "Calendar create: executed". The receipt goes under tier0 and not into the label.
  EXPECT_EQ(tx.label, "Calendar create: executed");
  EXPECT_EQ(tx.props()["tier0"]["provider_receipt"], "receipt-1");
  // Of the four actions stored above, one qualifies.
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_nodes WHERE type = 'transaction'"), 1);
  const auto obligation = *node("obligation", "obligation:" + std::to_string(oid));
  EXPECT_TRUE(graph::get_edge(con, tx.id, obligation.id, "concerns"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_edges WHERE type = 'concerns'"), 1);
  Tally again;
  project_transactions(con, clock, again);
  EXPECT_EQ(again.created + again.updated, 0);
}

TEST_F(Projectors, ReviewedConversationsNeedBothPermissionsAndExpireWhenDeleted) {
  // The conversation is already reviewed and kept, so the missing permission row is all that holds
  // it back on the first pass.
  con.exec("INSERT INTO phone_conversations (pair_id, recording_id, revision, source_sha256, state, transcript, started_at,"
           " reviewed_at, locale, updated_at) VALUES ('p1', 'r1', 2, 'd', 'kept', 't', '2026-07-08T09:00:00Z',"
           " '2026-07-08T09:30:00Z', 'en', '2026-07-08T09:30:00Z')");
  con.commit();
  Tally t;
  project_phone_conversations(con, clock, t);
  EXPECT_FALSE(node("source", "phone_conversation:p1:r1"));
  con.exec("INSERT INTO source_permissions(source, collect, derive) VALUES ('phone_conversation', 1, 1)");
  con.commit();
  // The same row again, now with collect and derive both set; nothing about the conversation
  // itself has changed.
  project_phone_conversations(con, clock, t);
  const auto n = *node("source", "phone_conversation:p1:r1");
  EXPECT_EQ(n.label, "Reviewed in-person conversation");
  EXPECT_EQ(n.props()["local_only"], true);
  // The validity starts when the conversation took place, 09:00, not when it was reviewed at
  // 09:30.
  EXPECT_EQ(n.valid_from, "2026-07-08T09:00:00Z");
  EXPECT_EQ(n.evidence_text, "[\"phone_conversations:1\"]");
  // Deletion is a state on a row that stays in the table. The projector therefore has to act on
  // the state; watching for missing rows would not be enough.
  con.exec("UPDATE phone_conversations SET state = 'deleted'");
  con.commit();
  project_phone_conversations(con, clock, t);
  EXPECT_EQ(node("source", "phone_conversation:p1:r1")->status, "expired");
  con.exec("UPDATE phone_conversations SET state = 'kept'");
  con.commit();
  project_phone_conversations(con, clock, t);
  // An expired conversation comes back when its state does, unlike the expired flight above, which
  // stays expired.
  EXPECT_EQ(node("source", "phone_conversation:p1:r1")->status, "active");
}

TEST_F(Projectors, ObligationRecordsTakeOnlyTheirLabelAndOwnerCorrectionsKeepIt) {
  const auto pid = candidate("return the drill", "[]", "manual", 1.0, 1, "[[Contact1]]");
  project_promise(con, ordered_json::object(), clock, pid);
  const auto oid = *obligations::obligation_for_promise(con, pid);
  const std::string key = "obligation:" + std::to_string(oid);
  const auto first = *node("obligation", key);
  // The label names the creditor by alias and leaves out what was promised; "return the drill"
  // does not appear in it.
  EXPECT_EQ(first.label, "something promised to [[Contact1]]");
  EXPECT_FALSE(first.props().contains("state"));   // a knowledge record keeps its own values

  Tally unchanged;
  const auto before = changes();
  // owner() is evaluated after the baseline was read, so the equality below covers it too: the
  // owner's node already exists and projecting it again writes nothing.
  project_obligations(con, ordered_json::object(), clock, unchanged, owner());
  EXPECT_EQ(unchanged.created + unchanged.updated, 0);
  EXPECT_EQ(changes(), before + 0);

  // Edits the ledger directly, so the graph still shows the old creditor until the
  // single-obligation projection runs.
  con.exec("UPDATE obligations SET creditor = '[[Contact2]]' WHERE id = ?", {oid});
  con.exec("DELETE FROM graph_changes");
  con.commit();
  project_obligation(con, ordered_json::object(), clock, oid);
  EXPECT_EQ(node("obligation", key)->label, "something promised to [[Contact2]]");

  // json('true') stores a real JSON boolean. A bare 'true' would be stored as a string.
  con.exec("UPDATE graph_nodes SET props = json_set(props, '$.owner_corrected', json('true')) WHERE node_key = ?", {key});
  con.exec("UPDATE obligations SET creditor = '[[Contact3]]' WHERE id = ?", {oid});
  con.commit();
  project_obligation(con, ordered_json::object(), clock, oid);
  // The ledger says Contact3 by now, but the flag outranks it and the label stays as it was when
  // the node was marked.
  EXPECT_EQ(node("obligation", key)->label, "something promised to [[Contact2]]");

  // Unreadable evidence skips the row, named once.
  con.exec("UPDATE graph_nodes SET props = json_set(props, '$._model.evidence', '{broken') WHERE node_key = ?", {key});
  con.commit();
  ::testing::internal::CaptureStderr();
  // A skipped row is reported through the false return as well as on stderr.
  EXPECT_FALSE(project_obligation(con, ordered_json::object(), clock, oid));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("skipped obligations:" + std::to_string(oid) + ": unreadable evidence"),
            std::string::npos);
}

// A node merged into another (retired by the graph's tidy) is no longer the
// projection's: a later pass rewrites neither its label, its status nor its
// edges, even when the ledger row changed.
TEST_F(Projectors, ARetiredObligationNodeIsLeftAsItIs) {
  const auto pid = candidate("return the drill", "[]", "manual", 0.9, 0, "[[Contact1]]");
  project_promise(con, ordered_json::object(), clock, pid);
  const auto oid = *obligations::obligation_for_promise(con, pid);
  const std::string key = "obligation:" + std::to_string(oid);
  const auto keeper = graph::upsert_node(con, clock, "obligation", "obligation:keeper");
  // Imitates a merge by setting what this test relies on: the superseded status and the id of the
  // node that took over.
  con.exec("UPDATE graph_nodes SET status = 'superseded', props = json_set(props, '$.merged_into', ?) WHERE node_key = ?",
           {keeper, key});
  // Changes who the promise was made to, so that a pass which ignored the merge would have a new
  // label to write.
  con.exec("UPDATE promises SET made_to = '[[Contact2]]' WHERE id = ?", {pid});
  con.commit();
  // Read after the ledger edit and before the pass, so the later comparison shows what the pass
  // did and nothing else.
  const auto retired = *node("obligation", key);
  const auto edges = count("SELECT COUNT(*) FROM graph_edges");

  Tally t;
  project_obligations(con, ordered_json::object(), clock, t, owner());
  const auto after = *node("obligation", key);
  EXPECT_EQ(after.status, "superseded");
  EXPECT_EQ(after.label, retired.label);
  // value() with a null default makes a lost merged_into fail the comparison instead of raising an
  // error on the missing key.
  EXPECT_EQ(after.props().value("merged_into", ordered_json()), keeper);
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_edges"), edges);
  EXPECT_EQ(t.created + t.updated, 0);
}

// The graph as text by keys, not ids: two databases built the same way compare equal.
std::vector<std::string> graph_by_keys(store::Db& con) {
  std::vector<std::string> out;
  // Sorted by type and key, so the order in which nodes were written has no effect on the
  // comparison. NULL columns read as empty text. Props and timestamps are left out, so two graphs
  // may differ there and still compare equal.
  for (const auto& r : con.query("SELECT type, node_key, label, evidence, status FROM graph_nodes ORDER BY type, node_key"))
    out.push_back(r.get_text("type") + " " + r.get_text("node_key") + " " + r.opt_text("label").value_or("") + " " +
                  r.opt_text("evidence").value_or("") + " " + r.opt_text("status").value_or(""));
  // The joins replace the ids at both ends with node keys. The edge type is part of the order
  // because two nodes can be linked by more than one type, such as attends and about in opposite
  // directions.
  for (const auto& r : con.query(
           "SELECT s.node_key AS src, d.node_key AS dst, e.type, e.evidence, e.status FROM graph_edges e "
           "JOIN graph_nodes s ON s.id = e.src_id JOIN graph_nodes d ON d.id = e.dst_id ORDER BY src, dst, e.type"))
    out.push_back(r.get_text("src") + " -" + r.get_text("type") + "-> " + r.get_text("dst") + " " +
                  r.opt_text("evidence").value_or("") + " " + r.opt_text("status").value_or(""));
  return out;
}

// A pass in a child process that dies as its second commit would run, as kill -9 would leave it.
void die_at_second_commit(const std::string& path, const std::function<void(store::Db&)>& pass) {
  const pid_t child = fork();
  // The fatal assertions return from the function they stand in, which is why this helper returns
  // void.
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child opens a connection of its own, as an SQLite connection must not be carried across
    // fork(). The pass is handed this one and must not use the parent's.
    auto c = store::Db::open(path);
    int commits = 0;
    // Installed after opening, so commits made while opening are not counted. The comparison is
    // with the exact text COMMIT. At the second one the process ends before the statement takes
    // effect: the first batch is on disk and the second is left uncommitted.
    c.set_trace([&](std::string_view sql) {
      if (sql == "COMMIT" && ++commits == 2) _exit(9);
    });
    // If the pass completes with fewer than two commits, the child exits with 0 and the check for
    // 9 fails. The caller must therefore supply more work than fits in one batch.
    pass(c);
    // _exit skips destructors and exit handlers, so the child does not run the test framework's
    // shutdown that it inherited from the parent.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Separates an ordinary exit from death by a signal, so that a crash in the pass is not taken
  // for the planned stop.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9);
}

TEST_F(Projectors, ObligationsCommitInBoundedBatchesAndAPassKilledHalfWayIsFinishedByTheNext) {
  owner();
  // Enough rows that the pass cannot finish within its first batch; the stop at the second commit
  // depends on that.
  constexpr int N = 1500;
  for (int i = 0; i < N; ++i)
    con.exec("INSERT INTO promises(made_to, what, made_on, source, user_confirmed, provenance, due_basis, confidence) "
             "VALUES ('[[Contact9]]', ?, '2026-07-08T13:06:00Z', 'manual', 1, '[]', 'unresolved', 1.0)",
             {"task " + std::to_string(i)});
  con.commit();
  obligations::sync_from_promises(con, clock);
  // As a profile whose ledger the graph has not followed yet: the edges are the pass's to write.
  con.exec("DELETE FROM graph_edges WHERE type = 'owes'");
  con.commit();
  const std::string whole_path = (dir_ / "whole.db").string();
  // Copies the database before the interrupted pass, to serve as the reference for an
  // uninterrupted one. VACUUM cannot run inside a transaction, so the commit above has to come
  // first.
  con.exec("VACUUM INTO ?", {whole_path});
  const auto owes = [](store::Db& c) {
    return c.scalar_int("SELECT COUNT(*) FROM graph_edges WHERE type = 'owes'").value_or(-1);
  };
  // Makes sure that any edge found after the kill was written by the killed pass and not by the
  // setup.
  ASSERT_EQ(owes(con), 0);

  die_at_second_commit(path_, [&](store::Db& c) {
    Tally t;
    // Works on the child's own connection c, never on con, which belongs to the parent process.
    project_obligations(c, ordered_json::object(), clock, t, 0);
  });
  // Whole records only: every obligation the first batch reached has its edge, and the rest none yet.
  const auto left = owes(con);
  // Zero would mean that the first batch was lost, and N that the work was finished before the
  // stop; either way the next pass would have nothing to prove.
  EXPECT_GT(left, 0);
  EXPECT_LT(left, N);
  // Joined through the far end, the count must be the same: each edge that was committed leads to
  // an obligation node that was committed too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_edges e JOIN graph_nodes n ON n.id = e.dst_id "
                  "WHERE e.type = 'owes' AND n.type = 'obligation'"),
            left);

  // The next pass finishes the work in a few commits, to the graph of one uninterrupted pass.
  Tally rest;
  // The counter runs on from earlier work, so the difference around the call is what belongs to
  // this pass.
  const auto commits_before = store::commits_made();
  project_obligations(con, ordered_json::object(), clock, rest, 0);
  const auto commits = store::commits_made() - commits_before;
  EXPECT_EQ(owes(con), N);
  // At least one new edge for each obligation the killed pass did not reach: with 600 done, 900 or
  // more. It is a lower bound because the pass may create other things as well.
  EXPECT_GE(rest.created, N - left);
  // Limits commits by the amount written, so committing row by row would fail. The division rounds
  // down; were the batch 500, then 1,500 writes would allow 3 + 2 = 5 commits, the extra two
  // covering a partly filled batch and one more.
  EXPECT_LE(commits, static_cast<std::uint64_t>(rest.created + rest.updated) / graph::project::WRITE_BATCH + 2);
  auto whole = store::Db::open(whole_path);
  Tally t;
  project_obligations(whole, ordered_json::object(), clock, t, 0);
  // Compared by keys because the two databases wrote their rows in different runs and may have
  // given them different ids.
  EXPECT_EQ(graph_by_keys(con), graph_by_keys(whole));
}

TEST_F(Projectors, EventsCommitInBoundedBatchesOfWholeEventsAndAPassKilledHalfWayIsFinishedByTheNext) {
  const auto me = owner();
  constexpr int N = 1200;   // an event node and its attendance each: more than one batch
  // Each event gets a minute of its own over ten hours on two days. For i = 725 the day is 10 +
  // 725 / 600 = 11, the remainder 125 gives hour 2 and the minute is 725 % 60 = 5, so
  // 2026-07-11T02:05:00Z. The last one, 1199, falls at 09:59 on the 11th.
  for (int i = 0; i < N; ++i)
    con.exec("INSERT INTO events(ts, source, type, payload) VALUES (?, 'calendar', 'appointment', ?)",
             {"2026-07-" + std::to_string(10 + i / 600) + "T" + (i % 600 / 60 < 10 ? "0" : "") +
                  std::to_string(i % 600 / 60) + ":" + (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":00Z",
              ordered_json{{"source_record_id", "e" + std::to_string(i)}, {"calendar", "Home"}, {"summary", "Visit"}}
                  .dump()});
  con.commit();
  const std::string whole_path = (dir_ / "whole.db").string();
  // The reference copy, taken while the graph holds no events, so both databases start from the
  // same state.
  con.exec("VACUUM INTO ?", {whole_path});
  const auto events = [&] { return count("SELECT COUNT(*) FROM graph_nodes WHERE type = 'event'"); };
  // Counts attendances by their far end, to be set against the number of event nodes.
  const auto attended = [&] {
    return count("SELECT COUNT(*) FROM graph_edges e JOIN graph_nodes n ON n.id = e.dst_id "
                 "WHERE e.type = 'attends' AND n.type = 'event'");
  };

  die_at_second_commit(path_, [&](store::Db& c) {
    Tally t;
    project_events(c, ordered_json::object(), clock, t, me);
  });
  // Whole events only: each event node the first batch wrote has its attendance.
  const auto left = events();
  EXPECT_GT(left, 0);
  EXPECT_LT(left, N);
  // A batch that ended between a node and its edge would leave more events than attendances here.
  EXPECT_EQ(attended(), left);

  Tally rest;
  const auto commits_before = store::commits_made();
  project_events(con, ordered_json::object(), clock, rest, me);
  const auto commits = store::commits_made() - commits_before;
  EXPECT_EQ(events(), N);
  EXPECT_EQ(attended(), N);
  // The same limit as for obligations: commits grow with the number of batches, not with the
  // number of events.
  EXPECT_LE(commits, static_cast<std::uint64_t>(rest.created + rest.updated) / graph::project::WRITE_BATCH + 2);
  auto whole = store::Db::open(whole_path);
  Tally t;
  project_events(whole, ordered_json::object(), clock, t, me);
  EXPECT_EQ(graph_by_keys(con), graph_by_keys(whole));
}

// ---------------------------------------------------------------- relationships

class Relationships : public Projectors {
 protected:
  // The base set-up runs first because it provides the database. After that the order is fixed:
  // the entity row, then its projection, then the lookup of its node, which is dereferenced
  // without a check.
  void SetUp() override {
    Projectors::SetUp();
    con.exec("DROP TABLE IF EXISTS relationship_roles");   // the fixture's own, smaller shapes
    con.exec("DROP TABLE IF EXISTS relationship_profiles");
    con.exec("CREATE TABLE relationship_profiles (id INTEGER PRIMARY KEY, source TEXT, sender_raw TEXT, "
             "user_confirmed INTEGER DEFAULT 0, confidence REAL, conversation_scope TEXT, evidence TEXT, "
             "relationship_kind TEXT DEFAULT 'unknown')");
    con.exec("CREATE TABLE relationship_roles (id INTEGER PRIMARY KEY, profile_id INTEGER, role_code TEXT, "
             "direction TEXT, purposes TEXT, confidence REAL, user_confirmed INTEGER DEFAULT 0, status TEXT DEFAULT 'active')");
    con.commit();
    me = owner();
    anna = entity("[[Contact1]]", "Anna Berg");
    Tally t;
    project_entities(con, clock, t);
    person = node("person", "entity:" + std::to_string(anna))->id;
    // Two handles under one alias, on signal and by mail. They are what links the profiles made by
    // the tests, which know just source and sender, to this one person.
    add({.source = "signal", .sender = "+44 1", .alias = "[[Contact1]]"});
    add({.source = "mail", .chat = "a", .sender = "anna@example.com", .alias = "[[Contact1]]", .kind = "unknown"});
  }
  // Adds a profile for one handle. The tests use 0 for a profile the owner has not judged and -1
  // for one the owner rejected.
  std::int64_t profile(const std::string& source, const std::string& sender, int confirmed, double confidence,
                       const std::string& kind = "unknown", const std::string& scope = "direct") {
    con.exec("INSERT INTO relationship_profiles(source, sender_raw, user_confirmed, confidence, conversation_scope, "
             "evidence, relationship_kind) VALUES (?, ?, ?, ?, ?, '[\"messages:1\"]', ?)",
             {source, sender, confirmed, confidence, scope, kind});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Each role carries two purposes, of which "made_up" is one the projection is expected to drop.
  // The status is left to the table's default, active.
  void role(std::int64_t profile_id, const std::string& code, int confirmed = 0) {
    con.exec("INSERT INTO relationship_roles(profile_id, role_code, direction, purposes, user_confirmed) "
             "VALUES (?, ?, 'mutual', '[\"child_logistics\", \"made_up\"]', ?)",
             {profile_id, code, confirmed});
    con.commit();
  }
  // Starts a new tally for each pass, so the counts returned belong to that pass alone.
  Tally run(const RelationshipNeighbours& lib = {}) {
    Tally t;
    project_relationships(con, clock, t, me, ordered_json::object(), lib);
    return t;
  }
  std::int64_t me = 0, anna = 0, person = 0;
};

TEST_F(Relationships, TwoHandlesOfOnePersonMakeOneEdgeWithMergedRolesAndMetrics) {
  const auto a = profile("signal", "+44 1", 0, 0.7, "friend");
  const auto b = profile("mail", "anna@example.com", 0, 0.6);
  // This confirmed role is what confirms the resulting edge; both profiles themselves are
  // unconfirmed.
  role(a, "friend", 1);
  role(b, "neighbour");
  RelationshipNeighbours lib;
  // Knows words for "friend" and none for "neighbour". A code without words appears on the edge as
  // "owner_defined", so the raw code does not reach it.
  lib.role_words = [](const std::string& code) -> std::optional<std::string> {
    if (code == "friend") return std::string("friend");
    return std::nullopt;
  };
  std::vector<std::pair<std::string, std::string>> asked;
  lib.metrics = [&](store::Db&, const std::vector<std::pair<std::string, std::string>>& handles) -> std::optional<Metrics> {
    // Overwritten on each call, so finding two handles afterwards means that both came in one
    // request and the figures cover the person, not one channel.
    asked = handles;
    return Metrics{0.3, 40, 5, std::string("2026-07-01T10:00:00Z"), 0.1};
  };
  run(lib);
  EXPECT_EQ(asked.size(), 2u);
  const auto edge = graph::get_edge(con, me, person, "knows");
  ASSERT_TRUE(edge);
  const auto p = edge->props();
  EXPECT_EQ(p["roles"].size(), 2u);
  EXPECT_EQ(p["roles"][1]["code"], "owner_defined");
  EXPECT_EQ(p["purposes"], ordered_json::array({"child_logistics"}));
  EXPECT_EQ(p["relation"], "friend");
  EXPECT_EQ(p["relationship"], "friend");
  EXPECT_EQ(p["msg_count"], 40);
  EXPECT_EQ(edge->user_confirmed, 1);
  // With a confirmed role the edge takes the stronger profile's 0.7, neither the other profile's
  // 0.6 nor the 0.3 from the metrics.
  EXPECT_DOUBLE_EQ(edge->confidence, 0.7);
  EXPECT_EQ(run(lib).updated, 0);

  // A specific relation drawn by another writer removes the projector's own.
  graph::add_edge(con, clock, me, person, "coparent_with");
  run(lib);
  // The general edge is removed outright here; a superseded one would still be returned by
  // get_edge and fail this check.
  EXPECT_FALSE(graph::get_edge(con, me, person, "knows"));
}

TEST_F(Relationships, UnvouchedTiesNeedTheOwnersReplyAndRejectionsFreezeTheEdges) {
  role(profile("signal", "+44 1", 0, 0.8), "neighbour");
  // Ten messages, none of them from the owner. The hook below reads this variable by reference, so
  // later edits to it reach the next pass.
  Metrics m{0.5, 10, 0, std::nullopt, std::nullopt};
  RelationshipNeighbours lib;
  lib.metrics = [&](store::Db&, const auto&) -> std::optional<Metrics> { return m; };
  run(lib);
  // A profile confidence of 0.8 does not help: nothing is confirmed and the owner has not written
  // back.
  EXPECT_FALSE(graph::get_edge(con, me, person, "knows"));
  // A single message from the owner is enough to let the edge appear.
  m.msgs_from_owner = 1;
  run(lib);
  const auto edge = graph::get_edge(con, me, person, "knows");
  ASSERT_TRUE(edge);
  // An unconfirmed tie takes the 0.5 of the metrics and not the 0.8 of its profile, the reverse of
  // the confirmed case above.
  EXPECT_DOUBLE_EQ(edge->confidence, 0.5);
  EXPECT_EQ(edge->user_confirmed, 0);

  const auto before = graph::get_edge(con, me, person, "knows")->updated_at;
  con.exec("UPDATE relationship_profiles SET user_confirmed = -1");
  con.commit();
  // Restores the figures that drew no edge at first, so a pass that still judged the tie by them
  // would have reason to withdraw it.
  m.msgs_from_owner = 0;
  // Moves the clock so that any rewrite would leave a different updated_at; without this an edge
  // written again with equal values would go unnoticed.
  clock.advance({.minutes = 5});
  run(lib);
  const auto kept = graph::get_edge(con, me, person, "knows");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->updated_at, before);
}

// ---------------------------------------------------------------- the pass

TEST_F(Projectors, APassOverAFixtureProfileThenARerunWritesNothing) {
  const auto anna = entity("[[Contact1]]", "Anna Berg");
  entity("[[Contact2]]", "Bob Stone");
  // Thirty messages over four threads. Repeating them six times shows that nodes and memberships
  // depend on distinct senders and chats, not on the number of messages.
  for (int i = 0; i < 6; ++i) {
    add({.source = "whatsapp", .chat = "4917000001111@s.whatsapp.net", .sender = "4917000001111@s.whatsapp.net",
         .name = "Anna", .alias = "[[Contact1]]", .ts = "2026-07-0" + std::to_string(i + 1) + "T10:00:00Z"});
    add({.source = "whatsapp", .chat = "120363@g.us", .sender = "4915112345678@s.whatsapp.net", .name = "Kim",
         .kind = "group"});
    add({.source = "signal", .sender = "+44 7700 900 4567", .name = "Sam"});
    add({.source = "mail", .chat = "thread-9", .sender = "carol@example.com", .name = "Carol", .kind = "unknown"});
    add({.source = "signal", .sender = "+44 7700 900 4567", .from_me = true});
  }
  // Three weekly occurrences whose record ids share the part before the date, "uid". That common
  // part is what joins them into one series; the dentist entry has no such siblings.
  for (const char* day : {"2026-07-09", "2026-07-16", "2026-07-23"})
    event(std::string(day) + "T09:00:00Z",
          {{"source_record_id", std::string("uid:") + day + "T09:00:00Z"}, {"calendar", "Home"},
           {"summary", "Swim with Anna Berg"}},
          "calendar", "appointment", std::string(day) + "T10:00:00Z");
  event("2026-07-10T08:00:00Z", {{"source_record_id", "single"}, {"calendar", "Home"}, {"summary", "Dentist"}});
  const auto broken = event("2026-07-11T08:00:00Z", {{"summary", "x"}});
  // Written over afterwards because the helper itself can store valid JSON only.
  con.exec("UPDATE events SET payload = '{oops' WHERE id = ?", {broken});
  con.commit();
  const auto pid = candidate("send the photos", "[]", "manual", 1.0, 1, "[[Contact1]]");
  (void)pid;

  ::testing::internal::CaptureStderr();
  const auto report = projection::nightly(con, ordered_json::object(), clock);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Compares the whole of stderr, so one unreadable event must give this one line and no other
  // step may complain.
  EXPECT_EQ(err, "quendo: graph projection skipped events:" + std::to_string(broken) + ": unreadable payload\n");
  std::ostringstream out;
  graph::project::write_sync_report(con, report, out);
  // Four threads, a participant, two contacts and four memberships.
  EXPECT_NE(out.str().find("\nmessages: 11 new, 0 updated\n"), std::string::npos) << out.str();

  // The series key keeps the calendar and the shared part of the record ids and leaves out the
  // date, so further occurrences would lead to the same node.
  const auto series = node("event", "event:series:calendar:Home:uid");
  ASSERT_TRUE(series);
  EXPECT_EQ(series->props()["count"], 3);
  EXPECT_EQ(series->label, "Swim with [[Contact1]]");
  const auto me = *node("person", "owner");
  EXPECT_EQ(graph::get_edge(con, me.id, series->id, "attends")->status, "active");
  // The single occurrences are superseded in favour of the series but kept, each tied to it by a
  // part_of edge. The owner's active attendance is on the series.
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_nodes WHERE type = 'event' AND status = 'superseded'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_edges WHERE type = 'part_of'"), 3);
  const auto entity_node = *node("person", "entity:" + std::to_string(anna));
  EXPECT_TRUE(graph::get_edge(con, entity_node.id, node("thread", "thread:whatsapp:4917000001111@s.whatsapp.net")->id,
                              "member_of"));

  // Four independent readings for the rerun: the graph's revision, the length of the change feed,
  // its highest revision and the connection's row changes. A write that escapes one of them should
  // show in another.
  const auto revision = count("SELECT revision FROM graph_revision");
  const auto feed = count("SELECT COUNT(*) FROM graph_changes");
  const auto max_rev = count("SELECT MAX(revision) FROM graph_changes");
  const auto before = changes();
  ::testing::internal::CaptureStderr();
  const auto again = projection::nightly(con, ordered_json::object(), clock);
  ::testing::internal::GetCapturedStderr();
  // A step may have no tally, in which case it is passed over. The step is printed on failure to
  // show which projector was not stable.
  for (const auto& t : again.tallies)
    if (t.tally) { EXPECT_EQ(t.tally->created + t.tally->updated, 0) << t.step; }
  EXPECT_EQ(count("SELECT revision FROM graph_revision"), revision);
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_changes"), feed);
  EXPECT_EQ(count("SELECT MAX(revision) FROM graph_changes"), max_rev);
  EXPECT_EQ(changes(), before);

  // The mail sender turns out to be a broadcaster, then the owner says otherwise.
  sender_class("carol@example.com", "broadcast");
  ::testing::internal::CaptureStderr();
  // The new class is picked up by the hourly pass, which retires the thread and records the reason
  // in its props.
  projection::hourly(con, ordered_json::object(), clock);
  auto thread = *node("thread", "thread:mail:thread-9");
  EXPECT_EQ(thread.status, "superseded");
  EXPECT_EQ(thread.props()["_admission"]["reason"], "machine_mail_not_a_conversation");
  // The owner's class replaces the broadcast verdict. The next pass must bring back the same
  // thread and also remove the recorded reason, or an active node would still carry the mark of
  // its rejection.
  intake::bulk::set_owner_class(con, clock, "carol@example.com", "correspondence");
  projection::hourly(con, ordered_json::object(), clock);
  ::testing::internal::GetCapturedStderr();
  thread = *node("thread", "thread:mail:thread-9");
  EXPECT_EQ(thread.status, "active");
  EXPECT_FALSE(thread.props().contains("_admission"));
}

TEST_F(Projectors, TwoPassesAtOnceConvergeAndAThirdWritesNothing) {
  entity("[[Contact1]]", "Anna Berg");
  for (int i = 0; i < 40; ++i) {
    // Three groups and seven senders, 4915100 to 4915106, which is where the seven participants
    // expected below come from.
    add({.source = "whatsapp", .chat = "g" + std::to_string(i % 3) + "@g.us", .sender = std::to_string(4915100 + i % 7) + "@s.whatsapp.net",
         .kind = "group"});
    // The numbers repeat every five messages and the alias every two, so each number turns up both
    // with and without the alias: number 1000 without it at i = 0 and with it at i = 5.
    add({.source = "signal", .sender = "+44 7700 900 " + std::to_string(1000 + i % 5), .alias = i % 2 ? "[[Contact1]]" : ""});
  }
  event("2026-07-09T09:00:00Z", {{"source_record_id", "uid:2026-07-09T09:00:00Z"}, {"calendar", "Home"}, {"summary", "a"}});
  event("2026-07-16T09:00:00Z", {{"source_record_id", "uid:2026-07-16T09:00:00Z"}, {"calendar", "Home"}, {"summary", "a"}});
  // Closed before the threads start; each pass then works on a connection of its own.
  con.close();
  // Sized in advance so that each thread writes to its own element and no lock is needed.
  std::vector<std::string> failures(2);
  std::vector<std::thread> passes;
  for (int i = 0; i < 2; ++i)
    passes.emplace_back([&, i] {
      try {
        auto own = store::open_db(path_);
        projection::hourly(own, ordered_json::object(), clock);
      } catch (const std::exception& e) {
        // An exception that left the thread's function would end the whole process, so its text is
        // kept and compared after the join.
        failures[i] = e.what();
      }
    });
  // Both threads must be joined before their results are read or the database is opened again.
  for (auto& t : passes) t.join();
  EXPECT_EQ(failures, (std::vector<std::string>{"", ""}));
  con = store::open_db(path_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_nodes WHERE type = 'participant'"), 7);
  // Both passes meet the same two occurrences and may each try to create the series; one node must
  // come of it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_nodes WHERE node_key = 'event:series:calendar:Home:uid'"), 1);
  // Read from the reopened connection, whose count starts afresh, so it covers the third pass and
  // not the two that ran in the threads.
  const auto before = changes();
  const auto third = projection::hourly(con, ordered_json::object(), clock);
  for (const auto& t : third)
    if (t.tally) { EXPECT_EQ(t.tally->created + t.tally->updated, 0) << t.step; }
  EXPECT_EQ(changes(), before);
}

}  // namespace
}  // namespace kavio::commitments::projectors
