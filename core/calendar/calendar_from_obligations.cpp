/*
 * Turns appointment obligations held in the graph into calendar proposals, and corrects a stored
 * time when the originating message states a different clock. `prove` is the gate that the lookup,
 * the repair and the proposing stage share; it yields an instant or nothing. The stage proves each
 * candidate from its ledger record, asks the graph for the owner's agreements among them, proves
 * the merged record again, repairs the stored time if it differs, and then hands a `Proposal` to
 * the seam. The outbox is the memory between runs: `proposed_before` reads it, and an obligation
 * found there is neither repaired nor proposed again.
 */
#include "calendar/calendar_from_obligations.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>

#include <date/date.h>

#include "accounts/source_permissions.hpp"
#include "temporal_evidence/temporal_evidence.hpp"
#include "graph/nodes.hpp"
#include "graph/utility.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::calendar::calendar_from_obligations {

namespace {

namespace te = temporal_evidence;

constexpr const char* OWNER = "owner";

// Strings, null and objects count as false, even the string "true"; a flag must be a boolean or a
// non-zero number.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

// Accepts plain ASCII digits, without sign or space. The limit of 18 digits keeps the value inside
// 64 bits, so `stoll` cannot throw here.
std::optional<std::int64_t> digits(std::string_view text) {
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(std::string(text));
}

std::optional<std::int64_t> id_of(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) return digits(v.get<std::string>());
  return std::nullopt;
}

// Flooring to the day first gives the time since local midnight; seconds are dropped, so 13:05:40
// gives 785.
int minute_of_day(const util::LocalTime& local) {
  const auto since = local.wall - std::chrono::floor<std::chrono::days>(local.wall);
  return static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(since).count());
}

std::chrono::year_month_day local_date(const util::LocalTime& local) {
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(local.wall)};
}

// A tau that parses and carries its own offset; the stored wall clock as written.
struct StoredTau {
  util::Instant at;
  // Minutes since midnight in the offset the text was written in, before any conversion to the
  // owner's zone.
  int written_minute = 0;
};

// The 16 characters are the length of "YYYY-MM-DDTHH:MM", so both `substr` calls stay in range.
// "2026-03-11T12:00:00Z" gives 12 * 60 + 0 = 720.
std::optional<StoredTau> stored_tau(const Json& rec) {
  const std::string tau = util::text_of(rec, "tau");
  const auto at = util::parse_iso_instant(tau, false);
  if (!at || tau.size() < 16) return std::nullopt;
  const auto hh = digits(tau.substr(11, 2)), mm = digits(tau.substr(14, 2));
  if (!hh || !mm) return std::nullopt;
  return StoredTau{*at, static_cast<int>(*hh * 60 + *mm)};
}

struct Proof {
  // Equals the stored tau unless the message's own clock replaced it.
  util::Instant at;
  std::optional<std::int64_t> message_id;   // the time came from this message
  // Means something only beside a `message_id`; a message without a stored revision counts as
  // revision 1.
  std::int64_t message_revision = 0;
};

