/*
 * Reads one page from each enabled, bound and permitted connection per poll and stores it through
 * the caller's database handle. poll picks the route by the binding's adapter: notes and tasks go
 * to poll_connection, which builds the arguments, calls the tool, maps the reply and upserts
 * external_items; messages and observations go to read_page, which checks receipts and hands
 * records to the intakes. Both routes keep their position in mcp_cursors and commit it together
 * with the page's rows, so a failed page is asked for again from the old position. A changed
 * record keeps its page from being stored, and reconcile accepts the new fingerprint so that a
 * later poll can pass it.
 */
#include "mcp/feeds.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "accounts/source_permissions.hpp"
#include "connectors/ingress/sense_files.hpp"
#include "connectors/messages/spool.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/connections.hpp"
#include "modules/scope.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"
#include "util/json_values.hpp"

namespace kavio::mcp::feeds {

namespace {

namespace sf = connectors::sense_files;

constexpr const char* MISMATCH = "feed_contract_mismatch";
constexpr const char* CHANGED = "source_revision_requires_reconciliation";

// In this list and the four below, order is preference: the first key with a usable value wins, so
// a new spelling belongs after the ones it must not override.
const std::vector<const char*> LIST_KEYS = {"results", "items", "issues", "pages", "nodes", "data"};
const std::vector<const char*> UPDATED_KEYS = {"last_edited_time", "lastEditedTime", "page_last_edited_at",
                                               "last_edited_at",   "updated_at",     "updatedAt",
                                               "timestamp"};
const std::vector<const char*> EXCERPT_KEYS = {"highlight", "highlights", "snippet", "excerpt", "preview"};
const std::vector<const char*> DUE_KEYS = {"dueDate", "due_date", "due"};
const std::vector<const char*> NEXT_KEYS = {"nextCursor", "next_cursor", "endCursor", "cursor"};

// Being noreturn lets value-returning functions such as result_list end in this call without a
// return of their own.
[[noreturn]] void mismatch() { throw FeedFailure(MISMATCH); }

std::string now_text(const util::Clock& clock) { return util::iso_utc(clock.now()); }

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// False and 0 are not blank, so first_of can return them; the caller then decides whether that
// type is usable.
bool blank(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         ((v.is_array() || v.is_object()) && v.empty());
}

// The first of the keys whose value is not null, empty text, list or object.
const Json* first_of(const Json& item, const std::vector<const char*>& keys) {
  if (!item.is_object()) return nullptr;
  for (const char* k : keys)
    if (auto it = item.find(k); it != item.end() && !blank(*it)) return &*it;
  return nullptr;
}

// Outside text as one bounded line: white space collapsed, cut to the cap.
std::optional<std::string> text_of(const Json* v, std::size_t cap) {
  // A boolean counts as no text, so a flag in a title or state field becomes null and not the word
  // "true".
  if (!v || v->is_null() || v->is_boolean()) return std::nullopt;
  std::string raw;
  if (v->is_array()) {
    bool first = true;
    for (const auto& e : *v) {
      // Elements are read without a cap and the joined text is cut once at the end. For example
      // ["Pay", {"text": "rent"}] becomes "Pay rent".
      auto t = text_of(&e, std::string::npos);
      if (!t) continue;
      if (!first) raw += ' ';
      first = false;
      raw += *t;
    }
  } else if (v->is_object()) {
    // An object stands for its first non-blank text, name or title, which may itself be a list or
    // object. A status of {"name": "In Progress"} gives "In Progress"; an object with none of the
    // three gives a null pointer and so no text.
    return text_of(first_of(*v, {"text", "name", "title"}), cap);
  } else if (v->is_string()) {
    raw = privacy::valid_utf8(v->get_ref<const std::string&>());
  } else {
    // What is left here is a number, written as its JSON text: 12 becomes "12".
    try {
      raw = util::json_text(*v, util::JsonForm::Compact);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // The cut comes after the collapse, so runs of white space don't use up the cap. Text that was
  // only white space ends up empty and is reported as missing.
  std::string out = privacy::collapse_ws(raw);
  if (cap != std::string::npos) out = privacy::cut_chars(out, cap);
  if (out.empty()) return std::nullopt;
  return out;
}

// Unlike first_of, returns a null or empty value as it stands; the pointer is null only when the
// key is missing or the item is not an object.
const Json* key(const Json& item, const char* k) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(k);
  return it == item.end() ? nullptr : &*it;
}

// An aware ISO date-time as UTC text; a naive one is never guessed at.
std::optional<std::string> time_of(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string t = util::trim(v->get_ref<const std::string&>());
  // Ten characters or fewer can hold a date such as 2024-05-01 but no time with an offset, so such
  // a value gives no timestamp.
  if (t.size() <= 10) return std::nullopt;
  const auto r = sf::read_iso(t);
  if (r.state != sf::IsoState::Aware) return std::nullopt;
  return sf::utc_text(r.utc);
}

// Keeps the first ten characters if they are a real calendar day, with no time zone shift.
// "2024-03-05T23:30:00Z" gives "2024-03-05", while "2024-02-30" has the right shape but fails
// ymd.ok() and gives nothing.
std::optional<std::string> day_of(const Json* v) {
  if (!v || !v->is_string() || v->get_ref<const std::string&>().size() < 10) return std::nullopt;
  const std::string d = v->get_ref<const std::string&>().substr(0, 10);
  // Every position other than the two dashes must be a digit, which is what keeps the stoi calls
  // below from throwing.
  for (std::size_t i = 0; i < d.size(); ++i)
    if ((i == 4 || i == 7) ? d[i] != '-' : !std::isdigit(static_cast<unsigned char>(d[i]))) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(std::stoi(d.substr(0, 4))),
                                        std::chrono::month(static_cast<unsigned>(std::stoi(d.substr(5, 2)))),
                                        std::chrono::day(static_cast<unsigned>(std::stoi(d.substr(8, 2))))};
  if (!ymd.ok()) return std::nullopt;
  return d;
}

std::optional<std::string> address_of(const Json* v) {
  if (!v || !v->is_string() || v->get_ref<const std::string&>().rfind("https://", 0) != 0) return std::nullopt;
  return privacy::cut_chars(privacy::valid_utf8(v->get_ref<const std::string&>()), MAX_URL);
}

// The item's identity within its source, and the one mapped field that must be present. The first
// non-null key decides: an empty string or a fraction there is a mismatch, and later keys are not
// tried. The integer 42 becomes "42".
std::string id_of(const Json& item) {
  const Json* v = nullptr;
  for (const char* k : {"id", "page_id", "identifier"})
    if (auto p = key(item, k); p && !p->is_null()) {
      v = p;
      break;
    }
  std::string out;
  if (v && v->is_string()) out = privacy::valid_utf8(v->get_ref<const std::string&>());
  else if (v && v->is_number_integer()) out = util::json_text(*v);
  if (out.empty()) mismatch();
  return privacy::cut_chars(out, MAX_ID);
}

// The result list of a notes or tasks reply, three levels deep at most.
const Json& result_list(const Json& value) {
  if (value.is_array()) return value;
  if (!value.is_object()) mismatch();
  std::vector<const Json*> level{&value};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<const Json*> next;
    for (const Json* obj : level)
      for (const char* k : LIST_KEYS)
        if (auto it = obj->find(k); it != obj->end()) {
          if (it->is_array()) return *it;
          if (it->is_object()) next.push_back(&*it);
        }
    level = std::move(next);
  }
  mismatch();
}

// Puts value at a dotted path, making each missing or non-object step an object.
void put(Json& target, const std::string& path, const Json& value) {
  Json* at = &target;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) {
      (*at)[part] = value;
      return;
    }
    Json& step = (*at)[part];
    if (!step.is_object()) step = Json::object();
    at = &step;
    start = dot + 1;
  }
}

