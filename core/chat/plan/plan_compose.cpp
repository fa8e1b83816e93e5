// The model's own day plan as a plan tool: the blocks checked on the agenda
// side (agenda/compose), then written into the day's agenda as fixed
// intentions in one immediate transaction.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <variant>

#include "agenda/plan_mirror.hpp"
#include "agenda/plan_records.hpp"
#include "agenda/store.hpp"
#include "chat/plan/plan_tools_internal.hpp"
#include "chat/tools/calendar_tools.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "store/read_snapshot.hpp"
#include "store/row_json.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::chat::plan_tools {

namespace {

using util::Instant;

std::string pc_reason(const std::function<std::string(std::string_view)>& scrub, const Json& item) {
  // The item's members read in place: none is copied out.
  const auto member = [&item](const char* key) -> const Json* {
    const auto it = item.find(key);
    return it == item.end() ? nullptr : &*it;
  };
  std::string out;
  const auto add = [&out](std::string_view part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  if (const Json* basis = member("basis"); basis && basis->is_string()) {
    const auto& b = basis->get_ref<const std::string&>();
    if (b == "estimated") add("Estimated.");
    else if (b == "inferred") add("Inferred.");
  }
  if (const Json* note = member("note"); note && note->is_string()) {
    const std::string text = privacy::strip(privacy::collapse_ws(note->get_ref<const std::string&>()));
    if (!text.empty()) add(scrub(text));
  }
  if (const Json* kids = member("with_kids"); kids && *kids == true) add("With the kids.");
  return out.empty() ? "You asked for this." : out;
}

// The 12 fields of a block record (block_records), and the order of their
// names in the canonical text.
constexpr std::array<std::string_view, 12> RECORD_FIELDS = {"id",         "agenda_id",     "start_at", "end_at",
                                                            "title",      "kind",          "status",   "revision",
                                                            "source_ref", "evidence_json", "goal_ref", "reason"};

// The agenda's blocks as the composed plan saves them, read from the same
// rows as the revision's `after`: the records by start and id, as
// block_records orders them.
struct SavedRecords {
  std::vector<std::array<store::Value, RECORD_FIELDS.size()>> rows;
  std::optional<std::array<int, RECORD_FIELDS.size()>> columns;   // -1 for a field the rows lack

  void add(const store::Stmt& st) {
    if (!columns) map_columns(st.column_count(), [&](int c) { return st.column_name(c); });
    auto& rec = rows.emplace_back();
    for (std::size_t i = 0; i < RECORD_FIELDS.size(); ++i)
      if ((*columns)[i] >= 0) rec[i] = st.value((*columns)[i]);
  }
  // The fresh blocks' rows, their values taken out.
  void add(agenda::StoredBlocks& fresh) {
    const auto& names = fresh.columns();
    if (!columns)
      map_columns(static_cast<int>(names.size()),
                  [&](int c) -> const std::string& { return names[static_cast<std::size_t>(c)]; });
    rows.reserve(rows.size() + fresh.size());
    for (std::size_t r = 0; r < fresh.size(); ++r) fresh.take(r, *columns, rows.emplace_back());
  }
  // The highest block id held; none without rows.
  std::optional<std::int64_t> last_id() const {
    std::optional<std::int64_t> out;
    for (const auto& rec : rows)
      if (const auto* n = std::get_if<std::int64_t>(&rec[0])) out = out ? std::max(*out, *n) : *n;
    return out;
  }
  // The records in order, as canonical JSON text (keys sorted, UTF-8 kept).
  std::string canonical_text() {
    // Each field's key text, and the fields in the order of their names.
    static const auto keys = [] {
      std::array<std::pair<std::size_t, std::string>, RECORD_FIELDS.size()> k;
      for (std::size_t i = 0; i < k.size(); ++i) k[i].first = i;
      std::sort(k.begin(), k.end(), [](const auto& a, const auto& b) {
        return std::string_view(RECORD_FIELDS[a.first]) < std::string_view(RECORD_FIELDS[b.first]);
      });
      for (auto& [field, text] : k) {
        util::append_json_string(text, RECORD_FIELDS[field], util::NonAscii::Keep);
        text += ':';
      }
      return k;
    }();
    const auto start_of = [](const auto& rec) -> std::string_view {
      const auto* t = std::get_if<std::string>(&rec[2]);
      return t ? std::string_view(*t) : std::string_view();
    };
    const auto id_of = [](const auto& rec) -> std::int64_t {
      const auto* n = std::get_if<std::int64_t>(&rec[0]);
      if (!n) throw std::logic_error("a block id is not a whole number");
      return *n;
    };
    // The records stay in place; their positions are sorted (and then
    // stand in read order for view_blocks as before: the rows follow them).
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto before = [&](std::size_t a, std::size_t b) {
      const std::string_view sa = start_of(rows[a]), sb = start_of(rows[b]);
      return sa != sb ? sa < sb : id_of(rows[a]) < id_of(rows[b]);
    };
    // Rows read by id are mostly in time order already.
    if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
    std::string out = "[";
    out.reserve(rows.size() * 384 + 2);   // a record's text is about 300 bytes
    for (const std::size_t r : order) {
      const auto& rec = rows[r];
      if (out.size() > 1) out += ',';
      out += '{';
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (k) out += ',';
        out += keys[k].second;
        store::append_value_json(out, rec[keys[k].first], util::NonAscii::Keep);
      }
      out += '}';
    }
    out += ']';
    sorted_ = std::move(order);
    return out;
  }
  // The records as the composed view reads them, in the order canonical_text
  // wrote them; their titles are moved out, so this comes last, and the
  // records outlive the view blocks, which view their other texts.
  std::vector<ViewBlock> take_view_blocks() {
    if (sorted_.size() != rows.size()) {
      sorted_.resize(rows.size());
      for (std::size_t i = 0; i < sorted_.size(); ++i) sorted_[i] = i;
    }
    std::vector<ViewBlock> out;
    out.reserve(rows.size());
    const auto text = [](const store::Value& v) {
      const auto* t = std::get_if<std::string>(&v);
      return t ? std::string_view(*t) : std::string_view();
    };
    for (const std::size_t r : sorted_) {
      auto& rec = rows[r];
      ViewBlock& v = out.emplace_back();
      v.id = store::value_json(rec[0]);
      v.title = store::value_json(std::move(rec[4]));
      v.kind = text(rec[5]);
      v.status = text(rec[6]);
      v.start_at = text(rec[2]);
      v.end_at = text(rec[3]);
      if (const auto* t = std::get_if<std::string>(&rec[8])) v.source_ref = *t;
    }
    return out;
  }

 private:
  template <class NameOf>
  void map_columns(int n, const NameOf& name_of) {
    columns.emplace();
    columns->fill(-1);
    for (int c = 0; c < n; ++c) {   // the last column of a name, as row_json reads it
      const auto& held = name_of(c);   // a name made for the call lives on with the reference
      const std::string_view name = held;
      for (std::size_t i = 0; i < RECORD_FIELDS.size(); ++i)
        if (name == RECORD_FIELDS[i]) (*columns)[i] = c;
    }
  }
  std::vector<std::size_t> sorted_;   // canonical_text's order of the rows
};

}  // namespace