// Runs the gates in order and returns nothing at the first that fails. It reads the database but
// writes nothing, so callers may run it repeatedly and must do any repair themselves.
std::optional<Proof> prove(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& rec,
                           const Seams& seams) {
  const std::string state = util::text_of(rec, "state");
  if ((state != "requested" && state != "promised") || util::text_of(rec, "temporal_role") != "appointment" ||
      util::text_of(rec, "tau_basis") != "explicit_date")
    return std::nullopt;
  const auto tau = stored_tau(rec);
  const auto now = clock.now();
  if (!tau || tau->at <= now) return std::nullopt;
  // 3. A date without a time is a guess, not an entry.
  const std::string zone = util::configured_zone(cfg);
  util::LocalTime local;
  try {
    local = util::to_local(tau->at, zone);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Midnight in either reading marks a date without a time. For Berlin in winter, 00:00Z is local
  // 01:00 but was written as midnight, and 23:00Z is local midnight; both are refused.
  if (tau->written_minute == 0 || minute_of_day(local) == 0) return std::nullopt;
  std::optional<store::Row> msg;
  // A record without `opened_by` may still pass on its own `what` text. One that names a message
  // must lead to a row, since an unreadable id or a missing message ends the proof.
  if (const auto opened = rec.find("opened_by"); opened != rec.end() && !opened->is_null()) {
    const auto mid = id_of(*opened);
    if (!mid) return std::nullopt;
    msg = con.query_one("SELECT * FROM messages WHERE id = ?", {*mid});
    if (!msg) return std::nullopt;
    if (!accounts::permission(con, msg->opt_text("source").value_or(""), accounts::Flag::Derive)) return std::nullopt;
    // An unset seam refuses, and the test also keeps an empty `std::function` from being called,
    // which would throw.
    if (!seams.source_only || seams.source_only(con, *mid)) return std::nullopt;
  }
  // 5. Only the originating message may lend its clock.
  std::string source = util::text_of(rec, "what");
  bool from_message = false;
  if (msg) {
    const std::string body = msg->opt_text("body").value_or("");
    // The body replaces `what` as the source when it holds a time in words; otherwise `what` is
    // used and the proof names no message.
    if (te::has_time_in_words(body)) {
      source = body;
      from_message = true;
    }
  }
  const auto date = local_date(local);
  const auto clock_minute = te::dated_clock(source, date);
  Proof proof{tau->at, std::nullopt, 0};
  if (from_message) {
    proof.message_id = msg->get_int("id");
    proof.message_revision = msg->opt_int("source_revision").value_or(1);
  }
  // The message gives a clock for this local date, so the instant is rebuilt from date, clock and
  // zone. It is compared with now again because it can be earlier than the stored one: stored
  // 15:00, stated 09:00, now 10:00 is refused.
  if (from_message && clock_minute) {
    const auto at = te::unique_local_instant(date, *clock_minute, zone);
    if (!at || *at <= now) return std::nullopt;
    proof.at = *at;
  } else {
    // A message that names a date yet gives no clock for this one may be about another day, so its
    // times are not compared. In the remaining cases the text can confirm the stored time but not
    // move it.
    if (from_message && te::has_named_date(source)) return std::nullopt;
    if (!clock_matches(source, local)) return std::nullopt;
  }
  // 8. The owner's confirmed time is never moved.
  if (proof.at != tau->at && truthy(rec.value("user_confirmed", Json()))) return std::nullopt;
  if (!seams.opened_from_bulk || seams.opened_from_bulk(con, rec)) return std::nullopt;
  return proof;
}

// The ledger record behind an obligation's node (`_model`), with its node.
struct Ledger {
  Json rec;
  graph::Node node;
};

// Evidence may be stored as JSON text and is decoded here. The parse does not throw; broken text
// or a value that is no array becomes an empty array, which later stops
// `reconcile_appointment_time`.
std::optional<Ledger> ledger(store::Db& con, std::int64_t obligation_id) {
  auto node = graph::get_node_by_key(con, "obligation", "obligation:" + std::to_string(obligation_id));
  if (!node) return std::nullopt;
  const Json props = node->props();
  const auto model = props.find("_model");
  if (model == props.end() || !model->is_object() || util::text_of(*model, "collection") != "obligations")
    return std::nullopt;
  Json rec = *model;
  if (rec.contains("evidence") && rec["evidence"].is_string()) {
    const auto ev = Json::parse(rec["evidence"].get<std::string>(), nullptr, false);
    rec["evidence"] = ev.is_array() ? ev : Json::array();
  }
  return Ledger{rec, *node};
}

std::string restored(store::Db& con, const std::string& text) {
  return privacy::strip(privacy::rehydrate(con, text));
}

// Whole minutes from 1 to 1440 are accepted; a missing, non-integer or out-of-range setting falls
// back to 60.
int event_minutes(const Json& cfg) {
  const auto a = cfg.find("actions");
  if (a != cfg.end() && a->is_object()) {
    const auto m = a->find("default_event_minutes");
    if (m != a->end() && m->is_number_integer() && m->get<long long>() > 0 && m->get<long long>() <= 24 * 60)
      return static_cast<int>(m->get<long long>());
  }
  return 60;
}

Proposal proposal_of(store::Db& con, const Json& cfg, const Json& rec, std::int64_t obligation_id,
                     const Proof& proof, const std::vector<std::string>& refs) {
  // Restoring comes before cutting, so the limit counts the text the owner will read. The second
  // strip removes a space the cut may leave at the end.
  std::string summary = privacy::strip(privacy::cut_chars(restored(con, util::text_of(rec, "what")), SUMMARY_MAX_CHARS));
  if (summary.empty()) summary = "Appointment";
  const std::string debtor = util::text_of(rec, "debtor"), creditor = util::text_of(rec, "creditor");
  // The counterpart is whichever side is not the owner. If that is empty or again the owner, the "
  // with ..." part is dropped.
  const std::string counterpart = restored(con, debtor == OWNER ? creditor : debtor);
  const std::string party = counterpart.empty() || counterpart == OWNER ? "" : " with " + counterpart;
  std::string source = util::text_of(rec, "source");
  if (source.empty()) source = "message";
  // The owner reads local time while the parameters carry UTC: 12:00Z on 11 March 2026 shows as
  // "Wed 11 Mar 13:00" in Berlin, and with the default length ends at 13:00Z.
  const auto local = util::to_local(proof.at, util::configured_zone(cfg));
  const std::string when = date::format(
      "%a %d %b %H:%M",
      date::local_time<std::chrono::minutes>(std::chrono::floor<std::chrono::minutes>(local.wall).time_since_epoch()));
  Proposal p;
  p.params = Json{{"summary", summary},
                  {"start", util::iso_utc(proof.at)},
                  {"end", util::iso_utc(proof.at + std::chrono::minutes(event_minutes(cfg)))},
                  {"description", "Proposed by Kavio from a " + source + party + ": " + summary}};
  p.reason_codes = {REASON_DATED, "tau_" + util::text_of(rec, "tau_basis")};
  p.title = TITLE;
  p.body = "Add \"" + summary + "\" to your calendar for " + when + "? From a " + source + party + ".";
  p.features_used = {"obligation:" + std::to_string(obligation_id)};
  p.source_refs = refs;
  return p;
}

// A function-local static is built on first use, so it exists even when another static initialiser
// asks for it first.
Seams& installed_slot() {
  static Seams seams;
  return seams;
}

}  // namespace

