/*
 * Answers the chat model's calendar tool calls: it validates arguments against a schema, reads the
 * local event mirror, resolves times in code, and turns writes into ledger actions instead of
 * calling the provider itself. The path of a call is execute, then a read helper or CalendarWrite,
 * then an action receipt. The selection record carries what earlier steps bound (tool, target,
 * revision, resolved times), and a write is refused unless it agrees with that record and with the
 * current rows. Source refs on an action hold its request marker, intent digest, provider binding
 * and mail proof, which recover_create and source_action_current later check again. The one shared
 * mutable state is the hooks in services(), which are tested before use.
 */
#include "chat/tools/calendar_tools.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include "actions/agency.hpp"
#include "actions/executors/calendar.hpp"
#include "actions/executors/calendar_google.hpp"
#include "actions/ledger.hpp"
#include "actions/registry.hpp"
#include "chat/tools/calendar_time.hpp"
#include "chat/tools/owner_words.hpp"
#include "chat/tools/read_tools.hpp"
#include "chat/verify/grants.hpp"
#include "deliver/channels.hpp"
#include "privacy/regex.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/seams.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::chat::calendar_tools {

using nlohmann::ordered_json;

namespace {

constexpr const char* NO_SOURCE_TIME = "The selected email has no single explicit appointment time";

// Digests, revisions and intents are hashes of this text, so a change of form here would make
// stored refs and previously read revisions stop matching.
std::string ct_canon(const Json& v) { return util::json_text(v, util::JsonForm::Canonical, util::NonAscii::Keep); }
std::string ct_digest(const Json& v) { return util::sha256_hex(ct_canon(v)); }

// The untrusted flag is set on each result, whatever the status, so a caller cannot tell retained
// data from refusals by it.
Json ct_result(const std::string& status, const Json& data = nullptr, Json refs = Json::array()) {
  return {{"status", status}, {"data", data}, {"evidence_refs", std::move(refs)}, {"untrusted", true}};
}
Json ct_rejected(const std::string& reason) {
  Json r = ct_result("rejected");
  r["reason"] = reason;
  return r;
}

// A JSON float is not whole even when its value is, so 30.0 is refused while 30 passes.
bool ct_whole(const Json& v) { return v.is_number_integer() && !v.is_boolean(); }
bool ct_text(const Json& v) { return v.is_string() && !privacy::strip(v.get<std::string>()).empty(); }
// Only the JSON value true counts. A missing key, 1 or the string "true" reads as false, so a
// malformed selection switches nothing on.
bool ct_true(const Json& sel, const char* key) { return sel.is_object() && sel.value(key, Json()) == true; }
// A missing key, an explicit null and a parent that is no object all answer null. Callers can
// therefore chain lookups, but two absent values compare equal, so a check that needs presence
// must test the type too.
Json ct_get(const Json& obj, const char* key) {
  return obj.is_object() && obj.contains(key) ? obj[key] : Json();
}

// Without an authorized_tools array nothing is authorised.
bool ct_authorised(const Json& sel, const std::string& tool) {
  const Json tools = ct_get(sel, "authorized_tools");
  return tools.is_array() && std::find(tools.begin(), tools.end(), tool) != tools.end();
}

// The source filter makes the id of a non-calendar event look missing, so no calendar tool can
// read or change it.
std::optional<Json> ct_event_row(store::Db& con, std::int64_t id) {
  auto row = con.query_one("SELECT * FROM events WHERE id = ? AND source = 'calendar'", {id});
  if (!row) return std::nullopt;
  return store::row_json(*row);
}

// Parsing runs with exceptions off. Absent, broken or non-object payloads all become an empty
// object, so callers can look up fields without further checks.
Json ct_payload(const Json& row) {
  if (!row.contains("payload") || !row["payload"].is_string()) return Json::object();
  auto p = Json::parse(row["payload"].get<std::string>(), nullptr, false);
  return p.is_object() ? p : Json::object();
}

// The marker depends on the request key alone and the intent on tool, arguments and owner words.
// Keeping them apart lets earlier_action tell a repeat of the same work (both match) from a reused
// key with other work (only the marker matches).
std::string ct_marker(const std::string& request_key) { return "chat_calendar:" + util::sha256_hex(request_key); }
std::string ct_intent(const std::string& name, const Json& args, const std::string& owner_request) {
  return "chat_calendar_intent:" + ct_digest(Json::array({name, args, owner_request}));
}

// Ordered by action id, so the front element is the oldest action carrying the ref; earlier_action
// relies on that.
std::vector<std::int64_t> ct_rows_with_ref(store::Db& con, const std::string& ref) {
  std::vector<std::int64_t> out;
  for (const auto& r : con.query("SELECT action_id FROM action_source_refs WHERE ref = ? ORDER BY action_id", {ref}))
    out.push_back(r.get_int("action_id"));
  return out;
}

std::vector<std::string> ct_refs_of(const Json& row) {
  return actions::ledger::json_list(row.value("source_refs", std::string("[]")));
}
bool ct_has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The retained records matching the query, in (ts, id) order, at most `cap`.
std::vector<Json> ct_search(store::Db& con, const std::string& query, std::size_t cap) {
  // Aliases in the query are first turned back into real text, then scrubbed again. If scrubbing
  // changes the text, the query holds something with an alias, and both query and records are
  // compared in alias form; otherwise both stay in real form.
  const std::string real = privacy::rehydrate(con, query);
  const std::string aliased = privacy::scrub(con, real, false);
  const bool alias_form = aliased != real;
  std::vector<std::string> terms;
  // Terms are folded and split on whitespace, so word order does not matter: "Dentist anna" and
  // "anna dentist" find the same records.
  for (const auto& t : privacy::Regex(R"(\s+)").split(privacy::casefold(alias_form ? aliased : real)))
    if (!t.empty()) terms.push_back(t);
  std::vector<Json> out;
  // A blank query finds nothing. Without this return an empty term list would match each record,
  // because no term could fail.
  if (terms.empty()) return out;
  // A record's words: its summary (else its type), calendar and location.
  auto words_of = con.prepare(
      "SELECT CASE WHEN json_valid(payload) AND json_type(payload) = 'object' THEN"
      " (CASE WHEN json_type(payload, '$.summary') = 'text' THEN json_extract(payload, '$.summary') ELSE type END)"
      " || ' ' || (CASE WHEN json_type(payload, '$.calendar') = 'text' THEN json_extract(payload, '$.calendar') ELSE '' END)"
      " || ' ' || (CASE WHEN json_type(payload, '$.location') = 'text' THEN json_extract(payload, '$.location') ELSE '' END)"
      " ELSE COALESCE(type, '') || '  ' END AS words FROM events WHERE id = ?");
  auto stmt = con.prepare("SELECT id, type, payload FROM events WHERE source = 'calendar' ORDER BY ts, id");
  // Each term may be in either text, so one can match the payload and another the type.
  const auto holds_all = [&terms](const std::string& a, const std::string& b) {
    for (const auto& t : terms)
      if (a.find(t) == std::string::npos && b.find(t) == std::string::npos) return false;
    return true;
  };
  while (stmt.step()) {
    const std::int64_t id = stmt.get_int(0);
    // Terms hold no blank, so each match lies inside one field; a payload
    // without escapes holds every field's text as written, so a term absent
    // from the folded payload and type is absent from the record's words.
    if (!alias_form && !stmt.is_null(2)) {
      const std::string payload = stmt.get_text(2);
      if (payload.find('\\') == std::string::npos &&
          !holds_all(privacy::casefold(payload), stmt.is_null(1) ? std::string() : privacy::casefold(stmt.get_text(1))))
        continue;
    }
    // The prepared statement is reused for each row, so it has to be reset before the next id is
    // bound.
    words_of.reset();
    words_of.bind(1, id);
    if (!words_of.step()) continue;
    std::string words = words_of.is_null(0) ? std::string() : words_of.get_text(0);
    // Terms are in alias form here, so the record's words need the same scrubbing before they can
    // be compared.
    if (alias_form) words = privacy::scrub(con, words, false);
    const std::string folded = privacy::casefold(words);
    bool all = true;
    for (const auto& t : terms) all = all && folded.find(t) != std::string::npos;
    if (!all) continue;
    if (auto row = ct_event_row(con, id)) out.push_back(*row);
    // The cap is tested after the row is added. Callers ask for one more than they need and read
    // the extra row as "there are more": 2 to prove a match unique, limit + 1 to detect
    // truncation.
    if (out.size() >= cap) break;
  }
  return out;
}

// Maps the resolver's reason to "time", "day" or "length", then answers with the matching
// instruction from ASK(). The raw reason is not passed on, so the model gets one thing to ask
// rather than an internal code.
Json ct_failed_time(const Json& resolution, const std::optional<Json>& event) {
  const std::string reason = resolution.value("reason", std::string());
  const std::string ask = calendar_time::missing(reason);
  Json r = ct_result(resolution.value("status", std::string("needs_clarification")),
                     Json{{"status", resolution.value("status", std::string("needs_clarification"))}, {"ask", ask}});
  if (event) r["evidence_refs"] = Json::array({"event:" + std::to_string((*event)["id"].get<std::int64_t>())});
  r["reason"] = calendar_time::ASK().at(ask);
  return r;
}

// The end is passed as null when the record has none, so a resolver that wants the event's current
// length can see that it is unknown.
Json ct_current_event(const Json& row) {
  return {{"start", row.value("ts", std::string())}, {"end", row.value("ts_end", Json()).is_string() ? row["ts_end"] : Json()}};
}

// Provider readback of an executed row, or why it is unavailable.
Json ct_verify_row(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& row) {
  const std::string ref = "action_outbox:" + std::to_string(row["id"].get<std::int64_t>());
  // Only an executed row has something to read back. Other states answer "unverified" together
  // with the action's status, so a waiting action is not reported as done.
  if (row.value("status", std::string()) != "executed") {
    Json r = ct_result("unverified", Json{{"action_id", row["id"]}, {"action_status", row["status"]}}, Json::array({ref}));
    r["reason"] = "Action has not executed";
    return r;
  }
  // The action's refs hold the binding from the time it was proposed. If account, target calendar
  // or calendar names have changed since, the digest differs and no readback is tried, because it
  // could look in another calendar than the one written to.
  const auto refs = ct_refs_of(row);
  if (actions::executors::calendar::provider_name(cfg) != "google" || !ct_has(refs, provider_binding(cfg)) ||
      !services().observe) {
    Json r = ct_result("unverified", nullptr, Json::array({ref}));
    r["reason"] = "Provider readback is unavailable or its account binding changed";
    return r;
  }
  // The provider is not called while a local transaction is open, so uncommitted changes are not
  // held open for the length of a remote call.
  if (con.in_transaction()) {
    Json r = ct_result("unverified", nullptr, Json::array({ref}));
    r["reason"] = "Finish local changes before provider readback";
    return r;
  }
  Json observed;
  try {
    observed = services().observe(con, cfg, clock, row);
  } catch (const std::exception& e) {
    // The exception text is dropped and replaced by a fixed error type, so provider details do not
    // reach the model.
    Json r = ct_result("unverified", nullptr, Json::array({ref}));
    r["error_type"] = "ReadbackError";
    return r;
  }
  // Only known fields are copied from the observation, and a missing status counts as
  // "unverified".
  Json r = ct_result(observed.value("status", std::string("unverified")), ct_get(observed, "data"),
                     observed.contains("evidence_refs") ? observed["evidence_refs"] : Json::array());
  if (observed.contains("reason")) r["reason"] = observed["reason"];
  if (observed.contains("error_type")) r["error_type"] = observed["error_type"];
  return r;
}

Json ct_verify(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args, const Json& request_key,
               const Json& selection) {
  const auto row = actions::ledger::get_action(con, args["action_id"].get<std::int64_t>());
  // A row of another action type gets the same answer as an absent one, so the tool does not
  // reveal that the id exists.
  if (!row || (*row)["action_type"].get<std::string>().rfind("calendar.", 0) != 0) return ct_result("missing");
  // An action belongs to the conversation if the selection lists its id or if it carries the
  // marker of the current request key. The second way covers an action proposed moments ago that
  // the selection does not list yet, which is how receipt() gets its verification.
  const Json ids = ct_get(selection, "calendar_action_ids");
  bool mine = ids.is_array() && std::find(ids.begin(), ids.end(), (*row)["id"]) != ids.end();
  if (!mine && request_key.is_string()) mine = ct_has(ct_refs_of(*row), ct_marker(request_key.get<std::string>()));
  if (!mine) return ct_rejected("Only this conversation calendar action can be verified");
  return ct_verify_row(con, cfg, clock, *row);
}

// The proof of a time taken from one mail, or none.
std::optional<Json> ct_source_resolution(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& selection,
                                         const Json& proposal) {
  // Mail times serve new events only; an update or cancellation cannot take its time from a mail.
  if (ct_get(selection, "calendar_action") != "calendar.create" || !ct_authorised(selection, "calendar_create"))
    return std::nullopt;
  const Json saved = ct_get(selection, "calendar_source_read");
  if (!saved.is_object() || !ct_get(saved, "args").is_object() || !ct_whole(ct_get(saved["args"], "message_id")) ||
      !ct_get(saved, "result").is_object())
    return std::nullopt;
  if (!proposal.is_object()) return std::nullopt;
  // A key outside the typed time fields voids the proof, because the proposal is stored inside it
  // and replayed later.
  for (const auto& [k, v] : proposal.items())
    if (!ct_has(_TYPED_TIME_FIELDS(), k)) return std::nullopt;
  const Json& read_args = saved["args"];
  // Unset, nothing reads the mail again, so its time is not proven.
  const Json fresh = services().source_read ? services().source_read(con, cfg, clock, read_args) : Json::object();
  // The fresh and the saved reading go through the same projection and must agree in status, data
  // and refs. The data includes the message revision and a digest of the stored text, so an edit
  // to the mail between reading and proposing ends the proof even when the time in it stayed the
  // same.
  const Json projected = project_source_time(con, cfg, clock, read_args, fresh);
  const Json saved_projection = project_source_time(con, cfg, clock, read_args, saved["result"]);
  if (projected.value("status", std::string()) != "ok") return std::nullopt;
  if (projected["status"] != saved_projection["status"] || projected["data"] != saved_projection["data"] ||
      projected["evidence_refs"] != saved_projection["evidence_refs"])
    return std::nullopt;
  const Json& f = projected["data"];
  if (ct_get(proposal, "day") != f["day"] || ct_get(proposal, "local_time") != f["local_time"]) return std::nullopt;
  // A mail may give a start without a length. The proposal must then label its own length as
  // estimated; if the mail does state a length, the proposed minutes must equal it. For example, a
  // mail that only says 14:00 accepts 60 minutes marked "estimated" but not 60 marked "stated".
  if (f["duration_minutes"].is_null()) {
    if (ct_get(proposal, "duration_basis") != "estimated") return std::nullopt;
  } else if (ct_get(proposal, "duration_minutes") != f["duration_minutes"]) {
    return std::nullopt;
  }
  Json r = calendar_time::resolve_proposed(cfg, clock, ct_get(proposal, "day"), ct_get(proposal, "local_time"),
                                           ct_get(proposal, "duration_minutes"), ct_get(proposal, "duration_basis"));
  // The typed fields are resolved again and the resulting start must equal the one the projection
  // found, so two readings of the same words cannot diverge. The end is compared only where the
  // mail fixed one.
  if (r.value("status", std::string()) != "ok" || r["start"] != f["start"]) return std::nullopt;
  if (!f["end"].is_null() && r["end"] != f["end"]) return std::nullopt;
  r["basis"] = "source_text";
  const std::int64_t mid = read_args["message_id"].get<std::int64_t>();
  // The proposal is kept in the proof so that CalendarWrite can run this same function again just
  // before the write. Revision and digest become source refs on the action.
  r["source_time_proof"] = {{"ref", "message:" + std::to_string(mid)},
                            {"source", f["source"]},
                            {"revision", f["revision"]},
                            {"digest", f["digest"]},
                            {"proposal", proposal}};
  return r;
}

Json ct_resolve_time(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args,
                     const std::string& owner_request, const Json& selection) {
  std::optional<Json> event;
  // A revision means nothing without the event it belongs to.
  if (args.contains("revision") && !args.contains("event_id")) return ct_result("invalid_arguments");
  if (args.contains("event_id")) {
    event = ct_event_row(con, args["event_id"].get<std::int64_t>());
    if (!event) return ct_result("missing");
    // The length of the current event may feed the resolved end, so a time is resolved only
    // against the revision the caller has read.
    if (!args.contains("revision") || args["revision"] != revision_of(*event))
      return ct_rejected("Read the exact current event revision before resolving its time");
  }
  // Only keys that were sent are copied, so an empty proposal means that no typed time was given
  // and the owner's words are read instead.
  Json proposal = Json::object();
  for (const auto& k : _TYPED_TIME_FIELDS())
    if (args.contains(k)) proposal[k] = args[k];
  const Json current = event ? ct_current_event(*event) : Json();
  if (ct_true(selection, "calendar_source_required")) {
    // When a mail is required there is no fallback to the owner's words, and naming an existing
    // event leaves the proof empty, which refuses the call.
    const auto proven = event ? std::nullopt : ct_source_resolution(con, cfg, clock, selection, proposal);
    if (!proven) return ct_rejected("Read the intended appointment email and match its exact time");
    return ct_result("ok", *proven, Json::array({(*proven)["source_time_proof"]["ref"]}));
  }
  Json res;
  // Three routes in order of precedence: a typed proposal, which needs the typed_calendar_time
  // flag; the stated-day route, chosen by the mere presence of stated_day_minutes even if its
  // value is null, which also reads the owner's recent messages; and otherwise the plain reading
  // of this one request.
  if (!proposal.empty()) {
    if (!ct_true(selection, "typed_calendar_time")) return ct_rejected("Typed time proposals require an owner planning request");
    res = calendar_time::resolve_proposed(cfg, clock, ct_get(proposal, "day"), ct_get(proposal, "local_time"),
                                          ct_get(proposal, "duration_minutes"), ct_get(proposal, "duration_basis"),
                                          current);
  } else if (selection.is_object() && selection.contains("stated_day_minutes")) {
    res = calendar_time::resolve_stated(cfg, clock, owner_request, selection["stated_day_minutes"],
                                        owner_words::owner_recent(con, cfg, clock), current);
  } else {
    res = calendar_time::resolve(cfg, clock, owner_request, current);
  }
  if (res.value("status", std::string()) != "ok") return ct_failed_time(res, event);
  // Event id and revision are attached so check_times can later tell whether a length taken from
  // the current event still belongs to the same revision.
  if (event) {
    res["event_id"] = (*event)["id"];
    res["revision"] = revision_of(*event);
  }
  return ct_result("ok", res, event ? Json::array({"event:" + std::to_string((*event)["id"].get<std::int64_t>())})
                                    : Json::array());
}

// The readback is added only to executed actions; a receipt in another state goes back as it is.
Json ct_receipt_with_verification(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t id,
                                  std::optional<std::int64_t> rec_id = std::nullopt) {
  Json r = action_receipt(con, clock, id, rec_id);
  if (r["status"] == "executed") {
    if (const auto row = actions::ledger::get_action(con, id)) r["data"]["verification"] = ct_verify_row(con, cfg, clock, *row);
  }
  return r;
}

// One calendar write proposed from chat: the owner's bound intent and the
// proofs it rests on are checked in order, then the action is proposed once
// per request identity.
class CalendarWrite {
 public:
  // Most members are references to the caller's arguments, so the object must not outlive the
  // call; ct_write builds and runs it in one expression. The action type drops the nine characters
  // of "calendar_" from the tool name: "calendar_update" becomes "calendar.update".
  CalendarWrite(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& name, const Json& args,
                const Json& request_key, const std::string& owner_request, const Json& selection)
      : con(con), cfg(cfg), clock(clock), name(name), args(args), request_key(request_key),
        owner_request(owner_request), selection(selection), action_type("calendar." + name.substr(9)),
        create(name == "calendar_create") {}

