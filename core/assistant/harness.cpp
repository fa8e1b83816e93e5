// kavio-harness: one call of the chat tool layer per run, for tests and
// by-hand checks. Reads one JSON object on standard input, opens the profile
// of QUENDO_DB / QUENDO_CONFIG when the call needs it and prints the answer
// as one JSON line. Exit 0 with an answer, 2 for a malformed request, 1 when
// the profile cannot be opened.
//
//   inspect {draft, catalogue: "read" | "general" | [ToolSpec...], max_calls?, allow_narration?}
//   read    {name, arguments, background?}
//   general {name, arguments, background?, module?}
//   refs    {refs, module?, proactive?}
//   packet | enforce | preflight | record: the reply-verification calls
//           (chat/verify/harness_calls.hpp)
//   compute {source, data}: the run's result object, or {error: InvalidCode |
//           BudgetExceeded, message}
//   code    {name, arguments, provenance?, verify?}: one generated-tool call;
//           verify (true or false) is the proof verifier's answer, absent
//           for no verifier
//   authorize {plan, owner_request}: the owner plan authority (no profile)
//   work    {name, arguments, request_key, owner_request, selection}: one write tool
//   web     {name, arguments, request_key, owner_request, selection,
//           search_receipt?, resolve?}: one web tool; resolve (host ->
//           addresses) stands in for the system's resolver, here only
//   progress {status, steps, completed_update?}: {text}
//   make_room {agenda_id, title, start, end, source_ref, place?, kind?,
//           skip_event?, needs?, deduction?}: room made for a stated
//           commitment and committed once; the result record
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "assistant/harness.hpp"

#include "agenda/day/plan_rework.hpp"
#include "assistant/context.hpp"
#include "calc/calc.hpp"
#include "chat/agent/operator.hpp"
#include "chat/agent/progress.hpp"
#include "chat/agent/talk_narration.hpp"
#include "chat/plan/plan_tools.hpp"
#include "chat/tool_protocol.hpp"
#include "chat/tools/calendar_time.hpp"
#include "chat/tools/calendar_tools.hpp"
#include "chat/tools/durable_work_tools.hpp"
#include "chat/tools/general_tools.hpp"
#include "chat/tools/generated_tools.hpp"
#include "chat/tools/memory_tools.hpp"
#include "chat/tools/read_tools.hpp"
#include "chat/tools/web_tools.hpp"
#include "chat/tools/work_tools.hpp"
#include "chat/verify/grants.hpp"
#include "chat/verify/harness_calls.hpp"
#include "config/config.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/iso_time.hpp"
#include "util/json_text.hpp"
#include "util/strict_json.hpp"

