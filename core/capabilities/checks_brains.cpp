// What does the thinking: the private local brain, the cloud brain and
// improving Kavio's own code; the brains status of the day page; and the
// builder table of the registry.
#include <cmath>
#include <cstdio>

#include "actions/policy.hpp"
#include "capabilities/brains.hpp"
#include "capabilities/cfg_read.hpp"
#include "capabilities/checks.hpp"
#include "capabilities/doctor.hpp"
#include "capabilities/check_seams.hpp"
#include "llm/inference.hpp"
#include "llm/llm_log.hpp"
#include "privacy/model_errors.hpp"
#include "store/db.hpp"
#include "util/iso_time.hpp"
#include "util/text.hpp"
#include "util/json_values.hpp"

namespace kavio::capabilities {

using nlohmann::ordered_json;

namespace {

const Route MODEL_SETTINGS{"Model settings", "/settings#planning", PAGE};
const Route PLANNING_SETTINGS{"Planning settings", "/settings#planning", PAGE};
const Route MODEL_SETUP{"Settings \u2192 Model", "/settings#model", PAGE};
constexpr const char* CODE_CHANGE_DEFERRED_REASON =
    "Self-modification is parked for this release by decision, not by fault (docs/ROADMAP.md, Explicitly deferred).";

// A number written with a fraction or exponent is stored as floating point and fails here, so the
// caller then leaves the byte figures out.
bool whole(const ordered_json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Counts decimal gigabytes of 1,000,000,000 bytes with one decimal, so 4,720,000,000 bytes reads
// "4.7".
std::string gigabytes(long long bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1e9);
  return buf;
}

// The stored time of a call row as UTC text, none when unreadable.
std::optional<std::string> utc_text(const std::optional<std::string>& ts) {
  if (!ts) return std::nullopt;
  auto t = util::read_iso_instant(*ts);
  if (!t) return std::nullopt;
  return util::iso_utc(*t);
}

// The managed set-up reading: a row while the packaged model sets itself up.
std::optional<Capability> managed_local_brain(const ordered_json& cfg, const ProbeContext& ctx) {
  // Coming back empty is an ordinary outcome: local_brain then builds its plain "not answering"
  // row. That happens with no status function, a status call that throws, a status that is not a
  // managed one, and a state not handled below.
  ordered_json status;
  try {
    if (!ctx.managed_status) return std::nullopt;
    status = ctx.managed_status();
  } catch (...) {
    return std::nullopt;
  }
  // The object test has to come first, because value() throws on other JSON types and this line is
  // outside the try block.
  if (!status.is_object() || !util::truthy(status.value("managed", ordered_json()))) return std::nullopt;
  const std::string state = util::text_of(status, "state");
  std::string evidence;
  bool stopped = false;
  if (state == "starting") {
    evidence = "setting up";
  } else if (state == "downloading") {
    evidence = "downloading";
    const auto total = status.value("download_bytes", ordered_json()), done = status.value("completed_bytes", ordered_json());
    // Figures are added only for a whole, positive total and a whole completed count. The count is
    // clamped to the total, so 5,200,000,000 done of 5,000,000,000 shows "5.0 of 5.0 GB" and a
    // negative count shows 0.0.
    if (whole(total) && total.get<long long>() > 0 && whole(done)) {
      const long long t = total.get<long long>();
      const long long d = std::clamp<long long>(done.get<long long>(), 0, t);
      evidence += ", " + gigabytes(d) + " of " + gigabytes(t) + " GB";
    }
  } else if (state == "checking") {
    evidence = "checking the downloaded files";
  } else if (state == "testing") {
    evidence = "testing on this Mac";
  } else if (state == "error") {
    evidence = "setup stopped";
    stopped = true;
  } else if (state == "unsupported") {
    evidence = "this Mac cannot run it";
    stopped = true;
  } else {
    return std::nullopt;
  }
  Capability c;
  c.key = "local_brain";
  c.label = "Private local brain";
  c.configured = !cfg_text(cfg, {"local_model", "name"}).empty();
  c.evidence = evidence;
  std::string detail = util::text_of(status, "detail");
  // Both searches give npos for a blank text, and substr would throw on that start, so a blank
  // detail becomes empty and the fixed sentence is used. Trimming before the length test keeps
  // padding from counting toward the 300 bytes.
  const auto a = detail.find_first_not_of(" \t\r\n"), b = detail.find_last_not_of(" \t\r\n");
  detail = a == std::string::npos ? "" : detail.substr(a, b - a + 1);
  // Only a short, code-owned sentence from the set-up lane is shown.
  c.meaning = !detail.empty() && detail.size() <= 300 ? detail : "Private AI setup stopped before it finished.";
  c.still_works = "Nothing private leaves the Mac meanwhile, and unread messages stay queued rather than being skipped.";
  c.fallback = "Your calendar, promises and plan still work.";
  // A stopped set-up is marked down and gets a route for the owner to follow. One still in
  // progress leaves active and healthy as Capability starts them and names the event that will
  // settle the matter.
  if (stopped) {
    c.active = false;
    c.healthy = false;
    c.route = R_OLLAMA;
  } else {
    c.owner = Owner::TIME;
    c.verified_by = state == "starting" || state == "downloading" ? "the download finishing"
                                                                   : "the private AI passing its check on this Mac";
  }
  return c;
}

}  // namespace

namespace checks {

std::vector<Capability> local_brain(store::Db&, const ordered_json& cfg, const ProbeContext& ctx) {
  Capability c;
  c.key = "local_brain";
  c.label = "Private local brain";
  // Returns before the local model is probed: with a remote model selected, the local one is
  // reported as not permitted rather than as broken.
  if (llm::inference::remote(cfg)) {
    c.configured = true;
    c.permitted = false;
    c.active = false;
    c.evidence = "Remote text processing is active";
    c.meaning = "Local text inference is paused for the selected remote model.";
    c.still_works = "Text work uses the selected remote model through the privacy gateway.";
    c.fallback = "No automatic local fallback.";
    c.route = MODEL_SETTINGS;
    return {c};
  }
  const bool ok = doctor::local_model_ok(cfg, ctx.http_get);
  // Set-up status is asked for only when the model does not answer, so a leftover set-up state can
  // never hide a model that is running.
  if (!ok) {
    if (auto managed = managed_local_brain(cfg, ctx)) return {*managed};
  }
  c.configured = !cfg_text(cfg, {"local_model", "name"}).empty();
  c.active = ok;
  c.healthy = ok;
  c.evidence = ok ? "running" : "not answering on this Mac";
  if (ok) {
    c.meaning = "Kavio can read your private material on this Mac.";
  } else {
    c.meaning = "The local model is not answering, so nothing private is being read right now.";
    c.still_works = "Nothing private leaves the Mac while it is down, and unread messages stay queued rather than being skipped.";
    c.fallback = "Your calendar, promises and plan still work.";
    c.route = R_OLLAMA;
  }
  return {c};
}

std::vector<Capability> cloud_brain(store::Db& con, const ordered_json& cfg, const ProbeContext& ctx) {
  // Settled before the key check and the call log, so without a model neither is consulted and the
  // row points to set-up instead of reporting a missing key.
  if (!llm::inference::model_set_up(cfg)) {
    Capability c;
    c.key = "cloud_brain";
    c.label = "Cloud brain (privacy-scrubbed)";
    c.optional = true;
    c.configured = false;
    c.active = false;
    c.evidence = "no model is set up";
    c.meaning = privacy::MODEL_NOT_SET_UP_MESSAGE;
    c.still_works = "Local private-data digestion, deterministic planning, and fixed capability answers continue.";
    c.fallback = "Deterministic local answers remain available.";
    c.route = MODEL_SETUP;
    return {c};
  }
  const bool remote = llm::inference::remote(cfg);
  // Left unguarded on purpose of the builder contract: the exception passes to the registry, which
  // turns it into its own row.
  const ordered_json eff = llm::inference::effective(cfg);   // remote without consent throws
  const ordered_json& model = cfg_at(eff, {"model"});
  const std::string name = util::text_of(model, "name");
  const bool cli = util::text_of(model, "provider") == "claude_cli";
  const Tri key = doctor::cloud_key_check(eff, ctx.runner);

  // Picks the call that speaks for the selected model. The CLI path looks up the one id kept in
  // the key-value store and still demands a matching model, so if id 42 belongs to a previously
  // selected model, last stays empty and the row says "not used yet". A named remote model is
  // filtered by name, and otherwise the newest cloud call counts whatever its model.
  std::optional<store::Row> last;
  if (cli) {
    if (auto id = store::kv_get(con, llm::llm_log::CLAUDE_LAST_CALL_KEY))
      last = con.query_one("SELECT ts, ok FROM llm_calls WHERE id = ? AND model = ?", {*id, name});
  } else if (remote && !name.empty()) {
    last = con.query_one("SELECT ts, ok FROM llm_calls WHERE brain = 'cloud' AND model = ? ORDER BY id DESC LIMIT 1",
                         {name});
  } else {
    last = con.query_one("SELECT ts, ok FROM llm_calls WHERE brain = 'cloud' ORDER BY id DESC LIMIT 1");
  }
  // Three-valued: true, false, or empty for not known. It stays empty without a call on record and
  // also when the call's stored time cannot be read, and in both cases the words stay "not used
  // yet".
  Tri healthy;
  std::string words = "not used yet";
  std::optional<std::string> success_at, age;
  if (last) {
    const auto at = utc_text(last->opt_text("ts"));
    if (at) {
      age = age_of(ctx, at);
      // Failure and success age differently. A failed newest call makes the row unhealthy however
      // old it is, while a success proves health only inside the window; an older one still gives
      // its time and words but leaves health unknown.
      if (last->get_int("ok") == 0) {
        healthy = false;
        words = "the last call failed (" + *age + ")";
      } else {
        const auto t = util::read_iso_instant(*at);
        if (ctx.now - *t <= std::chrono::hours(24 * DELIVERY_VERIFIED_WITHIN_DAYS)) healthy = true;  // else unknown
        words = "last used " + *age;
        success_at = at;
      }
    }
  }
  Capability c;
  c.key = "cloud_brain";
  c.label = "Cloud brain (privacy-scrubbed)";
  c.optional = true;
  // Compares with explicit values because an unknown key result must not read as a missing key.
  // For the CLI this prefix survives only in the early return below, since the later CLI step
  // rewrites the evidence.
  const std::string prefix = key == Tri(true)    ? "key on file - only pseudonymised text ever leaves; "
                             : key == Tri(false) ? "no API key found; "
                                                 : "no key check for this model; ";
  c.evidence = prefix + words;
  // A key known to be absent outranks the call history: the row closes as not configured with
  // health unset, even if the last call succeeded. An unknown key result goes on instead.
  if (key == Tri(false)) {
    c.configured = false;
    c.active = false;
    c.meaning = cli ? "The selected CLI is not installed. Open Planning settings for setup."
                    : "No cloud model is connected. Ordinary chat cannot generate a reply.";
    c.still_works = remote ? "Deterministic planning and fixed answers continue; local fallback is off."
                           : "Local private-data digestion, deterministic planning, and fixed capability answers continue.";
    c.fallback = "Deterministic local answers remain available.";
    c.route = cli ? PLANNING_SETTINGS : R_API_KEY;
    return {c};
  }
  // A key on file, or a model whose key cannot be checked: its last call decides.
  c.configured = true;
  c.active = true;
  c.healthy = healthy;
  c.last_success = success_at;
  // Freshness is tied to a success. The age of a failed call appears in the evidence words only,
  // so a failure is never shown as recent good contact.
  c.freshness = success_at ? age : std::nullopt;
  if (healthy == Tri(false)) {
    c.meaning = "The last call to the cloud model failed.";
    c.still_works = "Local private-data digestion, deterministic planning, and fixed capability answers continue.";
    c.fallback = "Deterministic local answers remain available.";
    c.owner = Owner::KAVIO;
    c.route = R_SELF;
  } else if (!healthy) {
    // Only a key check that came back true may say a key is there.
    c.meaning = key == Tri(true)
                    ? "A key is on file and the cloud model has not been used recently enough to prove it works."
                    : "The key of this model cannot be checked, and the cloud model has not been used recently "
                      "enough to prove it works.";
    c.verified_by = "the next cloud-model call";
    c.owner = Owner::TIME;
    c.fallback = "Deterministic local answers remain available.";
  } else {
    c.meaning = "Kavio can use the cloud model, and only pseudonymised text ever reaches it.";
  }
  // Runs after the health branches and rewrites only their wording and route; the owner, fallback
  // and verified_by they chose stay in place.
  if (cli) {
    c.label = "Planning via installed CLI (privacy-scrubbed)";
    c.evidence = "Installed CLI; " + words;
    // On this optional, the negation means "not known", not "false". The failed case is the
    // separate comparison that follows, so at most one of the two lines applies.
    if (!healthy) c.meaning = "The CLI is installed; a successful call is still needed to verify sign-in and allowance.";
    if (healthy == Tri(false)) c.meaning = "The last planning call failed. Check the CLI's own sign-in and allowance.";
    // Swaps a route that is already there and does not add one, so a row without a next step stays
    // without one.
    c.route = c.route ? std::optional<Route>(PLANNING_SETTINGS) : std::nullopt;
  }
  // Comes last so that its label and meaning win over the CLI wording set just before. With a
  // remote CLI model the row thus keeps the CLI evidence and route but carries the remote label.
  if (remote) {
    c.label = cli ? "Claude Opus \xC2\xB7 own subscription" : "Kavio cloud \xC2\xB7 GPT-OSS-120B";
    c.meaning = healthy == Tri(false) ? "The last model call failed."
                : !healthy            ? "The model is configured; a successful call is still needed."
                                      : "The selected model handles text interpretation, reasoning and writing through "
                                        "the scrubbing gateway.";
    c.still_works = "Deterministic local functions continue.";
    c.fallback = "Local model fallback is off.";
  }
  return {c};
}

namespace {

// What the lane's sandbox gives on this machine, after the row's evidence:
// the requirements it allows, and where it falls short, the lane's refusal.
std::string sandbox_words(const seams::SandboxReading& r) {
  // Pairs each measured flag with its wording, in the order the row lists them. A new requirement
  // needs a field in SandboxReading and a pair here.
  const std::pair<bool, const char*> needs[] = {{r.caps_dropped, "capabilities dropped"},
                                                {r.unprivileged, "unprivileged identity"},
                                                {r.new_session, "new session"},
                                                {r.die_with_parent, "die-with-parent"}};
  std::string given, missing;
  // Sorts each name into one of two comma-separated lists. With the first two flags held and the
  // last two not, the result is "allows capabilities dropped, unprivileged identity but not new
  // session, die-with-parent", followed by the refusal.
  for (const auto& [held, name] : needs) {
    std::string& list = held ? given : missing;
    list += (list.empty() ? "" : ", ") + std::string(name);
  }
  // The check's own verdict decides, not the four flags. A reading that is not ok although all
  // four are held lists them without a "but not", and the detail alone carries the reason.
  if (r.ok) return "; its sandbox holds here: " + given;
  std::string out = given.empty() ? "; its sandbox here allows none of " + missing
                    : missing.empty() ? "; its sandbox here allows " + given
                                      : "; its sandbox here allows " + given + " but not " + missing;
  return out + ", so the lane refuses (sandbox_unavailable: " + r.detail + ")";
}

}  // namespace

std::vector<Capability> code_change(store::Db& con, const ordered_json&, const ProbeContext& ctx) {
  const bool agency = actions::policy::agency_enabled(con);
  const std::string mode = actions::policy::configured_mode(con, "code.change");
  const long long k =
      con.scalar_int("SELECT COUNT(*) FROM action_outbox WHERE action_type = 'code.change' AND status = 'executed'")
          .value_or(0);
  Capability c;
  c.key = "code_change";
  c.label = "Improving Kavio's own code";
  // The lookup function may be unset, and calling an empty std::function throws, so that case
  // counts as not configured.
  c.configured = ctx.which && ctx.which("claude").has_value();
  c.permitted = agency && mode != "forbidden";
  // Fixed values: having the tool installed and the action permitted changes those two signals
  // only and never makes this row active.
  c.active = false;
  c.deferred = true;
  c.optional = true;
  c.evidence = std::to_string(k) + " self-change(s) completed; parked for this release";
  std::optional<seams::SandboxReading> box;
  try {
    if (ctx.code_sandbox) box = ctx.code_sandbox();
  } catch (...) {
    box = std::nullopt;   // an unanswered check says nothing of the box
  }
  if (box) c.evidence += sandbox_words(*box);
  c.deferred_reason = CODE_CHANGE_DEFERRED_REASON;
  c.meaning = "Kavio does not change its own code in this release.";
  c.still_works = "Everything else is unaffected; the protected rules could never be changed without your tap in any case.";
  return {c};
}

const std::vector<std::pair<std::vector<std::string>, Builder>>& BUILDERS() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. A builder missing from this table is not offered to callers of it. The voice line
  // carries two keys because that one builder returns two rows.
  static const std::vector<std::pair<std::vector<std::string>, Builder>> table = {
      {{"calendar"}, calendar},
      {{"whatsapp"}, whatsapp},
      {{"mail"}, mail},
      {{"signal"}, signal},
      {{"location"}, location},
      {{"health"}, health},
      {{"phone"}, phone},
      {{"phone_conversation"}, phone_conversation},
      {{"corpus"}, corpus},
      {{"browser"}, browser},
      {{"social"}, social},
      {{"curiosity"}, curiosity},
      {{"agenda"}, agenda},
      {{"presence"}, presence},
      {{"voice_out", "voice_in"}, voice},
      {{"ambient_voice"}, ambient_voice},
      {{"notifications"}, notifications},
      {{"actions"}, actions},
      {{"code_change"}, code_change},
      {{"graph"}, graph},
      {{"senses"}, senses},
      {{"local_brain"}, local_brain},
      {{"cloud_brain"}, cloud_brain},
  };
  return table;
}

}  // namespace checks