// Rolls back first so that rows of a half-stored page are not committed along with the reason.
// Whatever the caller left uncommitted on con is lost as well.
void record_reason(store::Db& con, const util::Clock& clock, const std::string& id, const std::string& reason) {
  con.rollback();
  con.exec("UPDATE mcp_connections SET state = 'degraded', last_error = ?, updated_at = ? WHERE id = ?",
           {reason, now_text(clock), id});
  con.commit();
}

// The value's shape depends on the route: read_page stores the provider's cursor as JSON,
// poll_connection stores an object with since, high and page. Both readers start from the
// beginning if the text does not parse.
std::optional<std::string> cursor_row(store::Db& con, const std::string& id) {
  return con.scalar_text("SELECT value FROM mcp_cursors WHERE connection_id = ? AND stream = ?", {id, STREAM});
}

// Does not commit; the caller does so together with the page's rows, since a cursor saved ahead of
// them would skip items after a failure.
void store_cursor(store::Db& con, const util::Clock& clock, const std::string& id, const std::string& value) {
  con.exec(
      "INSERT INTO mcp_cursors (connection_id, stream, value, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(connection_id, stream) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {id, STREAM, value, now_text(clock)});
}

// The row tuple of one mapped item.
struct Fields {
  std::optional<std::string> title, state, due, updated_at, url, excerpt;
  std::string payload;
};

// The upsert that only moves seen_at for an unchanged row, its statements
// prepared once per read.
class Upsert {
 public:
  Upsert(store::Db& con, std::string source, std::string kind, std::string seen_at)
      : select_(con.prepare("SELECT title, state, due, updated_at, url, excerpt, payload FROM external_items "
                            "WHERE source = ?1 AND item_id = ?2")),
        touch_(con.prepare("UPDATE external_items SET seen_at = ?3 WHERE source = ?1 AND item_id = ?2")),
        write_(con.prepare(
            "INSERT INTO external_items (source, kind, item_id, title, state, due, updated_at, url, excerpt, payload,"
            " seen_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(source, item_id) DO UPDATE SET"
            " kind = excluded.kind, title = excluded.title, state = excluded.state, due = excluded.due,"
            " updated_at = excluded.updated_at, url = excluded.url, excerpt = excluded.excerpt,"
            " payload = excluded.payload, seen_at = excluded.seen_at")),
        source_(std::move(source)),
        kind_(std::move(kind)),
        seen_at_(std::move(seen_at)) {}

  // Whether the row is new or changed.
  bool run(const Json& mapped) {
    // Takes the output of map_note or map_task, where id is always a string.
    const std::string id = mapped["id"].get<std::string>();
    Fields f{util::optional_text(mapped, "title"),      util::optional_text(mapped, "state"),
             util::optional_text(mapped, "due"),        util::optional_text(mapped, "updated_at"),
             util::optional_text(mapped, "url"),        util::optional_text(mapped, "excerpt"),
             payload(mapped)};
    select_.reset();
    select_.bind(1, source_).bind(2, id);
    if (select_.step()) {
      auto col = [&](int i) { return select_.is_null(i) ? std::nullopt : std::optional<std::string>(select_.get_text(i)); };
      // Comparing payload as well catches a change in a field that has no column, such as a note's
      // parent. All columns must be read before the reset below, which ends the row.
      const bool same = col(0) == f.title && col(1) == f.state && col(2) == f.due && col(3) == f.updated_at &&
                        col(4) == f.url && col(5) == f.excerpt && col(6) == std::optional<std::string>(f.payload);
      select_.reset();
      if (same) {
        // An unchanged item still gets a new seen_at, so the row shows when the provider last
        // returned it, yet it is not counted as imported.
        touch_.reset();
        touch_.bind(1, source_).bind(2, id).bind(3, seen_at_);
        touch_.run();
        return false;
      }
    }
    select_.reset();
    write_.reset();
    write_.bind_all({source_, kind_, id, f.title, f.state, f.due, f.updated_at, f.url, f.excerpt, f.payload, seen_at_});
    write_.run();
    return true;
  }

 private:
  store::Stmt select_, touch_, write_;
  std::string source_, kind_, seen_at_;
};

// The manifest's read_tools maps a tool name to the fingerprint that was approved, and the
// inventory holds the definition as now known. Both must exist and agree; a missing entry on
// either side means not approved.
bool approved(const Json& manifest, const Json& inventory, const std::string& tool) {
  const Json reads = manifest.value("read_tools", Json::object());
  if (!reads.is_object() || !reads.contains(tool) || !reads[tool].is_string()) return false;
  const Json tools = inventory.is_object() ? inventory.value("tools", Json::object()) : Json::object();
  // Approval binds the reviewed definition; a definition since changed is not approved.
  return tools.is_object() && tools.contains(tool) && fingerprint(tools[tool]) == reads[tool].get<std::string>();
}

// Tells poll_connection which reason to give when approval fails: the tool is known but not
// approved, or not in the inventory at all.
bool listed(const Json& inventory, const std::string& tool) {
  const Json tools = inventory.is_object() ? inventory.value("tools", Json::object()) : Json::object();
  return tools.is_object() && tools.contains(tool);
}

// The fingerprint is that of the newly received content, not the one in the receipt; reconcile
// later copies it there.
struct Conflict {
  std::string record_id, fingerprint;
};

// One messages_v1 or observations_v1 page; the rows inserted. Leaves the
// page uncommitted; raises FeedFailure (with the changed records in
// *conflicts) or the client's failures.
long long read_page(store::Db& con, const util::Clock& clock, const std::string& id, const Json& spec,
                    const Intakes& intakes, std::vector<Conflict>& conflicts) {
  const std::string source = "mcp_" + id;
  auto stored = util::try_parse_strict_json(
      con.scalar_text("SELECT manifest FROM mcp_connections WHERE id = ?", {id}).value_or("{}"));
  try {
    if (!stored) mismatch();
    connections::validate(*stored);
  } catch (const connections::InvalidRequest&) {
    mismatch();
  }
  // The cursor is stored as JSON text so that its type survives: a string abc is kept with its
  // quotes and goes back as a string, a number as a number. On the first read the tool gets an
  // explicit null.
  const auto prior = cursor_row(con, id);
  Json args = spec.value("arguments", Json::object());
  Json cursor = nullptr;
  if (prior)
    if (auto v = util::try_parse_strict_json(*prior)) cursor = *v;
  args["cursor"] = cursor;
  const Json page = invoke(con, clock, id, *stored, spec["tool"].get<std::string>(), args, false, std::nullopt,
                           intakes.read);
  // An empty items list is valid and still moves the cursor. The next_cursor key must be present,
  // though its value may be null.
  if (!page.is_object() || !page.contains("items") || !page["items"].is_array() || page["items"].size() > MAX_ITEMS ||
      !page.contains("next_cursor"))
    mismatch();
  std::string next;
  try {
    next = util::json_text(page["next_cursor"]);
  } catch (const std::exception&) {
    mismatch();
  }
  // An overlong cursor fails the feed before any record is stored.
  if (privacy::char_count(next) > MAX_CURSOR) throw FeedFailure("cursor_limit");

  const bool messages = spec["adapter"] == "messages_v1";
  auto receipt = con.prepare("SELECT revision FROM mcp_receipts WHERE connection_id = ? AND source = ? AND record_id = ?");
  auto add_receipt = con.prepare(
      "INSERT OR IGNORE INTO mcp_receipts (connection_id, source, record_id, revision, received_at) "
      "VALUES (?, ?, ?, ?, ?)");
  auto message_row = con.prepare("SELECT 1 FROM messages WHERE source = ? AND source_record_id = ?");
  const std::string now = now_text(clock);
  long long count = 0;
  for (const auto& item : page["items"]) {
    if (!item.is_object() || !item.contains("source_record_id")) mismatch();
    const Json& rid = item["source_record_id"];
    std::string record_id;
    if (rid.is_string()) record_id = rid.get<std::string>();
    else if (rid.is_number()) record_id = util::json_text(rid);
    if (record_id.empty()) mismatch();
    std::string fp;
    try {
      // The digest covers the item exactly as received, before source is set on it below, so that
      // equal content from the provider gives an equal fingerprint on each read.
      fp = util::canonical_digest(item);
    } catch (const std::exception&) {
      mismatch();
    }
    receipt.reset();
    receipt.bind_all({id, source, record_id});
    // An equal revision does not skip the record: it goes to the intake again, where a duplicate
    // adds nothing to the count. A different revision is collected and the record is not passed
    // on.
    if (receipt.step()) {
      const std::string revision = receipt.get_text(0);
      receipt.reset();
      if (revision != fp) {
        conflicts.push_back({record_id, fp});
        continue;
      }
    }
    receipt.reset();
    // After a changed record the rest of the page is only checked for more of them.
    if (!conflicts.empty()) continue;
    Json record = item;
    // Replaces whatever source the provider wrote, so a feed's records land under its own "mcp_"
    // name and match the receipts and the lookup below.
    record["source"] = source;
    if (messages) {
      for (const auto& k : connectors::messages::spool::REQUIRED())
        if (!record.contains(k)) mismatch();
      std::string line;
      try {
        line = util::json_text(record, util::JsonForm::Compact, util::NonAscii::Keep);
      } catch (const std::exception&) {
        mismatch();
      }
      const int added = connectors::messages::spool::inserted_from_line(con, line, source);
      // Nothing added can mean a duplicate or a refused record. Only a duplicate has a stored row,
      // so a missing row means the page broke the contract.
      if (!added) {
        message_row.reset();
        message_row.bind_all({source, record_id});
        const bool exists = message_row.step();
        message_row.reset();
        if (!exists) mismatch();
      }
      count += added;
    } else {
      // An empty std::function would throw when called; checking it turns a poll without an
      // observation receiver into an ordinary feed failure.
      if (!intakes.observation) mismatch();
      const Landed landed = intakes.observation(con, record, clock);
      if (landed == Landed::Refused) mismatch();
      count += landed == Landed::Inserted;
    }
    add_receipt.reset();
    add_receipt.bind_all({id, source, record_id, fp, now});
    add_receipt.run();
  }
  // Thrown only after the whole page was checked, so that one reconcile can cover all its changed
  // records. The cursor has not moved, and poll rolls back the rows and receipts written before
  // the first conflict.
  if (!conflicts.empty()) throw FeedFailure(CHANGED);
  store_cursor(con, clock, id, next);
  con.commit();
  return count;
}

}  // namespace