namespace {

using nlohmann::ordered_json;
namespace calc = kavio::calc;
namespace chat = kavio::chat;

// Turns a command word and one JSON request into a single tool call: small readers check the
// fields, a helper for each family of commands builds the arguments and calls the tool module, and
// main prints the answer. A bad request is thrown as Malformed, which is no std::exception, so
// handlers for ordinary failures do not swallow it. Main alone turns exceptions into exit codes.
// Helpers that use the profile open their own connection, load the configuration and make a system
// clock. Those that need no profile return before open_db, so they also work without one.
struct Malformed {
  std::string why;
};

// The type test is passed as a member function, such as &ordered_json::is_string, and a missing
// field and one of the wrong type give the same complaint. The result refers into req, so req must
// outlive it.
const ordered_json& harness_field(const ordered_json& req, const char* key, bool (ordered_json::*is)() const noexcept) {
  auto it = req.find(key);
  if (it == req.end() || !((*it).*is)()) throw Malformed{std::string("field ") + key};
  return *it;
}

// Absent and null both mean false. Any other value that is not a boolean, such as the string
// "true", is refused and not read as a truth value.
bool harness_flag(const ordered_json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw Malformed{std::string("field ") + key};
  return it->get<bool>();
}

// No module and an empty module name stay distinct: absent or null gives none, while "" is passed
// on as a name.
std::optional<std::string> harness_module(const ordered_json& req) {
  auto it = req.find("module");
  if (it == req.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Malformed{"field module"};
  return it->get<std::string>();
}

// Accepts two built-in names or a list of specs. An empty list is allowed and gives an empty
// catalogue.
std::vector<chat::tool_protocol::ToolSpec> harness_catalogue(const ordered_json& value) {
  if (value == "read") return chat::read_tools::catalogue();
  if (value == "general") return chat::general_tools::catalogue();
  if (!value.is_array()) throw Malformed{"field catalogue"};
  std::vector<chat::tool_protocol::ToolSpec> out;
  try {
    for (const auto& entry : value) out.push_back(chat::tool_protocol::tool_spec_from_json(entry));
  } catch (const std::exception&) {
    // Whatever the spec reader objects to is the caller's mistake, so it becomes a malformed
    // request (exit 2) and not a failure of the run (exit 1).
    throw Malformed{"catalogue entry"};
  }
  return out;
}

ordered_json harness_inspect(const ordered_json& req) {
  auto draft = req.find("draft");
  // Presence is all that is asked: a draft may have any JSON type, null included, because judging
  // its shape is the work of inspect_draft.
  if (draft == req.end()) throw Malformed{"field draft"};
  const auto catalogue = harness_catalogue(req.contains("catalogue") ? req["catalogue"] : ordered_json("read"));
  std::size_t max_calls = chat::tool_protocol::DEFAULT_MAX_CALLS;
  if (auto it = req.find("max_calls"); it != req.end() && !it->is_null()) {
    // Checked as a signed number before it is read as a size. Otherwise -1 would become a huge
    // limit; 0 is refused as well, and so is a fraction.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1) throw Malformed{"field max_calls"};
    max_calls = it->get<std::size_t>();
  }
  const auto r = chat::tool_protocol::inspect_draft(*draft, catalogue, max_calls, harness_flag(req, "allow_narration"));
  // A draft without a payload is printed with an explicit null, so the key is present in each
  // answer.
  return {{"kind", r.kind}, {"payload", r.payload ? *r.payload : ordered_json(nullptr)}, {"errors", r.errors}};
}

ordered_json harness_profile_call(const std::string& call, const ordered_json& req) {
  kavio::store::Db con = kavio::store::open_db();
  const ordered_json cfg = kavio::config::load_config();
  kavio::util::SystemClock clock;
  if (call == "refs") {
    const auto& refs = harness_field(req, "refs", &ordered_json::is_array);
    // The proactive flag picks the view of the grants against which the same references are
    // judged. The answer is wrapped in an object.
    const auto view = harness_flag(req, "proactive") ? chat::grants::proactive_view(con) : chat::grants::ordinary_view(con);
    return {{"allowed", chat::grants::refs_allowed(view, refs, harness_module(req), &clock)}};
  }
  const std::string name = harness_field(req, "name", &ordered_json::is_string).get<std::string>();
  const ordered_json args = req.contains("arguments") ? req["arguments"] : ordered_json::object();
  const bool background = harness_flag(req, "background");
  // For read, the background flag selects another function, the one the background investigation
  // uses. For general it is passed on as an argument together with the module, which read does not
  // look at.
  if (call == "read")
    return background ? kavio::assistant::context::read(con, cfg, clock, name, args)
                      : chat::read_tools::execute(con, cfg, clock, name, args);
  return chat::general_tools::execute(con, cfg, clock, name, args, background, harness_module(req));
}

ordered_json harness_verification_call(const std::string& call, const ordered_json& req) {
  kavio::store::Db con = kavio::store::open_db();
  const ordered_json cfg = kavio::config::load_config();
  kavio::util::SystemClock clock;
  try {
    if (call == "packet") return chat::harness::packet(con, cfg, clock, req);
    if (call == "enforce") return chat::harness::enforce(con, cfg, clock, req);
    if (call == "preflight") return chat::harness::preflight(con, cfg, clock, req);
    return chat::harness::record(con, clock, req);
  } catch (const kavio::util::ValueError& e) {
    // The verification calls report a bad request as a ValueError with this exact text. It is
    // matched by its words to give exit 2, so changing the text on one side alone would turn the
    // code into 1. Other value errors pass through.
    if (std::string(e.what()) == "malformed request") throw Malformed{"malformed request"};
    throw;
  }
}

// The exact result text: integers beyond 64 bits are written in full.
std::string harness_compute(const ordered_json& req) {
  const auto& source = harness_field(req, "source", &ordered_json::is_string);
  auto data = req.find("data");
  if (data == req.end()) throw Malformed{"field data"};
  try {
    return calc::compute(source.get_ref<const std::string&>(), *data).result_text();
  } catch (const calc::BudgetExceeded& e) {
    return kavio::util::json_text(ordered_json{{"error", "BudgetExceeded"}, {"message", e.what()}},
                                  kavio::util::JsonForm::Compact, kavio::util::NonAscii::Keep);
  } catch (const calc::InvalidCode& e) {
    return kavio::util::json_text(ordered_json{{"error", "InvalidCode"}, {"message", e.what()}},
                                  kavio::util::JsonForm::Compact, kavio::util::NonAscii::Keep);
  }
}

ordered_json harness_code(const ordered_json& req) {
  const std::string name = harness_field(req, "name", &ordered_json::is_string).get<std::string>();
  const ordered_json args = req.contains("arguments") ? req["arguments"] : ordered_json::object();
  std::optional<ordered_json> provenance;
  // A null provenance that is present is passed on as null, which is not the same as leaving the
  // field out.
  if (auto it = req.find("provenance"); it != req.end()) provenance = *it;
  chat::code_tools::VerifyProvenance verify;
  // Left empty when the field is absent or null, which stands for having no verifier. Given true
  // or false, it becomes a verifier that returns that answer for any proof.
  if (auto it = req.find("verify"); it != req.end() && !it->is_null()) {
    if (!it->is_boolean()) throw Malformed{"field verify"};
    const bool answer = it->get<bool>();
    verify = [answer](const ordered_json&) { return answer; };
  }
  // Opened after the request checks, so a malformed request is reported as such even when there is
  // no usable profile.
  kavio::store::Db con = kavio::store::open_db();
  const ordered_json cfg = kavio::config::load_config();
  kavio::util::SystemClock clock;
  return chat::code_tools::execute(con, cfg, clock, name, args, provenance, verify);
}

// Owner-text times on a fixed clock ("now"), in the given zone.
ordered_json harness_calendar_time(const ordered_json& req) {
  const std::string fn = harness_field(req, "fn", &ordered_json::is_string).get<std::string>();
  // The configuration is built here from the request and holds nothing but the zone, so these
  // answers do not depend on a profile.
  const ordered_json cfg = {{"timezone", req.contains("timezone") ? req["timezone"] : ordered_json("Europe/London")}};
  // A missing argument becomes null and is left for the called function to judge. The key is
  // tested first because operator[] on a const object must not be given an absent key.
  auto arg = [&](const char* key) { return req.contains(key) ? req[key] : ordered_json(); };
  kavio::util::Instant now = kavio::util::SystemClock().now();
  // Without the field the real time is used. Once the field is present it must be a readable time:
  // null or a number is refused and does not fall back to the real time, which would make a test
  // pass or fail by the hour.
  if (req.contains("now")) {
    const auto at = req["now"].is_string() ? kavio::util::parse_iso_instant(req["now"].get<std::string>(), false)
                                           : std::nullopt;
    if (!at) throw Malformed{"field now"};
    now = *at;
  }
  // Frozen, so everything resolved in this run is measured from one instant.
  const kavio::util::FixedClock clock(now);
  namespace ct = chat::calendar_time;
  if (fn == "spoken") return {{"text", ct::spoken(harness_field(req, "text", &ordered_json::is_string).get<std::string>())}};
  if (fn == "missing") return {{"text", ct::missing(harness_field(req, "reason", &ordered_json::is_string).get<std::string>())}};
  if (fn == "resolve") return ct::resolve(cfg, clock, arg("owner_request"), arg("current_event"));
  if (fn == "resolve_proposed")
    return ct::resolve_proposed(cfg, clock, arg("day"), arg("local_time"), arg("duration_minutes"),
                                arg("duration_basis"), arg("current_event"));
  if (fn == "resolve_stated") {
    std::vector<std::pair<std::string, kavio::util::Instant>> earlier;
    // Each entry is a pair of a text and its time, such as ["ten past", "2025-03-01T10:10:00Z"]. A
    // pair with an unreadable time rejects the whole request, since skipping it would change what
    // later words refer to.
    for (const auto& e : req.contains("earlier") ? req["earlier"] : ordered_json::array()) {
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) throw Malformed{"field earlier"};
      const auto when = kavio::util::parse_iso_instant(e[1].get<std::string>(), false);
      if (!when) throw Malformed{"field earlier"};
      earlier.emplace_back(e[0].get<std::string>(), *when);
    }
    return ct::resolve_stated(cfg, clock, arg("owner_request"), arg("minutes"), earlier, arg("current_event"));
  }
  if (fn == "source_time_fields") {
    // Words that give no time fields are a valid outcome and print as null.
    const auto f = ct::source_time_fields(cfg, clock, harness_field(req, "words", &ordered_json::is_string).get<std::string>());
    return f ? *f : ordered_json();
  }
  throw Malformed{"field fn"};
}

// The calendar and durable work tools against the profile's database.
ordered_json harness_tool_call(const std::string& call, const ordered_json& req) {
  kavio::store::Db con = kavio::store::open_db();
  const ordered_json cfg = kavio::config::load_config();
  kavio::util::SystemClock clock;
  const std::string name = harness_field(req, "name", &ordered_json::is_string).get<std::string>();
  const ordered_json args = req.contains("arguments") ? req["arguments"] : ordered_json::object();
  // The request key and the selection go on as raw JSON, null when absent, so the tool and not
  // this helper decides on their type.
  const ordered_json key = req.contains("request_key") ? req["request_key"] : ordered_json();
  // An owner request that is missing or not a string becomes empty text here and is not refused as
  // malformed.
  const std::string owner = req.contains("owner_request") && req["owner_request"].is_string()
                                ? req["owner_request"].get<std::string>()
                                : std::string();
  const ordered_json selection = req.contains("selection") ? req["selection"] : ordered_json();
  if (call == "durable_work") return chat::durable_work_tools::execute(con, cfg, clock, name, args, key, owner, selection);
  // Handled by name before the ordinary calendar dispatch, and null when nothing is recovered. The
  // durable work call has already returned by then, so the name has no special meaning there.
  if (name == "recover_create") {
    const auto r = chat::calendar_tools::recover_create(con, cfg, clock, key, args, owner);
    return r ? *r : ordered_json();
  }
  return chat::calendar_tools::execute(con, cfg, clock, name, args, key, owner, selection);
}

// The plan tools against the profile's database: one execute, or the
// change view of one revision.
ordered_json harness_plan(const ordered_json& req) {
  kavio::store::Db con = kavio::store::open_db();
  const ordered_json cfg = kavio::config::load_config();
  kavio::util::SystemClock clock;
  // The mere presence of revision_id picks the change view. The tool fields such as name and
  // arguments are then not looked at.
  if (req.contains("revision_id")) {
    const auto& id = harness_field(req, "revision_id", &ordered_json::is_number_integer);
    // Unlike the other flags this one is lenient: anything except a literal true counts as false
    // without a complaint.
    const bool aliased = req.contains("aliased") && req["aliased"] == true;
    const auto view = chat::plan_tools::change_display(con, id.get<std::int64_t>(), &cfg, &clock, aliased);
    return view ? *view : ordered_json();
  }
  const std::string name = harness_field(req, "name", &ordered_json::is_string).get<std::string>();
  const ordered_json args = req.contains("arguments") ? req["arguments"] : ordered_json::object();
  const ordered_json key = req.contains("request_key") ? req["request_key"] : ordered_json();
  const std::string owner = req.contains("owner_request") && req["owner_request"].is_string()
                                ? req["owner_request"].get<std::string>()
                                : std::string();
  // The default is an empty object here, where the calendar and durable work calls pass null.
  const ordered_json selection = req.contains("selection") ? req["selection"] : ordered_json::object();
  return chat::plan_tools::execute(con, cfg, clock, name, args, key, owner, selection);
}

// The memory tools against the profile's database: the function's named
// arguments beside `name`.
ordered_json harness_memory(const ordered_json& req) {
  kavio::store::Db con = kavio::store::open_db();
  const ordered_json cfg = kavio::config::load_config();
  kavio::util::SystemClock clock;
  const std::string name = harness_field(req, "name", &ordered_json::is_string).get<std::string>();
  // Keeps three outcomes apart: absent or null gives none, text gives itself, and any other type
  // is refused. Callers that need plain text turn none into "" themselves, while the module stays
  // optional.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!req.contains(key) || req[key].is_null()) return std::nullopt;
    if (!req[key].is_string()) throw Malformed{std::string("field ") + key};
    return req[key].get<std::string>();
  };
  auto flag = [&](const char* key) {
    if (!req.contains(key) || req[key].is_null()) return false;
    if (!req[key].is_boolean()) throw Malformed{std::string("field ") + key};
    return req[key].get<bool>();
  };
  if (name == "brief") return chat::memory_tools::brief(con, cfg, clock, text("question").value_or(""), text("module"));
  // Prints an array in every case, so a query without a match gives [] and not null.
  if (name == "protected_matches") {
    ordered_json out = ordered_json::array();
    for (const auto& m : chat::memory_tools::protected_matches(con, cfg, clock, req.value("query", ordered_json()),
                                                               req.value("owner_quote", ordered_json())))
      out.push_back(chat::memory_tools::protected_match_json(m));
    return out;
  }
  // The first two names have returned by now, so what remains must be one of the two real tools.
  // Refusing others here makes a mistyped name a malformed request before the call is filled in.
  if (name != "memory_search" && name != "memory_remember") throw Malformed{"field name"};
  chat::memory_tools::Call call;
  call.owner_request = text("owner_request").value_or("");
  call.request_key = text("request_key").value_or("");
  call.module = text("module");
  call.tainted = flag("tainted");
  call.local = flag("local");
  if (req.contains("selected_memory_id") && !req["selected_memory_id"].is_null()) {
    const auto& id = req["selected_memory_id"];
    if (!id.is_number_integer() || id.is_boolean()) throw Malformed{"field selected_memory_id"};
    call.selected_memory_id = id.get<std::int64_t>();
  }
  // Copied as it stands, whatever its type. When absent, the default of the Call stays in force.
  if (req.contains("authority")) call.authority = req["authority"];
  const ordered_json args = req.contains("arguments") ? req["arguments"] : ordered_json::object();
  return chat::memory_tools::execute(con, cfg, clock, name, args, call);
}