// ---- brains status ------------------------------------------------------------

std::string brain_error_word(const std::string& error) {
  // Maps raw error text to one of five fixed phrases, so the text itself is not passed on. The
  // tests run in order and the first hit wins: "Connection timed out" contains both "timed out"
  // and "connect" and gives "timed out", not "unreachable".
  const std::string e = util::ascii_lower(error);
  auto has = [&](std::initializer_list<const char*> frags) {
    for (const char* f : frags)
      if (e.find(f) != std::string::npos) return true;
    return false;
  };
  if (has({"credit balance"})) return "out of credit";
  if (has({"401", "403", "authentication"})) return "key refused";
  if (has({"timeout", "timed out"})) return "timed out";
  if (has({"connection", "connect"})) return "unreachable";
  return "failed";
}

// An exception during the check becomes "unknown" rather than "no key", which brains_status would
// report as "unset". An empty runner is replaced by the default one before the call.
Tri cloud_key_on_file(const ordered_json& cfg, const Runner& runner) {
  try {
    return doctor::cloud_key_check(cfg, runner ? runner : doctor::default_runner());
  } catch (...) {
    return std::nullopt;
  }
}

ordered_json brains_status(store::Db& con, const ordered_json& cfg, const util::Clock& clock, Tri key_on_file) {
  const bool remote = llm::inference::remote(cfg);
  const ordered_json model = llm::inference::configured_model(cfg);
  // Without consent a remote model counts as having no key, whatever the caller found, so the
  // state becomes "unset". The configured section is read here instead of the effective one, which
  // throws in just this case.
  if (remote && !llm::inference::consent(cfg)) key_on_file = false;
  const std::string cloud_name = util::text_of(model, "name");
  // Emptied in remote mode because there is no local fallback then; the "answering" value at the
  // end relies on this.
  const std::string local_name = remote ? "" : cfg_text(cfg, {"local_model", "name"});

  // Finds the newest call of a brain, narrowed to one model only if a name is given. The values
  // are bound as parameters, while extra is pasted into the SQL and must therefore stay a literal
  // from this function.
  auto newest = [&](const std::string& brain, const std::string& name, const char* extra) {
    std::string sql = "SELECT ts, ok, error FROM llm_calls WHERE brain = ?";
    std::vector<store::Param> params = {brain};
    if (!name.empty()) {
      sql += " AND model = ?";
      params.emplace_back(name);
    }
    sql += extra;
    sql += " ORDER BY id DESC LIMIT 1";
    return con.query_one(sql, params);
  };
  // Three lookups because they can differ: the newest call sets the state, while the newest
  // success and newest failure supply their own times. A failing model can thus still show when it
  // last worked.
  const auto last = newest("cloud", cloud_name, "");
  const auto last_ok = newest("cloud", cloud_name, " AND ok = 1");
  const auto last_err = newest("cloud", cloud_name, " AND ok = 0");

  std::string state;
  // The order matters: a missing key gives "unset" even with successful calls on record. An
  // unknown key passes this test and leaves the call log to decide.
  if (key_on_file == Tri(false)) state = "unset";
  else if (!last) state = "unused";
  else state = last->get_int("ok") != 0 ? "ok" : "failing";

  // Exists only because age_of takes a probe context; nothing but the current time is filled in.
  ProbeContext age_ctx;
  age_ctx.now = clock.now();
  auto when = [](const std::optional<store::Row>& r) -> ordered_json {
    // No call gives JSON null. A stored time that cannot be parsed is passed through as it was
    // written, and the age word built from it falls back to empty if age_of gives none.
    if (!r) return nullptr;
    auto t = utc_text(r->opt_text("ts"));
    return t ? ordered_json(*t) : ordered_json(r->get_text("ts"));
  };
  const ordered_json ok_at = when(last_ok);
  std::string ok_word;
  if (ok_at.is_string()) ok_word = age_of(age_ctx, ok_at.get<std::string>()).value_or("");

  const bool set_up = llm::inference::model_set_up(cfg);
  ordered_json cloud = ordered_json::object();
  cloud["provider"] = util::text_of(model, "provider");
  cloud["model"] = cloud_name;
  cloud["state"] = state;
  cloud["last_ok"] = ok_at;
  cloud["last_error"] = when(last_err);
  // Reading the row needs no further test, since "failing" is only reached when a newest call
  // exists.
  cloud["error_word"] = state == "failing" ? brain_error_word(last->get_text("error")) : "";
  cloud["last_ok_word"] = ok_word;
  cloud["set_up"] = set_up;
  // The words doctor's row uses: none set up, or set up and never used.
  cloud["words"] = !set_up          ? std::string(MODEL_NOT_SET_UP_ROW)
                   : state == "ok"   ? std::string()
                   : !last           ? cloud_name + ", " + MODEL_NOT_USED_YET
                                     : std::string();

  const auto local_last = newest("local", local_name, "");
  ordered_json local = ordered_json::object();
  local["model"] = local_name;
  local["state"] = !local_last ? "unused" : local_last->get_int("ok") != 0 ? "ok" : "failing";

  ordered_json out = ordered_json::object();
  out["cloud"] = cloud;
  out["inference_mode"] = llm::inference::mode(cfg);
  const auto& judgement = cfg_at(cfg, {"judgement", "provider"});
  // A missing or non-text setting is reported as "single_model".
  out["judgement_provider"] = judgement.is_string() ? judgement.get<std::string>() : std::string("single_model");
  out["local"] = local;
  // An unused cloud model counts as the one answering, because nothing speaks against it yet. With
  // state "failing" or "unset" the local model is named if there is one; in remote mode the local
  // name is empty, so the answer is "none".
  out["answering"] = state == "ok" || state == "unused" ? "cloud" : !local_name.empty() ? "local" : "none";
  return out;
}

