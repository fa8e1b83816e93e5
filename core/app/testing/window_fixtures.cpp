/*
 * Seeds a store with ready-made cases for a window test suite and sets up a directory of test CA
 * files. The two case writers open their own database connection, get a parked task node from
 * wf_task, and tie a responsibility row to that node's recorded change. A reply case then goes
 * through the real reply preparation with canned model answers, while a draft case is written
 * straight into its finished state. Ids come from the last inserted row, so each is read before
 * the next insert.
 */
#include "app/testing/window_fixtures.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "config/config.hpp"
#include "graph/nodes.hpp"
#include "preparation/basis.hpp"
#include "preparation/replies.hpp"
#include "app/wiring.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "testing/peers/test_ca.hpp"
#include "util/clock.hpp"

namespace kavio::app::testing {

namespace {

using json = nlohmann::ordered_json;

// A task node fed as new and already considered, so no pass of the running
// core takes it up while the suite looks at its case.
std::int64_t wf_task(store::Db& con, const util::Clock& clock, const std::string& key, const std::string& label,
                     const std::vector<std::string>& evidence) {
  graph::Fields f;
  f.label = label;
  f.evidence = evidence;
  const std::int64_t node = graph::upsert_node(con, clock, "task", key, json{{"what", key}}, f);
  // The change row has to exist already, since this only marks it. Both case writers later read
  // its time and revision back by node id.
  con.exec("UPDATE graph_changes SET considered_at = ?, outcome = 'nothing' WHERE node_id = ?",
           {util::iso_utc(clock.now()), node});
  // This commits whatever is pending on the caller's connection too, not just the node.
  con.commit();
  return node;
}

// Cuts the sender at the first '<' and trims trailing spaces, so "Ann Lee <ann>" gives "Ann Lee".
// Without a '<' the whole text is kept, and a sender that starts with '<' gives an empty name.
std::string wf_display_name(const std::string& raw) {
  const auto lt = raw.find('<');
  std::string name = lt == std::string::npos ? raw : raw.substr(0, lt);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

}  // namespace

ReplyCaseIds write_reply_case(const std::string& db_path, const std::string& sender_raw, const std::string& subject,
                              const std::string& body) {
  app::wiring::reply_room();
  const util::SystemClock clock;
  const json cfg = config::load_config();
  store::Db con = store::Db::open(db_path);
  const std::string sent = util::iso_utc(clock.now() - std::chrono::minutes(20));
  // The record id follows the row count: with 3 messages stored, the new one becomes
  // window-reply-4.
  const auto n = con.scalar_int("SELECT COUNT(*) FROM messages").value_or(0);
  con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_name, ts, body, is_from_me,"
           " subject, provider_identity, processed) VALUES ('mail', ?, NULL, ?, ?, ?, ?, 0, ?, 'acct-1', 1)",
           {"window-reply-" + std::to_string(n + 1), sender_raw, wf_display_name(sender_raw), sent, body, subject});
  ReplyCaseIds ids;
  // Read before wf_task runs, because its inserts would replace the last row id.
  ids.message_id = con.last_insert_rowid();
  con.commit();
  // Message 7 gives "messages:7", which serves as the node's evidence, as part of its key
  // "reply:messages:7", and as the anchor and evidence of the case.
  const std::string ref = "messages:" + std::to_string(ids.message_id);
  const std::int64_t node = wf_task(con, clock, "reply:" + ref, "Answer " + wf_display_name(sender_raw), {ref});
  const auto ch = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node});
  // The case starts as 'working' with one attempt counted, and prepare_reply below has to bring it
  // to 'waiting_owner'. Time and revision are copied from the node's change, so case and change
  // agree.
  con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
           " source_reason, judgment, rationale, operation, operation_payload, state, evidence, attempt_count)"
           " VALUES (?, ?, ?, ?, ?, 'node_new', ?, ?, 'reply', ?, 'working', ?, 1)",
           {ch->get_text("at"), ch->get_text("at"), node, ch->get_text("at"), ch->get_int("revision"),
            "Answer " + wf_display_name(sender_raw), wf_display_name(sender_raw) + " asked a question",
            json{{"prepared", "Answer the question"}, {"reply_anchor_refs", {ref}}}.dump(), json::array({ref}).dump()});
  ids.case_id = con.last_insert_rowid();
  con.commit();
  preparation::replies::PrepareSeams seams;
  // Both seams ignore their input, so the options speak of Friday whatever subject and body the
  // caller passed.
  seams.generate = [](const json&) {
    return json{{"locale", "en"},
                {"tone", "casual"},
                {"options",
                 {{{"label", "Confirm Friday"}, {"body", "Friday works for me."}},
                  {{"label", "Ask for a time"}, {"body", "Happy to, what time suits you?"}}}}};
  };
  seams.review = [](const json&) {
    return json{{"verdict", "useful"}, {"reason", "Both answer the question about Friday."}};
  };
  const std::string state = preparation::replies::prepare_reply(con, cfg, clock, ids.case_id, "Answer the question", {}, seams);
  // Any other end state stops the suite here with that state in the message. The rows committed
  // above stay in the database.
  if (state != "waiting_owner") throw std::runtime_error("the reply case ended in " + state);
  return ids;
}