  // The order matters. refuse_unbound proves the request key is a string of usable length before
  // the marker is built from it. earlier_action comes before the target checks, since a repeat of
  // an update that already ran would otherwise fail on the changed revision instead of getting its
  // receipt. gather_refs must precede bind_exact_record, which replaces the parameters and appends
  // to the refs.
  Json run() {
    if (auto refused = refuse_unbound()) return *refused;
    if (auto refused = prove_mail_time()) return *refused;
    marker = ct_marker(request_key.get<std::string>());
    intent = ct_intent(name, args, owner_request);
    if (auto earlier = earlier_action()) return *earlier;
    if (auto refused = verify_owner_target()) return *refused;
    gather_refs();
    if (auto refused = bind_exact_record()) return *refused;
    if (auto refused = check_times()) return *refused;
    if (auto refused = prepare_create()) return *refused;
    if (auto refused = propose()) return *refused;
    return receipt();
  }

 private:
  store::Db& con;
  const Json& cfg;
  const util::Clock& clock;
  const std::string& name;
  const Json& args;
  const Json& request_key;
  const std::string& owner_request;
  const Json& selection;
  const std::string action_type;
  const bool create;
  // Set by prove_mail_time and read again by check_times, so that step must run even for requests
  // that involve no mail.
  Json times;
  std::optional<Json> proof;
  std::string marker;
  std::string intent;
  // Starts true and is lowered when the model worded the target of an update or when the time came
  // from a mail. It decides how the action is labelled: who proposed it and whether it is tainted.
  bool owner_verified = true;
  Json params;
  std::vector<std::string> refs;
  std::optional<Json> record;
  // The action id and, if a notice was made, the recommendation id. It has meaning only after
  // propose() returned without a refusal.
  std::pair<std::int64_t, std::optional<std::int64_t>> proposed;