// Replaces the whole set; a member left empty in the argument is empty afterwards, not kept from
// before.
void install(Seams seams) { installed_slot() = std::move(seams); }
KAVIO_SEAM("calendar.from_obligations.propose", installed_slot().propose);
KAVIO_SEAM("calendar.from_obligations.sync_promise", installed_slot().sync_promise);
KAVIO_SEAM("calendar.from_obligations.source_only", installed_slot().source_only);
KAVIO_SEAM("calendar.from_obligations.opened_from_bulk", installed_slot().opened_from_bulk);
KAVIO_SEAM("calendar.from_obligations.project_transactions", installed_slot().project_transactions);
const Seams& installed() { return installed_slot(); }

// The set holds distinct minutes, so "13:00" said twice still matches, while two different times
// or none do not.
bool clock_matches(std::string_view text, const util::LocalTime& local) {
  const std::set<int> clocks = te::explicit_clocks(text);
  return clocks.size() == 1 && *clocks.begin() == minute_of_day(local);
}

bool proposed_before(store::Db& con, std::int64_t obligation_id) {
  // The quotes are part of the search: without them obligation 4 would be found inside
  // "obligation:42" and never be proposed.
  const std::string quoted = "\"obligation:" + std::to_string(obligation_id) + "\"";
  return con
      .scalar_int("SELECT 1 FROM action_outbox WHERE action_type = 'calendar.create' AND instr(source_refs, ?) > 0 "
                  "LIMIT 1",
                  {quoted})
      .has_value();
}

// The result can differ from the record's `tau` when the message states another clock; the stored
// time is left as it is.
std::optional<util::Instant> verified_appointment_time(store::Db& con, const Json& cfg, const util::Clock& clock,
                                                       const Json& obligation, const Seams& seams) {
  const auto proof = prove(con, cfg, clock, obligation, seams);
  if (!proof) return std::nullopt;
  return proof->at;
}