const std::vector<std::string>& ADAPTERS() {
  static const std::vector<std::string> v{"notes_v1", "tasks_v1"};
  return v;
}

std::string KIND(const std::string& adapter) {
  if (adapter == "notes_v1") return "notes";
  if (adapter == "tasks_v1") return "tasks";
  return "";
}

const std::vector<std::string>& CLOSED_STATES() {
  static const std::vector<std::string> v{"done",   "completed", "complete",  "canceled", "cancelled",
                                          "closed", "duplicate", "archived", "resolved"};
  return v;
}

// An empty poll object counts as none, so it falls through to the catalogue and does not switch
// the feed off.
std::optional<Json> binding(const std::string& connection_id, const Json& manifest) {
  if (manifest.is_object())
    if (auto it = manifest.find("poll"); it != manifest.end() && it->is_object() && !it->empty()) return *it;
  if (auto spec = catalogue::poll_spec(connection_id); spec && spec->is_object() && !spec->empty()) return *spec;
  return std::nullopt;
}

// Goes by the presence of the oauth key alone, whatever its value. poll_connection then returns 0
// without calling the tool or reporting a fault.
bool has_grant(const Json& manifest) { return !(manifest.is_object() && manifest.contains("oauth")); }

// Upsert compares this text with the stored one, so the same fields must give the same bytes.
// Changing the key order or the JSON form would make every stored row look changed once.
std::string payload(const Json& mapped) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : mapped.items())
    if (k != "id") keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  Json sorted = Json::object();
  for (const auto& k : keys) sorted[k] = mapped[k];
  return util::json_text(sorted, util::JsonForm::Readable, util::NonAscii::Keep);
}