  // The owner's bound intent.
  std::optional<Json> refuse_unbound() const {
    if (!ct_authorised(selection, name)) return ct_rejected("Explicit owner intent is required");
    // The quote must equal the whole request. A fragment could drop a condition or a "not" and
    // still look like the owner's words.
    if (ct_get(args, "owner_quote") != owner_request) return ct_rejected("The complete exact owner request is required");
    // The size is counted in bytes, from 8 to 100 inclusive. The type test comes first, since
    // reading a non-string as text would throw.
    if (!request_key.is_string() || request_key.get<std::string>().size() < 8 || request_key.get<std::string>().size() > 100)
      return ct_rejected("A request identity is required");
    if (ct_get(selection, "calendar_action") != action_type)
      return ct_rejected("Bind the exact owner calendar action before reading source data");
    // Updates and cancellations must name the event bound beforehand; a create has no target to
    // compare.
    if (!create && ct_get(selection, "calendar_target_id") != ct_get(args, "event_id"))
      return ct_rejected("The event must match the owner-bound calendar target");
    return std::nullopt;
  }

  // A time taken from a mail is proven again.
  std::optional<Json> prove_mail_time() {
    times = ct_get(selection, "calendar_times");
    // Either sign of a mail-based time leads to the proof: the flag on the selection or a proof
    // inside the resolved times. Times that carry a proof without the flag are refused below,
    // because the proof is then never rebuilt.
    if (!ct_true(selection, "calendar_source_required") && !ct_get(times, "source_time_proof").is_object())
      return std::nullopt;
    const Json stored_proof = ct_get(times, "source_time_proof");
    std::optional<Json> again;
    if (create && ct_true(selection, "calendar_source_required") && stored_proof.is_object())
      again = ct_source_resolution(con, cfg, clock, selection, ct_get(stored_proof, "proposal"));
    // The rebuilt resolution must equal the stored one as a whole, and the arguments must use
    // exactly its start and end. Comparing only the times would miss a mail that was edited around
    // them.
    if (!again || *again != times || (*again)["start"] != ct_get(args, "start") || (*again)["end"] != ct_get(args, "end"))
      return ct_rejected("The appointment email or its resolved time changed; read it again");
    proof = (*again)["source_time_proof"];
    return std::nullopt;
  }

