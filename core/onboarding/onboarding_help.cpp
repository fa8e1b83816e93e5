/*
 * Saves the owner's first request for help as a thread instruction and works out how far it has
 * come. save checks the payload, refuses a reused request key whose content differs, hands the
 * text to threads::instruct, stores the resulting id under KEY and returns a fresh snapshot.
 * snapshot finds the instruction through that pointer, then consults the responsibility, the
 * drafts and the daily allowance in turn, and a later source can override the state an earlier one
 * set.
 */
#include "onboarding/onboarding_help.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "llm/managed_limit.hpp"
#include "modules/catalog.hpp"
#include "preparation/documents.hpp"
#include "privacy/model_errors.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "threads/threads.hpp"
#include "util/errors.hpp"

namespace kavio::onboarding::onboarding_help {

namespace {

using Json = nlohmann::ordered_json;
using store::Db;

// Accepts 8 to 80 ASCII letters, digits, "_" or "-": "first-help" passes, "help" is too short. The
// type test comes first because get_ref throws on a value that is not a string.
bool identity_ok(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() < 8 || s.size() > 80) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// No stored value, broken JSON or a value that is not a list all give an empty result. Parsing
// with exceptions off yields a discarded value, which fails the is_array test.
std::vector<std::string> thread_modules(Db& con, std::int64_t node) {
  std::vector<std::string> out;
  const auto raw = con.scalar_text("SELECT modules FROM thread_preferences WHERE source_node_id = ?", {node});
  if (!raw) return out;
  const Json list = Json::parse(*raw, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& m : list)
    if (m.is_string()) out.push_back(m.get<std::string>());
  return out;
}

Json enabled_modules(Db& con) {
  Json out = Json::array();
  for (const auto& m : modules::catalog(con))
    if (m.enabled) out.push_back({{"id", m.id}, {"label", m.label}, {"color", m.color}});
  return out;
}

// Follows the pointer under KEY first. If it does not parse to an integer, or its row is gone, the
// search by key prefix takes over.
std::optional<store::Row> current_instruction(Db& con) {
  const char* cols = "SELECT id, source_node_id, body, consumed_at FROM thread_instructions ";
  if (const auto raw = store::kv_get(con, KEY)) {
    const Json id = Json::parse(*raw, nullptr, false);
    if (id.is_number_integer())
      if (auto row = con.query_one(std::string(cols) + "WHERE id = ?", {id.get<std::int64_t>()})) return row;
  }
  // A bad or missing pointer: the newest first-help instruction.
  return con.query_one(std::string(cols) + "WHERE substr(request_key, 1, ?) = ? ORDER BY id DESC LIMIT 1",
                       {static_cast<std::int64_t>(std::string(PREFIX).size()), PREFIX});
}

// Strictly later than now: 23:30 UTC gives the midnight half an hour away, and exactly 00:00 gives
// the one a full day later.
std::string next_utc_midnight(util::Instant now) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  return util::iso_utc(util::Instant(day + std::chrono::days(1)));
}

}  // namespace