Json map_note(const Json& item) {
  Json parent = nullptr;
  // A blank path falls through to parent and then container. A list becomes a breadcrumb: ["Team",
  // {"title": "Plans"}] gives "Team / Plans", with textless parts left out and the joined line cut
  // again to the cap.
  if (const Json* p = first_of(item, {"path", "parent", "container"})) {
    if (p->is_array()) {
      std::string joined;
      bool first = true;
      for (const auto& part : *p) {
        auto t = text_of(&part, MAX_PARENT);
        if (!t) continue;
        if (!first) joined += " / ";
        first = false;
        joined += *t;
      }
      const Json j(joined);
      parent = text_or_null(text_of(&j, MAX_PARENT));
    } else {
      parent = text_or_null(text_of(p, MAX_PARENT));
    }
  }
  return Json{{"id", id_of(item)},
              {"title", text_or_null(text_of(key(item, "title"), MAX_TITLE))},
              {"updated_at", text_or_null(time_of(first_of(item, UPDATED_KEYS)))},
              {"url", text_or_null(address_of(key(item, "url")))},
              {"excerpt", text_or_null(text_of(first_of(item, EXCERPT_KEYS), MAX_EXCERPT))},
              {"parent", parent}};
}

// The owner is the assignee if the binding says owner_only, which then holds for each task in the
// result, or if the item itself says so with "me" or a true isMe or me flag. State keeps the
// provider's own letter case.
Json map_task(const Json& item, bool owner_only) {
  auto state = text_of(key(item, "status"), MAX_STATE);
  if (!state) state = text_of(key(item, "state"), MAX_STATE);
  bool mine = owner_only;
  if (const Json* a = key(item, "assignee")) {
    if (a->is_string() && a->get<std::string>() == "me") mine = true;
    if (a->is_object() && ((a->contains("isMe") && (*a)["isMe"] == true) || (a->contains("me") && (*a)["me"] == true)))
      mine = true;
  }
  return Json{{"id", id_of(item)},
              {"title", text_or_null(text_of(key(item, "title"), MAX_TITLE))},
              {"state", text_or_null(state)},
              {"due", text_or_null(day_of(first_of(item, DUE_KEYS)))},
              {"assignee_is_owner", mine},
              {"url", text_or_null(address_of(key(item, "url")))},
              {"updated_at", text_or_null(time_of(first_of(item, UPDATED_KEYS)))},
              {"identifier", text_or_null(text_of(key(item, "identifier"), MAX_IDENTIFIER))}};
}

