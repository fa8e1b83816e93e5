/*
 * Checks envelopes, lands the valid ones in the observations table and counts what became of each.
 * normalize turns one envelope into its stored form; receive adds the owner's consent and the
 * insert. receive_via_mcp does the same checks first, registers the admitted envelopes as a batch
 * and has the ingress coordinator call apply_batch, which goes through receive again. An envelope
 * on that road therefore meets normalize twice, so what normalize puts out must also be something
 * it accepts.
 */
#include "observations/observations.hpp"

#include <cmath>
#include <map>
#include <set>

#include "accounts/source_permissions.hpp"
#include "connectors/ingress/sense_files.hpp"
#include "context/heartbeats.hpp"
#include "mcp/ingress.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace kavio::observations {

namespace sf = connectors::sense_files;

namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is two bytes, C3 A9, and
// counts as one.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A text, or a number (booleans included) as its shortest text.
std::optional<std::string> as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // A record id of true is stored as "True". The spelling is part of the deduplication key, so
  // changing it would land old records a second time.
  if (v.is_boolean()) return std::string(v.get<bool>() ? "True" : "False");
  if (v.is_number()) {
    if (v.is_number_float() && !std::isfinite(v.get<double>())) return std::nullopt;
    return sf::number_text(v);
  }
  return std::nullopt;
}

// Expects text already trimmed and lower-cased, since a capital fails here. A dash or underscore
// may not come first: "a-b" passes, "-x" does not.
bool valid_source(const std::string& s) {
  if (s.empty() || chars(s) > MAX_SOURCE) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '_' && c != '-'))) return false;
  }
  return true;
}

bool allowed(store::Db& con, const std::string& source) {
  return accounts::permission(con, source, accounts::Flag::Collect, true);
}

// The owner's switch of each source, read once per batch.
class Consent {
 public:
  explicit Consent(store::Db& con) : con_(con) {}
  bool operator()(const std::string& source) {
    auto it = seen_.find(source);
    if (it == seen_.end()) it = seen_.emplace(source, allowed(con_, source)).first;
    return it->second;
  }

 private:
  store::Db& con_;
  std::map<std::string, bool> seen_;
};

}  // namespace

Json Receipt::as_dict() const { return Json{{"accepted", accepted}, {"duplicate", duplicate}, {"rejected", rejected}}; }

std::optional<Row> normalize(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  Row r;
  const auto src = e.find("source");
  if (src == e.end() || !src->is_string()) return std::nullopt;
  r.source = util::trim(src->get<std::string>());
  for (auto& c : r.source) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!valid_source(r.source)) return std::nullopt;

  const auto rid = e.find("source_record_id");
  if (rid == e.end()) return std::nullopt;
  // The number 7 and the text "7" give the same id, so one is a duplicate of the other.
  auto rid_text = as_text(*rid);
  if (!rid_text) return std::nullopt;
  r.source_record_id = util::trim(*rid_text);
  if (r.source_record_id.empty() || chars(r.source_record_id) > MAX_RECORD_ID) return std::nullopt;

  const auto ts = e.find("ts");
  if (ts == e.end() || !ts->is_string()) return std::nullopt;
  const std::string& ts_text = ts->get_ref<const std::string&>();
  // A bare date such as 2026-07-29 is exactly 10 characters long, which is what the length test
  // below catches.
  const auto read = sf::read_iso(ts_text);
  // A date alone, no offset, or a non-zero one is refused.
  if (read.state != sf::IsoState::Aware || read.offset_minutes != 0 || ts_text.size() <= 10) return std::nullopt;
  // One form for every row: 2026-07-29T10:00:00.75+00:00 is stored as 2026-07-29T10:00:00Z.
  r.ts = sf::utc_text(read.utc);

  const auto kind = e.find("kind");
  if (kind == e.end()) return std::nullopt;
  auto kind_text = as_text(*kind);
  if (!kind_text) return std::nullopt;
  r.kind = util::trim(*kind_text);
  if (r.kind.empty() || chars(r.kind) > MAX_KIND) return std::nullopt;

  // A missing or null body stays empty. One that is too long refuses the whole envelope; it is not
  // cut.
  if (auto b = e.find("body"); b != e.end() && !b->is_null()) {
    auto body = as_text(*b);
    if (!body || chars(*body) > MAX_BODY) return std::nullopt;
    r.body = std::move(*body);
  }

  Json attrs = Json::object();
  if (auto a = e.find("attrs"); a != e.end() && !a->is_null()) {
    if (!a->is_object()) return std::nullopt;
    attrs = *a;
  }
  try {
    r.attrs = util::json_text(attrs, util::JsonForm::Compact, util::NonAscii::Escape);
  } catch (const std::exception&) {
    return std::nullopt;   // NaN, an infinity or text that is not UTF-8
  }
  if (r.attrs.size() > MAX_ATTRS_JSON) return std::nullopt;   // escaped: one byte a character
  return r;
}