Json snapshot(Db& con, const Json& cfg, const util::Clock& clock) {
  Json snap{{"modules", enabled_modules(con)},
            {"instruction", nullptr},
            {"result", nullptr},
            {"can_finish", false},
            {"work", {{"state", "none"}, {"detail", DETAIL_NONE}, {"reset_at", nullptr}}}};
  const auto ins = current_instruction(con);
  // With no instruction the caller still gets every key, with the module list filled and the work
  // state "none".
  if (!ins) return snap;
  const std::int64_t node = ins->get_int("source_node_id");
  const auto prefs = thread_modules(con, node);
  std::string state = ins->is_null("consumed_at") ? "queued" : "working";
  std::string detail = DETAIL_WAITING;
  // Only the newest responsibility of the thread counts. Without one, the state rests on
  // consumed_at alone.
  if (const auto c = con.query_one("SELECT state FROM responsibilities WHERE source_node_id = ? ORDER BY id DESC LIMIT 1",
                                   {node})) {
    const std::string s = c->opt_text("state").value_or("");
    if (s == "waiting_owner") {
      state = "needs_input";
      detail = DETAIL_REVIEW;
    } else if (s == "blocked" || s == "cancelled" || s == "done") {
      // "done" lands here too, since a finished responsibility does not by itself prove there is a
      // result to show; a matching draft below still turns the state to "ready".
      state = "blocked";
      detail = DETAIL_BLOCKED;
    } else {
      detail = DETAIL_CONSIDERING;
    }
  }
  Json result = nullptr;
  const Json listing = preparation::listing(con, clock, node);
  for (const auto& d : listing.value("drafts", Json::array())) {
    // The first draft that meets all four conditions is taken. A missing stale flag counts as
    // stale, and work_state is read as Json so that a null compares unequal instead of throwing.
    if (d.value("disposition", "") == "draft" && d.value("stale", true) == false &&
        d.value("work_state", Json()) == "waiting_owner" && d.value("presentation", "") == "document") {
      result = {{"id", d["id"]}, {"title", d["title"]}, {"body", d["body"]}, {"kind", d["kind"]}};
      break;
    }
  }
  Json reset_at = nullptr;
  // A result in hand outranks a used-up allowance, so the limit is checked only when there is
  // none. Other exceptions from that check are not caught here.
  if (!result.is_null()) {
    state = "ready";
    detail = DETAIL_READY;
  } else {
    try {
      llm::managed_limit::check(con, cfg, &clock);
    } catch (const privacy::DailyAllowanceExceeded&) {
      state = "blocked";
      detail = DETAIL_ALLOWANCE;
      reset_at = next_utc_midnight(clock.now());
    }
  }
  // The body is rehydrated before it is returned, and of the thread's modules only the first is
  // reported, or null if there are none.
  snap["instruction"] = {{"id", ins->get_int("id")},
                         {"node_id", node},
                         {"text", privacy::rehydrate(con, ins->opt_text("body").value_or(""))},
                         {"module", prefs.empty() ? Json(nullptr) : Json(prefs[0])},
                         {"status", state}};
  snap["result"] = result;
  snap["can_finish"] = !result.is_null();
  snap["work"] = {{"state", state}, {"detail", detail}, {"reset_at", reset_at}};
  return snap;
}

Json save(Db& con, const Json& cfg, const util::Clock& clock, const Json& payload) {
  // Exactly three entries plus the three required names means no extra key can slip in. It also
  // guarantees the lookups below find their keys, which the const operator[] needs.
  if (!payload.is_object() || payload.size() != 3 || !payload.contains("text") || !payload.contains("module") ||
      !payload.contains("request_key"))
    throw util::ValueError(BAD_SHAPE);
  if (!identity_ok(payload["request_key"])) throw util::ValueError(BAD_IDENTITY);
  const Json& module = payload["module"];
  const auto enabled = modules::enabled_ids(con);
  if (!module.is_string() || std::find(enabled.begin(), enabled.end(), module.get<std::string>()) == enabled.end())
    throw util::ValueError(BAD_MODULE);
  // The prefix keeps these keys apart from other instructions and lets current_instruction find
  // them when the pointer is unusable.
  const std::string request_key = std::string(PREFIX) + payload["request_key"].get<std::string>();
  // Repeating a request with the same key, text and module passes through, while a changed text or
  // module is refused. Text is compared stripped and rehydrated, so "Call school " matches a
  // stored "Call school".
  if (const auto prior = con.query_one("SELECT source_node_id, body FROM thread_instructions WHERE request_key = ?",
                                       {request_key})) {
    const auto prefs = thread_modules(con, prior->get_int("source_node_id"));
    const bool same_text =
        payload["text"].is_string() &&
        privacy::strip(payload["text"].get<std::string>()) ==
            privacy::strip(privacy::rehydrate(con, prior->opt_text("body").value_or("")));
    if (!same_text || std::find(prefs.begin(), prefs.end(), module.get<std::string>()) == prefs.end())
      throw util::ValueError(CHANGED);
  }
  const Json made = threads::instruct(
      con, clock, Json{{"request_key", request_key}, {"text", payload["text"]}, {"module", module}});
  try {
    // The id is kept as bare digits, such as 42, which current_instruction parses back as a JSON
    // integer.
    store::kv_set(con, KEY, std::to_string(made["id"].get<std::int64_t>()));
    con.commit();
  } catch (...) {
    if (con.in_transaction()) con.rollback();
    throw;
  }
  return snapshot(con, cfg, clock);
}

}  // namespace kavio::onboarding::onboarding_help
