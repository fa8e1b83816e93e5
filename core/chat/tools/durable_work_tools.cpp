/*
 * Turns a named tool call into one operation on parked document work and answers with a status,
 * data and evidence refs. Control passes through fixed gates: the id in the arguments must equal
 * the id in the host's selection, the changing tools must carry the owner's authority, and times
 * must parse and be in order before parked_work is called. The row that comes back goes through
 * one receipt builder, which checks a finished result against the current documents before
 * reporting it. No state is kept here between calls.
 */
#include "chat/tools/durable_work_tools.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "preparation/documents.hpp"
#include "privacy/text.hpp"
#include "responsibility/parked_work.hpp"
#include "responsibility/responsibility_work.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"

namespace kavio::chat::durable_work_tools {

using nlohmann::ordered_json;
using tool_protocol::ToolResult;

namespace {

constexpr const char* SELECT_WORK = "Select the intended work";
constexpr const char* INTENT = "Explicit owner intent is required";
constexpr const char* BAD_ARGS = "Invalid work arguments";
constexpr const char* TYPED = "Supply a typed timestamp with its UTC offset";
constexpr const char* ORDER = "Wake and deadline must be future times, in that order";

ToolResult dw_rejected(const std::string& reason) { return {{"status", "rejected"}, {"reason", reason}}; }

// The JSON library keeps integers and floats apart, so 5 passes while 5.0 and "5" do not.
bool dw_whole(const ordered_json& v) { return v.is_number_integer() && !v.is_boolean(); }

// An ISO 8601 instant with a "T" and an offset, at most 35 characters.
std::optional<util::Instant> dw_instant(const ordered_json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string s = v.get<std::string>();
  // The length test comes before the parser, so overlong text is not parsed. A bare date has no
  // "T" and gives nullopt, which execute reports as TYPED.
  if (s.size() > 35 || s.find('T') == std::string::npos) return std::nullopt;
  return util::parse_iso_instant(s, false);
}

// The field may hold an object or the JSON text of one. Parsing runs with exceptions off, so
// malformed text gives a discarded value that fails is_object. Each miss ends as an empty object,
// which lets callers look up keys without a null check.
ordered_json dw_json_field(const ordered_json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return ordered_json::object();
  const auto& v = row[key];
  if (v.is_object()) return v;
  if (v.is_string()) {
    auto parsed = ordered_json::parse(v.get<std::string>(), nullptr, false);
    if (parsed.is_object()) return parsed;
  }
  return ordered_json::object();
}

// The status starts as the stored state and is adjusted only in the answer. "done" survives only
// when the recorded artifact is still the current one; otherwise it becomes "used" or "stale".
ToolResult dw_receipt(store::Db& con, const util::Clock& clock, const ordered_json& item) {
  const std::int64_t work_id = item["id"].get<std::int64_t>();
  const auto case_record = parked_work::case_for(con, item);
  // Without a case record this is false and the dereference after && is not reached.
  const bool basis = case_record && parked_work::basis_current(con, clock, item, *case_record);
  const ordered_json result = dw_json_field(item, "result");
  std::string status = util::optional_text(item, "state").value_or("");
  std::optional<ordered_json> artifact;   // {id, ref}
  const auto wanted = util::optional_int(result, "artifact_id");
  if (status == "done" && case_record && wanted) {
    if (basis) {
      const auto art = responsibility_work::current_artifact(con, clock, *case_record);
      // Having some current artifact is not enough. If the work recorded artifact 7 and the case
      // now has 9, this leaves artifact empty and the check for a used document follows.
      if (art && util::optional_int(*art, "artifact_id") == wanted)
        artifact = ordered_json{{"id", *wanted}, {"ref", "prepared_draft:" + std::to_string(*wanted)}};
    }
    // This also runs when basis is false. The case's own result must name the same draft as saved
    // before a used document is looked up, and the id then reported is the used document's,
    // falling back to the recorded one.
    if (!artifact) {
      const ordered_json case_result = dw_json_field(*case_record, "result");
      if (case_result.value("receipt", std::string()) == "artifact_saved" &&
          util::optional_int(case_result, "draft_id") == wanted) {
        const ordered_json expected = result.contains("artifact_version") ? result["artifact_version"] : ordered_json();
        if (const auto used = preparation::current_used_document(con, clock, *case_record, *wanted, expected)) {
          status = "used";
          const auto id = util::optional_int(*used, "id").value_or(*wanted);
          artifact = ordered_json{{"id", id}, {"ref", "prepared_draft:" + std::to_string(id)}};
        }
      }
    }
  }
  std::string reason = result.value("reason", std::string());
  ordered_json reason_json = result.contains("reason") ? result["reason"] : ordered_json();
  // This also catches done rows that have no case record or no artifact_id. The stored reason is
  // replaced, so such a receipt carries "prepared_output_changed" and a null artifact_id.
  if (status == "done" && !artifact) {
    status = "stale";
    reason_json = "prepared_output_changed";
  }
  // Only a block set by the owner's parking is shown as "parked"; work blocked for another reason
  // keeps "blocked".
  if (status == "blocked" &&
      util::optional_text(item, "waiting_reason") == std::optional<std::string>("parked_by_owner"))
    status = "parked";
  ordered_json data = {{"work_id", work_id},
                       {"deadline", item.value("due_at", ordered_json())},
                       {"wake_at", item.value("wake_at", ordered_json())},
                       {"wake_condition", item.value("wake_condition", ordered_json())},
                       {"reason", reason_json},
                       {"artifact_id", artifact ? (*artifact)["id"] : ordered_json()}};
  // The node is named only while the basis holds, so the key can be absent from data, unlike the
  // others, which are present with null.
  if (basis && case_record) data["node_id"] = case_record->value("source_node_id", ordered_json());
  ordered_json refs = ordered_json::array({"work_item:" + std::to_string(work_id)});
  if (artifact) refs.push_back((*artifact)["ref"]);
  return {{"status", status}, {"data", data}, {"evidence_refs", refs}};
}

ordered_json dw_spec(const char* name, const char* description, ordered_json properties, ordered_json required) {
  return {{"name", name},
          {"description", description},
          {"parameters",
           {{"type", "object"}, {"properties", properties}, {"required", required}, {"additionalProperties", false}}}};
}

}  // namespace

std::vector<tool_protocol::ToolSpec> catalogue() {
  const ordered_json id = {{"type", "integer"}, {"minimum", 1}};
  const ordered_json instant = {{"type", "string"}, {"format", "date-time"}, {"maxLength", 35}};
  // A brace list of plain strings becomes a JSON array and a list of key and value pairs becomes
  // an object, so required stays an array even with one name.
  const std::vector<ordered_json> specs = {
      dw_spec("work_park", "Park selected local document work until the supplied time or an explicit resume.",
              {{"responsibility_id", id}, {"wake_at", instant}, {"deadline", instant}},
              {"responsibility_id", "deadline"}),
      dw_spec("work_prepare", "Queue preparation of the selected admitted local document.",
              {{"responsibility_id", id}, {"deadline", instant}}, {"responsibility_id"}),
      dw_spec("work_resume", "Release the selected parked document to the existing background lane.", {{"work_id", id}},
              {"work_id"}),
      dw_spec("work_status", "Read the selected parked work's state and any verified result.", {{"work_id", id}},
              {"work_id"}),
  };
  std::vector<tool_protocol::ToolSpec> out;
  for (const auto& s : specs) out.push_back(tool_protocol::tool_spec_from_json(s));
  return out;
}

ToolResult execute(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& name,
                   const ordered_json& args, const ordered_json& request_key, const std::string& owner_request,
                   const ordered_json& selection) {
  (void)cfg;
  // The host's selection names the one piece of work.
  if (!args.is_object() || !selection.is_object()) return dw_rejected(SELECT_WORK);
  const bool by_case = name == "work_park" || name == "work_prepare";
  const char* arg_key = by_case ? "responsibility_id" : "work_id";
  const char* sel_key = by_case ? "durable_work_responsibility_id" : "durable_work_id";
  // The type test must precede get, which throws on a string, because this code stands outside the
  // try block. Arguments naming 5 against a selection of 6 are refused here.
  if (!args.contains(arg_key) || !dw_whole(args[arg_key]) || args[arg_key].get<std::int64_t>() < 1 ||
      !selection.contains(sel_key) || !dw_whole(selection[sel_key]) || selection[sel_key] != args[arg_key])
    return dw_rejected(SELECT_WORK);
  // An unknown name is handled as a work_id tool up to this point, so it gets this answer only if
  // its work_id matched the selection.
  if (!by_case && name != "work_resume" && name != "work_status") return dw_rejected("Unknown work tool");
  // The changing tools need the turn's owner plan authority.
  if (name != "work_status") {
    // Missing selection keys default to null and fail the comparison. Each later test is joined
    // with &&, so one failure settles the result. The request key must have 8 to 100 bytes.
    bool authorised = selection.value("authority_source", ordered_json()) == "source_free_owner_plan";
    const auto tools = selection.value("authorized_tools", ordered_json());
    authorised = authorised && tools.is_array() && std::find(tools.begin(), tools.end(), name) != tools.end();
    authorised = authorised && !privacy::strip(owner_request).empty();
    authorised = authorised && request_key.is_string() && request_key.get<std::string>().size() >= 8 &&
                 request_key.get<std::string>().size() <= 100;
    if (!authorised) return dw_rejected(INTENT);
  }
  const std::int64_t id = args[arg_key].get<std::int64_t>();
  try {
    ordered_json item;
    if (by_case) {
      // Only work_park takes wake_at, so work_prepare with a wake time is refused instead of
      // having it ignored.
      for (const auto& [k, v] : args.items())
        if (k != "responsibility_id" && k != "deadline" && !(name == "work_park" && k == "wake_at"))
          return dw_rejected(BAD_ARGS);
      if (name == "work_park" && !args.contains("deadline")) return dw_rejected(BAD_ARGS);
      // The clock is read once, so the default deadline and the order test below use the same
      // moment.
      const util::Instant now = clock.now();
      std::optional<util::Instant> deadline, wake;
      if (args.contains("deadline")) {
        deadline = dw_instant(args["deadline"]);
        if (!deadline) return dw_rejected(TYPED);
      } else {
        // Only work_prepare gets here, since work_park without a deadline has already been
        // refused.
        deadline = now + std::chrono::hours(24);
      }
      if (args.contains("wake_at")) {
        wake = dw_instant(args["wake_at"]);
        if (!wake) return dw_rejected(TYPED);
      }
      // The bounds are strict. With now at 10:00 and a deadline of 12:00, a wake at 11:00 passes,
      // while 10:00 and 12:00 are both refused.
      if (*deadline <= now || (wake && (*wake <= now || *wake >= *deadline))) return dw_rejected(ORDER);
      // The version selected by the host goes along with the id. Both times are written again as
      // UTC text, so admit does not see the caller's offset.
      const auto version = selection.value("durable_work_responsibility_version", ordered_json());
      item = parked_work::admit(con, clock, id, version.is_string() ? version.get<std::string>() : std::string(),
                                request_key.get<std::string>(),
                                wake ? std::optional<std::string>(util::iso_utc(*wake)) : std::nullopt,
                                util::iso_utc(*deadline), name == "work_park");
    } else {
      // work_id is already known to be present, so a size of one proves that there is no other
      // argument.
      if (args.size() != 1) return dw_rejected(BAD_ARGS);
      if (name == "work_resume") {
        item = parked_work::resume(con, clock, id);
      } else {
        const auto got = parked_work::get(con, id);
        if (!got) return dw_rejected(parked_work::UNAVAILABLE);
        item = *got;
      }
    }
    // dw_receipt reads the id without checking for it, so a row lacking one has to stop here.
    if (!item.is_object() || !item.contains("id")) return dw_rejected(parked_work::UNAVAILABLE);
    return dw_receipt(con, clock, item);
  } catch (const util::ValueError& e) {
    // The error's own text becomes the reason. Other exception types pass through to the caller.
    return dw_rejected(e.what());
  }
}

}  // namespace kavio::chat::durable_work_tools