void touch_heartbeat(store::Db& con, const std::string& source, const util::Clock& clock) {
  context::heartbeats::success(con, clock, source);
}

// A value that is neither object nor list gives an all-zero receipt without a commit. With commit
// false, rows and heartbeats stay in the caller's transaction.
Receipt receive(store::Db& con, const Json& envelopes, const util::Clock& clock, bool commit) {
  Receipt out;
  Json list;
  if (envelopes.is_object()) list = Json::array({envelopes});
  else if (envelopes.is_array()) list = envelopes;
  else return out;
  const std::string ingested_at = util::iso_utc(clock.now());
  std::set<std::string> seen;
  Consent consent(con);
  // A key already in the table leaves its row as it is and run() gives 0, which is how a duplicate
  // is told from a new row. The first body stored wins.
  auto insert = con.prepare(
      "INSERT OR IGNORE INTO observations (source, source_record_id, kind, ts, body, attrs, ingested_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  for (const auto& e : list) {
    const auto row = normalize(e);
    if (!row || !consent(row->source)) {
      ++out.rejected;
      continue;
    }
    std::int64_t changed = 0;
    try {
      insert.reset();
      insert.bind_all({row->source, row->source_record_id, row->kind, row->ts, row->body, row->attrs, ingested_at});
      changed = insert.run();
    } catch (const store::SqliteError&) {
      ++out.rejected;
      continue;
    }
    if (changed) ++out.accepted;
    else ++out.duplicate;
    // Reached by duplicates too, so a producer that only resends old records still beats. Rejected
    // envelopes have left the loop before this.
    seen.insert(row->source);
  }
  for (const auto& source : seen) touch_heartbeat(con, source, clock);
  if (commit) con.commit();
  return out;
}

namespace {

// A count that is missing or not an integer reads as 0 instead of throwing.
Receipt from_result(const Json& r) {
  Receipt out;
  auto n = [&](const char* k) { return r.is_object() && r.contains(k) && r[k].is_number_integer() ? r[k].get<long long>() : 0LL; };
  out.accepted = n("accepted");
  out.duplicate = n("duplicate");
  out.rejected = n("rejected");
  return out;
}

// Any payload without a list of envelopes becomes one null envelope, so it shows as one rejection
// and not as an empty receipt. Committing is left to the caller.
Json apply_batch(store::Db& con, const Json& payload, const util::Clock& clock) {
  const Json envelopes = payload.is_object() ? payload.value("envelopes", Json()) : Json();
  return receive(con, envelopes.is_array() ? envelopes : Json::array({nullptr}), clock, false).as_dict();
}

}  // namespace

Receipt receive_via_mcp(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& envelopes) {
  Json list;
  if (envelopes.is_object()) list = Json::array({envelopes});
  else if (envelopes.is_array()) list = envelopes;
  else list = Json::array({nullptr});
  Json admitted = Json::array();
  Consent consent(con);
  for (const auto& e : list) {
    // A refused envelope leaves only a null in the batch, never its content. Consent is asked
    // again when the batch applies, so a source switched off in between is still refused.
    const auto row = normalize(e);
    if (!row || !consent(row->source)) {
      admitted.push_back(nullptr);   // counted as rejected when the batch applies
      continue;
    }
    // attrs goes back from text to an object, because the second normalize refuses a string there.
    admitted.push_back(Json{{"source", row->source}, {"source_record_id", row->source_record_id}, {"ts", row->ts},
                            {"kind", row->kind}, {"body", row->body}, {"attrs", Json::parse(row->attrs)}});
  }
  const std::string batch_id = util::random_hex(32);
  mcp::ingress::register_batch(con, cfg, clock, INGRESS_KIND, batch_id, Json{{"envelopes", admitted}});
  const Json result = mcp::ingress::process(con, cfg, clock, INGRESS_KIND, batch_id,
                                            [&clock](store::Db& c, const Json& p) { return apply_batch(c, p, clock); });
  return from_result(result);
}

std::function<Json(store::Db& con, const Json& payload)> drain_apply() {
  // No caller's clock reaches a retry, so ingested_at is the system time at which the retry runs.
  return [](store::Db& c, const Json& p) { return apply_batch(c, p, util::SystemClock()); };
}

}  // namespace kavio::observations
