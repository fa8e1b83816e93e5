/*
 * Stores promises made by or to the owner and takes each row from pending, through confirmation,
 * to a closing status. Names in the text fields are scrubbed to aliases before the insert.
 * Provenance entries such as "message:12" link a row to the messages it came from, and they later
 * decide whether it may still be confirmed, how its due date is described and which source line is
 * shown. Calls with a commit flag leave the transaction to the caller when it is false, and
 * insert_promise never commits. The remaining helpers turn rows into records and records into
 * short phrases.
 */
#include "promises/promises.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "temporal_evidence/temporal_evidence.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace kavio::promises {

using nlohmann::ordered_json;
using store::Db;

namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? ", " : "") + std::string("'") + words[i] + "'";
  return out;
}

// Empty input is false, so a bare "message:" never reaches std::stoll, which would throw on it.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A missing key, a null and a non-string value all read as "", so callers need only one test for
// absent text.
std::string text_of(const Record& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The table name is pasted into the SQL text, so pass a literal and never outside input.
bool has_column(Db& con, const char* table, const char* column) {
  for (const auto& r : con.query(std::string("PRAGMA table_info(") + table + ")"))
    if (r.get_text("name") == column) return true;
  return false;
}

// Trimmed, stripped of square brackets at both ends, trimmed again, folded.
std::string who_key(Db& con, std::string_view name) {
  // Scrubbing first lets a real name and its alias compare equal: a vaulted name becomes
  // [[Contact1]], loses its brackets and folds to "contact1", which is also what a plain
  // "Contact1" gives.
  std::string t = util::trim(privacy::scrub(con, name, false));
  std::size_t b = 0, e = t.size();
  while (b < e && t[b] == '[') ++b;
  while (e > b && t[e - 1] == ']') --e;
  return privacy::casefold(util::trim(t.substr(b, e - b)));
}

std::vector<Record> records(Db& con, std::string_view sql, const std::vector<store::Param>& params = {}) {
  std::vector<Record> out;
  for (const auto& r : con.query(sql, params)) out.push_back(record_of(r));
  return out;
}

// Sunday comes first because weekday::c_encoding() counts from Sunday as 0. MONTHS starts at 0, so
// callers subtract one from the month number.
const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// "open" is not in the list, so set_status can close a promise but not reopen it.
const std::vector<std::string>& VALID_STATUS() {
  static const std::vector<std::string> v = {"kept", "renegotiated", "broken", "rejected"};
  return v;
}
// "unresolved" is the one basis that insert_promise accepts without a due date.
const std::vector<std::string>& DUE_BASES() {
  static const std::vector<std::string> v = {"explicit_date", "date_resolved_time_defaulted", "relative_resolved",
                                             "owner_stated", "unresolved"};
  return v;
}
const std::vector<std::string>& TEMPORAL_ROLES() {
  static const std::vector<std::string> v = {"appointment", "deadline", "unknown"};
  return v;
}

Record record_of(const store::Row& row) { return store::row_json(row); }

// Never fails: " Deadline " gives "deadline", while an unlisted word, a number or null gives
// "unknown".
std::string normalise_temporal_role(const ordered_json& value) {
  if (!value.is_string()) return "unknown";
  std::string v = util::ascii_lower(util::trim(value.get<std::string>()));
  for (const auto& r : TEMPORAL_ROLES())
    if (v == r) return v;
  return "unknown";
}

// Rows read from a table without this column have no such key and count as "unknown".
std::string temporal_role_of(const Record& row) {
  auto it = row.find("temporal_role");
  return it == row.end() ? "unknown" : normalise_temporal_role(*it);
}

// A row with no direction counts as the owner's own promise.
std::string direction_of(const Record& row) {
  std::string d = text_of(row, "direction");
  return d.empty() ? OWNER_TO_OTHER : d;
}

// The committing form of insert_promise, for a single row. Use insert_promise itself when the row
// must land together with other writes.
std::int64_t add_promise(Db& con, const NewPromise& p) {
  const std::int64_t id = insert_promise(con, p);
  con.commit();
  return id;
}

std::int64_t insert_promise(Db& con, const NewPromise& p) {
  // Written as a negated range so that NaN is refused too, since each comparison with NaN is
  // false.
  if (!(p.confidence >= 0.0 && p.confidence <= 1.0))
    throw util::ValueError("confidence must be between zero and one");
  // With no basis given, a due date is taken as explicit and a missing one as unresolved.
  std::string basis = p.due_basis.value_or(p.due_by_utc ? "explicit_date" : "unresolved");
  const auto& bases = DUE_BASES();
  if (std::find(bases.begin(), bases.end(), basis) == bases.end())
    throw util::ValueError("due_basis must be one of (" + joined(bases) + ")");
  // The reverse is allowed: a due date may be stored as "unresolved", and due_basis() works out a
  // better answer on reading.
  if (basis != "unresolved" && !p.due_by_utc) throw util::ValueError("a due_basis requires due_by");
  const std::string role = normalise_temporal_role(p.temporal_role);
  const std::string made_to = privacy::scrub(con, p.made_to, false);
  const std::string what = privacy::scrub(con, p.what, false);
  const std::string quote = privacy::scrub(con, p.evidence_quote, false);
  // The owner's word outranks the estimate, so a confirmed promise given with 0.4 is stored as
  // 1.0. The value passed in must still be within range.
  const double confidence = p.user_confirmed ? 1.0 : p.confidence;
  ordered_json prov = ordered_json::array();
  // Missing provenance is stored as an empty JSON list, not as null.
  if (p.provenance)
    for (const auto& r : *p.provenance) prov.push_back(r);
  const std::string prov_text = util::readable_json(prov);
  // The order must follow the column list in the SQL below. The role is left out here and pushed
  // last, so both forms of the insert share these eleven values.
  std::vector<store::Param> params = {made_to,       what,      p.made_on_utc, p.due_by_utc, p.source,
                                      p.user_confirmed, prov_text, p.direction,   basis,        confidence,
                                      quote};
  std::string sql =
      "INSERT INTO promises(made_to, what, made_on, due_by, source, user_confirmed, provenance, direction, "
      "due_basis, confidence, evidence_quote";
  // A table without the column still takes the row, and the role is simply not stored.
  if (has_column(con, "promises", "temporal_role")) {
    sql += ", temporal_role) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)";
    params.push_back(role);
  } else {
    sql += ") VALUES (?,?,?,?,?,?,?,?,?,?,?)";
  }
  con.exec(sql, params);
  return con.last_insert_rowid();
}

bool confirm_promise(Db& con, std::int64_t promise_id, bool commit) {
  auto row = con.query_one("SELECT provenance, made_to FROM promises WHERE id = ?", {promise_id});
  if (row) {
    const ordered_json prov = provenance_list(row->opt_text("provenance").value_or(""));
    // Returns before the update and before the commit, so a refused call leaves the caller's
    // transaction as it was.
    if (repudiated(con, prov, row->opt_text("made_to").value_or(""))) return false;
  }
  // The conditions make this a one-time step: a second call, a closed promise or an unknown id
  // changes no row and returns false.
  const auto changed = con.exec(
      "UPDATE promises SET user_confirmed = 1 WHERE id = ? AND status = 'open' AND user_confirmed = 0", {promise_id});
  if (commit) con.commit();
  return changed == 1;
}

void set_status(Db& con, std::int64_t promise_id, const std::string& status, const util::Clock* clock, bool commit) {
  const auto& valid = VALID_STATUS();
  if (std::find(valid.begin(), valid.end(), status) == valid.end())
    throw util::ValueError("status must be one of (" + joined(valid) + ")");
  // Built even when a clock is passed in, so that the reference chosen on the next line stays
  // valid while it is used.
  const util::SystemClock system;
  const std::string now = util::iso_utc((clock ? *clock : static_cast<const util::Clock&>(system)).now());
  // Setting the status a row already has matches nothing, so status_changed_at keeps the time of
  // the real change. IS NOT also treats a null status as different, which != would not.
  con.exec("UPDATE promises SET status = ?1, status_changed_at = ?2 WHERE id = ?3 AND status IS NOT ?1",
           {status, now, promise_id});
  if (commit) con.commit();
}

// "due_by IS NULL" is 0 for dated rows and 1 for the rest, so undated promises come last. The id
// settles ties and keeps the order stable.
std::vector<Record> open_promises(Db& con) {
  return records(con,
                 "SELECT * FROM promises WHERE status = 'open' AND user_confirmed = 1 "
                 "ORDER BY due_by IS NULL, due_by, made_on, id");
}

// Promises without a date count as due. Dates are compared as stored, so `before` needs the same
// text format as due_by. Rows are sorted by when they were made, so the limit keeps the oldest.
std::vector<Record> due_promises(Db& con, const std::string& before, int limit) {
  return records(con,
                 "SELECT id, made_to, what, due_by, direction FROM promises WHERE status = 'open' AND "
                 "user_confirmed = 1 AND (due_by IS NULL OR due_by <= ?) ORDER BY made_on, id LIMIT ?",
                 {before, limit});
}

std::vector<Record> pending_promises(Db& con) {
  return records(con, "SELECT * FROM promises WHERE status = 'open' AND user_confirmed = 0 ORDER BY made_on, id");
}

// Uses the same filter as pending_promises, and the two must change together or the count won't
// match the list.
std::int64_t pending_promise_count(Db& con) {
  return con.scalar_int("SELECT COUNT(*) FROM promises WHERE status = 'open' AND user_confirmed = 0").value_or(0);
}

std::optional<Record> get_promise(Db& con, std::int64_t promise_id) {
  auto row = con.query_one("SELECT * FROM promises WHERE id = ?", {promise_id});
  if (!row) return std::nullopt;
  return record_of(*row);
}

// Takes either a parsed list or its JSON text, so passing a result back in is harmless. Bad JSON
// gives an empty list because the false argument stops parse from throwing. Items aren't checked,
// so callers must test each for being a string.
ordered_json provenance_list(const ordered_json& provenance) {
  if (provenance.is_array()) return provenance;
  if (provenance.is_string()) {
    ordered_json parsed = ordered_json::parse(provenance.get<std::string>(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_array()) return parsed;
  }
  return ordered_json::array();
}

std::vector<std::int64_t> message_refs(const ordered_json& provenance) {
  std::vector<std::int64_t> out;
  for (const auto& ref : provenance_list(provenance)) {
    if (!ref.is_string()) continue;
    const std::string r = ref.get<std::string>();
    const std::string prefix = "message:";
    // At most 18 digits fit into 64 bits with room to spare, so std::stoll can't overflow.
    // "message:42" gives 42, while "message:4a" is skipped without an error. Order and duplicates
    // are kept.
    if (r.rfind(prefix, 0) == 0 && all_digits(std::string_view(r).substr(prefix.size())) &&
        r.size() - prefix.size() <= 18)
      out.push_back(std::stoll(r.substr(prefix.size())));
  }
  return out;
}

// Skips references to messages that are no longer in the table, so the result may not be the first
// one listed.
std::optional<std::int64_t> first_existing_message(Db& con, const ordered_json& provenance) {
  for (auto id : message_refs(provenance))
    if (con.scalar_int("SELECT 1 FROM messages WHERE id = ?", {id})) return id;
  return std::nullopt;
}

bool repudiated(Db& con, const ordered_json& provenance, const std::string& made_to) {
  std::vector<std::int64_t> ids;
  for (const auto& ref : provenance_list(provenance)) {
    if (!ref.is_string()) continue;
    const std::string r = ref.get<std::string>();
    const auto colon = r.find(':');
    if (colon == std::string::npos) continue;
    const std::string kind = r.substr(0, colon), id = r.substr(colon + 1);
    // Accepts "messages:" as well as "message:", which message_refs does not.
    if ((kind == "message" || kind == "messages") && all_digits(id) && id.size() <= 18) ids.push_back(std::stoll(id));
  }
  // Repudiation is recorded per message, so a promise without message references can't be
  // repudiated.
  if (ids.empty()) return false;
  std::sort(ids.begin(), ids.end());
  const std::string target = who_key(con, made_to);
  for (auto id : ids) {
    // A message without a receipt, or with one that isn't valid JSON, is passed over and the next
    // is tried.
    auto raw = store::kv_get(con, REPUDIATION_KEY + std::to_string(id));
    if (!raw) continue;
    ordered_json receipt = ordered_json::parse(*raw, nullptr, false);
    if (receipt.is_discarded()) continue;
    const ordered_json names = receipt.is_object() && receipt.contains("counterparties") ? receipt["counterparties"]
                                                                                          : ordered_json::array();
    // A receipt that names nobody covers the whole message, whoever the promise was made to. With
    // names listed, only a match through who_key counts.
    if (!names.is_array() || names.empty()) return true;
    for (const auto& n : names)
      if (n.is_string() && who_key(con, n.get<std::string>()) == target) return true;
  }
  return false;
}

std::string due_basis(Db& con, const Record& row) {
  auto due = row.find("due_by");
  // Without a due date the stored basis is ignored, so a leftover value can't claim a date that
  // isn't there.
  if (due == row.end() || due->is_null() || (due->is_string() && due->get<std::string>().empty())) return "unresolved";
  std::string stored = text_of(row, "due_basis");
  if (stored.empty()) stored = "unresolved";
  // The more specific stored values are final. Only "unresolved" and "explicit_date" are checked
  // again against the source message.
  if (stored != "unresolved" && stored != "explicit_date") return stored;
  // With a due date present, "unresolved" is reported as "explicit_date" when no message can tell
  // more.
  auto fallback = [&] { return stored == "unresolved" ? std::string("explicit_date") : stored; };
  if (text_of(row, "source") != "message") return fallback();
  const ordered_json prov = provenance_list(row.contains("provenance") ? row["provenance"] : ordered_json());
  for (auto id : message_refs(prov)) {
    auto msg = con.query_one("SELECT body FROM messages WHERE id = ?", {id});
    if (!msg) continue;
    const std::string words = msg->opt_text("body").value_or("") + " " + text_of(row, "what");
    // The first message still in the table decides, and later ones aren't read. If neither its
    // body nor the promise text mentions a time, the clock part of the due date is reported as
    // defaulted.
    return has_time_in_words(words) ? "explicit_date" : "date_resolved_time_defaulted";
  }
  return fallback();
}

// Pronouns and blanks name nobody. The test trims and lowers first, so " Me " counts as well.
bool junk_who(std::string_view who) {
  static const std::vector<std::string> junk = {"", "i", "me", "we", "her", "him", "you", "them"};
  const std::string w = util::ascii_lower(util::trim(who));
  return std::find(junk.begin(), junk.end(), w) != junk.end();
}

bool phone_shape(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Counted after the plus sign, with separators included: "+44 7700" leaves exactly seven
  // characters and passes. A string of separators alone passes too, so callers that need digits
  // must count them.
  if (t.size() < 7) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' || c == '.' || c == '/' || c == '-';
  });
}

