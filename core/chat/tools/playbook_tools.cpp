/*
 * Binds a playbook save to the owner's literal words and serves stored playbooks as metadata, or
 * with their steps for his own display. A save runs authorize again on the selection and stores
 * what comes back, so a selection his request does not bear out ends as a rejection. A read yields
 * a metadata receipt; replay_permitted recomputes that receipt from the store and compares, and
 * render_local builds on that comparison before it shows steps. The steps themselves are left out
 * of the receipt, which says just whether they can be displayed.
 */
#include "chat/tools/playbook_tools.hpp"

#include <algorithm>
#include <set>

#include "memory/memory.hpp"
#include "memory/playbooks.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

namespace kavio::chat::playbook_tools {

namespace {

namespace pb = memory::playbooks;

// Bytes from 0x80 up count as word bytes, so a multi-byte UTF-8 letter is not split in the middle.
bool pt_word_byte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Runs of word characters joined by single blanks; `blank_underscore` reads
// underscores and hyphens as separators.
std::string pt_words(const std::string& text, bool blank_underscore = false) {
  std::string out, run;
  auto flush = [&] {
    if (run.empty()) return;
    if (!out.empty()) out += ' ';
    out += run;
    run.clear();
  };
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Any non-word byte ends a run, so hyphens separate in both modes and only the underscore
    // depends on the flag: "weekly_review" stays one word by default and becomes "weekly review"
    // with `blank_underscore`.
    if (pt_word_byte(c) && !(blank_underscore && c == '_')) run += ch;
    else flush();
  }
  flush();
  return out;
}

// `needle` occurs in `hay` bounded by non-word characters or the ends.
bool pt_bounded(const std::string& hay, const std::string& needle) {
  if (needle.empty()) return false;
  // The search moves on by one byte after a rejected hit, so a later proper occurrence is still
  // found. For "plan" in "planner plan" the hit at 0 fails on the right side and the hit at 8
  // passes.
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
    const bool left = at == 0 || !pt_word_byte(static_cast<unsigned char>(hay[at - 1]));
    const std::size_t end = at + needle.size();
    const bool right = end == hay.size() || !pt_word_byte(static_cast<unsigned char>(hay[end]));
    if (left && right) return true;
  }
  return false;
}

std::optional<std::int64_t> pt_expected(const Json& selected) {
  if (!selected.contains("expected_memory_id") || selected["expected_memory_id"].is_null()) return std::nullopt;
  return selected["expected_memory_id"].get<std::int64_t>();
}

}  // namespace

tool_protocol::ToolSpec save_tool() {
  return tool_protocol::tool_spec(
      "playbook_save", "Save the standing rule or correction already bound to the owner's literal wording.",
      {{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}, {"additionalProperties", false}});
}

Json authorize(store::Db& con, const std::string& owner_request, const Json& selected) {
  if (!selected.is_object()) return Json();
  // An unknown key voids the whole selection, so nothing outside the four checked fields can ride
  // along.
  for (auto it = selected.begin(); it != selected.end(); ++it)
    if (it.key() != "scope" && it.key() != "steps" && it.key() != "applicability" && it.key() != "expected_memory_id")
      return Json();
  if (!selected.contains("scope") || !selected["scope"].is_string() || !selected.contains("applicability") ||
      !selected["applicability"].is_string() || !selected.contains("steps"))
    return Json();
  const std::string scope = selected["scope"].get<std::string>();
  const std::string applicability = selected["applicability"].get<std::string>();
  if (!pb::is_tag(scope) || !pb::is_tag(applicability)) return Json();
  try {
    // Called for its exception alone: the checked result is dropped, and the steps are returned
    // below as they were given.
    pb::checked_steps(con, selected["steps"]);
  } catch (const util::ValueError&) {
    return Json();
  }
  if (selected.contains("expected_memory_id")) {
    const Json& e = selected["expected_memory_id"];
    if (!e.is_null() && (e.is_boolean() || !e.is_number_integer() || e.get<std::int64_t>() < 1)) return Json();
  }
  // The blanks put around both sides make the substring search a whole-word one: the tag
  // "weekly_review" becomes " weekly review " and is found in " save my weekly review steps ",
  // while "view" would not be.
  const std::string words = " " + pt_words(privacy::casefold(owner_request)) + " ";
  for (const std::string& tag : {scope, applicability})
    if (words.find(" " + pt_words(tag, true) + " ") == std::string::npos) return Json();
  // Request and steps are scrubbed, collapsed and case-folded the same way, so names, spacing and
  // letter case do not decide the match. Every step must then occur in the request, bounded by
  // non-word characters.
  auto folded = [&](const std::string& t) { return privacy::casefold(util::collapse(privacy::scrub(con, t, false))); };
  const std::string text = folded(owner_request);
  for (const auto& s : selected["steps"])
    if (!pt_bounded(text, folded(privacy::strip(s.get<std::string>())))) return Json();
  return Json{{"scope", scope},
              {"applicability", applicability},
              {"steps", selected["steps"]},
              {"expected_memory_id", selected.contains("expected_memory_id") ? selected["expected_memory_id"] : Json()}};
}