  // One request identity, one action.
  std::optional<Json> earlier_action() {
    // This makes a retry harmless: the same key with the same tool, arguments and words returns
    // the receipt of the first action, and the same key with, say, another summary is refused
    // instead of creating a second event.
    const auto ids = ct_rows_with_ref(con, marker);
    if (ids.empty()) return std::nullopt;
    const auto row = actions::ledger::get_action(con, ids.front());
    if (!row || !ct_has(ct_refs_of(*row), intent)) return ct_rejected("Request identity belongs to different calendar work");
    return ct_receipt_with_verification(con, cfg, clock, ids.front());
  }

  // The owner-named target.
  std::optional<Json> verify_owner_target() {
    if (create) return std::nullopt;
    const Json query = ct_get(selection, "calendar_query");
    const bool model_worded = ct_get(selection, "calendar_query_source") == "model";
    // An update may rest on a query the model worded, at the price of owner_verified being lowered
    // below. A cancellation has to be named in the owner's own words.
    const bool worded = ct_text(query) && (owner_words::owner_worded(&con, query, Json(owner_request)) ||
                                           (name == "calendar_update" && model_worded));
    if (!ct_true(selection, "calendar_owner_target_verified") || !worded)
      return ct_rejected("Resolve the exact owner-named calendar target before proposing a change");
    // Search is run again at write time, and a cap of 2 is enough to tell one match from several.
    // The single hit must be the event and the revision in the arguments, so a new record that
    // also fits the query turns the target ambiguous and stops the write.
    const auto found = ct_search(con, query.get<std::string>(), 2);
    if (found.size() != 1 || Json(found[0]["id"]) != args["event_id"] || revision_of(found[0]) != ct_get(args, "revision"))
      return ct_rejected("The owner-named calendar target is ambiguous, changed or missing");
    owner_verified = !(name == "calendar_update" && (model_worded || !owner_words::owner_worded(&con, query, Json(owner_request))));
    return std::nullopt;
  }

  void gather_refs() {
    // The quote is evidence for the checks and no part of the event, so it is removed before the
    // registry validates the parameters.
    params = args;
    params.erase("owner_quote");
    refs = {marker, intent, provider_binding(cfg)};
    if (proof) {
      refs.push_back((*proof)["ref"].get<std::string>());
      // The form is prefix, revision, digest, joined by colons. source_action_current parses
      // exactly this, so both must change together.
      refs.push_back("chat_calendar_source:" + util::json_text((*proof)["revision"]) + ":" +
                     (*proof)["digest"].get<std::string>());
      // The module of the mail read is part of the hashed read arguments. It is stored as its own
      // ref so the digest can be rebuilt later from the refs alone.
      const Json module = ct_get(ct_get(ct_get(selection, "calendar_source_read"), "args"), "module");
      if (module.is_string()) refs.push_back("chat_calendar_module:" + module.get<std::string>());
    }
  }

  // The exact record.
  std::optional<Json> bind_exact_record() {
    if (create) return std::nullopt;
    record = ct_event_row(con, args["event_id"].get<std::int64_t>());
    if (!record) return ct_result("missing");
    // The argument is compared with the row as it is now and then with the selection, so the event
    // must be both unchanged and the one that was actually selected.
    if (revision_of(*record) != args["revision"]) return ct_rejected("Calendar event changed; read its current revision");
    if (ct_get(selection, "event_id") != args["event_id"] || ct_get(selection, "revision") != args["revision"])
      return ct_rejected("Read and select the exact calendar event revision first");
    const std::string event_ref = "event:" + std::to_string((*record)["id"].get<std::int64_t>());
    Json p = {{"event_ref", event_ref}, {"reason", owner_request}};
    // A cancellation takes its summary from the stored record, so the text shown for it cannot be
    // supplied through the arguments.
    if (name == "calendar_cancel") {
      p["summary"] = view_of(*record)["summary"];
    } else {
      Json changes = args["changes"];
      // Only wording is handled here; start and end are left to check_times. Each text is tested
      // against the owner's request first and then has its aliases replaced, so the provider gets
      // real names.
      for (const char* k : {"summary", "location", "description"}) {
        if (!changes.contains(k)) continue;
        if (!owner_words::owner_worded(&con, changes[k], Json(owner_request)))
          return ct_rejected("Calendar wording changes must come directly from the owner request");
        changes[k] = privacy::rehydrate(con, changes[k].get<std::string>());
      }
      p["changes"] = changes;
    }
    // The earlier parameters are replaced entirely: event id and revision give way to event_ref.
    // Later steps that need the id or revision read them from args.
    params = p;
    refs.push_back(event_ref);
    return std::nullopt;
  }