// Reads the ledger itself instead of trusting a caller's record, and settles each refusal it can
// before taking the write lock.
bool reconcile_appointment_time(store::Db& con, const Json& cfg, const util::Clock& clock,
                                std::int64_t obligation_id, const Seams& seams) {
  const auto found = ledger(con, obligation_id);
  if (!found || truthy(found->rec.value("user_confirmed", Json())) || proposed_before(con, obligation_id))
    return false;
  if (found->node.owner_corrected() || found->node.props().contains("_admission")) return false;
  const auto proof = prove(con, cfg, clock, found->rec, seams);
  const std::string old_tau = util::text_of(found->rec, "tau");
  // Compared as text, so the same instant written with another offset counts as a difference.
  if (!proof || util::iso_utc(proof->at) == old_tau) return false;
  const std::string after = util::iso_utc(proof->at);
  // 3. Exactly one promise stands behind the obligation, still due at the old time.
  const Json evidence = found->rec.value("evidence", Json::array());
  // With two or more pieces of evidence it would be unclear which promise to move, so the time
  // stays.
  if (!evidence.is_array() || evidence.size() != 1 || !evidence[0].is_string()) return false;
  const std::string ref = evidence[0].get<std::string>();
  if (ref.rfind("promise:", 0) != 0) return false;
  const auto promise_id = digits(std::string_view(ref).substr(8));
  if (!promise_id) return false;
  if (!seams.sync_promise) return false;
  con.begin_immediate();
  try {
    // The WHERE clause repeats the conditions at write time. If the promise was confirmed, closed
    // or moved since the ledger was read, no row changes and the repair is undone.
    con.exec("UPDATE promises SET due_by = ? WHERE id = ? AND user_confirmed = 0 AND status = 'open' AND due_by = ?",
             {after, *promise_id, old_tau});
    if (con.changes() != 1) {
      con.rollback();
      return false;
    }
    // Runs after the update and before the commit, so the promise and its obligation change
    // together or not at all.
    seams.sync_promise(con, clock, *promise_id);
    const Json receipt{{"before", old_tau},
                       {"after", after},
                       {"source_ref", proof->message_id ? "messages:" + std::to_string(*proof->message_id) : ""},
                       {"source_revision", proof->message_id ? Json(proof->message_revision) : Json()},
                       {"reason", "explicit_event_date_and_clock"},
                       {"at", util::iso_utc(clock.now())}};
    store::kv_set(con, SOURCE_CLOCK_PREFIX + std::to_string(obligation_id), util::compact_json(receipt));
    con.commit();
  } catch (...) {
    // The failure may already have ended the transaction, so its state is checked before rolling
    // back.
    if (con.in_transaction()) con.rollback();
    throw;
  }
  return true;
}