std::optional<std::string> next_cursor(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* at = &value;
  // Once a page-info object is found, only it is searched; cursor keys at the top level then no
  // longer count.
  for (const char* k : {"pageInfo", "page_info"})
    if (auto it = value.find(k); it != value.end() && it->is_object()) {
      at = &*it;
      break;
    }
  // An explicit false ends paging even if a cursor is given: {"pageInfo": {"hasNextPage": false,
  // "endCursor": "c9"}} yields none. A missing flag leaves the decision to the cursor.
  for (const char* k : {"hasNextPage", "has_more"})
    if (auto it = at->find(k); it != at->end() && *it == false) return std::nullopt;
  const Json* v = first_of(*at, NEXT_KEYS);
  if (!v) return std::nullopt;
  std::string out;
  if (v->is_string()) out = privacy::valid_utf8(v->get_ref<const std::string&>());
  else if (v->is_number_integer()) out = util::json_text(*v);
  if (out.empty()) return std::nullopt;
  return privacy::cut_chars(out, MAX_CURSOR);
}

// Maps the complete list before anything is written, so a single entry that is not an object or
// has no usable id rejects the whole result. An adapter other than tasks_v1 is read as notes.
Parsed parse(const std::string& adapter, const Json& value, const Json& spec) {
  const Json& list = result_list(value);
  if (list.size() > MAX_ITEMS) mismatch();
  const bool owner_only = spec.is_object() && spec.value("owner_only", Json(false)) == true;
  Parsed out;
  out.items.reserve(list.size());
  for (const auto& entry : list) {
    if (!entry.is_object()) mismatch();
    out.items.push_back(adapter == "tasks_v1" ? map_task(entry, owner_only) : map_note(entry));
  }
  out.next = next_cursor(value);
  return out;
}