bool has_time_in_words(std::string_view text) { return temporal_evidence::has_time_in_words(text); }

// Carries its own leading space, so it can be appended directly and vanishes when there is no
// usable name.
std::string made_to_phrase(std::string_view made_to) {
  if (junk_who(made_to)) return "";
  return " to " + std::string(made_to);
}

// The same fields read differently by direction: "send the file to [[Contact1]]" for the owner's
// promise, "[[Contact1]] will send the file" for the other person's.
std::string promise_phrase(std::string_view what, std::string_view made_to, std::string_view direction) {
  if (direction != OTHER_TO_OWNER) return std::string(what) + made_to_phrase(made_to);
  if (junk_who(made_to)) return std::string(what);
  return std::string(made_to) + " will " + std::string(what);
}

std::string sender_display(const std::optional<std::string>& alias, const std::optional<std::string>& raw) {
  std::string who = alias && !alias->empty() ? *alias : raw.value_or("");
  const std::string t = util::trim(who);
  if (t.empty()) return "an unknown sender";
  // An unsaved number is never shown in full: "+44 7700 900123" becomes "a number ending 0123".
  // With fewer than four digits there is no ending to show.
  if (phone_shape(t)) {
    std::string digits;
    for (char c : t)
      if (c >= '0' && c <= '9') digits += c;
    if (digits.size() < 4) return "an unsaved number";
    return "a number ending " + digits.substr(digits.size() - 4);
  }
  return who;
}