// The owner plan authority, the write tools and the progress words.
ordered_json harness_work(const std::string& call, const ordered_json& req) {
  auto value = [&](const char* key) { return req.contains(key) ? req[key] : ordered_json(); };
  // Authorize and progress work from the request alone and return before the database is opened,
  // so they can run where no profile exists.
  if (call == "authorize") return chat::work_tools::authorize_owner_plan(value("plan"), value("owner_request"));
  if (call == "progress") {
    const auto& status = harness_field(req, "status", &ordered_json::is_string);
    // A value that is not a string is treated like no update at all.
    std::optional<std::string> update;
    if (req.contains("completed_update") && req["completed_update"].is_string())
      update = req["completed_update"].get<std::string>();
    return {{"text", chat::progress::progress_words(status.get<std::string>(), value("steps"), update)}};
  }
  kavio::store::Db con = kavio::store::open_db();
  const ordered_json cfg = kavio::config::load_config();
  kavio::util::SystemClock clock;
  const std::string name = harness_field(req, "name", &ordered_json::is_string).get<std::string>();
  const ordered_json args = req.contains("arguments") ? req["arguments"] : ordered_json::object();
  if (call == "web") {
    // Stays an empty function when the request has no table, and is passed on that way.
    kavio::net::public_page::Resolver resolve;
    if (req.contains("resolve")) {
      const ordered_json& table = req["resolve"];
      if (!table.is_object()) throw Malformed{"field resolve"};
      // The whole table is checked before use, so the resolver below can convert each address
      // without a type error in the middle of a fetch.
      for (const auto& [host, list] : table.items()) {
        if (!list.is_array()) throw Malformed{"field resolve"};
        for (const auto& a : list)
          if (!a.is_string()) throw Malformed{"field resolve"};
      }
      // Holds its own copy of the table, so it does not depend on the request staying alive. A
      // host that is not listed resolves to no address; it does not fall through to a real lookup,
      // which keeps a test inside its table.
      resolve = [table](const std::string& host) {
        std::vector<std::string> out;
        if (table.contains(host))
          for (const auto& a : table[host]) out.push_back(a.get<std::string>());
        return out;
      };
    }
    return chat::web_tools::execute(con, cfg, clock, name, args, value("request_key"), value("owner_request"),
                                    value("selection"), value("search_receipt"), resolve);
  }
  return chat::work_tools::execute(con, cfg, clock, name, args, value("request_key"), value("owner_request"),
                                   value("selection"));
}