tool_protocol::ToolResult save(store::Db& con, const util::Clock& clock, const Json& selection,
                               const std::string& request_key, const std::string& owner_request) {
  // The selection is authorized afresh at save time. A missing `playbook` and a refused one both
  // leave `frozen` null and give the same rejection.
  const Json frozen = selection.is_object() && selection.contains("playbook")
                          ? authorize(con, owner_request, selection["playbook"])
                          : Json();
  if (frozen.is_null())
    return {{"status", "rejected"}, {"data", Json::object()}, {"evidence_refs", Json::array()}, {"reason", SAVE_REQUIRES}};
  try {
    const std::string scope = frozen["scope"].get<std::string>();
    const std::string applicability = frozen["applicability"].get<std::string>();
    const auto id = pb::owner_save(con, clock, scope, applicability, frozen["steps"], owner_request, request_key,
                                   selection, pt_expected(frozen));
    return {{"status", "saved"},
            {"data", {{"memory_id", id}, {"scope", scope}, {"applicability", applicability}, {"action_authority", false}}},
            {"evidence_refs", Json::array()}};
  } catch (const util::ValueError& e) {
    return {{"status", "rejected"}, {"data", Json::object()}, {"evidence_refs", Json::array()}, {"reason", e.what()}};
  }
}

tool_protocol::ToolResult metadata(store::Db& con, const util::Clock& clock, const Json& scope, const Json& applicability) {
  if (!scope.is_string() || !applicability.is_string()) throw util::ValueError(pb::BAD_TAG);
  const Json r = pb::read(con, clock, scope.get<std::string>(), applicability.get<std::string>());
  Json revision = nullptr;
  // The revision is read from the row beside the id, so a receipt also pins the content of the
  // playbook and goes out of date when that revision changes.
  if (r.contains("memory_id"))
    if (const auto row = con.query_one("SELECT * FROM memory_items WHERE id = ?", {r["memory_id"].get<std::int64_t>()}))
      revision = memory::revision(memory::row_from(*row));
  const bool found = r.contains("memory_id");
  return {{"status", found ? "ok" : "missing"},
          {"data",
           {{"scope", scope},
            {"applicability", applicability},
            {"state", r["status"]},
            {"memory_id", found ? r["memory_id"] : Json()},
            {"revision", revision},
            {"local_display", r.contains("steps")},
            {"action_authority", false}}},
          {"evidence_refs", Json::array()},
          {"untrusted", true}};
}

bool replay_permitted(store::Db& con, const Json&, const util::Clock& clock, const Json& receipt) {
  if (!receipt.is_object() || !receipt.contains("data") || !receipt["data"].is_object()) return false;
  const Json& d = receipt["data"];
  if (!d.contains("scope") || !d.contains("applicability")) return false;
  try {
    // The whole data object is compared, so a change in state, id, revision or displayability
    // since the receipt was made refuses the replay. A scope or applicability that is not text
    // makes metadata throw, which also counts as no.
    return metadata(con, clock, d["scope"], d["applicability"])["data"] == d;
  } catch (const util::ValueError&) {
    return false;
  }
}

Json render_local(store::Db& con, const util::Clock& clock, const Json& receipt) {
  if (!replay_permitted(con, Json::object(), clock, receipt) || receipt["data"].value("local_display", false) != true)
    return Json();
  const Json& d = receipt["data"];
  if (!d["memory_id"].is_number_integer()) return Json();
  const auto row = con.query_one("SELECT * FROM memory_items WHERE id = ?", {d["memory_id"].get<std::int64_t>()});
  // The row and then the playbook are read again, and each must still agree with the receipt
  // before steps are turned back into real wording. Any mismatch answers null instead of showing
  // steps under the wrong id.
  if (!row || memory::revision(memory::row_from(*row)) != d["revision"]) return Json();
  const Json r = pb::read(con, clock, d["scope"].get<std::string>(), d["applicability"].get<std::string>());
  if (!r.contains("memory_id") || r["memory_id"] != d["memory_id"] || !r.contains("steps")) return Json();
  Json steps = Json::array();
  for (const auto& s : r["steps"]) steps.push_back(privacy::rehydrate(con, s.get<std::string>()));
  return {{"memory_id", d["memory_id"]},
          {"scope", d["scope"]},
          {"applicability", d["applicability"]},
          {"state", r["status"]},
          {"steps", steps},
          {"action_authority", false}};
}

}  // namespace kavio::chat::playbook_tools