std::string compose_args_text(const Json& items, bool keep, const std::string& date) {
  // An item holds only the seven keys of the block schema: their texts are
  // written once, in their sorted order, instead of each item's keys sorted
  // and escaped again. Anything else goes through the generic writer.
  static constexpr std::array<const char*, 7> SORTED = {"basis",       "duration_minutes", "end_local", "note",
                                                        "start_local", "title",            "with_kids"};
  static const auto key_texts = [] {
    std::array<std::string, SORTED.size()> k;
    for (std::size_t i = 0; i < k.size(); ++i) {
      util::append_json_string(k[i], SORTED[i], util::NonAscii::Keep);
      k[i] += ':';
    }
    return k;
  }();
  std::string out = "[";
  if (items.is_array()) out.reserve(items.size() * 112 + 32);   // an item's text is about 100 bytes
  if (!items.is_array()) {
    util::append_json_text(out, items, util::JsonForm::Canonical, util::NonAscii::Keep);
  } else {
    out += '[';
    bool first_item = true;
    for (const auto& item : items) {
      if (!first_item) out += ',';
      first_item = false;
      const auto m = item.is_object() ? agenda::day_composition::item_members(item)
                                      : agenda::day_composition::ItemMembers{};
      if (!item.is_object() || m.others) {
        util::append_json_text(out, item, util::JsonForm::Canonical, util::NonAscii::Keep);
        continue;
      }
      const std::array<const Json*, SORTED.size()> member = {m.basis,       m.duration_minutes, m.end_local, m.note,
                                                             m.start_local, m.title,            m.with_kids};
      out += '{';
      bool first = true;
      for (std::size_t k = 0; k < SORTED.size(); ++k) {
        if (!member[k]) continue;
        if (!first) out += ',';
        first = false;
        out += key_texts[k];
        util::append_json_text(out, *member[k], util::JsonForm::Canonical, util::NonAscii::Keep);
      }
      out += '}';
    }
    out += ']';
  }
  out += keep ? ",true," : ",false,";
  util::append_json_string(out, date, util::NonAscii::Keep);
  out += ']';
  return out;
}