DraftIds write_current_draft(const std::string& db_path, const std::string& title, const std::string& body,
                             const std::string& next_step) {
  const util::SystemClock clock;
  store::Db con = store::Db::open(db_path);
  const auto n = con.scalar_int("SELECT COUNT(*) FROM prepared_drafts").value_or(0);
  // The node has no evidence, as no message stands behind a draft. With 2 drafts stored its key is
  // "draft:3".
  const std::int64_t node = wf_task(con, clock, "draft:" + std::to_string(n + 1), title, {});
  const auto ch = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node});
  const std::string now = util::iso_utc(clock.now());
  // Inserted directly as 'waiting_owner', so no preparation step runs for this case.
  con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
           " source_reason, judgment, rationale, operation, operation_payload, state, evidence, attempt_count)"
           " VALUES (?, ?, ?, ?, ?, 'node_new', ?, 'You asked for it', 'prepare', ?, 'waiting_owner', '[]', 1)",
           {now, now, node, ch->get_text("at"), ch->get_int("revision"), title,
            json{{"deliverable", true}, {"prepared", title}}.dump()});
  DraftIds ids;
  ids.case_id = con.last_insert_rowid();
  con.commit();
  // The basis is computed from the stored record, so the case must be inserted before it can be
  // read back here.
  const json record = *responsibility::get(con, ids.case_id);
  // Version 1 carries the same node, change time and revision as its case, plus the basis text
  // taken from the case as it stands now.
  con.exec("INSERT INTO prepared_drafts (responsibility_id, version, created_at, title, kind, body, rationale,"
           " source_refs, source_node_id, source_changed_at, source_revision, basis, next_step)"
           " VALUES (?, 1, ?, ?, 'checklist', ?, 'You asked for it', '[]', ?, ?, ?, ?, ?)",
           {ids.case_id, now, title, body, node, ch->get_text("at"), ch->get_int("revision"),
            preparation::basis_text(preparation::_basis(con, record)), next_step});
  ids.draft_id = con.last_insert_rowid();
  // The draft row needs the case id and the case result needs the draft id, so the link back can
  // only be written after both inserts.
  con.exec("UPDATE responsibilities SET result = ? WHERE id = ?",
           {json{{"draft_id", ids.draft_id}, {"receipt", "artifact_saved"}}.dump(), ids.case_id});
  con.commit();
  return ids;
}

CaFiles write_test_ca(const std::filesystem::path& dir) {
  // An existing directory is accepted, and its mode is then changed to owner-only as well, before
  // TestCa is given the path.
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  const kavio::testing::peers::TestCa ca(dir);
  return {ca.ca_file(), ca.chain_file(), ca.key_file()};
}

}  // namespace kavio::app::testing
