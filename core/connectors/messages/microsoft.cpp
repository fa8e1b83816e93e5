/*
 * Polls the mail and calendar of one configured account and stores what it finds. poll takes the
 * two sources in turn, and a source must pass the permission, the scope gate and the minimum
 * interval before its tool is called. Mail items go through mail_record into the spool one by one;
 * calendar items are gathered through calendar_raw and handed to the mirror in a single call.
 * Progress is a JSON object per source in the key-value store, bound to the account. A source ends
 * in its own commit or rollback, so failed mail does not stop the calendar, and one heartbeat sums
 * up the pass.
 */
#include "connectors/messages/microsoft.hpp"

#include <libxml/HTMLparser.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "accounts/source_permissions.hpp"
#include "connectors/messages/spool.hpp"
#include "context/heartbeats.hpp"
#include "modules/scope.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::connectors::messages::microsoft {

using nlohmann::ordered_json;

namespace {

// Not an object, no such key and JSON null all give nullptr, so callers can chain lookups into
// nested objects. The pointer leads into obj and lives no longer than it.
const ordered_json* member(const ordered_json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// A value of another type reads as "", the same as an absent one, so callers need to test for
// empty alone.
std::string text(const ordered_json& obj, const char* key) {
  const ordered_json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

bool flag(const ordered_json& obj, const char* key) {
  const ordered_json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A time without an offset is taken as UTC: "2026-03-02T09:00:00" becomes 09:00Z.
std::optional<util::Instant> graph_time(const std::string& t) {
  if (t.empty()) return std::nullopt;
  return util::parse_iso_instant(t, /*naive_as_utc=*/true);
}

std::string utc_date(util::Instant t) { return util::iso_utc(t).substr(0, 10); }

// contains() has to come before the lookup, because operator[] on a const object requires the key
// to exist.
std::string account_of(const ordered_json& cfg) {
  if (!cfg.is_object() || !cfg.contains("microsoft") || !cfg["microsoft"].is_object()) return "";
  return privacy::strip(text(cfg["microsoft"], "account"));
}

// A value outside 1 to 8760 is not clamped but replaced by the default: 9000 gives 72. The range
// is checked as long long, before the cast to int could cut it.
int lookback_hours(const ordered_json& cfg) {
  if (cfg.is_object() && cfg.contains("processing") && cfg["processing"].is_object()) {
    const ordered_json* h = member(cfg["processing"], "lookback_hours");
    if (h && h->is_number_integer() && h->get<long long>() >= 1 && h->get<long long>() <= 8760)
      return static_cast<int>(h->get<long long>());
  }
  return 72;
}

std::string key_of(const std::string& source) { return "microsoft.poll." + source; }

// Unparsable text gives a discarded value instead of an exception, which is not an object and so
// starts a fresh state. The account is compared exactly as spelled; a mismatch drops the cursor,
// the window and the attempt stamp together.
ordered_json load_state(store::Db& con, const std::string& source, const std::string& account) {
  ordered_json state;
  if (auto raw = store::kv_get(con, key_of(source))) state = ordered_json::parse(*raw, nullptr, false);
  if (!state.is_object() || text(state, "account") != account) state = ordered_json{{"account", account}};
  return state;
}

void save_state(store::Db& con, const std::string& source, const ordered_json& state) {
  store::kv_set(con, key_of(source), util::json_text(state));
}

// Context of the SAX callbacks. The parser may deliver one run of text in several parts, so they
// gather in current until a tag closes the piece.
struct HtmlPieces {
  std::vector<std::string> pieces;
  std::string current;
  void flush() {
    std::string t = privacy::strip(current);
    if (!t.empty()) pieces.push_back(std::move(t));
    current.clear();
  }
};

// Inline tags split the text too: "Hallo <b>Anna</b>," yields three pieces.
void on_tag(void* ctx, const xmlChar*, const xmlChar**) { static_cast<HtmlPieces*>(ctx)->flush(); }
void on_end(void* ctx, const xmlChar*) { static_cast<HtmlPieces*>(ctx)->flush(); }
void on_text(void* ctx, const xmlChar* ch, int len) {
  static_cast<HtmlPieces*>(ctx)->current.append(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
}

}  // namespace

std::string identity(const std::string& account) { return util::sha256_hex("microsoft:" + privacy::casefold(account)); }

std::string html_text(const std::string& html) {
  if (html.empty()) return "";
  // Callbacks not set here stay null: comments are dropped and no document tree is built.
  htmlSAXHandler sax{};
  sax.startElement = on_tag;
  sax.endElement = on_end;
  sax.characters = on_text;
  sax.cdataBlock = on_text;
  HtmlPieces out;
  htmlParserCtxtPtr ctx = htmlCreatePushParserCtxt(&sax, &out, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
  if (!ctx) return "";
  htmlCtxtUseOptions(ctx, HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NOBLANKS);
  htmlParseChunk(ctx, html.data(), static_cast<int>(html.size()), 0);
  // Ends the input; until then the push parser may hold back the tail of the text.
  htmlParseChunk(ctx, nullptr, 0, 1);
  htmlFreeParserCtxt(ctx);
  // Takes the text after the last tag event, which no callback has flushed.
  out.flush();
  std::string joined;
  for (const auto& p : out.pieces) joined += (joined.empty() ? "" : "\n") + p;
  return joined;
}

// Builds the record that the spool's gate takes as a line. A missing sender is no error:
// sender_raw stays "" and sender_name stays null.
ordered_json mail_record(const ordered_json& item, const std::string& account) {
  const std::string id = text(item, "id");
  const auto received = graph_time(text(item, "receivedDateTime"));
  if (id.empty() || !received || flag(item, "isDraft")) throw util::ValueError("Invalid Microsoft message");
  const std::string ident = identity(account);
  std::string conversation = text(item, "conversationId");
  // A message without a conversation forms a chat of its own, under its own id.
  if (conversation.empty()) conversation = id;
  std::string address;
  ordered_json name = nullptr;
  if (const ordered_json* from = member(item, "from"))
    if (const ordered_json* email = member(*from, "emailAddress")) {
      address = text(*email, "address");
      if (const ordered_json* n = member(*email, "name"); n && n->is_string()) name = *n;
    }
  std::string body;
  if (const ordered_json* b = member(item, "body")) {
    body = text(*b, "content");
    if (privacy::casefold(text(*b, "contentType")) == "html") body = html_text(body);
  }
  ordered_json rec = ordered_json::object();
  rec["source"] = "mail";
  rec["source_record_id"] = "microsoft:" + ident + ":" + id;
  rec["provider_identity"] = ident;
  rec["chat_id"] = ident + ":" + conversation;
  rec["sender_raw"] = address;
  rec["sender_name"] = name;
  rec["ts"] = util::iso_utc(*received);
  rec["body"] = body;
  rec["subject"] = text(item, "subject");
  return rec;
}

// An item without id, start or end also gives none; poll leaves it out without counting it as
// skipped.
std::optional<ordered_json> calendar_raw(const ordered_json& item, const std::string& calendar_name) {
  if (flag(item, "isCancelled")) return std::nullopt;
  if (const ordered_json* rs = member(item, "responseStatus"))
    if (privacy::casefold(text(*rs, "response")) == "declined") return std::nullopt;
  auto when = [&](const char* key) -> std::optional<util::Instant> {
    const ordered_json* w = member(item, key);
    return w ? graph_time(text(*w, "dateTime")) : std::nullopt;
  };
  const auto start = when("start"), end = when("end");
  if (!start || !end || text(item, "id").empty()) return std::nullopt;
  const bool all_day = flag(item, "isAllDay");
  std::string location;
  if (const ordered_json* l = member(item, "location")) location = text(*l, "displayName");
  ordered_json raw = ordered_json::object();
  raw["uid"] = text(item, "id");
  // All-day events keep the bare date. One on 2 March runs from 2026-03-02 to 2026-03-03, the end
  // being the day after.
  raw["start"] = all_day ? utc_date(*start) : util::iso_utc(*start);
  raw["end"] = all_day ? utc_date(*end) : util::iso_utc(*end);
  raw["calendar_name"] = calendar_name;
  raw["summary"] = text(item, "subject");
  raw["provenance"] = "microsoft";
  raw["location"] = location;
  return raw;
}

long long poll(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const Tools& tools) {
  const std::string account = account_of(cfg);
  if (account.empty()) return 0;
  // Read once, so that the attempt stamp, the windows and the ok stamp of a pass agree.
  const auto now = clock.now();
  const std::string now_text = util::iso_utc(now);
  const std::string calendar_name = "Microsoft · " + account;
  long long total = 0, skipped = 0;
  bool attempted = false;
  std::vector<std::string> failed;
  for (const std::string source : {"mail", "calendar"}) {
    // Here an absent permission row means no.
    if (!accounts::permission(con, source, accounts::Flag::Collect, false)) continue;
    if (!modules::scope::gate(con, clock, source)) continue;
    ordered_json state = load_state(con, source, account);
    // 59 seconds after the last attempt the source is passed over, at 60 it is read.
    if (auto last = graph_time(text(state, "attempt")); last && now - *last < std::chrono::seconds(MIN_ATTEMPT_SECONDS))
      continue;
    attempted = true;
    state["attempt"] = now_text;
    save_state(con, source, state);
    // Committed on its own, so the rollback below cannot undo it and a failing source also waits
    // out the interval.
    con.commit();
    try {
      long long added = 0;
      if (source == "mail") {
        std::string since = text(state, "since");
        if (since.empty()) since = util::iso_utc(now - std::chrono::hours(lookback_hours(cfg)));
        // The cycle is the time at which a pass over several pages began; empty means that none is
        // under way. One poll reads one page, so since and cycle must stay fixed until the last
        // page.
        std::string cycle = text(state, "cycle");
        if (cycle.empty()) cycle = now_text;
        const ordered_json page = tools.call(con, cfg, clock, "mail", "microsoft_mail_page",
                                             ordered_json{{"since", since}, {"cursor", text(state, "cursor")}});
        if (const ordered_json* items = member(page, "items"); items && items->is_array()) {
          for (const auto& item : *items) {
            ordered_json rec;
            try {
              rec = mail_record(item, account);
            } catch (const util::ValueError&) {
              ++skipped;   // a draft or a broken item never holds the cursor
              continue;
            }
            // Duplicates are expected, because passes overlap, and count neither as added nor as
            // skipped. A database error abandons the whole page, and the cursor stays where it
            // was.
            switch (spool::ingest_line(con, util::json_text(rec, util::JsonForm::Compact), "mail")) {
              case spool::LineOutcome::Inserted: ++added; break;
              case spool::LineOutcome::Duplicate: break;
              case spool::LineOutcome::Rejected: ++skipped; break;
              case spool::LineOutcome::DatabaseError: throw std::runtime_error("database error");
            }
          }
        }
        const std::string next = text(page, "next");
        state["since"] = since;
        state["cycle"] = cycle;
        state["cursor"] = next;
        // The next window starts from the beginning of the pass, not its end, so mail that arrived
        // while paging is covered. A pass begun at 12:00 gives 11:55.
        if (next.empty()) {
          const auto began = graph_time(cycle).value_or(now);
          state["since"] = util::iso_utc(began - std::chrono::minutes(PASS_OVERLAP_MINUTES));
          state["cycle"] = "";
        }
      } else {
        const std::string start = util::iso_utc(now - std::chrono::hours(lookback_hours(cfg)));
        const std::string end = util::iso_utc(now + std::chrono::hours(24 * CALENDAR_DAYS_AHEAD));
        const ordered_json view =
            tools.call(con, cfg, clock, "calendar", "microsoft_calendar", ordered_json{{"start", start}, {"end", end}});
        const ordered_json* complete = member(view, "complete");
        // An absent flag or one that is not a boolean counts as incomplete.
        if (!complete || !complete->is_boolean() || !complete->get<bool>())
          throw std::runtime_error("incomplete calendar view");
        std::vector<ordered_json> events;
        if (const ordered_json* items = member(view, "items"); items && items->is_array())
          for (const auto& item : *items)
            if (auto raw = calendar_raw(item, calendar_name)) events.push_back(std::move(*raw));
        if (!tools.mirror) throw std::runtime_error("calendar mirror not built");
        added = tools.mirror(con, {calendar_name}, start, end, events, util::configured_zone(cfg), "microsoft");
      }
      state["ok"] = now_text;
      // The state shares a transaction with the rows it accounts for, so the cursor cannot move on
      // without them. The total grows after the commit, leaving failed sources out.
      save_state(con, source, state);
      con.commit();
      total += added;
    } catch (const std::exception&) {
      con.rollback();
      failed.push_back(source);
    }
  }
  // If both sources were held back, the earlier heartbeat stays untouched. A full note reads
  // "read_failed:mail,calendar; skipped_items:2".
  if (attempted) {
    std::string note;
    if (!failed.empty()) {
      note = "read_failed:";
      for (std::size_t i = 0; i < failed.size(); ++i) note += (i ? "," : "") + failed[i];
    }
    if (skipped) note += (note.empty() ? "" : "; ") + std::string("skipped_items:") + std::to_string(skipped);
    // A failed source outweighs skipped items; skipped items alone still count as a run, with the
    // note attached.
    if (!failed.empty()) {
      context::heartbeats::failure(con, "microsoft", note);
    } else if (skipped) {
      context::heartbeats::run(con, "microsoft", now_text, note);
    } else {
      context::heartbeats::success(con, clock, "microsoft");
    }
    con.commit();
  }
  return total;
}

}  // namespace kavio::connectors::messages::microsoft