ordered_json harness_make_room(const ordered_json& req) {
  static const char* const known[] = {"agenda_id", "title", "start", "end", "source_ref", "place",
                                      "kind", "skip_event", "needs", "deduction"};
  // An unknown key is refused and named, so a misspelt optional field such as "need" gives "field
  // need" instead of being ignored in a call that writes.
  for (const auto& [k, v] : req.items())
    if (std::find(std::begin(known), std::end(known), k) == std::end(known)) throw Malformed{"field " + k};
  namespace pr = kavio::agenda::plan_rework;
  pr::Stated c;
  const auto& id = harness_field(req, "agenda_id", &ordered_json::is_number_integer);
  c.title = harness_field(req, "title", &ordered_json::is_string).get<std::string>();
  c.source_ref = harness_field(req, "source_ref", &ordered_json::is_string).get<std::string>();
  auto instant = [&](const char* key) {
    auto t = kavio::util::read_iso_instant(harness_field(req, key, &ordered_json::is_string).get<std::string>());
    if (!t) throw Malformed{std::string("field ") + key};
    return *t;
  };
  c.start = instant("start");
  c.end = instant("end");
  // The end must lie after the start: 10:00 to 10:00 is refused like 10:00 to 09:00. The title and
  // the source reference must not be empty, which the type checks above would let through.
  if (c.title.empty() || c.source_ref.empty() || c.end <= c.start) throw Malformed{"commitment"};
  // Null counts as absent and gives the fallback, while an empty string is kept. For kind and
  // deduction that means "" fails the check of allowed values.
  auto text = [&](const char* key, const std::string& fallback) {
    auto it = req.find(key);
    if (it == req.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw Malformed{std::string("field ") + key};
    return it->get<std::string>();
  };
  c.place = text("place", "");
  c.kind = text("kind", "intention");
  if (c.kind != "intention" && c.kind != "anchor") throw Malformed{"field kind"};
  if (auto it = req.find("skip_event"); it != req.end() && !it->is_null()) {
    if (!it->is_string()) throw Malformed{"field skip_event"};
    c.skip_event = it->get<std::string>();
  }
  const std::string deduction = text("deduction", "ok");
  if (deduction != "ok" && deduction != "unavailable") throw Malformed{"field deduction"};
  std::vector<ordered_json> needs;
  if (auto it = req.find("needs"); it != req.end() && !it->is_null()) {
    if (!it->is_array()) throw Malformed{"field needs"};
    for (const auto& n : *it) {
      // Both ends are included: 5 and 240 pass, 4 and 241 do not, and 30.5 fails as no integer. An
      // accepted need is passed on whole, together with its other keys.
      if (!n.is_object() || !n.contains("minutes") || !n["minutes"].is_number_integer() ||
          n["minutes"].get<long long>() < 5 || n["minutes"].get<long long>() > 240)
        throw Malformed{"field needs"};
      needs.push_back(n);
    }
  }
  kavio::store::Db con = kavio::store::open_db();
  const ordered_json cfg = kavio::config::load_config();
  kavio::util::SystemClock clock;
  // Checked ahead of the transaction, so an unknown agenda is reported as a malformed request and
  // no write is begun.
  if (!con.scalar_int("SELECT 1 FROM agendas WHERE id = ?", {id.get<std::int64_t>()})) throw Malformed{"no such agenda"};
  // Stands outside the try, so when the transaction cannot start there is no rollback of one that
  // never began.
  con.begin_immediate();
  try {
    ordered_json out = pr::make_room(con, cfg, clock, id.get<std::int64_t>(), c, needs, deduction);
    // The commit is inside the try and before the return: if it fails, the changes are rolled back
    // and no result is printed for work that was not kept.
    con.commit();
    return out;
  } catch (...) {
    con.rollback();
    throw;
  }
}

}  // namespace

