// What the assistant understands, how it works with the owner and how it
// reaches them.
#include <algorithm>
#include <chrono>

#include "actions/policy.hpp"
#include "capabilities/cfg_read.hpp"
#include "capabilities/checks.hpp"
#include "capabilities/doctor.hpp"
#include "capabilities/check_seams.hpp"
#include "deliver/channels.hpp"
#include "scheduler/scheduler.hpp"
#include "store/db.hpp"
#include "util/iso_time.hpp"
#include "voice/availability.hpp"

namespace kavio::capabilities::checks {

using nlohmann::ordered_json;

namespace {

// Every row in this file starts here with only its key and label set. Any field a check then
// leaves alone keeps the default of Capability, so a branch that omits healthy or owner is relying
// on that default.
Capability row(const std::string& key, const std::string& label) {
  Capability c;
  c.key = key;
  c.label = label;
  return c;
}

// Of the machine's missing packages, those that `half` needs, and the
// install that brings them.
void name_missing(Capability& c, const ordered_json& missing, const std::vector<std::string>& half) {
  // An absent or malformed package list leaves the row as it was. The loop below also skips
  // entries that are not strings, so the get call cannot throw on them.
  if (!missing.is_array()) return;
  for (const auto& name : missing)
    if (name.is_string() && std::find(half.begin(), half.end(), name.get<std::string>()) != half.end())
      c.missing_here.push_back(name.get<std::string>());
  // A component can be missing without belonging to this half of the voice pack. In that case
  // brings_it stays unset rather than offering an install command with no packages in it.
  if (c.missing_here.empty()) return;
  std::string list, install = "apt-get install";
  for (std::size_t i = 0; i < c.missing_here.size(); ++i) {
    // The separator depends on position: nothing before the first name, " and " before the last, a
    // comma otherwise. Three names read "a, b and c", two read "a and b", and one stands alone.
    // The install command takes the same names in the same order, separated by spaces.
    list += (i == 0 ? "" : i + 1 == c.missing_here.size() ? " and " : ", ") + c.missing_here[i];
    install += " " + c.missing_here[i];
  }
  c.brings_it = "Installing " + list + " on this machine brings it (" + install + "), then run the checks again.";
}

// The voice-pack shape; `half` names the packages this row needs.
Capability voice_cap(const std::string& key, const std::string& label, bool ready, const ordered_json& missing,
                     const std::string& meaning, const std::string& fallback, const std::vector<std::string>& half) {
  // One flag decides the whole row: ready sets configured, active and healthy together, and
  // component_missing is its opposite. The row is marked optional either way.
  Capability c = row(key, label);
  c.configured = ready;
  c.active = ready;
  c.healthy = ready;
  c.component_missing = !ready;
  c.optional = true;
  if (ready) {
    c.evidence = "ready in the Window";
    c.meaning = meaning;
    return c;
  }
  c.evidence = "the voice pack is not installed in this build";
  // This counts the machine's whole missing list, not just the packages in half. With five missing
  // and two of them needed here, the evidence says 5 while missing_here holds 2.
  if (missing.is_array() && !missing.empty()) c.evidence += " (" + std::to_string(static_cast<long long>(missing.size())) + " component(s) missing)";
  c.meaning = "This build ships without the voice pack, so nothing here can run.";
  c.fallback = fallback;
  c.still_works = fallback;
  c.route = R_VOICE_PACK;
  name_missing(c, missing, half);
  return c;
}

// Notifications carried by the paired companion: its newest paired phone.
Capability companion_notifications(store::Db& con, const ProbeContext& ctx) {
  // Pairing decides configured and active; health is then judged from the newest paired phone
  // alone. The result is a plain true or false once a phone is paired, never unknown, unlike the
  // rows that rest on a scheduled job.
  Capability c = row("notifications", "Phone notifications");
  c.route = R_PHONE;
  const auto pair = con.query_one(
      "SELECT last_seen_at, last_error FROM companion_pairs WHERE state = 'paired' "
      "ORDER BY last_seen_at DESC LIMIT 1");
  if (!pair) {
    c.configured = false;
    c.active = false;
    c.switchable = true;
    c.evidence = "no phone paired";
    c.meaning = "Connect the Kavio companion to receive reminders and reply.";
    c.still_works = "Your plan and conversation remain available on this Mac.";
    return c;
  }
  const auto seen = util::read_iso_instant(pair->opt_text("last_seen_at").value_or(""));
  // A phone counts as recent only if its timestamp parses, is not in the future and is at most 24
  // hours old. One seen 23 hours ago passes and one seen 25 hours ago does not. A recent phone
  // with a recorded last_error is still unhealthy.
  const bool recent = seen && *seen <= ctx.now && ctx.now - *seen <= std::chrono::hours(24);
  const bool healthy = recent && pair->opt_text("last_error").value_or("").empty();
  // The receipts are counted over the whole table, not for the phone selected above, and they
  // appear only in the evidence. They have no say in health.
  const long long receipts =
      count(con, "SELECT COUNT(*) FROM companion_delivery_receipts WHERE state IN ('installed', 'responded')");
  c.configured = true;
  c.active = true;
  c.healthy = healthy;
  c.evidence = std::to_string(receipts) + " reminder receipts; " + (healthy ? "phone reachable" : "phone needs attention");
  c.meaning = "Kavio and your phone exchange encrypted messages.";
  c.still_works = "Reminders already saved on your phone can still fire offline.";
  return c;
}

bool flag_of(const ordered_json& map, const char* key) {
  // The order of these tests matters: contains must pass before the const lookup, because indexing
  // a const json object with an absent key is not allowed. A missing key or a value that is not an
  // object therefore reads as false.
  return map.is_object() && map.contains(key) && util::truthy(map[key]);
}

}  // namespace

// Any one message source is enough for this row to count as configured; without one it returns
// early and the learning loop is not judged. With a source, the health of the "messages" job picks
// the wording, and the profile counts only fill in the evidence.
std::vector<Capability> social(store::Db& con, const ordered_json& cfg, const ProbeContext& ctx) {
  const bool source = mail_configured(cfg) || doctor::_is_whatsapp_enabled(con, cfg) || signal_configured(cfg);
  const long long n = count(con, "SELECT COUNT(*) FROM relationship_profiles");
  const long long confirmed = count(con, "SELECT COUNT(*) FROM relationship_profiles WHERE user_confirmed = 1");
  const auto newest = age_of(ctx, con.scalar_text("SELECT MAX(updated_at) FROM relationship_profiles"));
  // The last argument is an age limit in minutes, as the named constants passed in other checks
  // show, so this loop gets three hours. The call returns a three-way health value and a phrase
  // for the evidence.
  const auto [healthy, run] = _job_health(con, ctx, "messages", 180);
  if (!source) {
    Capability c = row("social", "Knowing who is who");
    c.configured = false;
    c.active = false;
    c.evidence = "needs a message source first";
    c.route = R_SENSES;
    c.meaning = "Kavio has no messages to learn from, so who matters to you is unknown.";
    c.still_works = "Anyone you name in conversation is still remembered.";
    return {c};
  }
  Capability c = row("social", "Knowing who is who");
  c.configured = true;
  c.active = _job_loaded(ctx, "com.quendo.messages");
  c.healthy = healthy;
  c.evidence = std::to_string(n) + " relationship profile(s) learned, " + std::to_string(confirmed) + " confirmed" +
               (newest ? ", newest " + *newest : std::string()) + "; learning loop " + run;
  // Health has three states, and the two tests are not interchangeable. Comparing with Tri(false)
  // matches a known failure, while !healthy is true only when the optional is empty, meaning
  // nothing is known yet. A held false does not satisfy !healthy, so it cannot slip into the
  // waiting branch.
  if (healthy == Tri(false)) {
    c.owner = Owner::KAVIO;
    c.route = R_RECHECK;
    c.meaning = "The loop that learns who is who has stopped running.";
    c.still_works = n > 0 ? "The " + std::to_string(n) + " profile(s) already learned are still used." : "";
  } else if (!healthy) {
    c.owner = Owner::TIME;
    c.route = R_RECHECK;
    c.verified_by = "the next message read";
    c.meaning = "A message source is connected and the learning loop has not run yet.";
  } else {
    c.route = R_RECHECK;
    c.meaning = "Kavio is learning who is who from your messages.";
  }
  return {c};
}

// The row is always configured, since it needs no setting or source, and the configuration
// argument is ignored. Its state follows the nightly "graph-sync" job, which curiosity() reads
// too, so one stopped job shows up in both rows.
std::vector<Capability> graph(store::Db& con, const ordered_json&, const ProbeContext& ctx) {
  const long long nodes = count(con, "SELECT COUNT(*) FROM graph_nodes");
  const long long edges = count(con, "SELECT COUNT(*) FROM graph_edges");
  const long long memories = count(con, "SELECT COUNT(*) FROM memory_items");
  const auto [healthy, run] = _job_health(con, ctx, "graph-sync", NIGHTLY_JOB_MAX_AGE_MINUTES);
  Capability c = row("graph", "Memory and knowledge graph");
  c.configured = true;
  c.active = _job_loaded(ctx, "com.quendo.graph");
  c.healthy = healthy;
  c.evidence = std::to_string(nodes) + " thing(s), " + std::to_string(edges) + " connection(s), " + std::to_string(memories) +
               " durable memories; " + run;
  // This sentence is built before the branches because two of them use it: as still_works when the
  // job has stopped, and as the opening of the meaning when it has not run yet.
  const std::string kept = "The " + std::to_string(memories) + " durable memory(s) remain available to answers. The " +
                           std::to_string(nodes) +
                           " graph thing(s) remain inspectable and supply bounded connected context or learning "
                           "questions when a named consumer requests them.";
  if (healthy == Tri(false)) {
    c.still_works = kept;
    c.owner = Owner::KAVIO;
    c.route = R_SELF;
    c.meaning = "The nightly job that grows Kavio's memory has stopped running.";
  } else if (!healthy) {
    c.verified_by = "tonight's memory sync";
    c.owner = Owner::TIME;
    c.meaning = kept + " The nightly job that refreshes those bounded uses has not run yet.";
  } else {
    c.meaning = "Kavio keeps the inspectable graph current for bounded connected context and learning questions.";
  }
  return {c};
}

// Permission is looked at before job health. With asking switched off, the row explains the switch
// even if the nightly job has stopped, and the job's state is then visible only through healthy
// and the evidence.
std::vector<Capability> curiosity(store::Db& con, const ordered_json& cfg, const ProbeContext& ctx) {
  const long long open = count(con, "SELECT COUNT(*) FROM learning_questions WHERE status = 'open'");
  // Resolved means any status other than 'open', so a question that was dropped under some other
  // status is counted here together with the answered ones.
  const long long resolved = count(con, "SELECT COUNT(*) FROM learning_questions WHERE status <> 'open'");
  const bool surfacing = cfg_flag(cfg, {"presence", "surface_learning_questions"}, false);
  const auto [healthy, run] = _job_health(con, ctx, "graph-sync", NIGHTLY_JOB_MAX_AGE_MINUTES);
  Capability c = row("curiosity", "Curiosity about your life");
  c.configured = true;
  c.permitted = surfacing;
  c.active = _job_loaded(ctx, "com.quendo.graph");
  c.healthy = healthy;
  c.switchable = !surfacing;
  c.evidence = std::to_string(open) + " open question(s), " + std::to_string(resolved) + " resolved; " +
               (surfacing ? "Kavio asks proactively" : "Kavio only asks when you open the Window") + "; " + run;
  if (!surfacing) {
    c.route = R_CURIOSITY_ON;
    c.meaning = "Kavio is holding questions instead of raising them.";
    c.still_works = open > 0 ? std::to_string(open) + " open question(s) are waiting in the Window whenever you want them."
                             : "Kavio keeps collecting questions.";
  } else if (healthy == Tri(false)) {
    c.owner = Owner::KAVIO;
    c.route = R_QUESTIONS;
    c.meaning = "The nightly job that forms questions has stopped running.";
    c.still_works = open > 0 ? std::to_string(open) + " existing question(s) can still be answered." : "";
  } else if (!healthy) {
    c.verified_by = "tonight's memory sync";
    c.owner = Owner::TIME;
    c.meaning = "Kavio is set to ask, and the nightly job has not run yet.";
  } else {
    c.meaning = "Kavio raises one worthwhile question at a time, inside the attention budget.";
  }
  return {c};
}

std::vector<Capability> agenda(store::Db& con, const ordered_json& cfg, const ProbeContext& ctx) {
  // Agendas are stored by local date, so the instant is moved into the configured zone before the
  // time of day is cut off. At 02:30 UTC on the 5th, a zone five hours behind is still at 21:30 on
  // the 4th, and the 4th is the day looked up.
  const auto local = util::to_local(ctx.now, scheduler::zone_of(cfg));
  const auto day = std::chrono::floor<std::chrono::days>(local.wall);
  const std::chrono::year_month_day ymd{day};
  char today[16];
  // The zero padding has to match the text stored in local_date, because the queries compare
  // strings. A four-digit year gives ten characters plus the terminator, which fits the 16-byte
  // buffer.
  std::snprintf(today, sizeof today, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  const long long accepted =
      count(con, "SELECT COUNT(*) FROM agendas WHERE local_date = ? AND status = 'accepted'", {std::string(today)});
  const long long drafted =
      count(con, "SELECT COUNT(*) FROM agendas WHERE local_date = ? AND status = 'draft'", {std::string(today)});
  const auto [job, run] = _job_health(con, ctx, "presence", PRESENCE_JOB_MAX_AGE_MINUTES);
  // Supervision needs an accepted plan, presence switched on and a job not known to be unloaded.
  // Comparing with != Tri(false) lets an unknown load state count as running; only a definite no
  // turns it off.
  const bool supervising = accepted > 0 && cfg_flag(cfg, {"presence", "enabled"}, true) &&
                           _job_loaded(ctx, "com.quendo.presence") != Tri(false);
  Capability c = row("agenda", "Day supervision");
  c.configured = true;
  c.active = supervising;
  // Without an accepted plan there is nothing for the loop to watch, so health is left unknown
  // instead of borrowing the job's. A stopped loop is then reported through degraded_resources in
  // the branches below.
  c.healthy = accepted > 0 ? job : std::nullopt;
  c.idle = drafted > 0 && accepted == 0;
  c.evidence = accepted > 0   ? "today's agenda is accepted; " + run
               : drafted > 0 ? "today's plan is drafted, not accepted yet; " + run
                             : "no plan for today at all; " + run;
  const bool job_false = job == Tri(false);
  // The plan is settled before the job. A draft on its own waits for the owner, no plan at all is
  // Kavio's to put right, and only an accepted plan lets the loop's health choose the wording. If
  // a draft and an accepted agenda both exist for today, the accepted one wins.
  if (drafted > 0 && accepted == 0) {
    c.route = R_AGENDA;
    c.owner = Owner::USER;
    if (job_false) c.degraded_resources = {"the 15-minute supervision loop"};
    c.meaning = "Today's plan is drafted and waiting for you to accept it, so there is nothing to supervise yet.";
    c.still_works = "The drafted plan is visible and can be changed or accepted.";
  } else if (accepted == 0) {
    c.route = R_SELF;
    c.owner = Owner::KAVIO;
    if (job_false) c.degraded_resources = {"the 15-minute supervision loop"};
    c.meaning = "There is no plan for today at all, and there is always supposed to be one.";
    c.still_works = "Kavio is still tracking your calendar, promises and messages.";
  } else if (job_false) {
    c.owner = Owner::KAVIO;
    c.route = R_SELF;
    c.meaning = "Today's plan is accepted but the loop that watches it has stopped running.";
    c.still_works = "The accepted plan is unchanged and still visible.";
  } else if (!job) {
    c.verified_by = "the next 15-minute check";
    c.owner = Owner::TIME;
    c.meaning = "Today's plan is accepted and the supervision loop has not reported yet.";
  } else {
    c.meaning = "Kavio is watching today's plan against what is actually happening.";
  }
  return {c};
}

std::vector<Capability> presence(store::Db& con, const ordered_json& cfg, const ProbeContext& ctx) {
  // Presence counts as on when the setting is absent, the opposite default to
  // surface_learning_questions and to the voice switch.
  const bool enabled = cfg_flag(cfg, {"presence", "enabled"}, true);
  const auto [job, run] = _job_health(con, ctx, "presence", PRESENCE_JOB_MAX_AGE_MINUTES);
  const auto last = age_of(ctx, store::kv_get(con, "presence.last_checkin"));
  Capability c = row("presence", "Reaching out unprompted");
  // The evidence is written before the switch is checked, so a row that is turned off still shows
  // the last check-in and the state of the loop.
  c.evidence = (last ? "last check-in " + *last + "; " : std::string("no check-in recorded yet; ")) + "loop " + run;
  c.configured = true;
  if (!enabled) {
    c.permitted = false;
    c.active = false;
    c.switchable = true;
    c.route = R_PRESENCE_ON;
    c.meaning = "Kavio never starts a conversation and waits for you.";
    c.still_works =
        "Everything you ask Kavio directly still works, and the morning brief and evening triage still arrive.";
    return {c};
  }
  c.permitted = true;
  c.active = _job_loaded(ctx, "com.quendo.presence");
  c.healthy = job;
  if (job == Tri(false)) {
    c.owner = Owner::KAVIO;
    c.route = R_SELF;
    c.meaning = "The check-in loop has stopped running.";
    c.still_works = "Anything you ask Kavio directly still works.";
  } else if (!job) {
    c.verified_by = "the next 15-minute check";
    c.owner = Owner::TIME;
    c.meaning = "Check-ins are on and the loop has not reported yet.";
  } else {
    c.meaning = "Kavio checks in unprompted, inside the attention budget and quiet hours.";
  }
  return {c};
}

// This row has no scheduled job to consult; everything comes from the agency switch and the outbox
// counts. The switch is tested first, so with agency off any failures appear only in the evidence.
std::vector<Capability> actions(store::Db& con, const ordered_json&, const ProbeContext&) {
  const bool agency = actions::policy::agency_enabled(con);
  const long long x = count(con, "SELECT COUNT(*) FROM action_outbox WHERE status = 'executed'");
  const long long p = count(con, "SELECT COUNT(*) FROM action_outbox WHERE status IN ('draft', 'proposed', 'approved')");
  const long long f = count(con, "SELECT COUNT(*) FROM action_outbox WHERE status = 'failed'");
  const long long autos = count(con, "SELECT COUNT(*) FROM action_policies WHERE mode = 'auto'");
  Capability c = row("actions", "Doing things with your say-so");
  c.evidence = std::to_string(x) + " done, " + std::to_string(p) + " awaiting a decision, " + std::to_string(f) + " failed; " + std::to_string(autos) +
               " scope(s) on auto";
  c.configured = true;
  if (!agency) {
    c.permitted = false;
    c.active = false;
    c.route = R_AGENCY;
    c.meaning = "Kavio may propose things to do in the outside world but may not carry any of them out.";
    c.still_works = p > 0 ? "The " + std::to_string(p) + " waiting proposal(s) are kept, and Kavio still tells you what it would do."
                          : "Kavio still tells you what it would do.";
    return {c};
  }
  c.permitted = true;
  c.active = true;
  if (f > 0) {
    c.healthy = false;
    c.partial = true;
    // Proposals still waiting were never attempted, so they stay out of the total. With 8
    // executed, 2 failed and 5 waiting, this reads "2 of 10 attempted action(s)".
    c.degraded_resources = {std::to_string(f) + " of " + std::to_string(x + f) + " attempted action(s)"};
    c.owner = Owner::USER;
    c.route = R_AGENCY;
    c.meaning = "Some of the actions attempted did not go through.";
    c.still_works = std::to_string(x) + " completed, and every proposal still needs your tap before it runs.";
  } else if (x + p + f == 0) {
    // With nothing executed, waiting or failed there is no proof either way, so healthy is left
    // unset and the row waits for a first action.
    c.verified_by = "the first action you approve";
    c.owner = Owner::TIME;
    c.meaning = "Kavio may act with your say-so and has not been asked to do anything yet.";
  } else {
    c.healthy = true;
    c.meaning = "Kavio carries out what you approve, and nothing you have not.";
  }
  return {c};
}

std::vector<Capability> notifications(store::Db& con, const ordered_json& cfg, const ProbeContext& ctx) {
  Capability c = row("notifications", "Phone notifications");
  // Any channel other than ntfy is handed to the companion check, and the row begun above is
  // dropped. Everything below this line concerns ntfy only.
  if (deliver::read_delivery_settings(cfg).channel != "ntfy") return {companion_notifications(con, ctx)};
  if (cfg_text(cfg, {"ntfy", "topic"}).empty()) {
    c.configured = false;
    c.active = false;
    c.switchable = true;
    c.evidence = "no delivery channel connected";
    c.meaning = "Nothing currently carries reminders to your phone.";
    c.still_works = "Your plan and conversation remain available on this Mac.";
    c.route = R_PHONE;
    return {c};
  }
  const auto last = con.scalar_text("SELECT MAX(ts) FROM recommendations WHERE delivered = 1");
  const std::optional<util::Instant> last_at = util::read_iso_instant(last.value_or(""));  // none for no row
  // Sending is proved by a past delivery, not by a test message. The latest delivered
  // recommendation must fall within the allowed number of days; no delivery, or a timestamp that
  // cannot be read, counts as not fresh.
  const bool fresh = last_at && ctx.now - *last_at <= std::chrono::hours(24 * DELIVERY_VERIFIED_WITHIN_DAYS);
  auto [ret, run] = _job_health(con, ctx, "feedback-poll", INGEST_JOB_MAX_AGE_MINUTES);
  std::string channel_words = "return channel " + run;
  // The heartbeat is consulted only when the job record says nothing. A definite true or false
  // from the job stands, and the words are replaced along with the value so that the evidence
  // names the source actually used.
  if (!ret) {
    const Beat b = _beat(ctx, "feedback");
    ret = b.healthy;
    channel_words = "return channel " + b.evidence;
  }
  c.label = "Phone and watch notifications";
  c.configured = true;
  c.active = true;
  // Health covers the outgoing direction alone and is either true or unknown. A broken return
  // channel does not lower it; that is expressed through partial and degraded_resources instead.
  c.healthy = fresh ? Tri(true) : std::nullopt;
  const auto age = last_at ? std::optional<std::string>(doctor::ago(std::chrono::duration<double>(ctx.now - *last_at).count()))
                           : std::nullopt;
  c.evidence = (age ? "last delivered " + *age + "; " : std::string("nothing delivered yet; ")) + channel_words;
  if (last_at) c.last_success = util::iso_utc(*last_at);
  c.freshness = age;
  if (ret == Tri(false)) {
    c.partial = true;
    c.degraded_resources = {"the return channel that reads your taps"};
    c.meaning = "Notifications go out, but replies from the watch are not returning to Kavio.";
    c.still_works = "Notifications still arrive; answer in the Window.";
    c.fallback = "Answer in the Window instead of on the watch.";
    c.owner = Owner::KAVIO;
    c.route = R_SELF;
  } else if (fresh) {
    c.meaning = "Notifications reach your phone and watch, and taps return.";
  } else {
    c.meaning = "The retained channel is configured but has no recent delivery.";
    c.verified_by = "the next notification sent";
    c.owner = Owner::TIME;
    c.still_works = "Everything sent is also shown in the Window.";
  }
  return {c};
}

// Speaking and listening are separate rows because either half of the voice pack can be installed
// without the other. Speaking is also checked against the engine's runtime record, while listening
// rests on its flag alone.
std::vector<Capability> voice(store::Db&, const ordered_json&, const ProbeContext& ctx) {
  const ordered_json missing = ctx.voice.is_object() && ctx.voice.contains("missing") ? ctx.voice["missing"] : ordered_json::array();
  const bool tts = flag_of(ctx.voice, "tts"), stt = flag_of(ctx.voice, "stt");
  const std::string out_fallback = "Every reply is still written in the Window.";
  const std::string out_meaning = "Replies can be read out loud in the Window.";
  Capability out;
  if (!tts) {
    out = voice_cap("voice_out", "Speaking out loud", false, missing, out_meaning, out_fallback,
                    voice::speaking_packages());
  } else {
    // With no runtime record this stays a json null, the guarded read below gives an empty word,
    // and the row ends in the last branch as installed but not yet run.
    const ordered_json rt = ctx.tts_runtime ? *ctx.tts_runtime : ordered_json();
    // The runtime's record: {"readiness": ..., "failure_code": ... or null}.
    const std::string word = rt.is_object() && rt.contains("readiness") && rt["readiness"].is_string()
                                 ? rt["readiness"].get<std::string>()
                                 : std::string();
    // Installed packages are not enough to call speech healthy: the runtime itself must report
    // "ready". A failure gives healthy false with partial set, and any other word leaves health
    // unset.
    if (word == "ready") {
      out = voice_cap("voice_out", "Speaking out loud", true, missing, out_meaning, out_fallback,
                      voice::speaking_packages());
    } else if (word == "failed") {
      out = row("voice_out", "Speaking out loud");
      out.configured = true;
      out.active = true;
      out.healthy = false;
      out.partial = true;
      out.optional = true;
      // failure_code may be null, so its type is checked before it is read. Null, absent or any
      // code other than "synthesis_failed" is described as a warm-up failure.
      const std::string code =
          rt.contains("failure_code") && rt["failure_code"].is_string() ? rt["failure_code"].get<std::string>() : "";
      out.evidence = code == "synthesis_failed" ? "local speech synthesis failed" : "local voice warm-up failed";
      out.degraded_resources = {"local voice engine"};
      out.meaning = "Local speech failed its last attempt. Kavio will try it again when a reply is read aloud.";
      out.still_works = "Replies remain written, and the Window can use the system voice after a failed local attempt.";
      out.fallback = "The system voice can read the reply after local speech fails.";
      out.verified_by = "the next requested spoken reply";
      out.owner = Owner::KAVIO;
    } else {
      const bool warming = word == "warming";
      out = row("voice_out", "Speaking out loud");
      out.configured = true;
      out.active = true;
      out.optional = true;
      out.evidence = warming ? "local voice engine is warming" : "voice pack installed; local speech has not run yet";
      out.meaning = warming ? "The local voice engine is starting."
                            : "The voice pack is installed and awaits its first successful local synthesis.";
      out.still_works = out_fallback;
      out.fallback = out_fallback;
      out.verified_by = "the first successful local reply playback";
      out.owner = Owner::TIME;
    }
  }
  Capability in = voice_cap("voice_in", "Listening", stt, missing, "You can talk to Kavio in the Window instead of typing.",
                            "Typing works exactly the same.", voice::listening_packages());
  return {out, in};
}

std::vector<Capability> ambient_voice(store::Db&, const ordered_json& cfg, const ProbeContext& ctx) {
  Capability c = row("ambient_voice", "Speaking up unprompted");
  c.configured = true;
  // The owner's switch comes before the speech engine, and it is off when unset. Someone who never
  // asked for this is told about the switch, not about missing packages.
  if (!cfg_flag(cfg, {"voice", "enabled"}, false)) {
    c.permitted = false;
    c.active = false;
    c.switchable = true;
    c.optional = true;
    c.route = R_VOICE_ON;
    c.evidence = "Kavio never speaks unless you ask";
    c.meaning = "Kavio stays silent unless you start the conversation.";
    c.still_works = "Notifications and the written Window still reach you.";
    return {c};
  }
  // Here the owner has switched speech on but no engine is present, so the row is permitted yet
  // inactive. It is the one outcome of this check that does not set optional.
  if (!flag_of(ctx.voice, "tts")) {
    c.permitted = true;
    c.active = false;
    c.component_missing = true;
    c.owner = Owner::USER;
    c.fallback = "Notifications carry anything that would have been said.";
    c.route = R_VOICE_PACK;
    c.evidence = "switched on, but this build carries no speech engine";
    c.meaning = "You asked Kavio to speak up, but this build ships without the voice pack, so it cannot.";
    c.still_works = "The same interruptions arrive as notifications and in the Window instead.";
    // Only the speaking packages are passed, so a missing listening component is not named in this
    // row.
    if (ctx.voice.is_object() && ctx.voice.contains("missing"))
      name_missing(c, ctx.voice["missing"], voice::speaking_packages());
    return {c};
  }
  c.permitted = true;
  c.active = true;
  c.healthy = true;
  c.optional = true;
  c.evidence = "Kavio may speak up within the budget and hours";
  c.meaning = "Kavio can speak up unprompted, inside the voice hours and daily voice budget.";
  return {c};
}

}  // namespace kavio::capabilities::checks