// Starts from a copy of the binding's fixed arguments; a since or page value replaces a fixed one
// at the same path. Without since_argument or cursor_argument in the binding, that part of the
// state is not sent.
Json arguments(const Json& spec, const Json& state) {
  Json out = spec.is_object() ? spec.value("arguments", Json::object()) : Json::object();
  if (!out.is_object()) out = Json::object();
  auto path = [&](const char* k) -> std::optional<std::string> {
    if (!spec.is_object() || !spec.contains(k) || !spec[k].is_string()) return std::nullopt;
    return spec[k].get<std::string>();
  };
  const bool has = [](const Json& s, const char* k) { return s.is_object() && s.contains(k) && !s[k].is_null(); }(state, "since");
  if (auto p = path("since_argument"); p && has) {
    Json since = state["since"];
    // A since of "2024-05-01T10:00:00Z" is sent as "2024-05-01" when the format is date. Items
    // from earlier that day may then come back, and Upsert only refreshes their seen_at.
    if (spec.value("since_format", Json("datetime")) == "date" && since.is_string())
      since = since.get<std::string>().substr(0, 10);
    put(out, *p, since);
  }
  if (auto p = path("cursor_argument"); p && state.is_object() && state.contains("page") && !state["page"].is_null())
    put(out, *p, state["page"]);
  return out;
}