Tri BrainsKeyCache::get(const ordered_json& model_section, util::Instant now, const std::function<Tri()>& probe) {
  // The separator keeps field boundaries apart: "ab" with "c" and "a" with "bc" would otherwise
  // give the same fingerprint. A change to any of the three settings makes the stored answer miss.
  const std::string fp = util::text_of(model_section, "provider") + '\x1f' + util::text_of(model_section, "name") + '\x1f' +
                         util::text_of(model_section, "api_key_env");
  {
    // The lock covers the lookup and is released before the probe, so a slow probe does not hold
    // up other callers. Two callers that miss together may both probe, and the later one to finish
    // leaves its answer.
    std::lock_guard lock(mu_);
    // If the clock was set back, the difference is negative and would pass the age limit, so the
    // additional test that now is not before the stored time turns that into a miss.
    if (fingerprint_ && *fingerprint_ == fp && now - at_ < std::chrono::seconds(BRAINS_KEY_CACHE_SECONDS) &&
        now >= at_)
      return answer_;
  }
  // If the probe throws, the previous entry stays untouched. An unknown answer is stored like the
  // others and is served until it expires, with its age counted from the time passed in, before
  // the probe ran.
  const Tri answer = probe();
  std::lock_guard lock(mu_);
  fingerprint_ = fp;
  at_ = now;
  answer_ = answer;
  return answer;
}

}  // namespace kavio::capabilities