  // Times come from code.
  std::optional<Json> check_times() const {
    // A create carries its times at the top level, an update inside changes. A cancellation has
    // neither and leaves at the next line.
    const Json given = create ? args : ct_get(args, "changes");
    if (!given.contains("start") && !given.contains("end")) return std::nullopt;
    if (!times.is_object()) return ct_rejected("Resolve owner calendar times in code before proposing a time change");
    // Each given end must equal the resolved value exactly. If the model sends a start of its own,
    // even one minute off, the write is refused.
    for (const char* k : {"start", "end"})
      if (given.contains(k) && ct_get(times, k) != given[k])
        return ct_rejected("Resolve owner calendar times in code before proposing a time change");
    // A length taken from the event is valid only for the revision it was read from. If a
    // 30-minute event has since become 60 minutes, an end computed from the old length would
    // shorten it unnoticed.
    if (ct_get(times, "duration_basis") == "current_event" &&
        (ct_get(times, "event_id") != ct_get(args, "event_id") || ct_get(times, "revision") != ct_get(args, "revision")))
      return ct_rejected("The event duration changed; resolve times from its current revision");
    return std::nullopt;
  }

  std::optional<Json> prepare_create() {
    if (!create) return std::nullopt;
    // An appointment the plan already holds is refused here, since creating it would put the same
    // item on the calendar twice once the plan is published.
    if (ct_true(selection, "commitment_held")) return ct_rejected("The plan already holds this; plan_publish adds it to the calendar");
    if (params.contains("calendar") && !owner_words::owner_worded(&con, params["calendar"], Json(owner_request)))
      return ct_rejected("Which calendar it goes on must be their choice");
    for (const char* k : {"summary", "location", "description"})
      if (params.contains(k) && params[k].is_string()) params[k] = privacy::rehydrate(con, params[k].get<std::string>());
    // A time proven from a mail still comes from someone else's text, so the action is not marked
    // as the owner's own.
    owner_verified = !proof.has_value();
    return std::nullopt;
  }

  std::optional<Json> propose() {
    try {
      // A moved update keeps the record's other end and the registry's span.
      if (name == "calendar_update" && (params["changes"].contains("start") || params["changes"].contains("end"))) {
        // The span check needs both ends. The one not being changed comes from the record, or is
        // an empty text if the record has no end, and only ends the request named are written
        // back. Moving just the start from 10:00 to 11:00 on an event ending at 12:00 checks 11:00
        // to 12:00 but sends only the start.
        Json& ch = params["changes"];
        const std::string s = ch.contains("start") ? ch["start"].get<std::string>() : record->value("ts", std::string());
        const std::string e = ch.contains("end") ? ch["end"].get<std::string>()
                                                 : ((*record)["ts_end"].is_string() ? (*record)["ts_end"].get<std::string>() : "");
        const auto [ns, ne, how] = actions::registry::calendar_span(s, e);
        (void)how;
        if (ch.contains("start")) ch["start"] = ns;
        if (ch.contains("end")) ch["end"] = ne;
      }
      params = actions::registry::validate_params(action_type, params);
      if (!create) {
        // The executor has to agree that the record can be changed, and if it names a reference,
        // it must be the same event as in the parameters.
        const auto verdict = actions::executors::calendar::proposal_target(con, action_type, params);
        if (verdict.verdict != "ok" || (verdict.reference && *verdict.reference != params.value("event_ref", std::string())))
          return ct_rejected("The exact selected record is not an executable calendar event");
      }
      // Work left open on the connection is committed before the action is proposed, so a caller
      // cannot roll it back afterwards. The readback in ct_verify_row also declines to run inside
      // a transaction.
      if (con.in_transaction()) con.commit();
      actions::agency::NoticeOptions o;
      o.source_refs = refs;
      // Taint from either side is kept: a tainted selection marks the action even when the owner's
      // wording was verified.
      o.tainted = !owner_verified || ct_true(selection, "tainted");
      o.proposed_by = owner_verified ? "user" : "kavio";
      o.speak = false;
      if (ct_true(selection, "confirm_first")) {
        // He confirms in the conversation itself: the row waits, and no notice asks twice.
        actions::ledger::Proposal p;
        p.action_type = action_type;
        p.params = params;
        p.reason_codes = {"chat_calendar_owner_request"};
        p.source_refs = refs;
        p.tainted = o.tainted;
        p.proposed_by = o.proposed_by;
        p.disposition = "conversation_confirm";
        // The row goes straight into the ledger, so there is no recommendation id to hand to the
        // receipt.
        proposed = {actions::ledger::propose_action(con, clock, p), std::nullopt};
      } else {
        proposed = actions::agency::propose_and_notify(con, cfg, clock, channels(), action_type, params,
                                                       {"chat_calendar_owner_request"}, "Calendar request", owner_request, o);
      }
    } catch (const util::ValueError& e) {
      // Only value errors, such as invalid parameters or an impossible span, become a refusal with
      // their text. Other exceptions leave this method without the rollback here.
      if (con.in_transaction()) con.rollback();
      return ct_rejected(e.what());
    }
    return std::nullopt;
  }

  Json receipt() {
    Json r = action_receipt(con, clock, proposed.first, proposed.second);
    if (r["status"] == "executed") {
      // The new row carries the marker of this request key, so ct_verify accepts it as belonging
      // to the conversation even though the selection does not list its id.
      Json sel = selection.is_object() ? selection : Json::object();
      r["data"]["verification"] = ct_verify(con, cfg, clock, Json{{"action_id", proposed.first}}, request_key, sel);
    }
    return r;
  }
};

Json ct_write(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& name, const Json& args,
              const Json& request_key, const std::string& owner_request, const Json& selection) {
  return CalendarWrite(con, cfg, clock, name, args, request_key, owner_request, selection).run();
}

Json ct_spec(const char* name, const char* description, Json properties, Json required) {
  return {{"name", name},
          {"description", description},
          {"parameters",
           {{"type", "object"}, {"properties", properties}, {"required", required}, {"additionalProperties", false}}}};
}

// Checks only the schema features used here: enum, integer bounds, string lengths and nested
// objects. A type it does not know is accepted, so a schema with a new type needs a branch here
// before its values are checked.
bool ct_valid_value(const Json& v, const Json& schema) {
  if (schema.contains("enum") && std::find(schema["enum"].begin(), schema["enum"].end(), v) == schema["enum"].end())
    return false;
  const std::string type = schema.value("type", std::string());
  if (type == "integer") {
    if (!ct_whole(v)) return false;
    const long long n = v.get<long long>();
    const long long lo = schema.contains("minimum") ? schema["minimum"].get<long long>() : std::numeric_limits<long long>::min();
    const long long hi = schema.contains("maximum") ? schema["maximum"].get<long long>() : std::numeric_limits<long long>::max();
    return n >= lo && n <= hi;
  }
  if (type == "string") {
    if (!v.is_string()) return false;
    // Length is counted in characters and not bytes, so umlauts count once. Without a maxLength
    // the limit is 4000, and text of blanks alone is refused even where no minLength is set.
    const std::size_t n = privacy::char_count(v.get<std::string>());
    return n >= schema.value("minLength", 0ULL) && n <= schema.value("maxLength", 4000ULL) &&
           !privacy::strip(v.get<std::string>()).empty();
  }
  // Calls back into args_valid, so the nested changes object follows the same rules on unknown and
  // required keys.
  if (type == "object") return args_valid(v, schema);
  return true;
}

}  // namespace

