// The owner's verdicts on commitments: repudiation and the reading correction.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "promises/promises.hpp"
#include "store/db.hpp"
#include "threads/views/operations.hpp"
#include "threads/views/resolution.hpp"
#include "threads/thread_rows.hpp"
#include "threads/thread_seams.hpp"
#include "threads/threads.hpp"
#include "threads/views/wording.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::threads {

using nlohmann::ordered_json;
using rows::int_of;
using rows::text_of;
using rows::text_or;
using util::ValueError;

namespace {

// Counted in UTF-8 characters, not bytes, so a kept reason can be longer than 300 bytes.
constexpr std::size_t ad_REASON_CHARS = 300;

// Sorted keys, ", " and ": " separators, as the ledger's readers expect.
std::string ad_receipt_text(const ordered_json& v) { return util::json_text(v, util::JsonForm::Readable); }

// Copying into plain json sorts the keys at every level, and parsing the dump back into
// ordered_json keeps that order for the text writer. dump() throws on text that is not valid
// UTF-8, which inside the repudiation undoes the whole transaction.
ordered_json ad_sorted_keys(const ordered_json& v) {
  nlohmann::json plain = v;   // std::map keys: sorted
  return ordered_json::parse(plain.dump());
}

// A text of at most 300 bytes cannot hold more than 300 characters, so it is returned uncounted.
// Longer text is walked: 200 two-byte characters are 400 bytes, the count stops at 200 and the
// whole text is kept, while 301 ASCII letters lose the last one. A cut through the middle of a
// character would leave invalid UTF-8, which ad_sorted_keys cannot dump.
std::string ad_cut_reason(const std::string& reason) {
  // Cut on a character boundary.
  if (reason.size() <= ad_REASON_CHARS) return reason;
  std::size_t chars = 0, i = 0;
  while (i < reason.size() && chars < ad_REASON_CHARS) {
    // Step over the lead byte, then over its continuation bytes (those of the form 10xxxxxx), so i
    // always rests at the start of a character or at the end of the text.
    ++i;
    while (i < reason.size() && (static_cast<unsigned char>(reason[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return reason.substr(0, i);
}

// The set makes the list ascending and free of duplicates, so the same ids give the same receipt
// text.
ordered_json ad_id_list(const std::set<std::int64_t>& s) {
  ordered_json out = ordered_json::array();
  for (auto v : s) out.push_back(v);
  return out;
}

// A missing key, a value that is not an array and entries that are not integers all count as no
// ids, so merging with an absent or odd receipt simply starts from an empty set.
std::set<std::int64_t> ad_ids_of(const ordered_json& receipt, const char* key) {
  std::set<std::int64_t> out;
  if (receipt.is_object() && receipt.contains(key) && receipt[key].is_array())
    for (const auto& v : receipt[key])
      if (v.is_number_integer()) out.insert(v.get<std::int64_t>());
  return out;
}

// Parsing runs with exceptions off: malformed text gives a discarded value, which is not an
// object, so the caller gets an empty object just as for a missing key.
ordered_json ad_read_kv(store::Db& con, const std::string& key) {
  auto raw = store::kv_get(con, key);
  if (!raw) return ordered_json::object();
  auto v = ordered_json::parse(*raw, nullptr, false);
  return v.is_object() ? v : ordered_json::object();
}

// True for a JSON true or a non-zero integer, since flags arrive as JSON booleans or as SQLite
// integers. Text such as "true" counts as false.
bool ad_json_bool(const ordered_json& o, const char* key) {
  if (!o.is_object() || !o.contains(key)) return false;
  const auto& v = o[key];
  return (v.is_boolean() && v.get<bool>()) || (v.is_number_integer() && v.get<long long>() != 0);
}

// Expects an open transaction and does not commit. The ids are gathered in widening steps: the
// node's key and evidence, then the evidence of those obligations, then the promises' provenance
// and the obligations their sync returns, and last the messages that opened the obligations. The
// receipts are written after all of these, because they list the final sets. The node type and the
// seams are checked before the first write.
ordered_json ad_repudiate_in_tx(store::Db& con, const util::Clock& clock, std::int64_t node, const std::string& reason_in) {
  const auto n = rows::node(con, node, nullptr);
  if (!n || rows::node_type(*n) != "obligation") throw ValueError("Only a commitment can be adjudicated");
  const auto& seams = thread_seams();
  if (!seams.sync_promise || !seams.close_obligation || !seams.promise_status)
    throw std::logic_error("thread seams are not installed: obligation ledger");
  // One instant for the receipts, the node, the edges, the preference and the change row, so all
  // the traces of one verdict carry the same time.
  const std::string now = util::iso_utc(clock.now());
  const std::string reason = ad_cut_reason(reason_in);

  std::set<std::int64_t> obligations, promise_ids, messages;
  const std::string key = text_or(n->row, "node_key");
  if (auto p = rows::pair_of(key); p && rows::is_kind(*p, "obligation", "obligations")) obligations.insert(p->id);
  for (const auto& p : rows::pairs_of(n->evidence)) {
    if (rows::is_kind(p, "obligation", "obligations")) obligations.insert(p.id);
    if (rows::is_kind(p, "promise", "promises")) promise_ids.insert(p.id);
  }
  // An obligation's own evidence can name promises that the node does not. Obligations found
  // later, through sync_promise, are not followed back to further promises.
  for (auto o : std::set<std::int64_t>(obligations))
    if (auto row = con.query_one("SELECT evidence FROM obligations WHERE id = ?", {o}))
      for (const auto& p : rows::pairs_of_text(text_or(*row, "evidence")))
        if (rows::is_kind(p, "promise", "promises")) promise_ids.insert(p.id);
  const auto roles = wording::_commitment_roles(*n);
  const std::string counterparty = roles ? roles->counterparty : "";

  for (auto pid : promise_ids) {
    const auto row = con.query_one("SELECT status, provenance FROM promises WHERE id = ?", {pid});
    if (!row) continue;
    for (const auto& p : rows::pairs_of_text(text_or(*row, "provenance")))
      if (rows::is_kind(p, "message", "messages")) messages.insert(p.id);
    // The rejection comes before the sync, so the sync runs against the rejected promise. A
    // promise that is already rejected skips the status change but is still synced, because the
    // sync may return an obligation that has to be closed too.
    if (text_or(*row, "status") != "rejected") seams.promise_status(con, clock, pid, "rejected");
    if (auto o = seams.sync_promise(con, clock, pid)) obligations.insert(*o);
  }
  // Only rows that exist are touched and reported; a node key naming a
  // missing row contributes nothing.
  std::set<std::int64_t> touched;
  for (auto oid : obligations) {
    const auto row = con.query_one("SELECT state, opened_by FROM obligations WHERE id = ?", {oid});
    if (!row) continue;
    touched.insert(oid);
    // opened_by may hold an integer, an integer stored as text, or a reference such as
    // "message:42" or "messages:42". All three lead to the same message id; anything else adds no
    // message.
    if (auto m = int_of(*row, "opened_by")) {
      messages.insert(*m);
    } else {
      const std::string opened = text_or(*row, "opened_by");
      // At most 18 digits pass, and the largest 64-bit value has 19, so stoll cannot overflow
      // here.
      if (!opened.empty() && std::all_of(opened.begin(), opened.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }) &&
          opened.size() < 19)
        messages.insert(std::stoll(opened));
      else if (auto p = rows::pair_of(opened); p && rows::is_kind(*p, "message", "messages"))
        messages.insert(p->id);
    }
    const std::string state = text_or(*row, "state");
    // A finished obligation stays "done" and a dead one is not closed twice, yet both remain in
    // touched and so appear in the receipts.
    if (state != "dead" && state != "done") seams.close_obligation(con, clock, oid, "dead");
  }
  obligations = std::move(touched);
  // One message can stand behind several nodes, so its receipt is merged with the earlier one, not
  // replaced. If the earlier receipt has node_ids [4] and node 9 is repudiated now, the new one
  // has [4, 9]. Only the time and the reason are those of the latest verdict.
  for (auto mid : messages) {
    const std::string mkey = std::string(promises::REPUDIATION_KEY) + std::to_string(mid);
    const ordered_json earlier = ad_read_kv(con, mkey);
    ordered_json names = ordered_json::array();
    if (earlier.contains("counterparties") && earlier["counterparties"].is_array())
      for (const auto& c : earlier["counterparties"])
        if (c.is_string() && std::find(names.begin(), names.end(), c) == names.end()) names.push_back(c);
    // Names are compared exactly and kept in the order first seen. An unknown counterparty is
    // empty and is left out, so that no blank name enters the list.
    if (!counterparty.empty() && std::find(names.begin(), names.end(), ordered_json(counterparty)) == names.end())
      names.push_back(counterparty);
    auto nodes = ad_ids_of(earlier, "node_ids");
    nodes.insert(node);
    auto ps = ad_ids_of(earlier, "promise_ids");
    ps.insert(promise_ids.begin(), promise_ids.end());
    auto os = ad_ids_of(earlier, "obligation_ids");
    os.insert(obligations.begin(), obligations.end());
    const ordered_json receipt = {{"at", now},           {"reason", reason},          {"counterparties", names},
                                  {"node_ids", ad_id_list(nodes)}, {"promise_ids", ad_id_list(ps)}, {"obligation_ids", ad_id_list(os)}};
    store::kv_set(con, mkey, ad_receipt_text(ad_sorted_keys(receipt)));
  }
  // Unlike the message receipts, this one is replaced on each verdict, and it is written even when
  // no message was found.
  const ordered_json node_receipt = {{"at", now},
                                     {"reason", reason},
                                     {"messages", ad_id_list(messages)},
                                     {"promise_ids", ad_id_list(promise_ids)},
                                     {"obligation_ids", ad_id_list(obligations)}};
  store::kv_set(con, std::string(REPUDIATED_NODE_KEY) + std::to_string(node), ad_receipt_text(ad_sorted_keys(node_receipt)));

  // json_set fails on malformed JSON, so props that are null, invalid or not an object are
  // replaced by an empty object first. json('true') stores a real boolean where a bare 'true'
  // would store text. The adjudication key is what makes _repudiable refuse the node from now on.
  con.exec("UPDATE graph_nodes SET props = json_set(CASE WHEN json_valid(props) AND json_type(props) = 'object' "
           "THEN props ELSE '{}' END, '$.owner_corrected', json('true'), '$.adjudication', 'no_commitment', "
           "'$.adjudicated_at', ?), status = 'rejected', updated_at = ? WHERE id = ?",
           {now, now, node});
  // Only active edges of these three types are rejected, in either direction; the node's other
  // edges stay as they are.
  con.exec("UPDATE graph_edges SET status = 'rejected', updated_at = ? WHERE status = 'active' AND "
           "type IN ('owes', 'owed_to', 'about') AND (src_id = ? OR dst_id = ?)",
           {now, node, node});
  // The stall sweep passes over a node whose preference has closed_at set, so it will not ask
  // about this thread or end it again.
  write_preferences(con, clock, node, ordered_json{{"closed_at", now}});
  _close_cases(con, clock, node);
  // The table keeps one row per node, so an earlier change is overwritten here. considered_at gets
  // the same instant as at.
  con.exec("INSERT INTO graph_changes (node_id, at, reason, considered_at, outcome) VALUES (?, ?, 'owner_adjudicated', ?, "
           "'no_commitment') ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, reason = excluded.reason, "
           "considered_at = excluded.considered_at, outcome = excluded.outcome",
           {node, now, now});
  return ordered_json{{"ok", true},
                      {"state", "closed"},
                      {"adjudication", "no_commitment"},
                      {"promises", ad_id_list(promise_ids)},
                      {"obligations", ad_id_list(obligations)},
                      {"messages", ad_id_list(messages)}};
}

// SQLite does not allow BEGIN inside an open transaction, so whatever is pending on the connection
// is committed first. Those earlier writes therefore survive even if f throws; only f's own writes
// are undone, because tx.commit() is then never reached.
template <class F>
ordered_json ad_in_immediate(store::Db& con, F&& f) {
  con.commit();   // a read-then-write unit starts clean
  store::ImmediateTx tx(con);
  ordered_json out = f();
  tx.commit();
  return out;
}

}  // namespace

// An earlier adjudication outweighs everything else, including the owner's confirmation. After
// that, a confirmation on the record or in _model is enough, whatever the state.
bool _repudiable(const ordered_json& record) {
  if (!record.is_object() || util::text_of(record, "type") != "obligation") return false;
  const ordered_json props = record.contains("props") && record["props"].is_object() ? record["props"] : ordered_json::object();
  if (props.contains("adjudication")) return false;
  if (ad_json_bool(record, "user_confirmed")) return true;
  const ordered_json model = props.contains("_model") && props["_model"].is_object() ? props["_model"] : ordered_json::object();
  if (ad_json_bool(model, "user_confirmed")) return true;
  // The state in props wins and _model only fills a gap: an empty props state with "requested" in
  // _model gives true, while "done" in props with "promised" in _model gives false.
  const std::string state = util::text_of(props, "state").empty() ? util::text_of(model, "state") : util::text_of(props, "state");
  return state == "promised" || state == "requested";
}

// The node has to exist and be an obligation; _repudiable is consulted by correct_reading, not
// here. A repeated call merges the same ids into the message receipts and renews their time.
ordered_json repudiate_commitment(store::Db& con, const util::Clock& clock, std::int64_t node, const std::string& reason) {
  return ad_in_immediate(con, [&] { return ad_repudiate_in_tx(con, clock, node, reason); });
}

// The verdict and the message id are checked before the transaction opens. Inside it the
// correction is stored first; then "not_commitment" may repudiate the node, and "commitment"
// confirms a tracked promise or creates one.
ordered_json correct_reading(store::Db& con, const util::Clock& clock, std::int64_t node, const ordered_json& message_id,
                             const ordered_json& verdict_v) {
  const std::string verdict = verdict_v.is_string() ? verdict_v.get<std::string>() : "";
  if (verdict != "commitment" && verdict != "not_commitment") throw ValueError("Say whether this was a commitment");
  if (!message_id.is_number_integer()) throw ValueError("Choose the message");
  const std::int64_t mid = message_id.get<std::int64_t>();
  return ad_in_immediate(con, [&]() -> ordered_json {
    // Confirmed readings come first, then the newest, with the id breaking ties. The front row
    // supplies the wording of a new promise.
    const auto readings = con.query("SELECT * FROM message_readings WHERE message_id = ? ORDER BY user_confirmed DESC, "
                                    "created_at DESC, id DESC",
                                    {mid});
    if (readings.empty()) throw ValueError("No reading to correct");
    const auto first = readings.front();
    // Every reading of the message gets the verdict, not just the one used for wording.
    con.exec("UPDATE message_readings SET user_confirmed = 1, owner_correction = ? WHERE message_id = ?", {verdict, mid});
    ordered_json out = {{"ok", true}, {"verdict", verdict}, {"message_id", mid}};
    if (verdict == "not_commitment") {
      if (auto n = rows::node(con, node, nullptr)) {
        ordered_json record = {{"type", rows::node_type(*n)}, {"props", n->props},
                               {"user_confirmed", int_of(n->row, "user_confirmed").value_or(0)}};
        // Either test is enough. If both fail, or the node is gone, the correction is still stored
        // and the reply holds just the verdict and the message id.
        if (_repudiable(record) || resolution::_confirmed_live_commitment(*n)) {
          const auto r = ad_repudiate_in_tx(con, clock, node, READING_REASON);
          for (auto it = r.begin(); it != r.end(); ++it)
            if (!out.contains(it.key())) out[it.key()] = it.value();
        }
      }
      return out;
    }
    // The promise already tracked from this message, under either spelling of its reference.
    const std::string singular = "message:" + std::to_string(mid), plural = "messages:" + std::to_string(mid);
    // An open promise from this message is confirmed instead of a second one being added; with
    // several, the lowest id is taken. The json_valid test is there because json_each fails on
    // malformed text.
    if (auto p = con.scalar_int("SELECT p.id FROM promises p WHERE p.status = 'open' AND p.source = 'message' AND "
                                "json_valid(p.provenance) AND EXISTS (SELECT 1 FROM json_each(p.provenance) e "
                                "WHERE e.value IN (?, ?)) ORDER BY p.id LIMIT 1",
                                {singular, plural})) {
      // Raised after the readings were updated, so it is the rollback that takes the correction
      // back.
      if (!thread_seams().confirm_promise) throw std::logic_error("thread seams are not installed: promise ledger");
      thread_seams().confirm_promise(con, *p);
      out["promise_id"] = *p;
      return out;
    }
    const auto msg = con.query_one("SELECT is_from_me, sender_alias FROM messages WHERE id = ?", {mid});
    // Without the message row its direction is unknown, so no promise is made, but the correction
    // is kept.
    if (!msg) return out;
    const bool mine = int_of(*msg, "is_from_me").value_or(0) != 0;
    promises::NewPromise np;
    const std::string who = text_or(first, "who");
    const std::string alias = text_or(*msg, "sender_alias");
    // For the owner's own message this is who, even if empty. For a received one it is the
    // sender's alias, then who, then "me": an empty alias with who "Sam" gives "Sam". Who owes
    // whom is carried by direction.
    np.made_to = mine ? who : !alias.empty() ? alias : !who.empty() ? who : "me";
    np.what = text_or(first, "what").empty() ? text_or(first, "quote") : text_or(first, "what");
    np.made_on_utc = util::iso_utc(clock.now());
    np.source = "message";
    np.user_confirmed = true;
    // This is one of the two spellings the lookup above searches for, so repeating the correction
    // can find this promise while it is open.
    np.provenance = std::vector<std::string>{singular};
    np.confidence = 1.0;
    np.evidence_quote = text_or(first, "quote");
    np.direction = mine ? promises::OWNER_TO_OTHER : promises::OTHER_TO_OWNER;
    if (!thread_seams().insert_promise) throw std::logic_error("thread seams are not installed: promise ledger");
    out["promise_id"] = thread_seams().insert_promise(con, np);
    return out;
  });
}

}  // namespace kavio::threads