long long poll_connection(store::Db& con, const util::Clock& clock, const ConnectionRow& row, const Json& manifest,
                          const Json& spec, const ReadCall& read, std::string* fault) {
  // Ends the read with 0 rows and the reason in fault. With record set to false the connection row
  // is left alone and no rollback is done here.
  auto failed = [&](const std::string& reason, bool record = true) -> long long {
    if (record) record_reason(con, clock, row.id, reason);
    if (fault) *fault = reason;
    return 0;
  };
  Json bound = manifest;
  // The spec may come from the catalogue, so it is placed in a copy of the manifest and has to
  // pass the same validation as the connection's own binding.
  bound["poll"] = spec;
  try {
    connections::validate(bound);
  } catch (const connections::InvalidRequest&) {
    return failed("poll_spec_invalid");
  }
  if (!has_grant(manifest)) return 0;
  const std::string tool = spec["tool"].get<std::string>();
  if (!approved(manifest, row.inventory, tool))
    return failed(listed(row.inventory, tool) ? "poll_tool_not_approved" : "poll_tool_unknown");
  Json state = Json::object();
  if (auto text = cursor_row(con, row.id))
    if (auto v = util::try_parse_strict_json(*text); v && v->is_object()) state = *v;
  Json value;
  try {
    // A database error is rethrown because it is no provider fault, and it ends the whole poll.
    // Its handler has to stay ahead of the general one, which would otherwise report it as
    // connection_failed.
    value = invoke(con, clock, row.id, manifest, tool, arguments(spec, state), false, std::nullopt, read);
  } catch (const store::SqliteError&) {
    throw;
  } catch (const ConnectionFailure& e) {
    return failed(e.code(), false);   // the client recorded it
  } catch (const std::exception&) {
    return failed("connection_failed", false);
  }
  const std::string adapter = spec["adapter"].get<std::string>();
  long long count = 0;
  std::optional<std::string> high;
  // Starting from the stored mark keeps high from moving backwards, also when a page has no
  // timestamps at all.
  if (auto h = state.find("high"); h != state.end() && h->is_string()) high = h->get<std::string>();
  Parsed parsed;
  try {
    parsed = parse(adapter, value, spec);
    Upsert upsert(con, "mcp_" + row.id, KIND(adapter), now_text(clock));
    for (const auto& item : parsed.items) {
      if (upsert.run(item)) ++count;
      // The times are compared as text, which relies on time_of giving UTC in one form whose text
      // order is time order.
      if (auto u = util::optional_text(item, "updated_at"); u && (!high || *u > *high)) high = u;
    }
  } catch (const FeedFailure& e) {
    return failed(e.code());
  }
  Json next = Json::object();
  // While pages remain, since stays fixed so that each page belongs to the same query, and high
  // gathers the newest time. Say the first poll sees 09:00 and cursor "c2": it stores since null,
  // high 09:00, page "c2". The second sends "c2", sees 11:00 and no cursor, and stores since 11:00
  // and page null. The third asks from 11:00.
  if (parsed.next && spec.contains("cursor_argument")) {
    next["since"] = state.contains("since") ? state["since"] : Json(nullptr);
    next["high"] = text_or_null(high);
    next["page"] = *parsed.next;
  } else {
    next["since"] = text_or_null(high);
    next["high"] = text_or_null(high);
    next["page"] = nullptr;
  }
  store_cursor(con, clock, row.id, util::json_text(next, util::JsonForm::Readable, util::NonAscii::Keep));
  con.commit();
  return count;
}