long long propose_dated(store::Db& con, const Json& cfg, const util::Clock& clock, const deliver::Push& push,
                        const Seams& seams) {
  const auto owner = con.scalar_int(
      "SELECT id FROM graph_nodes WHERE type = 'person' AND node_key = 'owner' AND status = 'active'");
  if (!owner) return 0;
  std::set<std::int64_t> candidates;
  // The query applies the cheap gates in SQL; `prove` repeats them and adds those that need the
  // clock, the zone and the message.
  for (const auto& row : con.query(
           "SELECT id, node_key FROM graph_nodes WHERE type = 'obligation' "
           "AND json_extract(props, '$._model.collection') = 'obligations' "
           "AND json_extract(props, '$._model.state') IN ('requested', 'promised') "
           "AND json_extract(props, '$._model.temporal_role') = 'appointment' "
           "AND json_extract(props, '$._model.tau_basis') = 'explicit_date' ORDER BY id")) {
    const std::string key = row.get_text("node_key");
    const auto oid = key.rfind("obligation:", 0) == 0 ? digits(std::string_view(key).substr(11)) : std::nullopt;
    if (!oid || proposed_before(con, *oid)) continue;
    const auto found = ledger(con, *oid);
    if (!found || !prove(con, cfg, clock, found->rec, seams)) continue;
    // Graph node ids are collected here, not obligation ids, because the agreements query is
    // narrowed by node.
    candidates.insert(row.get_int("id"));
  }
  if (candidates.empty()) return 0;
  auto facts = graph::utility::query(con, "calendar.agreements", {*owner}, clock.now(), std::nullopt, &cfg, candidates);
  // Facts without an end come first, then the earliest end, then the lower node id, so the order
  // of proposals is the same on each run over the same facts.
  std::stable_sort(facts.begin(), facts.end(), [](const graph::utility::GraphFact& a, const graph::utility::GraphFact& b) {
    if (a.valid_until.has_value() != b.valid_until.has_value()) return !a.valid_until.has_value();
    if (a.valid_until && *a.valid_until != *b.valid_until) return *a.valid_until < *b.valid_until;
    return a.node_id < b.node_id;
  });
  long long proposed = 0;
  for (const auto& fact : facts) {
    const auto node = graph::get_node(con, fact.node_id);
    if (!node || node->type != "obligation" || node->node_key.rfind("obligation:", 0) != 0) continue;
    const auto oid = digits(std::string_view(node->node_key).substr(11));
    if (!oid) continue;
    // A knowledge node keeps the ledger's values under `_model`; projected fields win.
    const Json props = node->props();
    const auto model_it = props.find("_model");
    const Json model = model_it != props.end() && model_it->is_object() ? *model_it : Json::object();
    // A projected field that is null does not hide the ledger's value; it falls through to
    // `_model`.
    auto field = [&](const char* key) {
      const auto own = props.find(key);
      return own != props.end() && !own->is_null() ? *own : model.value(key, Json());
    };
    Json rec = Json::object();
    for (const char* key : {"state", "debtor", "creditor", "tau", "tau_basis", "source", "opened_by", "temporal_role"})
      rec[key] = field(key);
    rec["evidence"] = fact.evidence;
    const auto tier0 = props.find("tier0");
    rec["what"] = tier0 != props.end() && tier0->is_object() && tier0->contains("what") ? (*tier0)["what"]
                                                                                        : model.value("what", Json(""));
    rec["id"] = *oid;
    // Taken from the node, so `prove` refuses to move a time the owner has confirmed there.
    rec["user_confirmed"] = node->user_confirmed;
    // The try block covers one obligation at a time. An unset `propose` seam also lands in the
    // handler, since calling an empty `std::function` throws `bad_function_call`.
    try {
      // Proved a second time because this merged record can differ from the ledger record that
      // made the node a candidate.
      const auto proof = prove(con, cfg, clock, rec, seams);
      if (!proof) continue;
      const auto tau = stored_tau(rec);
      if (!tau || proof->at != tau->at) {
        // The stored time must be right before the calendar gets it. When the repair is refused
        // the obligation is skipped, so calendar and ledger do not end up with different times.
        if (!reconcile_appointment_time(con, cfg, clock, *oid, seams)) continue;
      }
      std::vector<std::string> refs;
      // Keeps the first occurrence and its place; the evidence may already name the obligation or
      // the message.
      auto add = [&](const std::string& r) {
        if (std::find(refs.begin(), refs.end(), r) == refs.end()) refs.push_back(r);
      };
      add("obligation:" + std::to_string(*oid));
      add("graph_node:" + std::to_string(node->id));
      for (const auto& e : fact.evidence) add(e);
      if (proof->message_id) add("message:" + std::to_string(*proof->message_id));
      // Asked again just before writing, since an earlier fact in this loop may have led to the
      // same obligation.
      if (proposed_before(con, *oid)) continue;
      // 7 and 8.
      seams.propose(con, cfg, clock, push, proposal_of(con, cfg, rec, *oid, *proof, refs));
      ++proposed;
    } catch (const std::exception&) {
      // One obligation's failure leaves it for the next run; the rest go on.
      if (con.in_transaction()) con.rollback();
      std::cerr << "quendo ingest: dated obligation " << *oid << " was not proposed\n";
    }
  }
  // Runs once for the whole batch, and the commit belongs here because the projector is handed no
  // transaction of its own to close.
  if (proposed > 0 && seams.project_transactions) {
    seams.project_transactions(con, clock);
    con.commit();
  }
  return proposed;
}

}  // namespace kavio::calendar::calendar_from_obligations