// ct_resolve_time collects a proposal by this list and ct_source_resolution refuses keys outside
// it; a new typed field has to be added here and in the tool schema.
const std::vector<std::string>& _TYPED_TIME_FIELDS() {
  static const std::vector<std::string> f = {"day", "local_time", "duration_minutes", "duration_basis"};
  return f;
}

// One instance for the whole process. Both hooks may be unset: without observe there is no
// provider readback, and without source_read no mail time can be proven.
Services& services() {
  static Services s;
  return s;
}
KAVIO_SEAM("chat.calendar_tools.observe", services().observe);
KAVIO_SEAM("chat.calendar_tools.source_read", services().source_read);

deliver::Push channels() { return deliver::channel_router(); }

// The hash covers the complete row and not just the fields shown to the model, so a change in any
// column invalidates a revision that was read before.
std::string revision_of(const Json& row) { return ct_digest(row); }

Json view_of(const Json& row) {
  const Json payload = ct_payload(row);
  // Falls back to the event type like the search does, so a record found by its type is also shown
  // under it.
  const std::string summary = payload.contains("summary") && payload["summary"].is_string()
                                  ? payload["summary"].get<std::string>()
                                  : row.value("type", std::string());
  const std::int64_t id = row["id"].get<std::int64_t>();
  return {{"event_id", id},
          {"revision", revision_of(row)},
          {"summary", summary},
          {"start", row.value("ts", Json())},
          {"end", row.value("ts_end", Json())},
          {"calendar", util::text_of(payload, "calendar")},
          {"location", util::text_of(payload, "location")},
          {"source_ref", "event:" + std::to_string(id)},
          {"readback", "retained_local_mirror"}};
}

bool args_valid(const Json& args, const Json& schema) {
  if (!args.is_object()) return false;
  // value() refuses a schema that is no object; the members below are read
  // in place, so a call copies nothing of the schema.
  if (!schema.is_object()) return schema.value("properties", Json()).is_null();
  static const Json no_properties = Json::object(), none_required = Json::array();
  const auto props_at = schema.find("properties"), required_at = schema.find("required");
  const Json& props = props_at != schema.end() ? *props_at : no_properties;
  // A key the schema does not list is refused whether or not the schema sets additionalProperties.
  for (const auto& [k, v] : args.items()) {
    const auto prop = props.find(k);
    if (prop == props.end() || !ct_valid_value(v, *prop)) return false;
  }
  for (const auto& k : required_at != schema.end() ? *required_at : none_required)
    if (!args.contains(k.get<std::string>())) return false;
  // Used by the changes object of an update: an empty one would otherwise pass and propose an
  // action that changes nothing.
  if (schema.contains("minProperties") && args.size() < schema["minProperties"].get<std::size_t>()) return false;
  return true;
}

// Both conditions are needed: remote use allowed by the configuration, and the calendar source
// permitted by the current grants.
bool calendar_permitted(store::Db& con, const Json& cfg) {
  return grants::remote_allowed(cfg) && grants::source_permitted(grants::ordinary_view(con), "calendar");
}

// Condenses where a write would go into one ref. Account and calendar id stay empty for providers
// other than google. Configured calendar names are included because the same name could later
// point to another calendar, so editing them also ends readback and recovery for older actions.
std::string provider_binding(const Json& cfg) {
  const std::string provider = actions::executors::calendar::provider_name(cfg);
  std::string account, calendar_id;
  if (provider == "google") std::tie(account, calendar_id) = actions::executors::calendar_google::write_target(cfg);
  Json names = Json::object();
  if (cfg.is_object() && cfg.contains("calendars") && cfg["calendars"].is_object() &&
      cfg["calendars"].contains("google") && cfg["calendars"]["google"].is_object() &&
      cfg["calendars"]["google"].contains("names"))
    names = cfg["calendars"]["google"]["names"];
  return "chat_calendar_provider:" + ct_digest(Json::array({provider, account, calendar_id, names}));
}

ToolResult action_receipt(store::Db& con, const util::Clock& clock, std::int64_t action_id, std::optional<std::int64_t> rec_id) {
  const auto row = actions::ledger::get_action(con, action_id);
  if (!row) return ct_result("missing");
  // The lookup runs only when the caller has no id; with neither, the receipt shows null.
  if (!rec_id) rec_id = actions::agency::recommendation_id_for_action(con, action_id);
  const std::string status = (*row)["status"].get<std::string>();
  // The receipt reports the ledger row and not the provider: external_action_executed is true only
  // for the status "executed", and its proof comes separately as verification. The confirmation
  // flag is accepted as a number or a boolean.
  Json data = {{"action_id", action_id},
               {"action_type", (*row)["action_type"]},
               {"disposition", (*row)["disposition"]},
               {"requires_confirmation", ct_whole((*row)["requires_confirmation"])
                                             ? (*row)["requires_confirmation"].get<long long>() != 0
                                             : (*row)["requires_confirmation"] == true},
               {"not_before", (*row)["not_before"]},
               {"result", (*row)["result"]},
               {"failure", (*row)["failure"]},
               {"recommendation_id", rec_id ? Json(*rec_id) : Json()},
               {"external_action_executed", status == "executed"},
               {"readback", "canonical_action_receipt"},
               {"observed_at", util::iso_utc(clock.now())}};
  // The action's own status becomes the result status, so a caller sees "proposed" or "executed"
  // here and not "ok".
  return ct_result(status, data, Json::array({"action_outbox:" + std::to_string(action_id)}));
}