long long poll(store::Db& con, const Json& cfg, const util::Clock& clock, const Intakes& intakes, PollReport* report) {
  (void)cfg;
  struct Candidate {
    std::string id, manifest, inventory;
  };
  // The rows are copied before the first feed is read, because the loop below commits and rolls
  // back on the same handle.
  std::vector<Candidate> rows;
  for (const auto& r : con.query("SELECT id, manifest, inventory FROM mcp_connections WHERE enabled = 1 ORDER BY id"))
    rows.push_back({r.get_text("id"), r.opt_text("manifest").value_or("{}"), r.opt_text("inventory").value_or("{}")});
  long long total = 0;
  bool failed = false;
  for (const auto& c : rows) {
    const Json manifest = util::try_parse_strict_json(c.manifest).value_or(Json::object());
    const auto spec = binding(c.id, manifest);
    // A connection skipped here or by the two checks below is neither counted as polled nor
    // reported as failed.
    if (!spec) continue;
    const std::string source = "mcp_" + c.id;
    if (!accounts::permission(con, source, accounts::Flag::Collect, true)) continue;
    if (!modules::scope::gate(con, clock, source)) continue;
    const Json adapter = spec->value("adapter", Json());
    if (report) ++report->polled;
    // Faults of these adapters reach only the report and the connection row; they leave failed
    // unset and so don't make poll throw.
    if (adapter.is_string() && std::find(ADAPTERS().begin(), ADAPTERS().end(), adapter.get<std::string>()) != ADAPTERS().end()) {
      ConnectionRow row{c.id, util::try_parse_strict_json(c.inventory).value_or(Json::object())};
      if (!row.inventory.is_object()) row.inventory = Json::object();
      std::string fault;
      total += poll_connection(con, clock, row, manifest, *spec, intakes.read, &fault);
      if (report && !fault.empty()) report->failed.push_back({c.id, fault});
      continue;
    }
    std::vector<Conflict> conflicts;
    try {
      // An unknown or missing adapter ends up here and fails as a contract mismatch, after having
      // been counted as polled.
      if (adapter != "messages_v1" && adapter != "observations_v1") mismatch();
      if (!spec->contains("tool") || !(*spec)["tool"].is_string()) mismatch();
      total += read_page(con, clock, c.id, *spec, intakes, conflicts);
    } catch (const std::exception& e) {
      // The report gets the specific code, while last_error on the connection gets the fixed text
      // feed_failed. Any other exception, a database error included, is reported as feed_failed
      // too.
      std::string reason = "feed_failed";
      if (const auto* f = dynamic_cast<const FeedFailure*>(&e)) reason = f->code();
      if (const auto* f = dynamic_cast<const ConnectionFailure*>(&e)) reason = f->code();
      if (report) report->failed.push_back({c.id, reason});
      // Removes the page's rows and receipts before the conflicts are written. Those were gathered
      // in memory, so they survive the rollback, and they are saved even if a later item on the
      // page broke the contract.
      con.rollback();
      const std::string now = now_text(clock);
      for (const auto& k : conflicts)
        con.exec(
            "INSERT INTO mcp_feed_conflicts (connection_id, source, record_id, fingerprint, seen_at) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT(connection_id, source, record_id) DO UPDATE SET fingerprint = excluded.fingerprint, "
            "seen_at = excluded.seen_at",
            {c.id, source, k.record_id, k.fingerprint, now});
      con.exec("UPDATE mcp_connections SET state = 'degraded', last_error = 'feed_failed', updated_at = ? WHERE id = ?",
               {now, c.id});
      con.commit();
      failed = true;
    }
  }
  // Thrown after the loop, so one bad feed does not keep the others from being read. What they
  // committed stays, but the caller does not get the total.
  if (failed) throw ConnectionFailure("one_or_more_feeds_failed");
  return total;
}

long long reconcile(store::Db& con, const util::Clock& clock, const std::string& connection_id) {
  (void)clock;
  // Takes SQLite's write lock before the conflicts are read, so another connection can't add one
  // between the read and the delete, which would clear it without updating its receipt.
  con.begin_immediate();
  try {
    if (!con.scalar_int("SELECT 1 FROM mcp_connections WHERE id = ?", {connection_id}))
      throw connections::InvalidRequest("Unknown connection");
    long long n = 0;
    for (const auto& r : con.query(
             "SELECT source, record_id, fingerprint FROM mcp_feed_conflicts WHERE connection_id = ? ORDER BY rowid",
             {connection_id})) {
      // Example: the receipt holds a1 and the provider now sends b2, so the page is refused and b2
      // noted. Once the receipt says b2, the next read finds them equal and the cursor can
      // advance. If the content has become c3 by then, a new conflict is recorded.
      con.exec("UPDATE mcp_receipts SET revision = ? WHERE connection_id = ? AND source = ? AND record_id = ?",
               {r.get_text("fingerprint"), connection_id, r.get_text("source"), r.get_text("record_id")});
      ++n;
    }
    con.exec("DELETE FROM mcp_feed_conflicts WHERE connection_id = ?", {connection_id});
    con.commit();
    return n;
  } catch (...) {
    // Covers the unknown-connection case too, so that the transaction opened above does not stay
    // open on the caller's handle.
    con.rollback();
    throw;
  }
}

}  // namespace kavio::mcp::feeds
