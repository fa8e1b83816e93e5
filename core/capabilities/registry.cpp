/*
 * Builds one status row per capability by running the registered builders against a common probe
 * context, and keeps the owner's trust grants. The collection takes one clock reading, gathers job
 * labels, heartbeats and voice readiness, runs the builders, then adds trust and platform wording
 * to the finished rows. The shared probe rules answer in three ways: true, false, or none for "not
 * known", and that difference is carried through to the JSON. A row holds loose fields while it is
 * built; its state and outward form are derived from them on demand. Trust written here shows up
 * in the next collection.
 */
#include "capabilities/registry.hpp"

#include <cstdlib>

#include "accounts/source_permissions.hpp"
#include "capabilities/cfg_read.hpp"
#include "capabilities/checks.hpp"
#include "capabilities/doctor.hpp"
#include "capabilities/check_seams.hpp"
#include "store/db.hpp"
#include "util/environment.hpp"
#include "words/platform_words.hpp"
#include "work/work_scheme.hpp"
#include "util/errors.hpp"
#include "util/iso_time.hpp"
#include "util/process.hpp"
#include "voice/availability.hpp"
#include "voice/runtime.hpp"

namespace kavio::capabilities {

using nlohmann::ordered_json;

// Built on the first call and kept for the life of the process, so the reference stays valid.
// Group membership is written here and again in GROUPS(), which is the copy group_of() reads; a
// new key has to go into both.
const std::vector<RegistryEntry>& REGISTRY() {
  static const std::vector<RegistryEntry> list = {
      {"calendar", "Calendar", "senses"},
      {"whatsapp", "WhatsApp", "senses"},
      {"mail", "Email", "senses"},
      {"signal", "Signal", "senses"},
      {"location", "Location sense", "senses"},
      {"health", "Health sense", "senses"},
      {"phone", "Phone state", "senses"},
      {"phone_conversation", "Reviewed phone conversations", "senses"},
      {"corpus", "Files and documents", "senses"},
      {"browser", "Browsing on this Mac", "senses"},
      {"social", "Knowing who is who", "understanding"},
      {"curiosity", "Curiosity about your life", "understanding"},
      {"agenda", "Day supervision", "working"},
      {"presence", "Reaching out unprompted", "working"},
      {"voice_out", "Speaking out loud", "expression"},
      {"voice_in", "Listening", "expression"},
      {"ambient_voice", "Speaking up unprompted", "expression"},
      {"notifications", "Phone and watch notifications", "expression"},
      {"actions", "Doing things with your say-so", "working"},
      {"code_change", "Improving Kavio's own code", "brains"},
      {"graph", "Memory and knowledge graph", "understanding"},
      {"senses", "Senses you've attached yourself", "senses"},
      {"local_brain", "Private local brain", "brains"},
      {"cloud_brain", "Cloud brain (privacy-scrubbed)", "brains"},
  };
  return list;
}

std::vector<std::string> known_keys() {
  std::vector<std::string> keys;
  for (const auto& e : REGISTRY()) keys.push_back(e.key);
  return keys;
}

// An unknown key comes back unchanged, so a check-failed row for a key outside the list still has
// a label.
std::string registry_label(const std::string& key) {
  for (const auto& e : REGISTRY())
    if (e.key == key) return e.label;
  return key;
}

const std::vector<Group>& GROUPS() {
  static const std::vector<Group> groups = {
      {"senses", "What Kavio can see",
       {"calendar", "mail", "whatsapp", "signal", "location", "health", "phone", "phone_conversation", "corpus",
        "browser", "senses"}},
      {"understanding", "What Kavio understands", {"social", "graph", "curiosity"}},
      {"working", "How Kavio works with you", {"agenda", "presence", "actions"}},
      {"expression", "How Kavio reaches you", {"notifications", "voice_out", "voice_in", "ambient_voice"}},
      {"brains", "What does the thinking", {"local_brain", "cloud_brain", "code_change"}},
  };
  return groups;
}

// Looks in GROUPS(), not at the group field of the registry entries. A key listed in no group
// gives "other", which is not the id of any group.
std::string group_of(const std::string& key) {
  for (const auto& g : GROUPS())
    for (const auto& m : g.members)
      if (m == key) return g.id;
  return "other";
}

// The form of the target goes with the kind: PAGE and RETRY hold a path, CONTROL a "setting:"
// name, EXTERNAL an "external:" name. These objects are constructed during static initialisation,
// so static initialisers in other source files must not rely on them.
const Route R_CALENDAR{"Connect a calendar", "/settings#calendars-section", PAGE};
const Route R_CALENDAR_FIX{"Finish connecting a calendar", "/settings#calendars-section", PAGE};
const Route R_MAIL{"Set up email", "/settings#mail-section", PAGE};
const Route R_MAIL_FIX{"Check the email connection", "/settings#mail-section", PAGE};
const Route R_WHATSAPP{"Connect WhatsApp", "/settings#wa-section", PAGE};
const Route R_PHONE{"Connect your phone", "/companion", PAGE};
const Route R_SENSES{"Review your sources", "/settings#senses-section", PAGE};
const Route R_AGENDA{"Plan today", "/", PAGE};
const Route R_AGENCY{"Review what Kavio may do", "/", PAGE};
const Route R_SELF{"See what Kavio can do", "/", PAGE};
const Route R_QUESTIONS{"Answer open questions", "/interview", PAGE};
const Route R_VOICE_ON{"Speaking up unprompted", "setting:voice.enabled", CONTROL};
const Route R_PRESENCE_ON{"Checking in unprompted", "setting:presence.enabled", CONTROL};
const Route R_CURIOSITY_ON{"Asking questions proactively", "setting:presence.surface_learning_questions", CONTROL};
const Route R_RECHECK{"Run the checks again", "/api/capabilities", RETRY};
const Route R_OLLAMA{"Start the local model app on this Mac", "external:ollama", EXTERNAL};
const Route R_VOICE_PACK{"Add the voice pack to this install", "external:voice-pack", EXTERNAL};
const Route R_API_KEY{"Add a cloud model key", "external:api-key", EXTERNAL};
const Route R_FULL_DISK{"Give Kavio access to all files on this Mac", "external:full-disk-access", EXTERNAL};

// Filled by hand with copies of the constants above, so a new route is absent here until it is
// added to the list.
const std::vector<Route>& ALL_ROUTES() {
  static const std::vector<Route> all = {R_CALENDAR, R_CALENDAR_FIX, R_MAIL,        R_MAIL_FIX,     R_WHATSAPP,
                                         R_PHONE,    R_SENSES,       R_AGENDA,      R_AGENCY,       R_SELF,
                                         R_QUESTIONS, R_VOICE_ON,    R_PRESENCE_ON, R_CURIOSITY_ON, R_RECHECK,
                                         R_OLLAMA,   R_VOICE_PACK,   R_API_KEY,     R_FULL_DISK};
  return all;
}

// ---- the row --------------------------------------------------------------

Signals Capability::signals() const {
  // The trust flag is deliberately absent from the copied fields: a grant cannot change the state
  // derived from these signals.
  Signals s;
  s.built = built;
  s.configured = configured;
  s.permitted = permitted;
  s.active = active;
  s.healthy = healthy;
  s.idle = idle;
  s.partial = partial;
  s.switchable = switchable;
  s.deferred = deferred;
  s.component_missing = component_missing;
  s.check_failed = check_failed;
  return s;
}

// Worked out afresh on each call, so a field changed after building is reflected at once.
State Capability::state() const { return derive_state(signals()); }

// Trust is attached after the build, and next_step is not handed over at all; as_dict() has to
// deal with that text itself.
CapabilityState Capability::surface() const {
  Extra x;
  x.still_works = still_works;
  x.fallback = fallback;
  x.verified_by = verified_by;
  x.deferred_reason = deferred_reason;
  x.optional = optional;
  x.degraded_resources = degraded_resources;
  x.last_attempt = last_attempt;
  x.last_success = last_success;
  x.freshness = freshness;
  x.retry_at = retry_at;
  x.missing_here = missing_here;
  x.brings_it = brings_it;
  return build(key, label, signals(), evidence, meaning, owner, route, x).with_trust(trusted);
}

namespace {
// None becomes JSON null, not false, so a reader can tell "not known" from "no".
ordered_json tri_json(const Tri& t) { return t ? ordered_json(*t) : ordered_json(); }
}  // namespace

// The order of writes matters: the row's own fields first, then the surface's fields over them,
// then next_step once more. Assigning to an existing key keeps its position in an ordered object,
// so only the value changes.
ordered_json Capability::as_dict() const {
  ordered_json d = ordered_json::object();
  d["key"] = key;
  d["label"] = label;
  d["built"] = built;
  d["configured"] = tri_json(configured);
  d["permitted"] = tri_json(permitted);
  d["active"] = tri_json(active);
  d["healthy"] = tri_json(healthy);
  d["trusted"] = trusted;
  d["evidence"] = evidence;
  d["next_step"] = next_step;
  // Held in a named variable because the loop's iterators point into it.
  const ordered_json contract = surface().as_dict();
  for (auto it = contract.begin(); it != contract.end(); ++it) d[it.key()] = *it;
  // Set again because the surface may have replaced it. The row's own text wins, then the route's
  // label, then an empty string: a check-failed row has no text of its own and so shows the label
  // of R_RECHECK.
  d["next_step"] = !next_step.empty() ? next_step : (route ? route->label : std::string());
  return d;
}

// The three-way fields stay none and built keeps its default of true, so the row claims nothing
// about the capability beyond the failed check.
Capability check_failed_row(const std::string& key) {
  Capability c;
  c.key = key;
  c.label = registry_label(key);
  c.evidence = "this self-check did not finish";
  c.check_failed = true;
  c.meaning = "Kavio could not work out the state of this one. It may well be working; what failed is the check itself.";
  c.still_works = "Nothing here was switched off \xE2\x80\x94 only the report is missing.";
  c.owner = Owner::KAVIO;
  c.route = R_RECHECK;
  return c;
}

// ---- shared probe rules ----------------------------------------------------

namespace {

// None for a time that cannot be read; negative for a time later than the collection's clock
// reading.
std::optional<double> seconds_since(const ProbeContext& ctx, const std::string& stored) {
  auto t = util::read_iso_instant(stored);
  if (!t) return std::nullopt;
  return std::chrono::duration<double>(ctx.now - *t).count();
}

// Moves i past a run of ASCII digits. With no digit at i it returns false and leaves i where it
// was.
bool digits(const std::string& s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

// "<digits> of <digits> stage(s) failed", exactly.
bool stage_detail(const std::string& s) {
  // For "2 of 5 stage(s) failed", i goes 0 to 1 past the "2", to 5 past " of ", to 6 past the "5",
  // and the rest must equal the ending. Text cut short fails a comparison without reading past the
  // end, since i never exceeds the length.
  std::size_t i = 0;
  if (!digits(s, i) || s.compare(i, 4, " of ") != 0) return false;
  i += 4;
  if (!digits(s, i)) return false;
  return s.substr(i) == " stage(s) failed";
}

}  // namespace

std::optional<std::string> age_of(const ProbeContext& ctx, const std::optional<std::string>& stored) {
  if (!stored) return std::nullopt;
  auto secs = seconds_since(ctx, *stored);
  if (!secs) return std::nullopt;
  return doctor::ago(*secs);
}

// The cases run from least to most known: no heartbeat, never worked, unreadable time, then a real
// age. The first three return without last_success or freshness, so those are set only when there
// is a usable time.
Beat _beat(const ProbeContext& ctx, const std::string& connector) {
  Beat b;
  auto it = ctx.heartbeats.find(connector);
  if (it == ctx.heartbeats.end()) {
    // Health stays none here: silence from a connector never heard from is not reported as a
    // failure.
    b.evidence = "nothing received from it yet";
    return b;
  }
  const auto& hb = it->second;
  const auto t = util::read_iso_instant(hb.last_ok);  // none for an empty one
  // An error that is present but empty counts as no error.
  const bool failed = hb.last_error && !hb.last_error->empty();
  // Writers put the epoch (or, the spool reader, nothing) in last_ok when the
  // very first attempt fails: that is no success at all, not one of long ago.
  if (failed && (hb.last_ok.empty() || (t && t->time_since_epoch().count() <= 0))) {
    b.healthy = false;
    b.evidence = "its last attempt failed; never worked";
    return b;
  }
  if (!t) {
    b.healthy = false;
    b.evidence = "its last report had an unreadable time on it";
    return b;
  }
  const double age = std::chrono::duration<double>(ctx.now - *t).count();
  // The limit is inclusive: with 24 hours, an age of exactly 86400 seconds is still fresh.
  const bool fresh = age <= STALE_AFTER_HOURS * 3600.0;
  const std::string words = doctor::ago(age);
  b.last_success = util::iso_utc(*t);
  b.freshness = words;
  // An error does not outweigh a recent success. With a last success 2 hours ago the connector is
  // healthy but partial; at 30 hours the same error makes it unhealthy.
  if (failed) {
    if (fresh) {
      b.healthy = true;
      b.partial = true;
      b.evidence = "last worked " + words + ", with part of it failing";
    } else {
      b.healthy = false;
      b.evidence = "its last attempt failed; last worked " + words;
    }
    return b;
  }
  b.healthy = fresh;
  b.evidence = "last heard from " + words;
  return b;
}

// The first finding wins: a round stopped at its retry limit, then a recorded error, then the age
// of the last good run. Other waiting reasons fall through to the later tests.
std::pair<Tri, std::string> _job_health(store::Db& con, const ProbeContext& ctx, const std::string& job,
                                        std::optional<int> max_age_minutes) {
  // A round that stopped after failed runs is not working, whatever its markers say.
  if (auto blocked = work::blocked_round(con, job); blocked && blocked->waiting_reason == "retry_limit")
    return {false, "waiting after " + std::to_string(blocked->failed_runs) + " failed runs"};
  const auto err = store::kv_get(con, "job.last_error." + job);
  if (err && !err->empty()) {
    std::string words = "its last run reported failures";
    const auto detail = store::kv_get(con, "job.last_error_detail." + job);
    // Only a detail of the exact stage-count form is quoted; any other stored text stays out of
    // the evidence.
    if (detail && stage_detail(*detail)) words += " (" + *detail + ")";
    return {false, words};
  }
  const auto ok = store::kv_get(con, "job.last_ok." + job);
  const auto secs = ok ? seconds_since(ctx, *ok) : std::nullopt;
  // A missing marker and an unreadable one both end here as "not known", not as a failure.
  if (!secs) return {std::nullopt, "no run recorded yet"};
  const std::string words = doctor::ago(*secs);
  // A limit of 180 minutes is 10800 seconds, and only a greater age fails. Without a limit, age
  // alone never makes the job unhealthy.
  if (max_age_minutes && *secs > *max_age_minutes * 60.0) return {false, "has not run since " + words};
  return {true, "last ran " + words};
}

Tri _job_loaded(const ProbeContext& ctx, const std::string& label) {
  static const std::set<std::string> embedded = {"com.quendo.ingest", "com.quendo.graph", "com.quendo.messages",
                                                 "com.quendo.presence"};
  // Comes before the job list is looked at, so embedded jobs count as loaded even when that list
  // could not be read. Labels outside the set still depend on the list.
  if (ctx.embedded_jobs && embedded.count(label)) return true;
  if (!ctx.loaded_jobs) return std::nullopt;
  return ctx.loaded_jobs->count(label) > 0;
}

Tri _source_permitted(store::Db& con, const std::string& source) {
  // One rule for every source: an absent row reads as the source's default.
  return accounts::permission(con, source, accounts::Flag::Collect);
}

// Looks for any sign of life, strongest first: a healthy heartbeat, a recently ingested message,
// then a loaded job. A stale or failed heartbeat does not settle the answer; it only moves on to
// the next sign.
Tri _reader_running(store::Db& con, const ProbeContext& ctx, const std::string& connector, const std::string& source,
                    const std::optional<std::string>& job_label) {
  // Compared with a definite true because testing the optional itself would also accept a held
  // false.
  if (_beat(ctx, connector).healthy == Tri(true)) return true;
  const auto newest = con.scalar_text("SELECT MAX(ingested_at) FROM messages WHERE source = ?", {source});
  if (newest) {
    // A time in the future is not accepted as proof of recent activity.
    if (auto secs = seconds_since(ctx, *newest); secs && *secs >= 0 && *secs <= STALE_AFTER_HOURS * 3600.0) return true;
  }
  // With no job to ask about, the answer is "not known" and not "stopped".
  if (!job_label) return std::nullopt;
  return _job_loaded(ctx, *job_label);
}

// Either source is enough. For the environment variable any non-empty value counts, whatever it
// says.
bool embedded_jobs(const ordered_json& cfg) {
  if (util::setting_flag_or(&cfg_at(cfg, {"_runtime", "embedded_jobs"}), false)) return true;
  const auto env = util::env_get("KAVIO_EMBEDDED_JOBS");
  return env && !env->empty();
}

// ---- collection -------------------------------------------------------------

std::vector<Capability> collect(store::Db& con, const ordered_json& cfg, const util::Clock& clock,
                                const Probes& probes) {
  // The clock is read once, so the ages worked out from this context are measured from the same
  // moment.
  ProbeContext ctx;
  ctx.now = clock.now();
  ctx.runner = probes.runner ? probes.runner : doctor::default_runner();
  ctx.http_get = probes.http_get ? probes.http_get : doctor::default_http_get();
  ctx.which = probes.which ? probes.which : Which([](const std::string& name) { return util::which(name); });
  try {
    auto labels = doctor::loaded_labels(ctx.runner);
    ctx.loaded_jobs = std::set<std::string>(labels.begin(), labels.end());
  } catch (...) {
    // None, not an empty set: an empty set would make _job_loaded() report non-embedded jobs as
    // definitely not loaded.
    ctx.loaded_jobs = std::nullopt;
  }
  ctx.embedded_jobs = embedded_jobs(cfg);
  for (auto& hb : context::heartbeats::all(con)) ctx.heartbeats[hb.connector] = hb;
  // Each voice probe is asked once per collection; the defaults are the
  // voice part's own availability and this process's speech readiness.
  try {
    ctx.voice = probes.voice_avail ? probes.voice_avail() : voice::availability();
  } catch (...) {
    // Stands in for the missing reading with both voice directions off and the reason listed, so
    // builders still find the usual fields.
    ctx.voice = ordered_json{{"tts", false}, {"stt", false}, {"missing", {"voice check failed"}}};
  }
  try {
    ctx.tts_runtime = probes.tts_runtime_status ? probes.tts_runtime_status() : voice::runtime::tts_status().to_dict();
  } catch (...) {
    ctx.tts_runtime = std::nullopt;
  }
  // The default only wraps the call; nothing is asked until a builder invokes it. It holds cfg by
  // reference, as does the sandbox default below, so a builder must not keep either beyond this
  // collection.
  ctx.managed_status = probes.managed_status
                           ? probes.managed_status
                           : std::function<ordered_json()>([&cfg] { return seams::local_model_public_status(cfg); });
  ctx.code_sandbox = probes.code_sandbox ? probes.code_sandbox
                                         : std::function<std::optional<seams::SandboxReading>()>(
                                               [&cfg] { return seams::code_sandbox_reading(cfg); });

  std::vector<Capability> rows;
  for (const auto& [keys, builder] : checks::BUILDERS()) {
    // Overrides are looked up by the builder's first key only, and one replaces the whole builder,
    // so it has to supply the rows for the other keys too.
    auto over = probes.builders.find(keys.front());
    const Builder& run = over != probes.builders.end() ? over->second : builder;
    try {
      // Rows are moved over only after the builder has returned, so one that throws partway leaves
      // no half-finished set behind.
      auto made = run(con, cfg, ctx);
      for (auto& r : made) rows.push_back(std::move(r));
    } catch (...) {
      // Closes a transaction the failed builder left open, so that the next builder does not run
      // inside it. Then every key of that builder gets a check-failed row, not just the first.
      if (con.in_transaction()) con.rollback();
      for (const auto& k : keys) rows.push_back(check_failed_row(k));
    }
  }
  // Read after the builders have run, and assigned to every row, so a trust value set by a builder
  // is overwritten.
  std::set<std::string> trusted;
  for (const auto& r : con.query("SELECT capability FROM capability_trust")) trusted.insert(r.get_text("capability"));
  for (auto& r : rows) {
    r.trusted = trusted.count(r.key) > 0;
    // The checks' texts are written for the Mac; this platform's words go in.
    for (std::string* t : {&r.label, &r.evidence, &r.next_step, &r.meaning, &r.still_works, &r.fallback,
                           &r.verified_by, &r.deferred_reason})
      *t = platform::words::localize(std::move(*t));
    // The row holds its own copy of the route, so the shared route constants keep their wording.
    if (r.route) r.route->label = platform::words::localize(std::move(r.route->label));
  }
  return rows;
}

// ---- trust ------------------------------------------------------------------

void grant_trust(store::Db& con, const std::string& capability, const util::Clock& clock, const std::string& note) {
  // The key is checked before anything is written, so an unknown one throws and leaves the table
  // and any open transaction untouched.
  const auto keys = known_keys();
  if (std::find(keys.begin(), keys.end(), capability) == keys.end())
    throw util::ValueError("unknown capability: '" + capability + "'");
  con.exec("INSERT OR REPLACE INTO capability_trust(capability, trusted_at, note) VALUES (?, ?, ?)",
           {capability, util::iso_utc(clock.now()), note});
  // Commits on the caller's connection, so earlier uncommitted writes there are made permanent
  // too.
  con.commit();
}

void revoke_trust(store::Db& con, const std::string& capability) {
  // The key is not checked against the registry: one without a grant deletes nothing, and a grant
  // for a key no longer listed can still be removed.
  con.exec("DELETE FROM capability_trust WHERE capability = ?", {capability});
  con.commit();
}

}  // namespace kavio::capabilities