Json composed_view(const Json& plan, std::vector<ViewBlock> saved) {
  // Members read in place: the plan is not copied for the view.
  static const Json none;
  const auto at = [](const Json& obj, const char* key) -> const Json& {
    if (!obj.is_object()) return none;
    const auto it = obj.find(key);
    return it == obj.end() ? none : *it;
  };
  const std::string zone = at(plan, "timezone").is_string() ? plan["timezone"].get<std::string>() : "UTC";
  const std::string date = at(plan, "local_date").is_string() ? plan["local_date"].get<std::string>() : "";
  std::vector<std::int64_t> ids;
  for (const auto& id : at(plan, "composed_ids"))
    if (id.is_number_integer()) ids.push_back(id.get<std::int64_t>());
  std::sort(ids.begin(), ids.end());
  HmReader hm(zone, date);
  Json blocks = Json::array();
  auto& shown_blocks = blocks.get_ref<Json::array_t&>();
  shown_blocks.reserve(saved.size());
  std::optional<Instant> first, last;
  // The end of the block shown last, as saved, read and shown: a block that
  // starts where the one before it ended is not read again.
  const std::string_view* prev_end_at = nullptr;
  Instant prev_end{};
  std::string prev_end_local;
  for (auto& b : saved) {
    if (!pt_whole(b.id) || !std::binary_search(ids.begin(), ids.end(), b.id.get<std::int64_t>())) continue;
    if (b.status != "planned" && b.status != "active" && b.status != "done") continue;
    const bool follows = prev_end_at && *prev_end_at == b.start_at && prev_end_local != "24:00";
    const auto s = follows ? std::optional<Instant>(prev_end) : util::parse_iso_instant(b.start_at, false);
    const auto e = util::parse_iso_instant(b.end_at, false);
    if (!s || !e) continue;
    const auto basis = composed_basis_of(b.kind, b.source_ref);
    std::string end_local = hm.closing_text(*e);
    Json shown = Json::object();
    auto& members = shown.get_ref<Json::object_t&>();
    members.reserve(5);   // five distinct keys: appended, not looked up
    members.emplace_back("id", b.id);
    members.emplace_back("title", std::move(b.title));
    members.emplace_back("start_local", follows ? prev_end_local : hm.text(*s));
    members.emplace_back("end_local", end_local);
    members.emplace_back("basis", basis ? Json(*basis) : Json());
    shown_blocks.push_back(std::move(shown));
    first = first ? std::min(*first, *s) : *s;
    last = last ? std::max(*last, *e) : *e;
    prev_end_at = &b.end_at;
    prev_end = *e;
    prev_end_local = std::move(end_local);
  }
  const std::size_t count = shown_blocks.size();
  const auto list_or_empty = [&](const char* key) {
    const Json& v = at(plan, key);
    return v.is_array() ? v : Json::array();
  };
  Json view = Json::object();
  auto& members = view.get_ref<Json::object_t&>();
  members.reserve(17);   // seventeen distinct keys, in this order
  members.emplace_back("plan_id", at(plan, "plan_id"));
  members.emplace_back("revision", at(plan, "revision"));
  members.emplace_back("agenda_id", at(plan, "agenda_id"));
  members.emplace_back("local_date", date);
  members.emplace_back("timezone", zone);
  members.emplace_back("created_at", at(plan, "created_at"));
  members.emplace_back("blocks", std::move(blocks));
  members.emplace_back("block_count", count);
  members.emplace_back("first_local", first ? Json(hm.text(*first)) : Json());
  members.emplace_back("last_local", last ? Json(hm.closing_text(*last)) : Json());
  members.emplace_back("already_held", list_or_empty("already_held"));
  members.emplace_back("removed_guesses", list_or_empty("removed_guesses"));
  members.emplace_back("displaced_guesses",
                       at(plan, "displaced_guesses").is_number_integer() ? plan["displaced_guesses"] : Json(0));
  members.emplace_back("warnings", list_or_empty("warnings"));
  members.emplace_back("composed", true);
  members.emplace_back("external_action_executed", false);
  members.emplace_back("plan_reference", plan_reference(plan));
  return view;
}