// Narration over the owner's words, for a fresh request that heads its own
// outcome.
ordered_json harness_narration(const ordered_json& req) {
  namespace tn = chat::talk_narration;
  const std::string fn = harness_field(req, "fn", &ordered_json::is_string).get<std::string>();
  const std::string question = harness_field(req, "question", &ordered_json::is_string).get<std::string>();
  // Derived from the question alone. The branch for original_words and the one for bind_sentence
  // use nothing else, so both return before the profile is opened.
  const ordered_json words = tn::original_words(question);
  if (fn == "original_words") return words;
  if (fn == "bind_sentence") {
    const auto b = tn::bind_sentence(harness_field(req, "sentence", &ordered_json::is_string).get<std::string>(), words);
    if (!b) return nullptr;
    return {{"role", b->role}, {"premises", b->premises}};
  }
  kavio::store::Db con = kavio::store::open_db();
  const ordered_json cfg = kavio::config::load_config();
  // A random part in the id gives each run a request of its own, so repeated runs with the same
  // question are not taken for one request.
  const tn::Request request{"harness-" + kavio::util::random_hex(16), question};
  if (fn == "bind") {
    auto intent = req.find("intent");
    // The intent has to be present but may have any type. Binding judges it, and an intent it does
    // not accept prints as null with exit code 0.
    if (intent == req.end()) throw Malformed{"field intent"};
    const auto choice = tn::bind(con, request, words, *intent, chat::chat_operator::permission_signature(con, cfg));
    return choice ? *choice : ordered_json(nullptr);
  }
  if (fn == "compose_recommendation") {
    auto rec = req.find("recommendation");
    if (rec == req.end()) throw Malformed{"field recommendation"};
    // Fixed answers for the two callbacks that compose_recommendation takes. They share one type,
    // so swapping them in the call would still compile.
    const auto yes = [] { return true; };
    const auto no = [] { return false; };
    const auto out = tn::compose_recommendation(con, words, *rec, yes, no);
    return {{"text", out.text}, {"partial", out.partial}, {"cited", out.cited}};
  }
  throw Malformed{"field fn"};
}

