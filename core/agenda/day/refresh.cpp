/*
 * Decides whether a refresh needs a model call and makes at most one, guarded by a JSON lease row
 * stored under LEASE_KEY. run reconciles the plans first and answers at once, without touching the
 * lease, when neither a planning retry nor a connectivity probe is due. Otherwise _claim marks the
 * row working under a fresh token, run makes the call, and _finish marks the row done if that
 * token is still in it. The finished row stays behind as the cooldown record for its scope.
 */
#include "agenda/day/refresh.hpp"

#include <chrono>

#include "agenda/tomorrow/day_draft.hpp"
#include "agenda/tomorrow/planning_refresh.hpp"
#include "llm/gateway.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/iso_time.hpp"
#include "util/json_values.hpp"

namespace kavio::agenda::refresh {

namespace tw = tomorrow_work;

namespace {

// The context is read for needs_context alone, so callers may pass null with other statuses. A
// status not listed here gets the closing sentence.
const char* message_of(const std::string& status, const Json& context) {
  if (status == "checked") return "Current status and day have been reread.";
  if (status == "busy") return "A model check is already under way.";
  if (status == "planned") return "Tomorrow's draft has new work to review.";
  if (status == "needs_context") {
    const bool question = context.is_object() && context.contains("question") && !context["question"].is_null() &&
                          !(context["question"].is_string() && context["question"].get<std::string>().empty());
    return question ? "I checked tomorrow's draft and have a question for you."
                    : "I checked tomorrow's draft, but found no supported activity to add.";
  }
  if (status == "provider_available") return "The configured model answered the connectivity check.";
  if (status == "provider_unavailable") return "The configured model still is not answering.";
  if (status == "changed") return "The planning case changed during Refresh. Its current state is shown below.";
  if (status == "failed") return "Planning could not finish. The saved draft remains available.";
  return "Planning still could not make a safe change. The saved draft remains available.";
}

bool good(const std::string& status) {
  return status == "planned" || status == "needs_context" || status == "provider_available";
}

// A missing, unparsable or non-object row reads as an empty object. It then has no working or done
// state to refuse a claim with, so a damaged row cannot block refreshes.
Json read_lease(store::Db& con) {
  auto raw = store::kv_get(con, LEASE_KEY);
  if (!raw) return Json::object();
  try {
    Json j = Json::parse(*raw);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return Json::object();
}

Json the_context(store::Db& con, const Json& cfg, const util::Clock& clock) {
  return tw::public_context(tw::get_context(con, clock, std::nullopt, &cfg));
}

}  // namespace

bool body_accepted(std::string_view body) { return body.empty() || body == "{}"; }

// Takes the lease or explains the refusal: either token or refusal is filled. The read and the
// write share one immediate transaction, so two presses cannot both find the row free. The
// connection must have no transaction open on entry.
Claim _claim(store::Db& con, const util::Clock& clock, const std::string& scope) {
  const auto now = clock.now();
  Claim out;
  con.begin_immediate();
  try {
    const Json lease = read_lease(con);
    const std::string state = util::text_of(lease, "state");
    const auto started = util::read_iso_instant(util::text_of(lease, "started_at"));
    // An unreadable start time yields an age equal to the full lease, which the strict comparison
    // below treats as expired. For a lease started at 12:00:00, a claim at 12:09:59 is busy and
    // one at 12:10:00 takes over.
    const auto age = started ? now - *started : std::chrono::microseconds(std::chrono::minutes(LEASE_MINUTES));
    if (state == "working" && age < std::chrono::minutes(LEASE_MINUTES)) {
      con.commit();
      out.refusal = Json{{"ok", false}, {"status", "busy"}, {"message", message_of("busy", nullptr)}};
      return out;
    }
    // The cooldown holds per scope: retry:7 finished 30 seconds ago refuses another retry:7, while
    // retry:8 or a probe goes ahead. From 45 seconds on the same check may run again.
    if (state == "done" && util::text_of(lease, "scope") == scope) {
      const auto finished = util::read_iso_instant(util::text_of(lease, "finished_at"));
      if (finished && now - *finished < std::chrono::seconds(COOLDOWN_SECONDS)) {
        con.commit();
        const std::string earlier = util::text_of(lease, "status");
        const std::string message = util::text_of(lease, "message");
        // ok repeats the earlier outcome although the status says recent, so a failed check is not
        // reported as a success during the cooldown.
        out.refusal = Json{{"ok", good(earlier)},
                           {"status", "recent"},
                           {"message", message.empty() ? "That check just finished. The current state is shown below."
                                                       : message}};
        return out;
      }
    }
    // The token tells this claim from a later one that takes over after expiry; _finish compares
    // it before writing.
    const std::string token = util::random_hex(32);
    Json fresh = Json::object();
    fresh["state"] = "working";
    fresh["scope"] = scope;
    fresh["token"] = token;
    fresh["started_at"] = util::iso_utc(now);
    store::kv_set(con, LEASE_KEY, fresh.dump());
    con.commit();
    out.token = token;
    return out;
  } catch (...) {
    con.rollback();
    throw;
  }
}

void _finish(store::Db& con, const util::Clock& clock, const std::string& token, const std::string& status,
             const std::string& message) {
  // The model call may have left a transaction open, and a second BEGIN inside it would fail.
  if (con.in_transaction()) con.rollback();
  con.begin_immediate();
  try {
    Json lease = read_lease(con);
    if (util::text_of(lease, "token") != token) {
      con.commit();   // taken over meanwhile: that claim owns the row now
      return;
    }
    lease["state"] = "done";
    lease["finished_at"] = util::iso_utc(clock.now());
    lease["status"] = status;
    lease["message"] = message;
    // Without its token the row can no longer match, so a second _finish for the same claim
    // changes nothing.
    lease.erase("token");
    store::kv_set(con, LEASE_KEY, lease.dump());
    con.commit();
  } catch (...) {
    con.rollback();
    throw;
  }
}

Json run(store::Db& con, const Json& cfg, const util::Clock& clock, const Seams& seams) {
  // 1-3.
  planning_refresh::reconcile(con, cfg, clock);
  if (con.in_transaction()) con.commit();
  auto snapshot = [&] { return seams.snapshot ? seams.snapshot(con, cfg, clock) : Json::object(); };
  Json capabilities = snapshot();
  const Json view = tw::get_context(con, clock, std::nullopt, &cfg);
  bool retry_due = false;
  if (view.is_object()) {
    const std::string state = view.value("state", "");
    retry_due = tw::can_retry(con, clock, view) &&
                (state == "blocked" || state == "pending" || state == "working" || state == "waiting_owner");
  }
  bool probe_due = false;
  std::string model_name;
  if (auto m = cfg.find("model"); m != cfg.end() && m->is_object() && m->contains("name") && (*m)["name"].is_string())
    model_name = (*m)["name"].get<std::string>();
  // A due retry rules out the probe, which keeps the refresh to one call. The probe needs the
  // newest cloud call to have failed with the model configured now; after a change of model name
  // an old failure no longer counts.
  if (!retry_due && !model_name.empty()) {
    auto last = con.query_one("SELECT ok, model FROM llm_calls WHERE brain = 'cloud' ORDER BY id DESC LIMIT 1");
    probe_due = last && last->get_int("ok") == 0 && last->get_text("model") == model_name;
  }
  Json reply = Json::object();
  reply["ok"] = true;
  reply["status"] = "checked";
  reply["message"] = message_of("checked", nullptr);
  reply["retried"] = false;
  reply["capabilities"] = capabilities;
  reply["plan_context"] = tw::public_context(view);
  if (!retry_due && !probe_due) return reply;
  const std::string scope =
      retry_due ? "retry:" + std::to_string(view.value("case_id", Json(0)).get<std::int64_t>()) : "probe:" + model_name;
  if (con.in_transaction()) con.commit();
  Claim claim = _claim(con, clock, scope);
  if (!claim.token) {
    reply["ok"] = claim.refusal["ok"];
    reply["status"] = claim.refusal["status"];
    reply["message"] = claim.refusal["message"];
    // Read again because the holder of the lease may have changed the plan since view was taken.
    reply["plan_context"] = the_context(con, cfg, clock);
    return reply;
  }
  // 7-8.
  std::string status, message;
  try {
    if (retry_due) {
      reply["retried"] = true;
      // Ordinary failures become a status here and go on to the normal _finish below; what escapes
      // this block reaches the outer handler, which frees the lease and rethrows.
      try {
        tw::RetryOptions opts;
        opts.ask = seams.ask_plan;
        const Json r = tw::retry_planning(con, cfg, clock, tw::public_context(view), opts,
                                          [](store::Db& c, const util::Clock& clk, std::int64_t id, const Json& res) {
                                            return day_draft::persist_plan_result(c, clk, id, res, false);
                                          });
        status = r.value("status", "failed");
        message = message_of(status, the_context(con, cfg, clock));
      } catch (const tw::RetryUnavailable&) {
        if (con.in_transaction()) con.rollback();
        status = "changed";
        message = message_of(status, nullptr);
      } catch (const std::exception&) {
        if (con.in_transaction()) con.rollback();
        status = "failed";
        message = message_of(status, nullptr);
      }
    } else {
      try {
        // The answer text is dropped: returning without an exception is what counts as available.
        if (seams.ask_probe) seams.ask_probe(con, PROBE_SYSTEM, PROBE_USER, cfg);
        else llm::gateway::ask(con, PROBE_SYSTEM, PROBE_USER, cfg, PROBE_PURPOSE, &clock);
        status = "provider_available";
      } catch (const std::exception&) {
        if (con.in_transaction()) con.rollback();
        status = "provider_unavailable";
      }
      message = message_of(status, nullptr);
    }
  } catch (...) {
    // Anything beyond an ordinary failure still frees the lease.
    _finish(con, clock, *claim.token, "failed", INTERRUPTED);
    throw;
  }
  // 9-10.
  _finish(con, clock, *claim.token, status, message);
  reply["ok"] = good(status);
  reply["status"] = status;
  reply["message"] = message;
  reply["capabilities"] = snapshot();
  reply["plan_context"] = the_context(con, cfg, clock);
  return reply;
}

}  // namespace kavio::agenda::refresh