Json composed_view(const Json& plan) {
  std::vector<ViewBlock> saved;
  const auto blocks = plan.is_object() ? plan.find("blocks") : plan.end();
  if (plan.is_object() && blocks != plan.end()) {
    if (blocks->is_array()) saved.reserve(blocks->size());
    const auto text = [](const Json& b, const char* key) {
      const auto it = b.find(key);
      if (it == b.end() || !it->is_string()) return std::string_view();
      return std::string_view(it->get_ref<const std::string&>());
    };
    for (const auto& b : *blocks) {
      ViewBlock v;
      if (b.is_object()) {
        const auto id = b.find("id");
        if (id != b.end()) v.id = *id;
        const auto title = b.find("title");
        if (title != b.end()) v.title = *title;
        v.status = text(b, "status");
        v.start_at = text(b, "start_at");
        v.end_at = text(b, "end_at");
        v.kind = text(b, "kind");
        const auto ref = b.find("source_ref");
        if (ref != b.end() && ref->is_string()) v.source_ref = ref->get_ref<const std::string&>();
      }
      saved.push_back(std::move(v));
    }
  }
  return composed_view(plan, std::move(saved));
}

ToolResult compose_checks(const Json& cfg, const util::Clock& clock, const Json& args, const Json& selection,
                          std::string* date) {
  if (args.contains("keep_guesses") && !args["keep_guesses"].is_boolean()) return pt_result("invalid_arguments");
  static const Json none;
  const auto blocks = args.is_object() ? args.find("blocks") : args.end();
  if (auto problem = items_problem(args.is_object() && blocks != args.end() ? *blocks : none))
    return pt_result("rejected", Json{{"reasons", Json::array({*problem})}}, *problem);
  std::string day;
  try {
    day = _plan_date(cfg, clock, selected_day(selection));
  } catch (const util::ValueError&) {
    return pt_result("rejected", nullptr, "Select a valid date");
  }
  if (day < agenda::local_date_of(clock.now(), pt_zone(cfg)))
    return pt_result("rejected", nullptr, "Choose today or a later day to compose");
  *date = day;
  return Json();
}

