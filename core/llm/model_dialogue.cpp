/*
 * Keeps the text of model calls in model_dialogues for a limited time and builds the view of one
 * call from it. capture cuts long fields, inserts the row and prunes old ones inside one
 * savepoint, so a failure undoes all three steps while the caller's transaction goes on. Expiry
 * empties a row's texts but leaves the row, so its times, original lengths and reason can still be
 * shown. read compares expires_at with the clock itself and does not depend on a prune having run.
 */
#include "llm/model_dialogue.hpp"

#include <iostream>
#include <nlohmann/json.hpp>

#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::llm::model_dialogue {

namespace {

using json = nlohmann::ordered_json;
// The order is fixed: capture pairs these names by index with its own arrays, and read uses them
// both as column names and as view keys.
const char* const FIELDS[] = {"system", "user", "response"};
const char* const WARNING = "Could not retain local model exchange";

// condition becomes part of the SQL text, so it must be fixed wording with its values passed in
// params. The reason is bound first because its placeholder comes before those of the condition.
// Rows already expired do not match, so they keep their first reason.
void expire(store::Db& con, const std::string& condition, const std::vector<store::Param>& params,
            const char* reason) {
  std::vector<store::Param> all{reason};
  all.insert(all.end(), params.begin(), params.end());
  con.exec("UPDATE model_dialogues SET state = 'expired', system = NULL, user = NULL, response = NULL,"
           " payload_bytes = 0, expired_reason = ? WHERE state = 'recorded' AND " + condition,
           all);
}

// Expires by age first, then by count and size from the newest row down. Comparing times as text
// works because both sides come from iso_utc.
void prune(store::Db& con, const std::string& now) {
  expire(con, "expires_at <= ?", {now}, "retention");
  auto rows = con.query(
      "SELECT call_id, payload_bytes FROM model_dialogues WHERE state = 'recorded'"
      " ORDER BY captured_at DESC, call_id DESC");
  // The byte total also includes the rows it expires, so once the limit is passed all older rows
  // go too. With payloads of 20,000,000, 20,000,000 and 1,000,000 bytes, newest first, the totals
  // are 20, 40 and 41 million against 33,554,432: the second and third rows expire, though the
  // third is small.
  std::int64_t n = 0, bytes = 0;
  for (const auto& r : rows) {
    ++n;
    bytes += r.get_int("payload_bytes");
    if (n > MAX_RECORDED_CALLS || bytes > MAX_PAYLOAD_BYTES)
      expire(con, "call_id = ?", {r.get_int("call_id")}, "storage_limit");
  }
}

}  // namespace

bool capture(store::Db& con, std::int64_t call_id, const json& dialogue, const util::Clock* clock) {
  if (!dialogue.is_object()) return false;
  auto s = dialogue.find("system");
  auto u = dialogue.find("user");
  if (s == dialogue.end() || !s->is_string() || u == dialogue.end() || !u->is_string()) return false;
  Exchange ex{s->get<std::string>(), u->get<std::string>(), std::nullopt};
  auto r = dialogue.find("response");
  // A null response is taken as a missing one, as for a call that got no reply.
  if (r != dialogue.end() && !r->is_null()) {
    if (!r->is_string()) return false;
    ex.response = r->get<std::string>();
  }
  return capture(con, call_id, ex, clock);
}