std::optional<std::string> local_day_text(std::string_view instant, const std::string& zone, bool with_time) {
  // Text that isn't a valid instant gives no value instead of an error, and source_context turns
  // that into an empty day.
  auto t = util::parse_iso_instant(instant, true);
  if (!t) return std::nullopt;
  const auto local = util::to_local(*t, zone);
  // The day is taken from local wall time, so 23:30 UTC on 31 December shows as 1 January one hour
  // further east. floor also rounds down for times before 1970, where a plain cast would give the
  // next day.
  const auto day = std::chrono::floor<std::chrono::days>(local.wall);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::weekday wd{day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %02u %s", DAYS[wd.c_encoding()], static_cast<unsigned>(ymd.day()),
                MONTHS[static_cast<unsigned>(ymd.month()) - 1]);
  std::string out = buf;
  if (with_time) {
    // Seconds are dropped and not rounded, so 09:59:59 shows as 09:59.
    const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(local.wall - day)};
    std::snprintf(buf, sizeof buf, " %02d:%02d", static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()));
    out += buf;
  }
  return out;
}

std::optional<std::string> source_context(Db& con, const Record& promise, const std::string& zone) {
  const ordered_json prov = provenance_list(promise.contains("provenance") ? promise["provenance"] : ordered_json());
  // Describes the first referenced message that still exists. If none does, there is no source
  // line at all.
  for (auto id : message_refs(prov)) {
    auto m = con.query_one("SELECT source, sender_raw, sender_alias, ts, is_from_me FROM messages WHERE id = ?", {id});
    if (!m) continue;
    const std::string who = m->opt_int("is_from_me").value_or(0)
                                ? std::string("you wrote this")
                                : "from " + sender_display(m->opt_text("sender_alias"), m->opt_text("sender_raw"));
    const std::string day = local_day_text(m->opt_text("ts").value_or(""), zone, false).value_or("");
    return who + " on " + day + " in " + m->opt_text("source").value_or("");
  }
  return std::nullopt;
}

std::string promise_sentence(const Record& promise) {
  const std::string what = text_of(promise, "what");
  // made_to holds the other person in both directions, so here it names the one who made the
  // promise. A missing direction falls through to the owner's wording.
  if (text_of(promise, "direction") == OTHER_TO_OWNER) {
    std::string who = text_of(promise, "made_to");
    if (who.empty()) who = "someone";
    return who + " said they'd " + what;
  }
  return "you said you'd " + what;
}

// First holds the owner's promises and second those of other people, each in the order given. Rows
// without a direction go into first, in line with direction_of.
std::pair<std::vector<Record>, std::vector<Record>> split_by_direction(const std::vector<Record>& rows) {
  std::pair<std::vector<Record>, std::vector<Record>> out;
  for (const auto& r : rows) (text_of(r, "direction") == OTHER_TO_OWNER ? out.second : out.first).push_back(r);
  return out;
}

}  // namespace kavio::promises
