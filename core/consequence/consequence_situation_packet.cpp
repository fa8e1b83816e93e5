// The situation packet of one queued node: code-computed lines about time,
// the owner's direction, attributed messages, existing work, obligations,
// goals, states and the plan. The model computes no time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "calendar/calendar_from_obligations.hpp"
#include "consequence/consequence.hpp"
#include "consequence/feedback.hpp"
#include "consequence/operations.hpp"
#include "inbox/inbox.hpp"
#include "preparation/basis.hpp"
#include "responsibility/local_message_context.hpp"
#include "responsibility/goal_relevance.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::consequence {

using nlohmann::ordered_json;
using store::Db;

namespace {

// JSON embedded in packet lines goes through this readable form with non-ASCII characters kept as
// they are. The lookup keys bound into SQL use the compact form instead.
std::string st_json(const ordered_json& j) { return util::json_text(j, util::JsonForm::Readable, util::NonAscii::Keep); }

// Cuts to at most n bytes without splitting a UTF-8 character, so the result can be a little
// shorter than n. With "aé" (three bytes) and n = 2, byte 2 is a continuation byte, end steps back
// to 1 and "a" is returned.
std::string st_cut(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The fallback serves as both default and expected type. Missing text, malformed JSON and JSON of
// another type all return it, so a caller that passes an array can iterate the result and one that
// passes an object can look up keys without a further type check.
ordered_json st_parse(const std::optional<std::string>& text, ordered_json fallback) {
  if (!text) return fallback;
  // With exceptions switched off, a syntax error comes back as a discarded value, which the next
  // line turns into the fallback.
  ordered_json v = ordered_json::parse(*text, nullptr, false);
  return v.is_discarded() || v.type() != fallback.type() ? fallback : v;
}

// A zoned instant: a trailing Z or an explicit offset after the time.
std::optional<util::Instant> st_zoned(const std::string& text) {
  const auto t = text.find('T');
  if (t == std::string::npos || text.empty()) return std::nullopt;
  // The search for a sign starts at the T because the date itself contains hyphens.
  // "2024-05-01T10:00" has none after the T and is rejected, while "2024-05-01T10:00+02:00"
  // passes. Text without a zone is never assumed to be UTC or local time.
  const bool zoned = text.back() == 'Z' || text.find_first_of("+-", t) != std::string::npos;
  if (!zoned) return std::nullopt;
  return util::parse_iso_instant(text, false);
}

// Formats an instant as wall time with its offset and the zone name. If the conversion throws, for
// instance on an unknown zone name, the packet still gets a time, in UTC and labelled as such.
std::string st_local(util::Instant t, const std::string& zone) {
  try {
    const util::LocalTime lt = util::to_local(t, zone);
    const auto secs = std::chrono::floor<std::chrono::seconds>(lt.wall);
    // Splitting off the whole day first leaves a remainder within one day, which is what the
    // hours, minutes and seconds below are taken from.
    const auto day = std::chrono::floor<std::chrono::days>(secs);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{secs - day};
    char buf[64];
    // The sign is printed separately and the parts use absolute values, because dividing a
    // negative offset would put a minus sign on both parts. An offset of -210 minutes becomes '-',
    // 210 / 60 = 3 and 210 % 60 = 30, hence "-03:30".
    const int off = lt.offset_minutes;
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
    return std::string(buf) + " (" + zone + ")";
  } catch (const std::exception&) {
    return util::iso_utc(t) + " (UTC)";
  }
}

// Gives the calendar day in the configured zone, which add_current_plan uses to find today's
// agenda. At 23:30 UTC in a zone two hours ahead this is already the next day, so a UTC date would
// pick the wrong agenda.
std::string st_local_date(util::Instant t, const std::string& zone) {
  try {
    const auto day = std::chrono::floor<std::chrono::days>(util::to_local(t, zone).wall);
    const std::chrono::year_month_day ymd{day};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
  } catch (const std::exception&) {
    // The first ten characters of an ISO timestamp are its YYYY-MM-DD part.
    return util::iso_utc(t).substr(0, 10);
  }
}

std::string st_two(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Accepts ASCII digits only and rejects the empty string, so a reference with nothing after its
// prefix, such as "event:", never reaches the number conversion.
bool st_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Both spellings of message, promise and obligation references.
void st_spellings(const std::string& ref, std::set<std::string>& out) {
  // The reference goes in unchanged whatever its kind, so graph_node and event references survive
  // even though no pair below applies to them.
  out.insert(ref);
  static const std::vector<std::pair<std::string, std::string>> pairs = {
      {"message:", "messages:"}, {"promise:", "promises:"}, {"obligation:", "obligations:"}};
  for (const auto& [one, many] : pairs) {
    // "messages:12" also adds "message:12", and the reverse. The two tests cannot both match,
    // since the singular prefix needs a colon where the plural has an "s". A suffix that is not
    // all digits gets no second spelling.
    if (ref.rfind(many, 0) == 0 && st_digits(ref.substr(many.size()))) out.insert(one + ref.substr(many.size()));
    else if (ref.rfind(one, 0) == 0 && st_digits(ref.substr(one.size()))) out.insert(many + ref.substr(one.size()));
  }
}

// Pasted directly into the SQL text after "state IN", so it must remain a fixed, well-formed list
// with its parentheses and quotes.
const char* const ST_OPEN_STATES = "('pending','working','waiting_owner','waiting_action','waiting_evidence')";

// Guards the installed check below, which can be replaced while another thread is building a
// packet.
std::mutex st_direction_mutex;
DirectionCheck st_direction_check;

// Returns nothing when no check is installed, which leaves the packet without an assistant
// objective.
std::optional<ordered_json> st_direction(Db& con, const util::Clock& clock, const PendingRow& row) {
  DirectionCheck check;
  {
    std::lock_guard<std::mutex> lock(st_direction_mutex);
    // The check is copied under the lock and called after the lock is released. A slow check
    // therefore does not hold up set_direction_check, and a check that calls it cannot deadlock on
    // this mutex.
    check = st_direction_check;
  }
  if (!check) return std::nullopt;
  return check(con, clock, row);
}

}  // namespace

// Replaces the check for packets built from now on; a call already running keeps its own copy.
// Passing an empty function switches the objective off.
void set_direction_check(DirectionCheck check) {
  std::lock_guard<std::mutex> lock(st_direction_mutex);
  st_direction_check = std::move(check);
}
KAVIO_SEAM("consequence.direction_check", st_direction_check);

// Classifies the node's validity window as starting at valid_from and ending just before
// valid_until. A missing bound is open on that side, but a bound that is present and unreadable
// makes the whole status invalid instead of being ignored.
std::string _source_temporal_status(const PendingRow& row, const util::Clock& clock) {
  std::optional<util::Instant> from, until;
  if (row.node_valid_from) {
    from = st_zoned(*row.node_valid_from);
    if (!from) return "invalid time metadata";
  }
  if (row.node_valid_until) {
    until = st_zoned(*row.node_valid_until);
    if (!until) return "invalid time metadata";
  }
  const auto now = clock.now();
  if (from && now < *from) return "scheduled for future";
  // The end is exclusive: with an until of 12:00Z, a clock reading exactly 12:00Z is already
  // expired, whereas a clock equal to the from bound counts as current.
  if (until && now >= *until) return "expired";
  return "current";
}

// Passes a validity bound through only if it is a zoned instant, so a time without a zone is not
// shown to the model as if it were exact.
std::string _bound_text(const std::string& text) {
  return st_zoned(text) ? text : "invalid time metadata";
}

// Looks up the active person node with the key 'owner'. Without one the packet has no identity
// line and gather_evidence adds no owner reference; a missing label becomes empty text.
std::optional<OwnerIdentity> _owner_identity(Db& con) {
  const auto r = con.query_one(
      "SELECT id, label FROM graph_nodes WHERE type = 'person' AND node_key = 'owner' AND status = 'active'");
  if (!r) return std::nullopt;
  return OwnerIdentity{"graph_node:" + std::to_string(r->get_int("id")), r->opt_text("label").value_or("")};
}

// Collects what was already done for this node, so that the model does not propose it again.
// Actions are found through any shared source reference, drafts through the responsibility that
// belongs to the node. A missing table just skips its section.
std::vector<std::string> _related_work_receipts(Db& con, std::int64_t node_id, const std::vector<std::string>& refs) {
  std::vector<std::string> out;
  std::set<std::string> lookup = {"graph_node:" + std::to_string(node_id)};
  for (const auto& r : refs) st_spellings(r, lookup);
  // The message lookup only widens the search. If it throws, the receipts are still searched with
  // the node reference and the given references in both spellings.
  try {
    for (const auto& m : local_message_context::message_refs(con, refs)) st_spellings(m, lookup);
  } catch (const std::exception&) {
  }
  if (con.has_table("action_outbox")) {
    // The lookup set varies in size, so it is bound as one JSON array and unpacked by json_each in
    // the query instead of building a placeholder for each key.
    ordered_json keys = ordered_json::array();
    for (const auto& k : lookup) keys.push_back(k);
    // The CASE replaces malformed source_refs with an empty array, because json_each raises an
    // error on invalid JSON and one bad row would then fail the whole query. EXISTS returns an
    // action once even if several of its references match.
    const auto rows = con.query(
        "SELECT o.id, o.action_type, o.status, o.updated_at, o.params FROM action_outbox o WHERE EXISTS ("
        " SELECT 1 FROM json_each(CASE WHEN json_valid(o.source_refs) THEN o.source_refs ELSE '[]' END) e"
        " WHERE e.value IN (SELECT value FROM json_each(?))) ORDER BY o.id DESC LIMIT 6",
        {util::json_text(keys, util::JsonForm::Compact)});
    for (const auto& r : rows) {
      const ordered_json params = st_parse(r.opt_text("params"), ordered_json::object());
      // Only these five parameters are copied into the receipt; whatever else the action's params
      // hold stays out of the packet.
      ordered_json scope = ordered_json::object();
      for (const char* k : {"summary", "start", "end", "event_ref", "promise_ids"})
        if (params.contains(k)) scope[k] = params[k];
      const ordered_json receipt = {{"ref", "action_outbox:" + std::to_string(r.get_int("id"))},
                                    {"action_type", r.get_text("action_type")},
                                    {"status", r.get_text("status")},
                                    {"at", r.opt_text("updated_at").value_or("")},
                                    {"scope", scope}};
      out.push_back("Recorded action receipt, not an owner request: " + st_json(receipt));
    }
    // The reading instructions are added only when there are receipts for them to explain.
    if (!rows.empty())
      out.push_back(
          "An executed action records its execution only, not completion of the work; it is no reason to repeat it "
          "for lack of an internal plan, and a failed action is no reason to manufacture a document.");
  }
  if (con.has_table("prepared_drafts")) {
    const auto drafts = con.query(
        "SELECT d.id, d.title, d.disposition, d.created_at FROM prepared_drafts d JOIN responsibilities r"
        " ON r.id = d.responsibility_id WHERE r.source_node_id = ? ORDER BY d.id DESC LIMIT 3",
        {node_id});
    for (const auto& d : drafts)
      out.push_back("Existing written output or owner decision, not a new need: " +
                    st_json({{"ref", "prepared_drafts:" + std::to_string(d.get_int("id"))},
                             {"title", d.opt_text("title").value_or("")},
                             {"disposition", d.opt_text("disposition").value_or("")},
                             {"created_at", d.opt_text("created_at").value_or("")}}));
    if (!drafts.empty())
      out.push_back(
          "A kept output is no proof of an external action; declined or completed work is respected, and superseded "
          "versions are history.");
  }
  return out;
}

// Turns the subject and claim properties of an event into a phrase; values outside the tables are
// skipped. Subject "child" with claim "attend" gives "it concerns a child; occupies the owner's
// time".
std::string _calendar_meaning(const std::string& node_type, const std::string& raw_props) {
  if (node_type != "event") return "";
  const ordered_json props = st_parse(raw_props, ordered_json::object());
  static const std::map<std::string, std::string> subjects = {
      {"owner", "the owner"}, {"child", "a child"}, {"other", "another adult"}, {"household", "the household"}};
  // _calendar_constraint searches for these phrases as substrings, and _event_meaning repeats
  // them. Changing the wording here means changing it in both places, or the constraint falls back
  // to "attendance is unknown".
  static const std::map<std::string, std::string> claims = {
      {"attend", "occupies the owner's time"},
      {"do", "asks the owner to do something but does not reserve this time"},
      {"notice", "asks the owner only to notice it"}};
  std::vector<std::string> parts;
  if (auto it = subjects.find(util::text_of(props, "subject")); it != subjects.end()) parts.push_back("it concerns " + it->second);
  if (auto it = claims.find(util::text_of(props, "claim")); it != claims.end()) parts.push_back(it->second);
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// The event's own properties come first, and the owner's inbox answer is consulted only when they
// yield nothing. A meaning that names just a subject is already non-empty, so it also keeps the
// inbox from being asked.
std::string _event_meaning(Db& con, const PendingRow& row) {
  const std::string meaning = _calendar_meaning(row.node_type, row.node_props);
  if (!meaning.empty() || row.node_type != "event" || !con.has_table("inbox_questions")) return meaning;
  const auto answer =
      inbox::latest_answer(con, ATTENDANCE_ASKER, "graph_node:" + std::to_string(row.node_id));
  if (!answer) return "";
  const auto& choices = ATTENDANCE_CHOICES();
  // Matched by position with ATTENDANCE_CHOICES: the second choice, "Something to do, not at that
  // time", selects the second phrase. Reordering or extending one list without the other gives an
  // answer the wrong meaning or reads past this array.
  static const char* const phrases[] = {"occupies the owner's time",
                                        "asks the owner to do something but does not reserve this time",
                                        "asks the owner only to notice it"};
  // The comparison is on the exact text, so an answer that equals none of the current choices
  // gives an empty meaning, which the constraint treats as unknown attendance.
  for (std::size_t i = 0; i < choices.size(); ++i)
    if (*answer == choices[i]) return std::string("the owner says it ") + phrases[i];
  return "";
}

// Maps the meaning text to one planning rule by looking for the claim phrases in it. Nodes that
// are not events get no rule. A meaning with only a subject, such as "it concerns a child",
// contains no claim and therefore counts as unknown attendance.
std::string _calendar_constraint(const std::string& node_type, const std::string& meaning) {
  if (node_type != "event") return "";
  if (meaning.find("occupies the owner's time") == std::string::npos &&
      meaning.find("asks the owner only to notice it") == std::string::npos &&
      meaning.find("asks the owner to do something") == std::string::npos)
    return "Required calendar constraint: the owner's attendance is unknown; do not adapt the plan or propose an "
           "action on the assumption that the owner attends.";
  if (meaning.find("asks the owner only to notice it") != std::string::npos)
    return "Required calendar constraint: this event does not occupy the owner's time and cannot displace the plan.";
  if (meaning.find("occupies the owner's time") != std::string::npos)
    return "Required calendar constraint: this event occupies the owner's time; compare it with the accepted plan.";
  return "Required calendar constraint: this event asks for work, but its time does not reserve the owner's time.";
}

const std::vector<std::string>& ATTENDANCE_CHOICES() {
  static const std::vector<std::string> v = {"It takes my time", "Something to do, not at that time",
                                             "Just for me to know"};
  return v;
}

// Finds the draft that the owner's newest open instruction wants revised, or nothing if that draft
// is no longer the one the owner saw. Only the newest targeted instruction is tried; if its draft
// fails a check, older instructions are not consulted.
std::optional<ordered_json> _target_draft_context(Db& con, std::int64_t node_id, const util::Clock& clock) {
  if (!con.has_table("thread_instructions") || !con.has_table("prepared_drafts")) return std::nullopt;
  const auto ins = con.query_one(
      "SELECT body, target_draft_id, target_draft_version FROM thread_instructions"
      " WHERE source_node_id = ? AND consumed_at IS NULL AND target_draft_id IS NOT NULL"
      " ORDER BY created_at DESC, id DESC LIMIT 1",
      {node_id});
  if (!ins) return std::nullopt;
  // Matching on source_node_id as well keeps an instruction from reaching a draft that belongs to
  // another node.
  const auto draft = con.query_one("SELECT * FROM prepared_drafts WHERE id = ? AND source_node_id = ?",
                                   {ins->get_int("target_draft_id"), node_id});
  // The version must equal the one the instruction was written against. If the instruction names
  // version 2 and the draft has moved on to 3, it is not applied. A draft whose disposition is no
  // longer "draft" is refused too.
  if (!draft || draft->opt_int("version") != ins->opt_int("target_draft_version") ||
      draft->opt_text("disposition").value_or("") != "draft")
    return std::nullopt;
  ordered_json out = store::row_json(*draft);
  // Even an unchanged draft is dropped when the material it was built on no longer counts as
  // current.
  if (!preparation::basis_current(con, out, clock)) return std::nullopt;
  out["instruction_body"] = ins->opt_text("body").value_or("");
  return out;
}

namespace {

// The situation packet of one pending row, written section by section.
struct SituationPacking {
  Db& con;
  const ordered_json& cfg;
  const util::Clock& clock;
  const PendingRow& row;
  // Read once at construction, so the printed times, the agenda date, the overdue test and the
  // time distance all refer to the same instant.
  const util::Instant now;
  const std::string zone;
  const ordered_json props;
  const std::string node_ref;
  Situation s;

  SituationPacking(Db& c, const ordered_json& config, const util::Clock& clk, const PendingRow& r)
      : con(c), cfg(config), clock(clk), row(r), now(clk.now()), zone(util::configured_zone(config)),
        props(st_parse(r.node_props, ordered_json::object())), node_ref("graph_node:" + std::to_string(r.node_id)) {
    // Source references are the string entries of the node's evidence array. Evidence that is
    // missing, malformed or not an array leaves the list empty, and the later sections then find
    // no messages and no reply.
    for (const auto& e : st_parse(row.node_evidence, ordered_json::array()))
      if (e.is_string()) s.source_refs.push_back(e.get<std::string>());
  }

  void add_time_and_interpretation();
  void add_thread_instructions();
  void add_draft_to_revise();
  void add_owner_and_source_bounds();
  void add_assistant_objective();
  void add_source_messages();
  void add_reply_eligibility();
  void add_work_receipts_and_reading();
  void add_event_and_deadline();
  void add_obligation();
  void add_time_distance_and_travel();
  void add_confirmed_goals();
  void add_state_estimates();
  void add_current_plan();
  void add_existing_work();
  void gather_evidence();
};

void SituationPacking::add_time_and_interpretation() {
  s.lines.push_back("current UTC time: " + util::iso_utc(now));
  s.lines.push_back("current local time: " + st_local(now, zone));
  s.lines.push_back("graph interpretation confidence: " + st_two(row.node_confidence));
  s.lines.push_back(std::string("graph interpretation manually verified by owner: ") +
                    (row.node_confirmed ? "yes" : "no"));
  s.lines.push_back("source temporal status: " + _source_temporal_status(row, clock));
}

void SituationPacking::add_thread_instructions() {
  if (con.has_table("thread_instructions")) {
    ordered_json list = ordered_json::array();
    // The first sort key is 0 for instructions not yet consumed and 1 for consumed ones, so open
    // instructions come first and the limit of 12 drops consumed ones before them.
    for (const auto& r : con.query(
             "SELECT id, body, target_draft_id, target_draft_version FROM thread_instructions WHERE source_node_id = ?"
             " ORDER BY (consumed_at IS NOT NULL), created_at DESC, id DESC LIMIT 12",
             {row.node_id})) {
      // A missing target is written as JSON null and not as 0, which would look like a real draft
      // id.
      const auto draft = r.opt_int("target_draft_id"), version = r.opt_int("target_draft_version");
      list.push_back({{"id", r.get_int("id")},
                      {"body", r.opt_text("body").value_or("")},
                      {"target_draft_id", draft ? ordered_json(*draft) : ordered_json()},
                      {"target_draft_version", version ? ordered_json(*version) : ordered_json()}});
    }
    if (!list.empty())
      s.lines.push_back("Owner thread instructions for this source (scoped direction; apply them without bypassing "
                        "policy): " + st_json(list));
  }
}

void SituationPacking::add_draft_to_revise() {
  // The full row is kept in s.target_draft for the caller, while the line below shows only the
  // fields needed to rewrite the artifact.
  s.target_draft = _target_draft_context(con, row.node_id, clock);
  if (s.target_draft) {
    const ordered_json& t = *s.target_draft;
    s.lines.push_back("The owner asked for a revision of this current draft: return the complete revised artifact, "
                      "not a reply or an acknowledgement: " +
                      st_json({{"id", t.value("id", ordered_json())},
                               {"version", t.value("version", ordered_json())},
                               {"title", t.value("title", ordered_json())},
                               {"kind", t.value("kind", ordered_json())},
                               {"body", t.value("body", ordered_json())}}));
  }
}

// The owner, what the verification flag means, the validity bounds and the node's own earlier work.
void SituationPacking::add_owner_and_source_bounds() {
  s.owner_identity = _owner_identity(con);
  if (s.owner_identity)
    s.lines.push_back("owner identity: " + s.owner_identity->ref + " (" + s.owner_identity->label +
                      "). This alias is the owner being helped, not a separate correspondent; an in_state edge from "
                      "it describes the owner's own state; never propose a message to it.");
  // Added only for an unconfirmed interpretation, where the "no" from the first section could be
  // misread as an invitation declined or a task left undone.
  if (!row.node_confirmed)
    s.lines.push_back("The verification flag describes the stored interpretation only, not whether an invitation "
                      "was accepted, a message answered or a task completed.");
  if (row.node_valid_from) s.lines.push_back("source valid from: " + _bound_text(*row.node_valid_from));
  if (row.node_valid_until) s.lines.push_back("source valid until: " + _bound_text(*row.node_valid_until));
  const std::string own = consequence_feedback::context(con, row.node_id);
  if (!own.empty()) s.lines.push_back(own);
}

// The assistant's own objective: model-authored, never owner authority.
void SituationPacking::add_assistant_objective() {
  if (auto d = st_direction(con, clock, row)) {
    s.lines.push_back("Assistant-originated objective (model-authored, not an owner instruction and no owner "
                      "authority; weigh it against the evidence): " + st_json(*d));
    // The value is moved only after the line above has printed it; in the other order the line
    // would print a moved-from value.
    s.direction = std::move(d);
  }
}

// Attributed source messages, local only.
void SituationPacking::add_source_messages() {
  try {
    local_message_context::Options mo;
    mo.clock = &clock;
    mo.time_zone = zone;
    // The clock and zone are handed over so that message times are worked out on the same basis as
    // the rest of the packet.
    const auto items = local_message_context::for_refs(con, s.source_refs, mo);
    for (const auto& it : items) {
      // These references feed add_existing_work, which uses them to recognise related work. That
      // section must therefore run after this one.
      const std::string ref = util::text_of(it, "ref");
      if (!ref.empty()) s.context_refs.push_back(ref);
    }
    s.message_signature = local_message_context::signature(items);
    if (!items.empty()) {
      ordered_json list = ordered_json::array();
      for (const auto& it : items) list.push_back(it);
      s.lines.push_back(
          "Attributed source messages (local only; phone conversation speakers may be unknown; check speaker, "
          "channel, wording and later replies before accepting a derived summary): " + st_json(list));
    }
  } catch (const std::exception&) {
    // A failure here does not stop the packet. The signature ends up empty, and references added
    // before the failure stay in place.
    s.message_signature.clear();
  }
}

void SituationPacking::add_reply_eligibility() {
  s.reply_available = false;
  // A reply can be offered only if a reply preparer is installed and the node has source
  // references. Otherwise the preparer is not called and the answer stays no.
  if (const ReplyPreparer replies = reply_preparer(); replies.available && !s.source_refs.empty()) {
    try {
      s.reply_available = replies.available(con, clock, reply_pseudo_case(row.node_id, row.revision, s.source_refs));
    } catch (const std::exception&) {
      // An error while checking counts as no reply available, so the packet tells the model not to
      // draft one.
      s.reply_available = false;
    }
  }
  // One of the two lines is written in every case, so the model never has to infer eligibility
  // from silence.
  s.lines.push_back(s.reply_available
                        ? "An unanswered incoming message from a person is available for a reply."
                        : "No unanswered incoming message is available for a reply; draft no further reply for this "
                          "source.");
}

// Related work receipts, and a day reading.
void SituationPacking::add_work_receipts_and_reading() {
  // The receipts are kept on their own in the situation as well as being copied into the packet
  // lines.
  s.work_receipt_lines = _related_work_receipts(con, row.node_id, s.source_refs);
  for (const auto& l : s.work_receipt_lines) s.lines.push_back(l);
  if (row.node_type == "reading") {
    // A reading marked local_only with a tier0 object is taken from inside tier0; otherwise the
    // top-level reading is used. If neither holds one, the value is null and no line is written.
    ordered_json reading = props.value("local_only", false) == true && props.contains("tier0") && props["tier0"].is_object()
                               ? props["tier0"].value("reading", ordered_json())
                               : props.value("reading", ordered_json());
    if (!reading.is_null()) {
      const std::string text = reading.is_string() ? reading.get<std::string>() : st_json(reading);
      // The limit is 600 bytes, not characters, so text with many non-ASCII letters is cut
      // earlier.
      s.lines.push_back("day reading from the owner's sensors (bands against recent days, not a diagnosis): " +
                        st_cut(text, 600));
    }
  }
}

// The calendar event behind an event node, and the deadline.
void SituationPacking::add_event_and_deadline() {
  if (row.node_type == "event" && con.has_table("events")) {
    for (const auto& ref : s.source_refs) {
      // The prefix is six characters long, so "event:42" leaves "42". References of another kind,
      // or with a suffix that is not a number, are passed over.
      if (ref.rfind("event:", 0) != 0 || !st_digits(ref.substr(6))) continue;
      const auto ev = con.query_one("SELECT id, ts FROM events WHERE id = ?", {std::stoll(ref.substr(6))});
      if (!ev) continue;
      s.lines.push_back("verified calendar identifier: event:" + std::to_string(ev->get_int("id")));
      // The first reference that exists in the events table is enough; ids without a row are
      // skipped and the search goes on.
      break;
    }
    s.meaning = _event_meaning(con, row);
  }
  // For an event the deadline is when it happens: a string in "next" wins, otherwise the start of
  // its validity. For other nodes it is the end of validity. add_obligation may replace this value
  // afterwards.
  if (row.node_type == "event") {
    if (props.contains("next") && props["next"].is_string()) s.deadline = props["next"].get<std::string>();
    else if (row.node_valid_from) s.deadline = row.node_valid_from;
  } else {
    s.deadline = row.node_valid_until;
  }
}

// An obligation with its row.
void SituationPacking::add_obligation() {
  // Adds the obligation row behind the node. The id comes from the node key after the eleven
  // characters of the prefix, so "obligation:7" gives 7. Without a matching row the situation
  // keeps the deadline set by the previous section.
  if (row.node_type == "obligation" && row.node_key.rfind("obligation:", 0) == 0 &&
      st_digits(row.node_key.substr(11))) {
    const std::int64_t oid = std::stoll(row.node_key.substr(11));
    const auto ob = con.query_one("SELECT * FROM obligations WHERE id = ?", {oid});
    if (ob) {
      s.obligation_id = oid;
      const std::string debtor = ob->opt_text("debtor").value_or("");
      const std::string state = ob->opt_text("state").value_or("");
      s.obligation_owner_owed = debtor == "owner";
      // The obligation's own tau takes precedence over the node's validity end and is what the
      // overdue test and the distance line then use.
      if (ob->opt_text("tau")) s.deadline = ob->opt_text("tau");
      // The one boundary between a deadline and an appointment.
      ordered_json record = store::row_json(*ob);
      if (record.contains("evidence") && record["evidence"].is_string()) {
        const auto ev = ordered_json::parse(record["evidence"].get<std::string>(), nullptr, false);
        // The column stores JSON text, but the appointment check is given a real array. Text that
        // does not parse to an array becomes an empty one, so it supplies no evidence.
        record["evidence"] = ev.is_array() ? ev : ordered_json::array();
      }
      const auto verified = calendar::calendar_from_obligations::verified_appointment_time(
          con, cfg, clock, record, calendar::calendar_from_obligations::installed());
      // A calendar entry is allowed only with a verified appointment time; a deadline alone is not
      // enough. The flag and the line written below must agree, since one reaches the code and the
      // other the model.
      s.calendar_create_allowed = verified.has_value();
      if (verified) {
        s.verified_appointment_start = util::iso_utc(*verified);
        s.lines.push_back("verified appointment start: " + *s.verified_appointment_start +
                          "; calendar.create may use exactly this start.");
      } else {
        s.lines.push_back(
            "Required constraint: the deadline does not authorise a calendar entry; owner work uses the "
            "owner-activity plan, writable work a document and unanswered messages a reply.");
      }
      s.lines.push_back("canonical obligation: " +
                        st_json({{"what", st_cut(ob->opt_text("what").value_or(""), 1000)},
                                 {"debtor", debtor},
                                 {"creditor", ob->opt_text("creditor").value_or("")},
                                 {"state", state},
                                 {"deadline", s.deadline ? ordered_json(*s.deadline) : ordered_json()}}));
      std::string saved = "none recorded";
      if (con.has_table("agenda_blocks")) {
        // Looks for a planned or active suggestion block that cites the obligation in either
        // spelling or cites this node. If several match, the one that starts first is reported.
        const auto b = con.query_one(
            "SELECT b.id, a.local_date, b.status FROM agenda_blocks b JOIN agendas a ON a.id = b.agenda_id"
            " WHERE b.kind = 'suggestion' AND b.status IN ('planned','active') AND json_valid(b.evidence_json)"
            " AND EXISTS (SELECT 1 FROM json_each(b.evidence_json) e WHERE e.value IN (?, ?, ?))"
            " ORDER BY b.start_at LIMIT 1",
            {"obligations:" + std::to_string(oid), "obligation:" + std::to_string(oid), node_ref});
        if (b)
          saved = "block:" + std::to_string(b->get_int("id")) + " on " + b->get_text("local_date") + " (" +
                  b->get_text("status") + ")";
      }
      s.lines.push_back("saved internal work linked to this obligation: " + saved);
      s.lines.push_back("planner admission: context only (the day planner is not available).");
      // Restricted to obligations still promised or requested, because the warning has no meaning
      // for one in another state. A deadline without a zone cannot be compared with now and gets
      // no warning.
      if (s.deadline && (state == "promised" || state == "requested")) {
        const auto d = st_zoned(*s.deadline);
        if (d && *d < now)
          s.lines.push_back("The deadline has passed: this proves neither failure nor completion; investigate the "
                            "outcome and book no preparation against the past deadline.");
      }
    }
  }
}

void SituationPacking::add_time_distance_and_travel() {
  if (s.deadline) {
    if (const auto d = st_zoned(*s.deadline)) {
      // The cast drops fractions toward zero. A deadline 90 seconds ahead gives 90, one a minute
      // ago gives -60, and one missed by half a second gives 0.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*d - now).count();
      s.lines.push_back("source time distance calculated by code: " + std::to_string(secs) +
                        " seconds (positive is future; negative is elapsed).");
    }
  }
  if (props.contains("travel")) {
    s.lines.push_back("verified travel source: " + st_json(util::sorted_keys(props["travel"])));
    s.lines.push_back("Check-in, luggage, documents and airport arrival stay unknown unless the evidence names them; "
                      "a flight time is not a leave-home time.");
  }
}

// The confirmed goals this node reaches, at most three shown.
void SituationPacking::add_confirmed_goals() {
  // The loop below collects a reference for every goal that has an id, before the display limit
  // applies. With five such goals, goal_refs holds five entries while three lines are written.
  const auto goals = goal_relevance::affected_goals(con, row.node_id);
  // Every affected goal is a reference of the work; the packet shows three.
  for (const auto& g : goals)
    if (const auto id = util::optional_int(g, "id")) s.goal_refs.push_back("goal:" + std::to_string(*id));
  for (std::size_t i = 0; i < goals.size() && i < 3; ++i) {
    const ordered_json& g = goals[i];
    std::string detail;
    for (const char* k : {"purpose", "desired_outcome", "next_action"}) {
      const std::string v = g.contains(k) && g[k].is_string() ? g[k].get<std::string>() : "";
      if (!v.empty()) detail += (detail.empty() ? "" : "; ") + v;
    }
    s.lines.push_back("confirmed goal goal:" + std::to_string(util::optional_int(g, "id").value_or(0)) + ": " +
                      (g.contains("title") && g["title"].is_string() ? g["title"].get<std::string>() : "") +
                      (detail.empty() ? "" : " — " + detail));
  }
}

void SituationPacking::add_state_estimates() {
  if (con.has_table("state_estimates")) {
    for (const auto& r : con.query("SELECT state_key, value, confidence, user_confirmed, updated_at FROM state_estimates"
                                   " ORDER BY updated_at DESC LIMIT 4")) {
      // A null value or confidence prints as "unknown", since 0.00 would look like a real
      // measurement. Only the four most recently updated states are read.
      const std::string value = r.is_null("value") ? "unknown" : st_two(r.get_double("value"));
      const std::string conf = r.is_null("confidence") ? "unknown" : st_two(r.get_double("confidence"));
      s.lines.push_back("state " + r.opt_text("state_key").value_or("") + ": " + value + " (confidence " + conf +
                        (r.opt_int("user_confirmed").value_or(0) ? ", owner-confirmed" : ", not confirmed") +
                        ", updated " + r.opt_text("updated_at").value_or("unknown") + ")");
    }
  }
}

void SituationPacking::add_current_plan() {
  std::optional<store::Row> agenda;
  // Chooses one plan for today's local date. The accepted test sorts before the id, so an accepted
  // agenda with id 7 is preferred over a newer draft with id 9; among equals the highest id wins.
  if (con.has_table("agendas"))
    agenda = con.query_one(
        "SELECT id, local_date, status FROM agendas WHERE local_date = ? AND status IN ('draft','accepted')"
        " ORDER BY (status = 'accepted') DESC, id DESC LIMIT 1",
        {st_local_date(now, zone)});
  if (agenda) {
    s.agenda_id = agenda->get_int("id");
    s.lines.push_back(agenda->get_text("status") + " plan: agenda:" + std::to_string(*s.agenda_id) + " for " +
                      agenda->get_text("local_date"));
    // Shows the first six blocks still marked planned, in order of start; blocks with any other
    // status are left out.
    for (const auto& b : con.query("SELECT start_at, end_at, title, goal_ref FROM agenda_blocks WHERE agenda_id = ?"
                                   " AND status = 'planned' ORDER BY start_at LIMIT 6",
                                   {*s.agenda_id})) {
      const std::string goal = b.opt_text("goal_ref").value_or("");
      s.lines.push_back("planned: " + b.get_text("start_at") + " to " + b.get_text("end_at") + " — " +
                        b.opt_text("title").value_or("") + (goal.empty() ? "" : "; goal " + goal));
    }
  } else {
    s.lines.push_back("No plan is available to adapt; do not choose adapt_plan.");
  }
  // Plan adaptation needs the day planner, which is not available yet.
  s.plan_adaptation_available = false;
}

// Shows at most three open responsibilities: the node's own first, then those of other nodes that
// share a message with this one. The query reads twelve candidates, because many of the foreign
// ones can fail the relation test.
void SituationPacking::add_existing_work() {
  if (con.has_table("responsibilities")) {
    std::set<std::string> shown(s.context_refs.begin(), s.context_refs.end());
    int kept = 0;
    for (const auto& r : con.query(std::string("SELECT id, source_node_id, operation, state, result, evidence, revisits,"
                                               " priority, due_at FROM responsibilities WHERE state IN ") +
                                       ST_OPEN_STATES + " ORDER BY (source_node_id = ?) DESC, updated_at DESC, id DESC"
                                                        " LIMIT 12",
                                   {row.node_id})) {
      if (kept >= 3) break;
      const bool own_case = r.get_int("source_node_id") == row.node_id;
      if (!own_case) {
        bool related = false;
        for (const auto& e : st_parse(r.opt_text("evidence"), ordered_json::array()))
          if (e.is_string()) {
            // The evidence may say "messages:5" where the packet's context says "message:5", so
            // both spellings are tried before the work is judged unrelated.
            std::set<std::string> forms;
            st_spellings(e.get<std::string>(), forms);
            for (const auto& f : forms) related = related || shown.count(f);
          }
        if (!related) continue;
      }
      ++kept;
      std::string line = "existing work (a model-created record, no evidence of an owner request): responsibility:" +
                         std::to_string(r.get_int("id")) + " operation " + r.get_text("operation") + ", state " +
                         r.get_text("state");
      const ordered_json result = st_parse(r.opt_text("result"), ordered_json::object());
      // An evidence reference starting with "owner:" marks the result as something the owner
      // reported, so its detail is shown under that label and cut to 500 bytes.
      if (util::text_of(result, "evidence_ref").rfind("owner:", 0) == 0)
        line += "; owner report: " + st_cut(util::text_of(result, "detail"), 500);
      // Only these fields of the earlier result are passed on, so the model sees what was produced
      // without the whole stored result.
      ordered_json receipt = ordered_json::object();
      for (const char* k : {"receipt", "reason", "draft_id", "action_id", "agenda_id"})
        if (result.contains(k)) receipt[k] = result[k];
      if (!receipt.empty())
        line += "; prior execution receipt (an existing output is no reason to recreate it): " +
                st_cut(st_json(receipt), 600);
      // The count of past judgements and the current rating are shown only for the node's own
      // work; for related work of another node they say nothing about this decision.
      if (own_case) {
        const auto revisits = r.opt_int("revisits").value_or(0);
        if (revisits > 0)
          line += "; judged " + std::to_string(revisits) +
                  " time(s) since its last new evidence: do not investigate again without new evidence, say when "
                  "to look again or what to wait for";
        if (!r.is_null("priority") || !r.is_null("due_at"))
          line += "; current rating: " + st_json({{"priority", r.is_null("priority") ? ordered_json() : ordered_json(r.get_int("priority"))},
                                                  {"due_at", r.is_null("due_at") ? ordered_json() : ordered_json(r.get_text("due_at"))}});
      }
      s.lines.push_back(line);
    }
  }
}

// The evidence of the situation.
void SituationPacking::gather_evidence() {
  // Keeps evidence in the order of first appearance while dropping empty and repeated references,
  // so a source reference equal to the node reference is listed once.
  std::set<std::string> seen;
  auto add = [&](const std::string& r) {
    if (!r.empty() && seen.insert(r).second) s.evidence.push_back(r);
  };
  add(node_ref);
  // Ties the packet to one exact state of the node. Node 7 changed at T with revision 3 gives
  // "graph_change:7@T#3", so a later revision produces a different reference.
  add("graph_change:" + std::to_string(row.node_id) + "@" + row.at + "#" + std::to_string(row.revision));
  for (const auto& r : s.source_refs) add(r);
  if (s.owner_identity) add(s.owner_identity->ref);
}

}  // namespace

// Runs the sections in the order the packet is read, which is also the order their data needs:
// messages before existing work, the event deadline before the obligation that may replace it,
// both before the time distance, and the owner identity before the evidence.
Situation _situation(Db& con, const ordered_json& cfg, const util::Clock& clock, const PendingRow& row) {
  SituationPacking p(con, cfg, clock, row);
  p.add_time_and_interpretation();
  p.add_thread_instructions();
  p.add_draft_to_revise();
  p.add_owner_and_source_bounds();
  p.add_assistant_objective();
  p.add_source_messages();
  p.add_reply_eligibility();
  p.add_work_receipts_and_reading();
  p.add_event_and_deadline();
  p.add_obligation();
  p.add_time_distance_and_travel();
  p.add_confirmed_goals();
  p.add_state_estimates();
  p.add_current_plan();
  p.add_existing_work();
  p.gather_evidence();
  // The explicit move is needed because s is a member of p and not a local variable itself; a
  // plain return would copy the whole situation.
  return std::move(p.s);
}

}  // namespace kavio::consequence
