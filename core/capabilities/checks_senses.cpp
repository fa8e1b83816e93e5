// What the assistant can see: calendar, the message sources, location, the
// phone-fed senses, files, browsing and attached senses. Only counts, fixed
// words and ages enter a row: never a name, address, account or error text.
#include <algorithm>

#include "connectors/browser/history_mirror.hpp"
#include "connectors/corpus/corpus.hpp"
#include "connectors/corpus/reading.hpp"
#include "capabilities/cfg_read.hpp"
#include "capabilities/checks.hpp"
#include "capabilities/doctor.hpp"
#include "capabilities/check_seams.hpp"
#include "connectors/messages/spool.hpp"
#include "store/db.hpp"
#include "util/environment.hpp"
#include "work/work_scheme.hpp"

namespace kavio::capabilities::checks {

using nlohmann::ordered_json;

namespace {

// Leaves out health and evidence, because the callers word the evidence themselves and may
// override the health. It overwrites partial, so a caller with its own view of that must set it
// afterwards.
void copy_beat(Capability& c, const Beat& b) {
  c.partial = b.partial;
  c.last_success = b.last_success;
  c.freshness = b.freshness;
}

// Shared shape 1: a message source with an account.
Capability message_source(store::Db& con, const ProbeContext& ctx, const std::string& key, const std::string& label,
                          const std::string& connector, bool configured, const Route& setup_route,
                          const std::string& noun, bool optional = true) {
  // Counted before the configured test because messages outlive their connection: a disconnected
  // source still reports what is on file. The key doubles as the source name in the table.
  const long long n = count(con, "SELECT COUNT(*) FROM messages WHERE source = ?", {key});
  Capability c;
  c.key = key;
  c.label = label;
  c.optional = optional;
  c.permitted = _source_permitted(con, key);
  const std::string on_file = "The " + std::to_string(n) + " message(s) already on file stay searchable.";
  // Ends before any heartbeat is read, so an old check-in cannot make a disconnected source look
  // alive.
  if (!configured) {
    c.configured = false;
    c.active = false;
    c.route = setup_route;
    c.evidence = n > 0 ? "no " + noun + " connected; " + std::to_string(n) + " message(s) already on file" : "no " + noun + " connected";
    c.meaning = "Kavio has no " + noun + " to read from, so nothing arrives from here.";
    c.still_works = n > 0 ? on_file
                          : "Everything you tell Kavio directly is still remembered, and the rest of the day-planning "
                            "is unaffected.";
    return c;
  }
  const Beat beat = _beat(ctx, connector);
  c.configured = true;
  c.active = _reader_running(con, ctx, connector, key, std::string("com.quendo.messages"));
  c.healthy = beat.healthy;
  copy_beat(c, beat);
  c.evidence = std::to_string(n) + " message(s) on file; " + beat.evidence;
  // What the intake refused of this source in the last day, and where it is kept.
  if (auto hb = ctx.heartbeats.find(connector); hb != ctx.heartbeats.end() && hb->second.last_error) {
    const std::string& note = *hb->second.last_error;
    // Walks the note clause by clause, split at "; ". For "a; b" the first clause ends at 1 and
    // the next starts at 3; no further separator is found, so the end becomes the size, 4, and the
    // following start, 6, ends the loop. An empty note never enters it.
    for (std::size_t at = 0; at < note.size();) {
      std::size_t end = note.find("; ", at);
      if (end == std::string::npos) end = note.size();
      const std::string clause = note.substr(at, end - at);
      // Only clauses the spool code recognises as refusal notes are copied. The rest of the error
      // text is dropped, which keeps the rule that no error text enters a row.
      if (connectors::messages::spool::is_refusals_clause(clause))
        c.evidence += "; " + clause + ", kept in " + key + "/rejected/ of the spool folder";
      at = end + 2;
    }
  }
  // The one job that reads every message source: stopped, nothing new arrives.
  if (auto blocked = work::blocked_round(con, "messages"); blocked && blocked->waiting_reason == "retry_limit") {
    // A messages job out of retries outranks a good heartbeat: health is forced to false and the
    // function returns before the heartbeat can choose the meaning. Other waiting reasons do not
    // come here and leave the heartbeat in charge.
    c.healthy = false;
    c.route = setup_route;
    c.evidence += "; the messages job is waiting after " + std::to_string(blocked->failed_runs) + " failed runs";
    c.meaning = "New messages from this " + noun + " are not being read in.";
    c.still_works = n > 0 ? on_file : "";
    return c;
  }
  // The plain negation asks whether health is known at all, and the next branch asks whether it is
  // false. This order must hold, because reading the value of an empty optional is undefined.
  if (!beat.healthy) {
    c.owner = Owner::TIME;
    c.verified_by = n > 0 ? "the next connector check-in" : "the first message it receives";
    c.meaning = n > 0 ? std::to_string(n) + " message(s) are already on file, but no live " + noun +
                            " check-in has been recorded yet."
                      : "The " + noun + " is connected and nothing has arrived through it yet.";
  } else if (!*beat.healthy) {
    c.route = setup_route;
    c.meaning = "The " + noun + " is connected but has gone quiet for longer than Kavio expects.";
    c.still_works = n > 0 ? on_file : "";
  } else {
    c.meaning = "Messages are arriving from this " + noun + ".";
  }
  return c;
}

// The wording of one passive sense. Callers fill it by position in a braced list, so reordering
// the fields would compile and silently swap sentences. The still_works text and the route serve
// both the unfed and the stalled case.
struct PassiveTexts {
  std::string meaning_on, meaning_off, still_works;
  Route route;
  std::string verified_by;
};

// Shared shape 2: a locally fed sense without an account.
Capability passive_source(store::Db& con, const ProbeContext& ctx, const std::string& key, const std::string& label,
                          const std::string& connector, bool configured, const PassiveTexts& t) {
  Capability c;
  c.key = key;
  c.label = label;
  c.optional = true;
  // An unfed sense returns before its permission is looked up, so that signal keeps the value
  // Capability starts with.
  if (!configured) {
    c.configured = false;
    c.active = false;
    c.still_works = t.still_works;
    c.route = t.route;
    c.evidence = "nothing is feeding it";
    c.meaning = t.meaning_off;
    return c;
  }
  const Beat beat = _beat(ctx, connector);
  c.configured = true;
  c.permitted = _source_permitted(con, key);
  // Being fed at some time is enough for active. Whether data still arrives is told by health
  // alone, so a stalled sense reads as active but unhealthy.
  c.active = true;
  c.healthy = beat.healthy;
  copy_beat(c, beat);
  c.evidence = beat.evidence;
  if (!beat.healthy) {
    c.owner = Owner::TIME;
    c.verified_by = t.verified_by;
    c.meaning = label + " is set up and nothing has arrived yet.";
  } else if (!*beat.healthy) {
    c.still_works = t.still_works;
    c.route = t.route;
    c.meaning = label + " has stopped arriving.";
  } else {
    c.meaning = t.meaning_on;
  }
  return c;
}

// Asks only whether a heartbeat is on record, however old. A phone that went silent therefore
// stays configured and is reported as stopped, not as never set up.
bool has_heartbeat(const ProbeContext& ctx, const std::string& connector) { return ctx.heartbeats.count(connector) > 0; }

}  // namespace

bool mail_configured(const ordered_json& cfg) {
  // Host and user name are both required; after that any one of three ways to sign in is enough.
  // This reads settings only and does not try the login.
  if (cfg_text(cfg, {"messages", "imap", "host"}).empty()) return false;
  if (cfg_text(cfg, {"messages", "imap", "username"}).empty()) return false;
  const std::string env_name = cfg_text(cfg, {"messages", "imap", "app_password_env"});
  if (!env_name.empty()) {
    const auto v = util::env_get(env_name);
    // A named variable that is unset or empty does not settle the matter: the keychain flag and
    // the sign-in type are still tried.
    if (v && !v->empty()) return true;
  }
  if (cfg_flag(cfg, {"messages", "imap", "keychain_password"}, false)) return true;
  return cfg_text(cfg, {"messages", "imap", "auth"}) == "google";
}

bool signal_configured(const ordered_json& cfg) {
  // Both the tool path and the account are needed; one without the other counts as not connected.
  return !cfg_text(cfg, {"messages", "signal", "signal_cli_path"}).empty() &&
         !cfg_text(cfg, {"messages", "signal", "account"}).empty();
}

CalendarSyncRecord calendar_sync_record(store::Db&) { return {}; }

std::vector<Capability> calendar_with(store::Db& con, const ordered_json& cfg, const ProbeContext& ctx,
                                      const CalendarSyncRecord& rec) {
  const bool caldav = !cfg_text(cfg, {"calendars", "caldav_url"}).empty();
  const auto& ics = cfg_at(cfg, {"calendars", "ics"});
  // The type test matters because size() gives 1 for a plain string, which would otherwise count
  // as one calendar feed. Arrays and objects count by their entries.
  const long long ics_count = ics.is_array() || ics.is_object() ? static_cast<long long>(ics.size()) : 0;
  const bool synced = caldav || ics_count > 0;
  // Counts only entries that are text and not blank, so a list of three with one blank entry gives
  // 2. Blank placeholders in the settings do not make the calendar look connected.
  long long g = 0;
  const auto& accounts = cfg_at(cfg, {"calendars", "google", "accounts"});
  if (accounts.is_array())
    for (const auto& a : accounts)
      if (a.is_string() && !blank(a.get<std::string>())) ++g;
  const bool configured = synced || g > 0;
  const Beat beat = _beat(ctx, "calendar");
  // Counts the CalDAV address and the feeds. Google accounts are left out here and get their own
  // words in the evidence.
  const long long c_count = ics_count + (caldav ? 1 : 0);
  const long long e = count(con, "SELECT COUNT(*) FROM events WHERE source = 'calendar'");

  Capability c;
  c.key = "calendar";
  c.label = "Calendar";
  c.permitted = _source_permitted(con, "calendar");
  const std::string keeps = "Promises, messages and anything you tell Kavio directly still shape the day.";
  // The one case where an account is signed in but nothing has been heard: no other calendar, no
  // sync record and no heartbeat. Health is left unset, since nothing has failed. Once a heartbeat
  // exists, the general path below takes over.
  if (!synced && g > 0 && !rec.recorded && !has_heartbeat(ctx, "calendar")) {
    c.configured = true;
    c.active = true;
    c.evidence = std::to_string(g) + " Google account(s) signed in, " + std::to_string(e) +
                 " event(s) on file; no appointments read from Google yet";
    c.meaning = "A Google account is signed in, and no appointments have been read from it yet.";
    c.still_works = (e > 0 ? "The " + std::to_string(e) + " event(s) already on file are still planned around. " : "") + keeps;
    c.verified_by = "the first appointments read from this account";
    return {c};
  }
  if (!configured) {
    c.configured = false;
    c.active = false;
    c.evidence = "no calendar connected";
    c.meaning = "Kavio cannot see your day, so the plan comes from promises and messages only.";
    c.still_works = keeps;
    c.route = R_CALENDAR;
    return {c};
  }
  // A "down" verdict beats a partial heartbeat: partial is then suppressed, health is forced to
  // false, and the heartbeat's good time is reworded as the last time it worked. In the other
  // cases the heartbeat's own health and words are used.
  const bool dead = rec.verdict == "down";
  const bool partial = rec.verdict == "partial" || (beat.partial && !dead);
  const std::string beat_words =
      dead && beat.partial ? "its last attempt failed; last worked " + beat.freshness.value_or("") : beat.evidence;
  c.configured = true;
  c.active = true;
  c.healthy = dead ? Tri(false) : beat.healthy;
  c.partial = partial;
  c.last_success = beat.last_success;
  c.freshness = beat.freshness;
  // Prefers the record's figures, such as "3 of 4 calendar(s) synced". Without a record it can
  // only say how many calendars are connected.
  c.evidence = (rec.recorded_count > 0 ? std::to_string(rec.synced) + " of " + std::to_string(rec.recorded_count) + " calendar(s) synced"
                                       : std::to_string(c_count) + " calendar(s) connected") +
               ", " + std::to_string(e) + " event(s) on file; " + beat_words;
  if (g > 0) c.evidence += "; " + std::to_string(g) + " Google account(s) signed in";
  const std::string kept = "The " + std::to_string(e) + " event(s) already synced are still planned around.";
  if (partial) {
    const long long r = rec.recorded_count, s = rec.synced;
    // b is the number of calendars that did not sync and v the number that never have. With 4
    // recorded, 2 synced and one of the two problems never having worked, b is 2 and v is 1, which
    // gives "2 of 4 calendar(s), 1 never synced".
    const long long b = r > 0 ? r - s : 0;
    long long v = 0;
    bool user = false;
    for (const auto& p : rec.problems) {
      if (!p.ever_worked) ++v;
      // A calendar that never worked, or one with no keychain entry, puts the row in the owner's
      // hands. If every problem is of another kind, the row belongs to Kavio.
      if (!p.ever_worked || p.reason == "no_keychain_entry") user = true;
    }
    std::string res;
    if (b > 0) {
      res = std::to_string(b) + " of " + std::to_string(r) + " calendar(s)";
      if (v == b) res += ", never synced";
      else if (v > 0 && v < b) res += ", " + std::to_string(v) + " never synced";
    } else {
      // Reached when only the heartbeat reports a partial sync, or the record counts no failures.
      // Without a number to give, the text claims no more than one.
      res = "at least 1 of " + std::to_string(c_count) + " calendar(s)";
    }
    c.degraded_resources = {res};
    c.meaning = b > 0 ? std::to_string(s) + " of your " + std::to_string(r) + " calendars synced and " + std::to_string(b) + " did not."
                      : "Some of your calendars synced and at least one refused the last attempt.";
    if (v > 0) c.meaning += " " + std::to_string(v) + " of them has never synced at all.";
    c.meaning += " The rest of your calendar is current.";
    c.still_works = kept;
    c.owner = user ? Owner::USER : Owner::KAVIO;
    // The hint to check the address is given only for a calendar that never synced; one that used
    // to work gets the route without it.
    if (v > 0) c.next_step = "Check the secret address of the calendar that has never synced in Set up \xE2\x86\x92 Calendars.";
    c.route = R_CALENDAR_FIX;
  } else if (c.healthy == Tri(false)) {
    c.meaning = "No calendar has synced recently.";
    c.still_works = kept;
    c.route = R_CALENDAR;
  } else if (!c.healthy) {
    c.meaning = "The calendar is connected and has not synced yet.";
    c.verified_by = "the next calendar sync";
    c.owner = Owner::TIME;
  } else {
    c.meaning = "Your calendar is synced and current.";
  }
  return {c};
}

std::vector<Capability> calendar(store::Db& con, const ordered_json& cfg, const ProbeContext& ctx) {
  // Keeps fetching the record apart from judging it, so calendar_with can work on whatever record
  // it is handed.
  return calendar_with(con, cfg, ctx, calendar_sync_record(con));
}

std::vector<Capability> whatsapp(store::Db& con, const ordered_json& cfg, const ProbeContext& ctx) {
  const bool configured = doctor::_is_whatsapp_enabled(con, cfg);
  Capability c = message_source(con, ctx, "whatsapp", "WhatsApp", "whatsapp", configured, R_WHATSAPP,
                                "WhatsApp account");
  // The reader checks below would overwrite the inactive signal set for an unpaired account, so
  // that row is returned as it is.
  if (!configured) return {c};
  // Replaces the active signal that message_source set. With embedded jobs, a reader known to be
  // running is enough; otherwise the heartbeat's health stands in, so an unknown heartbeat leaves
  // the signal unknown instead of claiming the bridge is down.
  if (ctx.embedded_jobs) {
    const Beat beat = _beat(ctx, "whatsapp");
    const Tri own = _reader_running(con, ctx, "whatsapp", "whatsapp", std::nullopt);
    c.active = own == Tri(true) ? Tri(true) : beat.healthy;
  } else {
    c.active = _reader_running(con, ctx, "whatsapp", "whatsapp", std::string("com.quendo.tarvel"));
  }
  // Only a definite "not running" comes in here. It replaces the meaning chosen earlier, even that
  // of a blocked messages job, and offers the switch.
  if (c.active == Tri(false)) {
    const long long n = count(con, "SELECT COUNT(*) FROM messages WHERE source = 'whatsapp'");
    c.switchable = true;
    c.meaning = "WhatsApp is paired but the read-only bridge is not running, so new messages are not arriving.";
    // Keeps a sentence message_source already wrote and fills the gap left when it had none, for
    // example when no message is on file.
    if (c.still_works.empty())
      c.still_works = n > 0 ? "The " + std::to_string(n) + " message(s) already on file stay searchable."
                            : "Everything you tell Kavio directly is still remembered, and the rest of the "
                              "day-planning is unaffected.";
    c.route = R_WHATSAPP;
  }
  return {c};
}

std::vector<Capability> mail(store::Db& con, const ordered_json& cfg, const ProbeContext& ctx) {
  const bool configured = mail_configured(cfg);
  // The final argument makes mail a required capability, where the other message sources are
  // optional.
  Capability c = message_source(con, ctx, "mail", "Email", "mail", configured, R_MAIL, "mailbox", false);
  // message_source uses one route for both connecting and repairing. A configured mailbox that
  // carries it must be in trouble, so it is sent to the repair page; a working one has no route
  // and is left alone.
  if (configured && c.route == R_MAIL) c.route = R_MAIL_FIX;
  return {c};
}

std::vector<Capability> signal(store::Db& con, const ordered_json& cfg, const ProbeContext& ctx) {
  return {message_source(con, ctx, "signal", "Signal", "signal", signal_configured(cfg), R_SENSES, "Signal account")};
}

std::vector<Capability> location(store::Db& con, const ordered_json& cfg, const ProbeContext& ctx) {
  Capability c;
  c.key = "location";
  c.label = "Location sense";
  c.optional = true;
  c.permitted = _source_permitted(con, "location");
  // Decided before the heartbeat is read, so a disabled location sense never reports an age or a
  // last position time.
  if (!doctor::_is_location_enabled(con, cfg)) {
    c.configured = false;
    c.active = false;
    c.route = R_PHONE;
    c.evidence = "no phone location received";
    c.meaning = "Kavio cannot tell where you are, so travel time cannot be judged from your actual position.";
    c.still_works = "Leave-by times are still calculated from your calendar and the places already known.";
    return {c};
  }
  const Beat beat = _beat(ctx, "location");
  c.configured = true;
  c.active = true;
  c.healthy = beat.healthy;
  // Copied field by field, without copy_beat: the heartbeat's partial mark is not carried into
  // this row.
  c.last_success = beat.last_success;
  c.freshness = beat.freshness;
  c.evidence = beat.evidence;
  if (!beat.healthy) {
    c.owner = Owner::TIME;
    c.verified_by = "the first position your phone sends";
    c.meaning = "The companion is connected and has not reported yet.";
  } else if (!*beat.healthy) {
    c.route = R_PHONE;
    c.meaning = "Your phone has stopped sending its position.";
    c.still_works = "Leave-by times still come from your calendar and known places.";
  } else {
    c.meaning = "Kavio can see roughly where you are.";
  }
  return {c};
}

std::vector<Capability> health(store::Db& con, const ordered_json&, const ProbeContext& ctx) {
  // No setting switches this sense on: a heartbeat on record is what makes it configured, so the
  // "not set up" wording lasts until the phone first reports. The braced texts follow the field
  // order of PassiveTexts.
  return {passive_source(con, ctx, "health", "Health sense", "health", has_heartbeat(ctx, "health"),
                         {"Kavio can see your sleep and strain, and lightens a day after a rough night.",
                          "Kavio cannot see how you slept, so every day is planned at the same weight.",
                          "You can tell Kavio how you slept and the plan will allow for it.", R_PHONE,
                          "the first health samples your phone sends"})};
}

std::vector<Capability> phone(store::Db& con, const ordered_json&, const ProbeContext& ctx) {
  // Configured by its first heartbeat in the same way as the health sense.
  return {passive_source(con, ctx, "phone", "Phone state", "phone", has_heartbeat(ctx, "phone"),
                         {"Kavio can see charging and movement reported by your phone.",
                          "Kavio cannot see your phone's state, so you are assumed reachable.",
                          "Quiet hours and your attention budget still hold interruptions back.", R_PHONE,
                          "the first report your phone sends"})};
}

std::vector<Capability> phone_conversation(store::Db& con, const ordered_json&, const ProbeContext& ctx) {
  const std::int64_t kept =
      con.scalar_int("SELECT COUNT(*) FROM phone_conversations WHERE state = 'kept'").value_or(0);
  const auto perm = con.query_one("SELECT collect, derive FROM source_permissions WHERE source = 'phone_conversation'");
  // Either a permission row or a kept transcript makes the sense configured. Transcripts kept
  // earlier therefore still show it as set up after the permission row is gone.
  Capability c = passive_source(con, ctx, "phone_conversation", "Reviewed phone conversations", "phone_conversation",
                                perm.has_value() || kept > 0,
                                {"Reviewed in-person transcripts can inform private understanding on this Mac.",
                                 "No reviewed in-person conversation has been kept from the phone.",
                                 "Previously kept source text remains on this Mac until deleted.", R_PHONE,
                                 "a reviewed transcript kept on the paired phone"});
  // Replaces the general permission answer with a stricter one: both columns must be nonzero and
  // NULL counts as 0, so collect 1 with derive 0 is not permitted. Without a permission row the
  // earlier answer stands.
  if (perm) c.permitted = Tri(perm->opt_int("collect").value_or(0) != 0 && perm->opt_int("derive").value_or(0) != 0);
  // Put in front after passive_source has run, because that function assigns the evidence anew on
  // each path.
  c.evidence = std::to_string(kept) + " kept reviewed transcript(s); " + c.evidence;
  return {c};
}

std::vector<Capability> corpus(store::Db& con, const ordered_json& cfg, const ProbeContext& ctx) {
  const auto folders = connectors::corpus::owner_roots(con, connectors::corpus::read_corpus_settings(cfg));
  Capability c = passive_source(con, ctx, "corpus", "Files and documents", "corpus",
                                connectors::corpus::is_configured(con, cfg),
                                {"Kavio reads text and Markdown from your selected folders and saved notes, locally only.",
                                 "Kavio reads none of your files, because you have approved no folders.",
                                 "Everything you tell Kavio directly is still remembered.", R_SENSES,
                                 "the next file scan"});
  // Being configured and having folders are asked separately. With no approved folder the evidence
  // is left as passive_source wrote it, so the row never reads "0 approved folder(s)".
  if (!folders.empty()) c.evidence = std::to_string(folders.size()) + " approved folder(s); " + c.evidence;
  return {c};
}

std::vector<Capability> browser(store::Db& con, const ordered_json&, const ProbeContext& ctx) {
  const Tri permitted = _source_permitted(con, "browser");
  // An unknown permission is handled like a refusal, and the row closes before any browser status
  // or visit is read. The signal itself is passed on unchanged, so unknown and refused can still
  // be told apart.
  if (permitted != Tri(true)) {
    Capability c;
    c.key = "browser";
    c.label = "Browsing on this Mac";
    c.configured = false;
    c.permitted = permitted;
    c.active = false;
    c.optional = true;
    c.evidence = "not switched on";
    c.meaning = "Kavio does not read this machine's browser history.";
    c.still_works = "What you tell Kavio, your calendar and your messages are unaffected.";
    c.route = R_SENSES;
    return {c};
  }
  std::vector<std::string> refused, readable;
  // Sorts browsers by status word. One with any other word goes into neither list and so counts as
  // neither readable nor refused.
  for (const auto& [id, word] : connectors::browser::statuses(con)) {
    if (word == "needs_full_disk_access") refused.push_back(id);
    if (word == "ok") readable.push_back(id);
  }
  const Beat beat = _beat(ctx, "browser");
  // MAX over an empty table is NULL, so without a stored visit there is no age and the "last page
  // seen" words are left out.
  const auto last = age_of(ctx, con.scalar_text("SELECT MAX(ts) FROM browser_visits"));
  Capability c;
  c.key = "browser";
  c.label = "Browsing on this Mac";
  c.configured = true;
  c.permitted = Tri(true);
  c.active = !readable.empty();
  // Forced to false only if at least one browser is refused and none is readable. With one of
  // each, the heartbeat decides health and the refusal shows up as partial instead.
  c.healthy = !refused.empty() && readable.empty() ? Tri(false) : beat.healthy;
  c.optional = true;
  copy_beat(c, beat);
  // Must come after copy_beat, which would overwrite it. A refused browser makes the row partial
  // even if the heartbeat is complete.
  c.partial = beat.partial || !refused.empty();
  c.evidence = std::to_string(readable.size()) + " browser(s) readable";
  if (!refused.empty()) c.evidence += ", " + std::to_string(refused.size()) + " refused by this Mac";
  if (last) c.evidence += "; last page seen " + *last;
  // Tested before the readable case, so a single refusal sets the meaning and the route even while
  // other browsers can be read. Granting access is the owner's step.
  if (!refused.empty()) {
    std::string ids;
    for (const auto& id : refused) ids += (ids.empty() ? "" : ", ") + id;
    c.meaning = "This Mac refuses access to the history of " + ids + ", so what you read there is invisible to Kavio.";
    c.still_works = "Whatever of your browsing is already readable still reaches the day plan.";
    c.route = R_FULL_DISK;
    c.owner = Owner::USER;
  } else if (!readable.empty()) {
    c.meaning = "Kavio can see which pages you open on this Mac.";
  } else {
    // Neither list has an entry, so there is nothing to repair and the row waits for the next
    // sweep.
    c.meaning = "No browser on this Mac has been read yet.";
    c.verified_by = "the next browser sweep";
    c.owner = Owner::TIME;
  }
  return {c};
}

std::vector<Capability> senses(store::Db& con, const ordered_json&, const ProbeContext& ctx) {
  // Counts only: source and kind names come from producers and never enter the row.
  const auto r = con.query_one(
      "SELECT COUNT(*) AS n, COUNT(DISTINCT source) AS sources, COUNT(DISTINCT kind) AS kinds, "
      "MAX(ingested_at) AS newest FROM observations");
  // This aggregate has no grouping and so yields one row with a count of 0 on an empty table. A
  // missing row is read as 0 too, which means that r is present wherever it is used after the
  // early return.
  const std::int64_t n = r ? r->opt_int("n").value_or(0) : 0;
  Capability c;
  c.key = "senses";
  c.label = "Senses you've attached yourself";
  c.optional = true;
  c.route = R_SENSES;
  if (n == 0) {
    c.configured = false;
    c.active = false;
    c.owner = Owner::USER;
    c.evidence = "nothing has been sent yet";
    c.meaning = "The universal receiver is available, but no source has attached yet.";
    c.still_works = "Calendar, messages, approved files and anything you tell Kavio directly still work through "
                    "their existing paths.";
    return {c};
  }
  c.configured = true;
  c.active = true;
  // Observations on file do not prove that their senders are still alive, so health is left unset
  // and the row waits for the next sign of one.
  c.owner = Owner::TIME;
  c.verified_by = "the next attached-source heartbeat or observation";
  c.evidence = std::to_string(r->opt_int("sources").value_or(0)) + " source(s), " +
               std::to_string(r->opt_int("kinds").value_or(0)) + " kind(s), " + std::to_string(n) + " observation(s)";
  // The age is an extra: a missing or unreadable time drops these words and leaves the counts
  // standing.
  if (auto newest = r->opt_text("newest"))
    if (auto at = util::parse_iso_utc(*newest))
      c.evidence += "; last arrived " + doctor::ago(std::chrono::duration<double>(ctx.now - *at).count());
  c.meaning = "The receiver has accepted observations and is waiting for each attached source's next heartbeat.";
  return {c};
}

}  // namespace kavio::capabilities::checks