bool capture(store::Db& con, std::int64_t call_id, const Exchange& dialogue, const util::Clock* clock) {
  const util::Instant now = util::clock_or_system(clock).now();
  const std::string captured = util::iso_utc(now);
  const std::string expires = util::iso_utc(now + std::chrono::hours(24 * RETENTION_DAYS));
  const std::optional<std::string> texts[] = {dialogue.system, dialogue.user, dialogue.response};
  json original = json::object(), truncated = json::object();
  std::optional<std::string> kept[3];
  std::int64_t bytes = 0;
  for (int i = 0; i < 3; ++i) {
    if (!texts[i]) {
      original[FIELDS[i]] = nullptr;
      truncated[FIELDS[i]] = false;
      continue;
    }
    // Checked before the database is touched, so a refusal here has nothing to undo.
    if (!util::is_valid_utf8(*texts[i])) {
      std::cerr << WARNING << std::endl;
      return false;
    }
    // The limit counts characters while the storage total counts bytes: a field cut to 131,072
    // two-byte characters adds 262,144 bytes.
    const std::size_t n = privacy::char_count(*texts[i]);
    original[FIELDS[i]] = n;
    truncated[FIELDS[i]] = n > FIELD_CHAR_LIMIT;
    kept[i] = n > FIELD_CHAR_LIMIT ? privacy::cut_chars(*texts[i], FIELD_CHAR_LIMIT) : *texts[i];
    bytes += static_cast<std::int64_t>(kept[i]->size());
  }
  // Tells the handler whether the savepoint exists, since rolling back to one that was never set
  // would itself fail.
  bool open = false;
  try {
    con.exec("SAVEPOINT model_dialogue_capture");
    open = true;
    con.exec(
        "INSERT INTO model_dialogues(call_id, state, captured_at, expires_at, system, user, response,"
        " original_chars, truncated, payload_bytes, expired_reason) VALUES(?, 'recorded', ?, ?, ?, ?, ?, ?, ?, ?, NULL)",
        {call_id, captured, expires, kept[0], kept[1], kept[2], util::compact_json(original),
         util::compact_json(truncated), bytes});
    // Runs after the insert so that the new row counts towards the limits. By itself it cannot
    // exceed them: three fields of 131,072 characters at four bytes each make 1,572,864 bytes.
    prune(con, captured);
    con.exec("RELEASE SAVEPOINT model_dialogue_capture");
    return true;
  } catch (const std::exception&) {
    if (open) {
      try {
        // ROLLBACK TO undoes the work but leaves the savepoint open, so the RELEASE after it is
        // needed as well.
        con.exec("ROLLBACK TO SAVEPOINT model_dialogue_capture");
        con.exec("RELEASE SAVEPOINT model_dialogue_capture");
      } catch (const std::exception&) {
      }
    }
    std::cerr << WARNING << std::endl;
    return false;
  }
}

std::optional<json> read(store::Db& con, std::int64_t call_id, const util::Clock* clock) {
  auto call = con.query_one("SELECT id, error FROM llm_calls WHERE id = ?", {call_id});
  if (!call) return std::nullopt;
  const std::string error = call->opt_text("error").value_or("");
  // The view starts with the answer for a call without an exchange; the later steps overwrite what
  // the row can supply, so each outcome has the same keys.
  json view = json::object();
  view["call_id"] = call_id;
  view["state"] = "not_recorded";
  view["scope"] = SCOPE;
  view["system"] = nullptr;
  view["user"] = nullptr;
  view["response"] = nullptr;
  view["error"] = error.empty() ? json(nullptr) : json(error);
  view["captured_at"] = nullptr;
  view["expires_at"] = nullptr;
  view["expired_reason"] = nullptr;
  view["retention_days"] = RETENTION_DAYS;
  view["field_char_limit"] = FIELD_CHAR_LIMIT;
  view["truncated"] = json{{"system", false}, {"user", false}, {"response", false}};
  view["original_chars"] = json{{"system", nullptr}, {"user", nullptr}, {"response", nullptr}};
  view["note"] = "This call has no recorded exchange. Historical or metadata-only calls cannot be reconstructed.";
  auto row = con.query_one("SELECT * FROM model_dialogues WHERE call_id = ?", {call_id});
  if (!row) return view;
  view["captured_at"] = row->get_text("captured_at");
  view["expires_at"] = row->get_text("expires_at");
  // Parsing does not throw: damaged text gives a value that is not an object, and the defaults
  // above stay.
  auto tr = json::parse(row->opt_text("truncated").value_or("{}"), nullptr, false);
  auto oc = json::parse(row->opt_text("original_chars").value_or("{}"), nullptr, false);
  if (tr.is_object()) view["truncated"] = tr;
  if (oc.is_object()) view["original_chars"] = oc;
  const std::string now = util::iso_utc(util::clock_or_system(clock).now());
  // A row counts as expired from the very second of expires_at, as in prune. It may still hold its
  // texts and have no reason yet, so the reason falls back to retention and the texts stay null in
  // the view.
  if (row->get_text("state") == "expired" || row->get_text("expires_at") <= now) {
    const std::string reason = row->opt_text("expired_reason").value_or("retention");
    view["state"] = "expired";
    view["expired_reason"] = reason;
    view["note"] = reason == "storage_limit" ? "The local exchange expired under the storage limit."
                                             : "The local exchange expired after seven days.";
    return view;
  }
  view["state"] = "recorded";
  for (const char* f : FIELDS) view[f] = row->is_null(f) ? json(nullptr) : json(row->get_text(f));
  bool any = false;
  if (view["truncated"].is_object())
    for (const auto& [k, v] : view["truncated"].items()) any = any || (v.is_boolean() && v.get<bool>());
  std::string note =
      "Text passed to the provider interface after privacy filtering, and text returned by that interface. "
      "Transport envelopes and private model reasoning are not recorded.";
  if (any) note += " Long fields are explicitly truncated; original character counts are shown.";
  view["note"] = note;
  return view;
}

}  // namespace kavio::llm::model_dialogue