ToolResult _compose(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& args,
                    const std::string& request_key, const std::string& owner_request, const std::string& date,
                    bool checked, store::ReadSnapshot* reads) {
  const std::string plan_id = plan_id_for("owner_compose", request_key);
  const bool keep = args.value("keep_guesses", Json(false)) == true;
  const Json& items = args["blocks"];
  const std::string compose_args = util::sha256_hex(compose_args_text(items, keep, date));
  // The reads before the write share one read transaction.
  std::optional<store::ReadSnapshot> own_reads;
  if (!reads) reads = &own_reads.emplace(con);
  if (auto saved = saved_plan(con, plan_id)) {
    if (pt_get(*saved, "owner_request_hash") != owner_request_hash(owner_request))
      return pt_result("rejected", nullptr, "Request identity belongs to a different plan request");
    if (pt_get(*saved, "compose_args") == compose_args && _current(con, *saved, &cfg))
      return pt_result("saved", composed_view(*saved));
  }
  if (!checked)
    if (auto problem = items_problem(items))
      return pt_result("rejected", Json{{"reasons", Json::array({*problem})}}, *problem);
  const std::string zone = pt_zone(cfg);
  // Read once: nothing is written before the transaction below.
  auto live = agenda::plan_mirror::live_agenda(con, date);
  const auto entries = fixed_entries(con, date, zone, live ? std::optional<std::int64_t>(live->id) : std::nullopt);
  const Spans spans = compose_spans(con, zone, clock, items, date, entries);
  if (!spans.reasons.empty()) {
    std::string joined;
    for (const auto& r : spans.reasons) joined += (joined.empty() ? "" : "; ") + r;
    return pt_result("rejected", Json{{"reasons", spans.reasons}, {"warnings", spans.warnings}},
                     privacy::cut_chars(joined, 2000));
  }
  reads->end();
  std::int64_t agenda_id = live ? live->id : agenda::compose_today(con, cfg, clock, 8, 22, date);
  if (con.in_transaction()) con.commit();
  const Instant now = clock.now();
  const std::string now_text = util::iso_utc(now);
  Json composed_ids = Json::array(), removed = Json::array(), already_held = Json::array();
  std::set<std::string> cited_events;
  int displaced = 0;
  {
    store::ImmediateTx tx(con);
    // The records of the blocks as they stand; the fresh ones join them below.
    SavedRecords records;
    const std::string before = agenda::revision_blocks_text(con, agenda_id, [&](const store::Stmt& st) { records.add(st); });
    const auto scrub = privacy::local_pass_scrubber(con);   // one vault read for every title and note
    // The earlier composition and the guesses give way whole
    std::vector<std::pair<std::int64_t, agenda::plan_mirror::Span>> vacated;
    for (const auto& r : con.query("SELECT id, kind, source_ref, start_at, end_at FROM agenda_blocks WHERE agenda_id = ? "
                                   "AND status = 'planned' AND end_at > ? ORDER BY start_at, id",
                                   {agenda_id, now_text})) {
      const bool composed = r.get_text("source_ref").rfind(agenda::plan_records::COMPOSED_PREFIX, 0) == 0;
      const bool guess = r.get_text("kind") == "guess";
      if (!composed && !(guess && !keep)) continue;
      con.exec("UPDATE agenda_blocks SET status = 'moved', revision = revision + 1 WHERE id = ?", {r.get_int("id")});
      if (guess) removed.push_back(r.get_int("id"));
      vacated.push_back({r.get_int("id"), {pt_instant(r.get_text("start_at")), pt_instant(r.get_text("end_at"))}});
    }
    const auto planned_guesses = [&] {
      return con.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND kind = 'guess'",
                            {agenda_id})
          .value_or(0);
    };
    // Room is carved only where something the carve would cut or
    // displace stands in the composition's range.
    std::optional<Instant> lo, hi;
    for (const auto& s : spans.spans) {
      lo = lo ? std::min(*lo, s.start) : s.start;
      hi = hi ? std::max(*hi, s.end) : s.end;
    }
    const bool carve =
        lo && con.scalar_int("SELECT 1 FROM agenda_blocks WHERE agenda_id = ? AND status = 'planned' AND (kind = 'suggestion' "
                             "OR kind = 'guess' OR kind = 'free' OR kind = 'baseline') AND end_at > ? AND start_at < ? "
                             "LIMIT 1",
                             {agenda_id, util::iso_utc(*lo), util::iso_utc(*hi)})
                  .has_value();
    // Only a carve can displace a guess: the inserts alone add intentions.
    const std::int64_t guesses_before = carve ? planned_guesses() : 0;
    // Without a carve nothing is read between the inserts: they go through
    // one prepared statement.
    std::vector<agenda::Block> laid;
    laid.reserve(spans.spans.size());
    for (const auto& s : spans.spans) {
      const std::string title = privacy::strip(s.item->at("title").get_ref<const std::string&>());
      if (s.held) {
        already_held.push_back(title);
        continue;
      }
      for (const auto& ref : s.cited)
        if (ref.rfind("event:", 0) == 0) cited_events.insert(ref);
      const std::string& basis = s.item->at("basis").get_ref<const std::string&>();
      std::string source_ref;
      source_ref.reserve(std::string_view(agenda::plan_records::COMPOSED_PREFIX).size() + basis.size() + 1 +
                         request_key.size());
      source_ref.append(agenda::plan_records::COMPOSED_PREFIX).append(basis).append(1, ':').append(request_key);
      agenda::Block b = agenda::block_of(util::iso_utc(s.start), util::iso_utc(s.end), scrub(title), "intention",
                                         "fixed", 60, pc_reason(scrub, *s.item), COMPOSE_CONSEQUENCE,
                                         std::move(source_ref));
      if (!carve) {
        laid.push_back(std::move(b));
        continue;
      }
      const std::int64_t id = agenda::insert_block(con, agenda_id, b);
      composed_ids.push_back(id);
      agenda::plan_mirror::carve(con, agenda_id, s.start, s.end, id);
    }
    const std::vector<std::int64_t> laid_ids = agenda::insert_blocks(con, agenda_id, laid);
    for (const std::int64_t id : laid_ids) composed_ids.push_back(id);
    if (carve) displaced = static_cast<int>(std::max<std::int64_t>(0, guesses_before - planned_guesses()));
    for (const auto& [id, span] : vacated) agenda::plan_mirror::fill_vacated(con, agenda_id, span, std::nullopt, id);
    agenda::accept(con, clock, agenda_id, false);
    // When nothing but the fresh blocks changed since `before` was read and
    // their ids follow its rows', the revision's `after` is `before` with
    // their rows added, written from the values inserted. Otherwise one read
    // of the blocks gives `after` and the saved plan's records.
    std::optional<agenda::StoredBlocks> fresh;
    const auto last_before = records.last_id();
    if (!carve && vacated.empty() &&
        std::adjacent_find(laid_ids.begin(), laid_ids.end(), std::greater_equal<std::int64_t>()) == laid_ids.end() &&
        (laid_ids.empty() || !last_before || laid_ids.front() > *last_before))
      fresh = agenda::stored_blocks(con, agenda_id, std::move(laid), laid_ids);
    // `changes` is written in one buffer, its `after` included.
    std::string changes;
    changes.reserve(2 * before.size() + (fresh ? fresh->size() * 640 : before.size()) + 512);
    changes += "{\"before\":";
    changes += before;
    changes += ",\"after\":";
    if (fresh) {
      if (fresh->size() == 0) {
        changes += before;
      } else {
        if (before == "[]") {
          changes += '[';
        } else {
          changes.append(before, 0, before.size() - 1);
          changes += ',';
        }
        fresh->append_json(changes);
        changes += ']';
      }
      records.add(*fresh);
    } else {
      records = SavedRecords();
      changes += agenda::revision_blocks_text(con, agenda_id, [&](const store::Stmt& st) { records.add(st); });
    }
    // The operations' one object, its lists written in place.
    changes += ",\"agenda_status\":\"accepted\",\"operations\":[{\"change\":\"composed\",\"block_ids\":";
    util::append_json_text(changes, composed_ids, util::JsonForm::Compact);
    changes += ",\"removed_guesses\":";
    util::append_json_text(changes, removed, util::JsonForm::Compact);
    changes += ",\"displaced_guesses\":";
    changes += std::to_string(displaced);
    changes += "}],\"change_receipt\":null}";
    con.exec("INSERT INTO agenda_revisions(agenda_id, created_at, trigger, rationale, changes) VALUES (?, ?, ?, ?, ?)",
             {agenda_id, now_text, COMPOSE_TRIGGER, COMPOSE_RATIONALE, std::move(changes)});
    con.exec("UPDATE agendas SET updated_at = ? WHERE id = ?", {now_text, agenda_id});
    // Saved with the agenda change, so a kill between the two can never
    // leave a composed day without its snapshot. The members are distinct:
    // appended in order, the lists moved in.
    Json plan = Json::object();
    auto& members = plan.get_ref<Json::object_t&>();
    members.reserve(18);   // and the revision, put in with the text
    members.emplace_back("plan_id", plan_id);
    members.emplace_back("agenda_id", agenda_id);
    members.emplace_back("local_date", date);
    members.emplace_back("timezone", zone);
    members.emplace_back("provider_binding", calendar_tools::provider_binding(cfg));
    members.emplace_back("destination_revision", destination_revision(cfg));
    members.emplace_back("owner_request_hash", owner_request_hash(owner_request));
    members.emplace_back("created_at", now_text);
    members.emplace_back("composed", true);
    members.emplace_back("composed_ids", std::move(composed_ids));
    members.emplace_back("cited_events", Json(std::vector<std::string>(cited_events.begin(), cited_events.end())));
    members.emplace_back("already_held", std::move(already_held));
    members.emplace_back("compose_args", compose_args);
    members.emplace_back("rework", nullptr);
    members.emplace_back("removed_guesses", std::move(removed));
    members.emplace_back("displaced_guesses", displaced);
    members.emplace_back("warnings", spans.warnings);
    store::kv_set(con, SNAPSHOT_PREFIX + plan_id, with_revision_text(plan, records.canonical_text()));
    tx.commit();
    return pt_result("saved", composed_view(plan, records.take_view_blocks()));
  }
}

}  // namespace kavio::chat::plan_tools