std::vector<tool_protocol::ToolSpec> catalogue() {
  const Json id = {{"type", "integer"}, {"minimum", 1}};
  const Json text = {{"type", "string"}, {"minLength", 1}, {"maxLength", 4000}};
  // A revision is a SHA-256 in hex, which is 64 characters, so a shortened one fails before any
  // row is read.
  const Json revision = {{"type", "string"}, {"minLength", 64}, {"maxLength", 64}};
  auto text_max = [](int n) { return Json{{"type", "string"}, {"minLength", 1}, {"maxLength", n}}; };
  const Json change = {{"type", "object"},
                       {"properties",
                        {{"summary", text}, {"start", text}, {"end", text}, {"location", text}, {"description", text}}},
                       {"minProperties", 1},
                       {"additionalProperties", false}};
  // The limits already fix the shape of typed times: a day fits YYYY-MM-DD in 10 characters, a
  // clock such as 09:30 has exactly 5, and a length runs from 1 minute to 1440, one full day.
  // Whether the day or clock exists is decided later by the resolver.
  const std::vector<Json> specs = {
      ct_spec("calendar_resolve_time",
              "Resolve a calendar time in code. Owner planning may propose a local day (today, tomorrow, or YYYY-MM-DD), "
              "HH:MM, and duration in whole minutes, labelled stated or estimated. Without a typed proposal, read the "
              "date and clock from the owner\xe2\x80\x99s recent messages. ok gives start_local. needs_clarification "
              "gives one thing to ask.",
              {{"event_id", id},
               {"revision", revision},
               {"day", text_max(10)},
               {"local_time", {{"type", "string"}, {"minLength", 5}, {"maxLength", 5}}},
               {"duration_minutes", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1440}}},
               {"duration_basis", {{"type", "string"}, {"minLength", 1}, {"maxLength", 4000}, {"enum", {"stated", "estimated"}}}}},
              Json::array()),
      ct_spec("calendar_verify",
              "Read provider state for an executed calendar action from this conversation; never writes to a calendar.",
              {{"action_id", id}}, {"action_id"}),
      ct_spec("calendar_search", "Find exact local calendar records; ambiguous matches remain separate.",
              {{"query", text_max(200)}, {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 12}}}}, {"query"}),
      ct_spec("calendar_read", "Read one calendar record with its current revision fingerprint.", {{"event_id", id}},
              {"event_id"}),
      ct_spec("calendar_create", "Propose an event through canonical policy. Times require trusted code resolution.",
              {{"owner_quote", text},
               {"summary", text},
               {"start", text},
               {"end", text},
               {"calendar", text},
               {"location", text},
               {"description", text}},
              {"owner_quote", "summary", "start", "end"}),
      ct_spec("calendar_update", "Propose changes to exactly the read event revision; no arbitrary retargeting.",
              {{"owner_quote", text}, {"event_id", id}, {"revision", revision}, {"changes", change}},
              {"owner_quote", "event_id", "revision", "changes"}),
      ct_spec("calendar_cancel",
              "Propose cancellation of exactly the read event revision; policy retains veto/confirmation.",
              {{"owner_quote", text}, {"event_id", id}, {"revision", revision}}, {"owner_quote", "event_id", "revision"}),
  };
  std::vector<tool_protocol::ToolSpec> out;
  for (const auto& s : specs) out.push_back(tool_protocol::tool_spec_from_json(s));
  return out;
}

ToolResult execute(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& name, const Json& args,
                   const Json& request_key, const std::string& owner_request, const Json& selection) {
  std::optional<Json> schema;
  // An unknown tool name leaves the schema empty and gets the same answer as bad arguments. The
  // helpers below read required fields without checking them again, so they depend on this
  // validation.
  for (const auto& spec : catalogue())
    if (spec.name == name) schema = spec.parameters;
  if (!schema || !args_valid(args, *schema)) return ct_result("invalid_arguments");
  if (!calendar_permitted(con, cfg)) return ct_result("permission_denied");
  const Json sel = selection.is_object() ? selection : Json::object();
  if (name == "calendar_read") {
    const auto row = ct_event_row(con, args["event_id"].get<std::int64_t>());
    if (!row) return ct_result("missing");
    const Json v = view_of(*row);
    return ct_result("ok", v, Json::array({v["source_ref"]}));
  }
  if (name == "calendar_search") {
    const std::size_t limit = args.contains("limit") ? args["limit"].get<std::size_t>() : 8;
    // One extra row is fetched to see whether there are more. With a limit of 8 and 9 rows found,
    // 8 are shown, truncated is true, and match_count 9 is only a lower bound, so
    // match_count_exact is false.
    const auto found = ct_search(con, args["query"].get<std::string>(), limit + 1);
    Json views = Json::array(), refs = Json::array();
    for (std::size_t i = 0; i < found.size() && i < limit; ++i) {
      views.push_back(view_of(found[i]));
      refs.push_back(views.back()["source_ref"]);
    }
    Json r = ct_result(found.empty() ? "no_matches" : "ok", views, refs);
    r["ambiguous"] = found.size() > 1;
    r["truncated"] = found.size() > limit;
    r["match_count"] = found.size();
    r["match_count_exact"] = found.size() <= limit;
    return r;
  }
  if (name == "calendar_resolve_time") return ct_resolve_time(con, cfg, clock, args, owner_request, sel);
  if (name == "calendar_verify") return ct_verify(con, cfg, clock, args, request_key, sel);
  // Each remaining catalogue name goes to the write path. A new read tool needs its own branch
  // above this line, or it would be handled as a write.
  return ct_write(con, cfg, clock, name, args, request_key, owner_request, sel);
}

// Turns the result of a mail read into time fields with a digest. The result is used only to
// identify the message and is compared with the stored row; the time itself is read from the
// database text. Each failure gives the same refusal, so the caller does not learn which check
// failed.
ToolResult project_source_time(store::Db& con, const Json& cfg, const util::Clock&, const Json& args, const Json& result) {
  const Json refused = ct_rejected(NO_SOURCE_TIME);
  if (!args.is_object() || !ct_whole(ct_get(args, "message_id"))) return refused;
  const std::int64_t id = args["message_id"].get<std::int64_t>();
  const std::string ref = "message:" + std::to_string(id);
  // The evidence must be exactly this one message. A result resting on two mails could not prove
  // which one the time came from.
  if (!result.is_object() || ct_get(result, "status") != "ok" || ct_get(result, "evidence_refs") != Json::array({ref}))
    return refused;
  const Json data = ct_get(result, "data");
  if (!data.is_array() || data.size() != 1 || !data[0].is_object()) return refused;
  const Json& m = data[0];
  if (ct_get(m, "id") != id || ct_get(m, "source") != "mail" || !ct_whole(ct_get(m, "source_revision")) ||
      !ct_get(m, "body").is_string())
    return refused;
  const auto row = con.query_one("SELECT source, source_revision, ts, body FROM messages WHERE id = ?", {id});
  // If the mail was stored again after it was read, the revisions differ and the reading is out of
  // date.
  if (!row || row->get_text("source") != "mail" || row->get_int("source_revision") != m["source_revision"].get<std::int64_t>())
    return refused;
  if (ct_get(m, "ts").is_string() && m["ts"].get<std::string>() != row->get_text("ts")) return refused;
  const std::string body = row->opt_text("body").value_or("");
  if (privacy::char_count(body) > 20000) return refused;
  // Only the first 2000 characters are compared, so a result with a shortened body still passes.
  // The time is then searched in the whole stored body, which may hold up to 20000 characters.
  if (privacy::cut_chars(body, 2000) != privacy::cut_chars(m["body"].get<std::string>(), 2000)) return refused;
  const auto at = util::parse_iso_instant(row->get_text("ts"), false);
  if (!at) return refused;
  // Relative words count from when the mail was sent and not from now: "tomorrow" in a mail of 3
  // March means 4 March, even if it is read a week later.
  const util::FixedClock at_message(*at);
  std::optional<Json> fields;
  try {
    fields = calendar_time::source_time_fields(cfg, at_message, body);
  } catch (const std::exception&) {
    // An unknown time zone raises in source_time_fields; here it becomes the ordinary refusal.
    return refused;
  }
  if (!fields) return refused;
  const Json stored = {{"source", row->get_text("source")},
                       {"source_revision", row->get_int("source_revision")},
                       {"ts", row->get_text("ts")},
                       {"body", body}};
  // The hash covers the read arguments and these four stored fields. source_action_current
  // rebuilds the same pair, so a field added in one place must be added in the other or each
  // stored proof fails.
  const std::string digest = ct_digest(Json::array({args, stored}));
  Json out = *fields;
  out["message_id"] = id;
  out["source"] = "mail";
  out["revision"] = row->get_int("source_revision");
  out["digest"] = digest;
  return ct_result("ok", out, Json::array({ref}));
}