// Exactly one command word is accepted, and the request comes from standard input. Standard output
// gets a line on success alone, while complaints go to standard error, so a script can parse the
// output without filtering it.
int kavio::assistant::harness::main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kavio-harness inspect|read|general|refs|packet|enforce|preflight|record|compute|code|calendar_time|calendar|durable_work|memory|plan|authorize|work|web|progress|make_room|narration < request.json\n");
    return 2;
  }
  const std::string call = argv[1];
  // Reads to the end of the input before anything is parsed, so a caller that leaves the pipe open
  // makes the run wait here.
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  ordered_json answer;
  try {
    const auto req = kavio::util::try_parse_strict_json(input);
    // Text that is not strict JSON and valid JSON that is no object, such as [1], are refused
    // together. The helpers may then look up keys without testing for an object.
    if (!req || !req->is_object()) throw Malformed{"request must be one JSON object"};
    if (call == "inspect") answer = harness_inspect(*req);
    else if (call == "read" || call == "general" || call == "refs") answer = harness_profile_call(call, *req);
    else if (call == "compute") {
      // Printed directly, because the result is already JSON text. Parsing it into the answer
      // would lose digits of integers beyond 64 bits.
      std::cout << harness_compute(*req) << "\n";
      return 0;
    } else if (call == "code") answer = harness_code(*req);
    else if (call == "calendar_time") answer = harness_calendar_time(*req);
    else if (call == "calendar" || call == "durable_work") answer = harness_tool_call(call, *req);
    else if (call == "memory") answer = harness_memory(*req);
    else if (call == "plan") answer = harness_plan(*req);
    else if (call == "authorize" || call == "work" || call == "web" || call == "progress") answer = harness_work(call, *req);
    else if (call == "make_room") answer = harness_make_room(*req);
    else if (call == "narration") answer = harness_narration(*req);
    else if (call == "packet" || call == "enforce" || call == "preflight" || call == "record")
      answer = harness_verification_call(call, *req);
    else throw Malformed{"unknown call"};
  } catch (const Malformed& m) {
    // Needs a handler of its own, since the one below does not match Malformed. It names the field
    // at fault and ends with 2, which tells a bad request apart from a failed run.
    std::fprintf(stderr, "kavio-harness: malformed request: %s\n", m.why.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavio-harness: %s\n", e.what());
    return 1;
  }
  std::cout << kavio::util::json_text(answer, kavio::util::JsonForm::Compact, kavio::util::NonAscii::Keep) << "\n";
  return 0;
}