// Decides from an action's refs alone whether the mail its time came from is still the same and
// still permitted.
bool source_action_current(store::Db& con, const std::vector<std::string>& refs) {
  std::vector<std::string> markers, messages, modules;
  for (const auto& r : refs) {
    if (r.rfind("chat_calendar_source:", 0) == 0) markers.push_back(r);
    else if (r.rfind("message:", 0) == 0) messages.push_back(r);
    else if (r.rfind("chat_calendar_module:", 0) == 0) modules.push_back(r);
  }
  // An action without a source marker does not rest on a mail, so there is nothing that could be
  // out of date.
  if (markers.empty()) return true;
  // Two markers or two messages would leave open which belongs to which, so anything but a single
  // pair is refused.
  if (markers.size() != 1 || messages.size() != 1 || modules.size() > 1) return false;
  privacy::Match m;
  if (!privacy::Regex(R"(^chat_calendar_source:(\d+):([0-9a-f]{64})$)").search(markers[0], m)) return false;
  const std::string revision(m.str(1)), digest(m.str(2));
  const std::string id_text = messages[0].substr(8);
  // The id has to be plain digits without a leading zero, as std::to_string writes a positive
  // number, so one message has one spelling.
  if (id_text.empty() || id_text.size() > 19 || id_text[0] == '0' ||
      !std::all_of(id_text.begin(), id_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // Both texts have 19 digits here, so comparing them as text gives the numeric order. The bound
  // is the largest 64-bit signed value; beyond it std::stoll would throw.
  if (id_text.size() == 19 && id_text > "9223372036854775807") return false;
  if (revision.size() > 18) return false;
  const std::int64_t id = std::stoll(id_text);
  std::optional<std::string> module;
  // 21 is the length of "chat_calendar_module:", so what remains is the module name.
  if (!modules.empty()) module = modules[0].substr(21);
  // Permission is asked again now, so an action loses its basis when access to mail is withdrawn
  // after it was proposed.
  if (!grants::source_permitted(grants::ordinary_view(con), "mail", module)) return false;
  const auto row = con.query_one("SELECT source, source_revision, ts, body FROM messages WHERE id = ?", {id});
  if (!row || row->get_text("source") != "mail" || std::to_string(row->get_int("source_revision")) != revision) return false;
  // The module key is added only when a ref names one, because a null entry would change the hash.
  Json read_args = {{"message_id", id}};
  if (module) read_args["module"] = *module;
  const Json stored = {{"source", row->get_text("source")},
                       {"source_revision", row->get_int("source_revision")},
                       {"ts", row->get_text("ts")},
                       {"body", row->opt_text("body").value_or("")}};
  return ct_digest(Json::array({read_args, stored})) == digest;
}

// Finds out what became of an earlier create with the same request key. It proposes nothing
// itself; no value means that no outcome could be established.
std::optional<ToolResult> recover_create(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& request_key,
                                         const Json& args, const std::string& owner_request) {
  if (!calendar_permitted(con, cfg) || !request_key.is_string()) return std::nullopt;
  const std::string marker = ct_marker(request_key.get<std::string>());
  const std::string intent = ct_intent("calendar_create", args, owner_request);
  std::vector<Json> rows;
  for (const auto id : ct_rows_with_ref(con, marker))
    if (auto row = actions::ledger::get_action(con, id); row && (*row)["action_type"] == "calendar.create")
      rows.push_back(*row);
  // With several matching rows it would be unclear which one the request stands for, so none is
  // chosen.
  if (rows.size() != 1) return std::nullopt;
  const Json& row = rows[0];
  const auto refs = ct_refs_of(row);
  // The intent shows it is the same work, and the binding shows it still goes to the same account
  // and calendar.
  if (!ct_has(refs, intent) || !ct_has(refs, provider_binding(cfg))) return std::nullopt;
  const std::string status = row["status"].get<std::string>();
  const std::int64_t id = row["id"].get<std::int64_t>();
  if (status == "approved" || status == "proposed" || status == "rejected") return action_receipt(con, clock, id);
  if (status == "executed") return ct_receipt_with_verification(con, cfg, clock, id);
  // A failed or still executing row does not settle whether the event was created: the provider
  // may have stored it before the answer was lost. So the provider is asked instead of trusting
  // the local status.
  if ((status == "failed" || status == "executing") && actions::executors::calendar::provider_name(cfg) == "google" &&
      services().observe) {
    // The provider's event id is derived from the action id, so it is known even though no answer
    // was ever recorded. For action 42 the key is "action-42".
    const std::string event_id = actions::executors::calendar_google::event_id_for_key("action-" + std::to_string(id));
    // Only a copy gets the assumed result, so the observer can look for that event while the
    // ledger row stays untouched until the event is confirmed.
    Json probe = row;
    probe["result"] = "google_event:" + event_id;
    Json observed;
    try {
      observed = services().observe(con, cfg, clock, probe);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (observed.value("status", std::string()) != "verified") return std::nullopt;
    // The ledger is corrected only after a verified observation, and the row is then read again:
    // the receipt is built only if it now says executed with exactly this event id.
    actions::ledger::record_observed_calendar_creation(con, clock, id, event_id);
    const auto after = actions::ledger::get_action(con, id);
    if (!after || (*after)["status"] != "executed" || (*after)["result"] != "google_event:" + event_id) return std::nullopt;
    Json r = action_receipt(con, clock, id);
    // The observation was made while the action still counted as failed or executing, so its
    // action status is replaced to agree with the corrected row.
    Json data = ct_get(observed, "data").is_object() ? observed["data"] : Json::object();
    data["action_status"] = "executed";
    r["data"]["verification"] = {{"status", "verified"},
                                 {"data", data},
                                 {"evidence_refs", observed.contains("evidence_refs") ? observed["evidence_refs"] : Json::array()}};
    return r;
  }
  // Reached for other statuses, and for uncertain rows when the provider is not google or no
  // observer is set.
  return std::nullopt;
}

}  // namespace kavio::chat::calendar_tools
