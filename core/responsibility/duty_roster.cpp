/*
 * Keeps rows of recurring duties, queues a work item when a duty falls due or its sources change,
 * and runs the queued items one by one. run_cycle first calls ensure_defaults, then repeats
 * run_one, which calls enqueue_due, claims an item, does the check and passes the result with the
 * next due time to work::finish. configure and ensure_defaults write the duty_assignments rows
 * that the rest reads. A duty's last_outcome feeds its next run: folder_scan compares against its
 * file list, enqueue_due against its source_version. For templates with the "existing" executor,
 * set_standing_duties must have run before configure.
 */
#include "responsibility/duty_roster.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "actions/policy.hpp"
#include "actions/unsubscribe.hpp"
#include "config/db_path.hpp"
#include "context/heartbeats.hpp"
#include "deliver/channels.hpp"
#include "keychain/keychain.hpp"
#include "responsibility/duty_checks.hpp"
#include "responsibility/goal_work.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/crypto.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/normalise.hpp"
#include "util/seams.hpp"
#include "work/work_activity.hpp"
#include "work/work_scheme.hpp"

namespace kavio::duty_roster {

using nlohmann::ordered_json;
using store::Db;
namespace fs = std::filesystem;

namespace {

const char* const FOLDER_PATH = "Choose an absolute folder path";
const char* const FOLDER_LINK = "Choose an absolute folder, not a symbolic link";
const char* const FOLDER_DENIED = "Choose a specific document folder outside credentials and app data";
const char* const FOLDER_GONE = "That folder is unavailable";
const char* const WAKE = "source_or_configuration_changed_or_next_check";

// One slot for the whole process, built on first use, so its readers do not depend on the start
// order of other static objects.
StandingDuties& standing_slot() {
  static StandingDuties duties;
  return duties;
}

// Missing, empty and malformed text all come back as JSON null, since the parser is called with
// exceptions off. Valid JSON of other types, such as a bare number, passes through unchanged.
ordered_json decode(const std::optional<std::string>& text) {
  if (!text || text->empty()) return ordered_json();
  ordered_json v = ordered_json::parse(*text, nullptr, false);
  return v.is_discarded() ? ordered_json() : v;
}

// Turns everything that is not an object into {}, so "[1]" or broken text gives {}. Callers can
// then use value() and compare scopes without testing the type first.
ordered_json decode_object(const std::optional<std::string>& text) {
  ordered_json v = decode(text);
  return v.is_object() ? v : ordered_json::object();
}

std::optional<ordered_json> assignment(Db& con, const std::string& id) {
  const auto r = con.query_one("SELECT * FROM duty_assignments WHERE id = ?", {id});
  if (!r) return std::nullopt;
  return store::row_json(*r);
}

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, so a two-byte "é" counts
// as one. It does not check that the text is valid UTF-8.
std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Empty text counts as blank, because all_of holds for an empty range. Codes 9 to 13 are tab, line
// feed, vertical tab, form feed and carriage return; Unicode spaces count as content.
bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); });
}

// Whether `path` is `root` or lies under it (both lexically normal).
bool under(const fs::path& path, const fs::path& root) {
  // An empty root would match every path, since the loop below would have nothing to compare. The
  // parent of a bare file name is such a root.
  if (root.empty()) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;   // a trailing separator
    // Whole components are compared, not characters, so /a/bc does not count as lying under /a/b.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Follows links where the path exists, so that a root is compared in the same form as the realpath
// result from resolve_folder. A path that does not exist is merely tidied as text.
fs::path real_or_lexical(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : real;
}

// The folders no folder duty may look into: credentials, app data, the
// profile holding the database, the secret store and the system's own trees.
bool denied(const fs::path& resolved) {
  static const std::set<std::string> COMPONENTS = {".aws",   ".ssh",           ".codex", ".gnupg", ".config",
                                                   ".quendo", "Library",       ".local", ".password-store",
                                                   ".pki",   ".mozilla"};
  if (resolved == resolved.root_path()) return true;
  const fs::path home = real_or_lexical(util::home_dir());
  // The home folder itself is refused; a folder below it passes unless another rule here catches
  // it.
  if (resolved == home) return true;
  // A listed name is matched exactly and at any depth, so /srv/Library/reports is refused just
  // like Library under the home folder.
  for (const auto& part : resolved)
    if (COMPONENTS.count(part.string())) return true;
  std::vector<fs::path> roots = {"/etc", "/proc", "/sys", "/dev"};
  for (const char* var : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"})
    if (auto v = util::env_nonempty(var)) roots.push_back(real_or_lexical(*v));
  try {
    const std::string db = config::resolve_db_path();
    // An in-memory database has no folder on disk, so it adds no root.
    if (db != config::MEMORY_DB) roots.push_back(real_or_lexical(fs::path(db).parent_path()));
  } catch (const std::exception&) {
  }
  roots.push_back(real_or_lexical(fs::path(platform::keychain::default_store_path()).parent_path()));
  for (const auto& root : roots)
    if (under(resolved, root)) return true;
  return false;
}

// The kinds that run_one claims and enqueue_due may queue, built once: three run by functions here
// plus the names in duty_checks::HANDLERS. A new name in the literal list needs its own branch in
// run_one, where an unmatched kind falls through to connector_check.
const std::vector<std::string>& CLAIM_KINDS() {
  static const std::vector<std::string> kinds = [] {
    std::vector<std::string> k = {"folder_review", "connector_check", "unsubscribe"};
    for (const auto& [name, check] : duty_checks::HANDLERS()) k.push_back(name);
    return k;
  }();
  return kinds;
}

std::string zone_of(const ordered_json& cfg) { return util::configured_zone(cfg); }

}  // namespace

// ---- the catalogue ----

const std::vector<Template>& CATALOG() {
  // Each entry gives id, title, executor, scope, the internal flag and description. The executor
  // decides the route: "code" is queued by enqueue_due, "existing" is switched through the
  // standing duties, "goal" can be configured but is passed over by enqueue_due, and nullptr makes
  // configure refuse the template. Internal entries are left out of snapshot.
  static const std::vector<Template> catalog = {
      {"folder_review", "Look after a folder", "code", "folder", false,
       "Track added, changed and removed files, and large files. Names, sizes and dates only; no file contents are "
       "read and no files are moved or deleted."},
      {"connector_check", "Check my connections", "code", "none", false,
       "Check recorded connector heartbeats and identify stale or missing updates without calling a model."},
      {"local_mail_triage", "Keep routine mail out of my active work", "existing", "none", false,
       "Use the existing bounded mail review. Original messages stay searchable; this does not move or delete mail "
       "in the mailbox."},
      {"routine_notices", "Keep routine context quiet", "existing", "none", false,
       "Apply the existing evidence-based handling of informational notices when they arrive or change."},
      {"mailbox_cleanup", "Clear spam from my mailbox", nullptr, "none", false,
       "Needs a mailbox move/trash executor. Kavio can currently review mail locally but cannot clear the mailbox "
       "through this duty."},
      {"unsubscribe", "Reduce mailing lists", "code", "none", false,
       "Review frequent bulk senders and prepare unsubscribe choices through the existing action policy. Existing "
       "sender permissions remain in force; adding this duty grants no new automatic unsubscribe permission."},
      {"footprint", "Watch my public footprint", nullptr, "none", false,
       "Needs named identities, selected sites and a supported search adapter. No public search starts from adding "
       "a placeholder."},
      {"commitment_check", "Keep track of commitments", "code", "none", false,
       "Check confirmed deadlines, queue newly overdue commitments for existing review, and list what is due soon. "
       "No new commitment is inferred."},
      {"day_readiness", "Keep the day workable", "code", "none", false,
       "Compare recorded calendar times and identify overlaps in the next two days. Calendar entries remain "
       "unchanged."},
      {"next_event", "Keep the next event to hand", "code", "none", false,
       "Keep a concise itinerary with the next event’s recorded time and location. Missing information stays "
       "explicit; this does not claim to research a briefing."},
      {"waiting_followup", "Review waiting work", "code", "none", false,
       "List dated follow-ups that have become due, using existing responsibility records. Does not infer replies, "
       "send follow-ups or close matters."},
      {"weekly_review", "Review the week", "code", "none", false,
       "Collect changed responsibilities and their recorded outcomes into a concise local progress review."},
      {"goal_progress", "Advance an adopted goal", "goal", "goal", false,
       "Prepare a grounded document for a selected adopted goal when current evidence supports one. Existing "
       "actions keep their own permissions."},
      {"meeting_brief", "Prepare for meetings", "code", "none", true,
       "Before a calendar meeting, write a short sourced brief from what is already held about its people and "
       "matters. A booking alone produces nothing."},
      {"social_attention", "Notice who needs attention", "code", "none", true,
       "Prepare a note with its evidence when a promise to someone is open, a question is unanswered or a birthday "
       "is coming. No relationship is rated and nothing is sent."},
      {"deadline_watch", "Watch dates coming due", "code", "none", true,
       "Before a renewal, deadline or return window closes, prepare what it needs from the dates already held. "
       "Nothing is paid, cancelled or sent."},
  };
  return catalog;
}

// Gives nullptr for an unknown id. The pointer stays valid for the life of the process, because
// the catalogue is a static vector that is not changed after it is built.
const Template* find_template(const std::string& id) {
  for (const auto& t : CATALOG())
    if (id == t.id) return &t;
  return nullptr;
}

// The accepted values for configure. next_due needs a rule for each of them, and run_one replaces
// a stored value outside this list with "daily".
const std::vector<std::string>& CADENCES() {
  static const std::vector<std::string> cadences = {"frequent", "hourly", "daily", "weekly"};
  return cadences;
}

// Each template named here must be in CATALOG, since ensure_defaults takes the row's title from
// the entry it finds there.
const std::vector<std::pair<std::string, std::string>>& DEFAULTS() {
  static const std::vector<std::pair<std::string, std::string>> defaults = {
      {"commitment_check", "frequent"}, {"day_readiness", "hourly"},  {"next_event", "hourly"},
      {"waiting_followup", "hourly"},   {"connector_check", "hourly"}, {"weekly_review", "weekly"},
      {"meeting_brief", "hourly"},      {"social_attention", "daily"}, {"deadline_watch", "hourly"}};
  return defaults;
}

// "frequent" and "hourly" count from now, not from the previous due time. "daily" and "weekly"
// land on 09:00 local time one or seven days ahead: asked on a Monday at 08:00, "daily" gives
// Tuesday 09:00, not the same morning.
std::string next_due(const std::string& cadence, util::Instant now, const std::string& zone) {
  using namespace std::chrono;
  if (cadence == "frequent") return util::iso_utc(now + minutes(5));
  if (cadence == "hourly") return util::iso_utc(now + hours(1));
  if (cadence != "daily" && cadence != "weekly") throw util::ValueError(CADENCE_REFUSAL);
  const util::LocalTime local = util::to_local(now, zone);
  const year_month_day today{floor<days>(local.wall)};
  const year_month_day day{sys_days(today) + days(cadence == "weekly" ? 7 : 1)};
  // The local day's start plus nine hours is 09:00 except across a change of
  // offset inside the night, where the first instant of 09:00 wall time is
  // found by correcting with the offset in force then.
  util::Instant at = util::local_day_bounds(day, zone).first + hours(9);
  const util::LocalTime there = util::to_local(at, zone);
  const auto wall_nine = local_days(sys_days(day).time_since_epoch()) + hours(9);
  // The correction is zero on an ordinary day. If clocks go forward an hour in the night, start
  // plus nine hours reads 10:00 and one hour is taken off; if they go back, it reads 08:00 and one
  // hour is added.
  at += duration_cast<microseconds>(wall_nine - there.wall);
  return util::iso_utc(at);
}

// ---- folders ----

Folder resolve_folder(const ordered_json& text) {
  // The refusals run in a fixed order: unusable text, relative path or link, denied place, and
  // last a folder that is not there. Callers get the message of the first rule that fails.
  if (!text.is_string()) throw util::ValueError(FOLDER_PATH);
  std::string raw = text.get<std::string>();
  if (blank(raw) || code_points(raw) > 4096) throw util::ValueError(FOLDER_PATH);
  // "~/Docs" becomes the home folder plus "/Docs", as substr(1) keeps the slash. A form such as
  // "~name/x" is left as typed and then fails the absolute path test.
  if (raw == "~" || raw.rfind("~/", 0) == 0) raw = util::home_dir() + raw.substr(1);
  const fs::path given(raw);
  if (!given.is_absolute()) throw util::ValueError(FOLDER_LINK);
  struct stat st {};
  // lstat looks at the last component itself, so a chosen link is refused. Links further up the
  // path are followed by realpath, and the folder is judged by where they lead.
  const bool exists = ::lstat(raw.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) throw util::ValueError(FOLDER_LINK);
  // 3. A path that cannot be resolved is judged by its text, so a missing
  // folder under a credentials folder is refused as such.
  char buf[PATH_MAX];
  const bool resolved_ok = exists && ::realpath(raw.c_str(), buf) != nullptr;
  const fs::path resolved = resolved_ok ? fs::path(buf) : given.lexically_normal();
  if (denied(resolved)) throw util::ValueError(FOLDER_DENIED);
  struct stat dir {};
  // A path that resolves to something other than a directory, such as a plain file, gets the same
  // answer as a missing one.
  if (!resolved_ok || ::stat(resolved.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) throw util::ValueError(FOLDER_GONE);
  // Device and inode identify the folder apart from its name, which lets folder_scan notice that
  // the name has come to mean another folder.
  return Folder{resolved.string(), static_cast<unsigned long long>(dir.st_dev),
                static_cast<unsigned long long>(dir.st_ino)};
}

// configure stores this resolved form instead of the typed text, so a later scan does not depend
// on how "~" expands then.
std::string folder_path(const ordered_json& text) { return resolve_folder(text).path; }

// Looks at the direct entries of one folder, without going into subfolders, and compares them with
// the earlier outcome. With a null previous, as on a first run, each file found is reported as
// added. Refusals are thrown, and run_one turns them into a blocked result.
ordered_json folder_scan(const ordered_json& path, const ordered_json& previous) {
  const Folder folder = resolve_folder(path);
  // The walk goes through the descriptor of the folder that was checked: a
  // folder swapped for a link (or another folder) since is refused.
  const int fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw util::ValueError(FOLDER_GONE);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<unsigned long long>(st.st_dev) != folder.device ||
      static_cast<unsigned long long>(st.st_ino) != folder.inode) {
    ::close(fd);
    throw util::ValueError(FOLDER_GONE);
  }
  // On success the stream owns the descriptor, so closedir closes it and fd must not be closed
  // again. On failure it still belongs to this function, hence the close below.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    throw util::ValueError(FOLDER_GONE);
  }
  struct Entry {
    std::string name;
    std::int64_t bytes, mtime_ns;
  };
  std::vector<Entry> files;
  files.reserve(SCAN_LIMIT);
  bool partial = false;
  int counted = 0;
  while (const dirent* e = ::readdir(dir)) {
    // "." and ".." are skipped before the count, so they do not use up the limit.
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    // Hidden names, subfolders and links count too, which bounds the work and not just the list.
    // Exactly SCAN_LIMIT entries is still a complete scan; one more makes it partial, and
    // file_count can be well below the limit even then.
    if (++counted > SCAN_LIMIT) {
      partial = true;
      break;
    }
    if (e->d_name[0] == '.') continue;
    struct stat fs_st {};
    // The lookup is relative to the open descriptor and does not follow links, so a link is
    // dropped instead of being measured by its target. A file that vanishes between readdir and
    // this call is skipped too.
    if (::fstatat(fd, e->d_name, &fs_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(fs_st.st_mode)) continue;
    files.push_back(Entry{e->d_name, static_cast<std::int64_t>(fs_st.st_size),
                          static_cast<std::int64_t>(fs_st.st_mtim.tv_sec) * 1000000000LL + fs_st.st_mtim.tv_nsec});
  }
  ::closedir(dir);
  // 3. The marker is the digest of the list's sorted-key text, written here
  // directly in that form (keys bytes, mtime_ns, name).
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  ordered_json list = ordered_json::array();
  // readdir promises no order, so without the sort above the same files could give different
  // markers. One file gives text like [{"bytes": 3, "mtime_ns": 5, "name": "a.txt"}]; changing the
  // spacing or key order would change each stored marker's meaning.
  std::string text = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Entry& f = files[i];
    ordered_json name = f.name;
    if (i) text += ", ";
    text += "{\"bytes\": " + std::to_string(f.bytes) + ", \"mtime_ns\": " + std::to_string(f.mtime_ns) +
            ", \"name\": " + util::json_text(name) + "}";
    // This moves name away, so the text above has to be written first.
    list.push_back(ordered_json{{"name", std::move(name)}, {"bytes", f.bytes}, {"mtime_ns", f.mtime_ns}});
  }
  text += "]";
  const std::string marker = util::sha256_hex(text);
  // An earlier outcome without a file list, such as the blocked result built in run_one, leaves
  // the old map empty. The files found now are then all reported as added.
  const ordered_json before = previous.is_object() && previous.contains("files") ? previous["files"] : ordered_json();
  const bool before_partial = previous.is_object() && previous.value("partial", false);
  // Maps a name to its earlier size and modification time, kept as JSON. A missing value is null,
  // which equals no number, so such a file is reported as changed.
  std::map<std::string, std::pair<ordered_json, ordered_json>> old;
  if (before.is_array())
    for (const auto& f : before)
      if (f.is_object() && f.contains("name") && f["name"].is_string())
        old[f["name"].get<std::string>()] = {f.value("bytes", ordered_json()), f.value("mtime_ns", ordered_json())};
  std::vector<std::string> added, changed, removed;
  std::set<std::string> now;
  for (const auto& f : files) {
    now.insert(f.name);
    auto it = old.find(f.name);
    if (it == old.end()) added.push_back(f.name);
    else if (it->second.first != ordered_json(f.bytes) || it->second.second != ordered_json(f.mtime_ns))
      changed.push_back(f.name);
  }
  // Removals are reported only when both scans were complete. In a partial scan a name may be
  // absent just because it came after the limit.
  if (!partial && !before_partial)
    for (const auto& [name, f] : old)
      if (!now.count(name)) removed.push_back(name);
  // Positions are sorted instead of the files, because files and list must both stay in name
  // order.
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const std::size_t top = std::min<std::size_t>(5, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top), order.end(),
                    [&](std::size_t a, std::size_t b) {
                      // Larger files come first and equal sizes keep name order: sizes 10, 40, 40
                      // give positions 1, 2, 0. The tie rule makes the result the same on each
                      // run.
                      return files[a].bytes != files[b].bytes ? files[a].bytes > files[b].bytes : a < b;
                    });
  ordered_json largest = ordered_json::array();
  for (std::size_t i = 0; i < top; ++i) largest.push_back(list[order[i]]);
  // A folder with no earlier marker is "reviewed" even when it is empty, so "checked_no_change" is
  // kept for a real comparison.
  const std::string prior = util::text_of(previous, "marker");
  const std::size_t n = files.size();
  return ordered_json{
      {"status", !prior.empty() && prior == marker ? "checked_no_change" : "reviewed"},
      {"effect", "read_only"},
      {"path", folder.path},
      {"marker", marker},
      {"files", std::move(list)},
      {"file_count", n},
      {"partial", partial},
      {"limit", SCAN_LIMIT},
      {"added", added},
      {"removed", removed},
      {"changed", changed},
      {"largest", largest},
      {"summary", partial ? "Checked " + std::to_string(n) + " files in this folder (bounded partial review)."
                          : "Checked " + std::to_string(n) + " files in this folder."}};
}

// ---- the other code duties ----

ordered_json connector_check(Db& con, const util::Clock& clock) {
  // Times are compared as ISO text in UTC, which sorts by time as long as both sides use the same
  // form. A heartbeat exactly 24 hours old is not yet stale; a connector with no recorded success
  // is stale and has a null last_seen.
  const std::string cutoff = util::iso_utc(clock.now() - std::chrono::hours(24));
  ordered_json connections = ordered_json::array();
  for (const auto& h : context::heartbeats::all(con))
    connections.push_back(ordered_json{{"source", h.connector},
                                       {"last_seen", h.last_ok.empty() ? ordered_json() : ordered_json(h.last_ok)},
                                       {"stale", h.last_ok.empty() || h.last_ok < cutoff}});
  const std::size_t n = connections.size();
  return ordered_json{{"status", "reviewed"},
                      {"effect", "read_only"},
                      {"connections", connections},
                      {"summary", "Checked " + std::to_string(n) + " recorded connector heartbeats."}};
}

ordered_json unsubscribe(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  // A blocked status is returned, not thrown. run_one turns it into a blocked outcome and, as this
  // result carries no reason, fills in "permission_or_source_required".
  if (!actions::policy::agency_enabled(con))
    return ordered_json{{"status", "blocked"},
                        {"summary", "Action proposals are disabled. Enable the existing action controls to prepare "
                                    "unsubscribe choices."}};
  const ordered_json actions = util::object_field(cfg, "actions");
  const ordered_json entry = util::object_field(actions, "unsubscribe");
  // A boolean false is what blocks here; a missing setting lets the proposals go ahead.
  if (entry.contains("enabled") && entry["enabled"].is_boolean() && !entry["enabled"].get<bool>())
    return ordered_json{{"status", "blocked"},
                        {"summary", "Unsubscribe proposals are disabled in the existing action settings."}};
  const long long n = actions::unsubscribe::propose_unsubscribes(con, cfg, clock, deliver::channel_router(), false);
  // Ends a transaction the proposals may have left open, so the new choices are kept before
  // run_one goes on to finish the work item.
  if (con.in_transaction()) con.commit();
  return ordered_json{
      {"status", n > 0 ? "prepared" : "checked_no_new_proposals"},
      {"proposed", n},
      {"effect", "existing_action_policy"},
      {"summary", n > 0 ? "Prepared " + std::to_string(n) +
                              " unsubscribe choices. Existing approvals and sender permissions govern execution."
                        : "No new unsubscribe choices were prepared. Eligibility, existing proposals and contact "
                          "timing still apply."}};
}

// ---- configuring ----

void set_standing_duties(StandingDuties duties) { standing_slot() = std::move(duties); }
KAVIO_SEAM("responsibility.duty_roster.standing_duties.enabled", standing_slot().enabled);
KAVIO_SEAM("responsibility.duty_roster.standing_duties.set", standing_slot().set);

// For templates held in duty_assignments, all settings are checked before the first write, so a
// refusal leaves the duty as it was. A transaction the caller left open is committed at once, even
// if the settings are then refused, because SQLite cannot begin the one below inside another.
void configure(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json& settings) {
  if (con.in_transaction()) con.commit();
  if (!settings.is_object()) throw util::ValueError("Expected a duty object");
  const ordered_json tmpl = settings.value("template", ordered_json());
  const Template* t = tmpl.is_string() ? find_template(tmpl.get<std::string>()) : nullptr;
  if (!t) throw util::ValueError("Choose a duty from the menu");
  const ordered_json enabled_v = settings.value("enabled", ordered_json(true));
  if (!enabled_v.is_boolean()) throw util::ValueError("Enabled must be true or false");
  const bool enabled = enabled_v.get<bool>();
  // These templates get no row here: the installed hook holds their state, and any cadence, scope
  // or id in the settings is ignored.
  if (t->executor && std::string(t->executor) == "existing") {
    if (!standing_slot().set) throw std::runtime_error("standing duties are not installed");
    standing_slot().set(con, t->id, enabled);
    if (con.in_transaction()) con.commit();
    return;
  }
  if (!t->executor) throw util::ValueError("This duty needs an executor before it can be added");
  const ordered_json cadence_v = settings.value("cadence", ordered_json("daily"));
  // The type test comes first because get<std::string>() throws a JSON error on other types, and
  // the caller would miss the message meant for it.
  if (!cadence_v.is_string() ||
      std::find(CADENCES().begin(), CADENCES().end(), cadence_v.get<std::string>()) == CADENCES().end())
    throw util::ValueError(CADENCE_REFUSAL);
  const std::string cadence = cadence_v.get<std::string>();
  const ordered_json id_v = settings.value("id", ordered_json());
  std::string id;
  if (!id_v.is_null()) {
    if (!id_v.is_string()) throw util::ValueError("Invalid duty ID");
    id = id_v.get<std::string>();
  }
  // An empty id always passes and is filled in further down, once the scope is known.
  if (code_points(id.empty() ? std::string("new") : id) > 80) throw util::ValueError("Invalid duty ID");
  std::optional<ordered_json> existing = id.empty() ? std::nullopt : assignment(con, id);
  // The upsert below leaves template and title alone, so saving under another template would leave
  // a row whose scope did not fit its type.
  if (existing && util::text_of(*existing, "template") != t->id) throw util::ValueError("A duty cannot change its type");
  const ordered_json scope_v = settings.value("scope", ordered_json::object());
  if (!scope_v.is_object()) throw util::ValueError("Duty scope must be an object");
  const std::string scope_kind = t->scope;
  ordered_json scope = ordered_json::object();
  // Switching off a duty named by its id keeps the stored scope and skips the scope checks. A duty
  // whose folder is gone or whose goal is closed can therefore still be switched off.
  const bool keep_stored = !enabled && existing;
  if (scope_kind == "folder") {
    if (keep_stored) scope = decode_object(existing->value("scope", ordered_json("{}")).get<std::string>());
    else scope = ordered_json{{"path", folder_path(scope_v.value("path", ordered_json()))}};
  } else if (scope_kind == "goal") {
    if (keep_stored) {
      scope = decode_object(existing->value("scope", ordered_json("{}")).get<std::string>());
    } else {
      const ordered_json goal_id = scope_v.value("goal_id", ordered_json());
      if (!goal_id.is_number_integer() || !goal_work::goal(con, goal_id.get<std::int64_t>()))
        throw util::ValueError("Choose an existing active adopted goal");
      scope = ordered_json{{"goal_id", goal_id.get<std::int64_t>()}};
    }
  }
  if (id.empty()) {
    // A template without a scope is meant to have a single row, so the oldest one is reused.
    // Configuring next_event without an id thus changes "default:next_event" from ensure_defaults
    // instead of adding a second duty.
    if (scope_kind == "none")
      if (auto oldest = con.scalar_text("SELECT id FROM duty_assignments WHERE template = ? ORDER BY created_at, id"
                                        " LIMIT 1",
                                        {t->id}))
        id = *oldest;
    // The id is the first 32 hex digits of a digest over [template, scope], with keys sorted so
    // their order does not matter. Choosing the same folder twice gives the same id and updates
    // one row.
    if (id.empty()) id = util::sha256_hex(util::json_text(util::sorted_keys(ordered_json::array({t->id, scope})),
                                                          util::JsonForm::Readable))
                             .substr(0, 32);
    // The first lookup had no id to go by, so the row is looked up again for the comparison that
    // follows.
    existing = assignment(con, id);
  }
  // Saving identical settings does nothing. Going on would raise the revision and cancel work that
  // is still valid.
  if (existing && util::truthy(existing->value("enabled", ordered_json(0))) == enabled &&
      util::text_of(*existing, "cadence") == cadence &&
      decode_object(existing->value("scope", ordered_json("{}")).get<std::string>()) == scope)
    return;
  const std::string now = util::iso_utc(clock.now());
  store::ImmediateTx tx(con);
  // On a conflict created_at, title and template stay as they were. next_due is set to now, so an
  // enabled duty runs in the next round, and the raised revision gives its work items a new key in
  // enqueue_due.
  con.exec("INSERT INTO duty_assignments(id, template, title, scope, cadence, enabled, created_at, next_due)"
           " VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET scope = excluded.scope,"
           " cadence = excluded.cadence, enabled = excluded.enabled, revision = revision + 1,"
           " next_due = excluded.next_due",
           {id, t->id, t->title, util::compact_json(scope), cadence, enabled ? 1 : 0, now, now});
  const std::string reason = util::compact_json(ordered_json{{"reason", "duty_changed"}});
  // Attempts must be closed before the items are: the subquery finds them through items still
  // ready, running or blocked, and after the next update it would find none.
  con.exec("UPDATE work_attempts SET finished_at = ?, outcome = 'cancelled', result = ? WHERE finished_at IS NULL"
           " AND work_id IN (SELECT id FROM work_items WHERE duty_id = ? AND state IN ('ready', 'running', 'blocked'))",
           {now, reason, id});
  con.exec("UPDATE work_items SET state = 'cancelled', lease_token = NULL, lease_until = NULL WHERE duty_id = ?"
           " AND state IN ('ready', 'running', 'blocked')",
           {id});
  tx.commit();
  (void)cfg;
}

ordered_json snapshot(Db& con, const ordered_json& cfg) {
  ordered_json catalog = ordered_json::array();
  // Filled while the catalogue is walked and used afterwards to hide the rows of internal
  // templates, so the two loops cannot change places.
  std::set<std::string> internal;
  for (const auto& t : CATALOG()) {
    if (t.internal) {
      internal.insert(t.id);
      continue;
    }
    // Stays null unless the template is an "existing" one and its hook is installed. The state of
    // other duties is shown by their assignment rows.
    ordered_json enabled;
    if (t.executor && std::string(t.executor) == "existing" && standing_slot().enabled)
      enabled = standing_slot().enabled(con, cfg, t.id);
    catalog.push_back(ordered_json{{"id", t.id},
                                   {"title", t.title},
                                   {"description", t.description},
                                   {"executor", t.executor ? ordered_json(t.executor) : ordered_json()},
                                   {"scope", t.scope},
                                   {"enabled", enabled}});
  }
  ordered_json assignments = ordered_json::array();
  for (const auto& r : con.query("SELECT * FROM duty_assignments ORDER BY created_at, id")) {
    if (internal.count(r.get_text("template"))) continue;
    ordered_json row = store::row_json(r);
    // Both columns hold JSON as text. Unreadable text becomes {} for the scope and null for the
    // outcome, so one bad row does not spoil the whole answer.
    row["scope"] = decode_object(r.opt_text("scope"));
    row["last_outcome"] = decode(r.opt_text("last_outcome"));
    assignments.push_back(std::move(row));
  }
  ordered_json goals = ordered_json::array();
  // A goal is offered if it is active, confirmed by the user and has an active graph node; goal 7
  // needs the key 'goal:7'. The grouping keeps a goal with several matching nodes to one row.
  for (const auto& r : con.query(
           "SELECT g.id, g.title FROM goals g JOIN graph_nodes n ON n.type = 'goal' AND n.node_key = 'goal:' || g.id"
           " AND n.status = 'active' WHERE g.status = 'active' AND g.user_confirmed = 1 GROUP BY g.id ORDER BY g.id"))
    goals.push_back(store::row_json(r));
  return ordered_json{{"catalog", catalog}, {"assignments", assignments}, {"cadences", CADENCES()},
                      {"adopted_goals", goals}};
}

// Can be repeated, and run_cycle calls it each time. The NOT EXISTS test goes by template and not
// by id, so a duty that was switched off or made under another id does not get a default beside
// it. New rows are due at once.
void ensure_defaults(Db& con, const util::Clock& clock) {
  if (con.in_transaction()) con.commit();
  const std::string now = util::iso_utc(clock.now());
  for (const auto& [tmpl, cadence] : DEFAULTS()) {
    const Template* t = find_template(tmpl);
    con.exec("INSERT OR IGNORE INTO duty_assignments(id, template, title, cadence, created_at, next_due)"
             " SELECT ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM duty_assignments WHERE template = ?)",
             {"default:" + tmpl, tmpl, t->title, cadence, now, now, tmpl});
  }
  con.commit();
}

// ---- rounds ----

void enqueue_due(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  if (con.in_transaction()) con.commit();
  const std::string now = util::iso_utc(clock.now());
  std::vector<ordered_json> duties;
  for (const auto& r : con.query("SELECT * FROM duty_assignments WHERE enabled = 1 ORDER BY next_due, id"))
    duties.push_back(store::row_json(r));
  // Shared by the source_version calls of this pass. The repeat calls in run_one leave it out.
  duty_checks::RoundReads reads;
  for (const auto& duty : duties) {
    const std::string tmpl = util::text_of(duty, "template");
    const Template* t = find_template(tmpl);
    if (!t || !t->executor || std::string(t->executor) != "code") continue;
    // A kind that run_one does not claim would wait in the queue without being picked up by it, so
    // it is not queued.
    if (std::find(CLAIM_KINDS().begin(), CLAIM_KINDS().end(), tmpl) == CLAIM_KINDS().end()) continue;
    std::optional<std::string> version;
    // Only the duty_checks kinds have a source version. Folder reviews, connector checks and
    // unsubscribe rounds go by next_due alone.
    if (duty_checks::is_check(tmpl)) version = duty_checks::source_version(con, tmpl, clock, cfg, &reads);
    if (con.in_transaction()) con.commit();
    const ordered_json last = decode(util::optional_text(duty, "last_outcome"));
    const bool changed = version && util::text_of(last, "source_version") != *version;
    const std::string due = util::text_of(duty, "next_due");
    // A duty is queued when its time has come or its sources have moved. Due at 09:00 and looked
    // at by 08:10, it waits unless the version differs from the one in its last outcome.
    if (due > now && !changed) continue;
    const std::string id = util::text_of(duty, "id");
    const std::int64_t revision = duty.value("revision", ordered_json(1)).get<std::int64_t>();
    const ordered_json scope = decode_object(util::optional_text(duty, "scope"));
    const ordered_json contract = {{"next_step", "inspect_selected_sources"},
                                   {"capabilities", {"local_structured_read"}},
                                   {"scope", scope},
                                   {"expected_output", "verified_check_or_local_report"},
                                   {"verifier", "structured_source_comparison"},
                                   {"source_version", version ? ordered_json(*version) : ordered_json()}};
    work::EnqueueRequest req;
    // Until the duty is reconfigured, rescheduled or sees new sources, each pass builds the same
    // key, which marks a repeat as the same request.
    req.key = "duty:" + id + ":" + std::to_string(revision) + ":" + due + ":" + version.value_or("");
    req.kind = tmpl;
    req.goal = util::text_of(duty, "title");
    // A first run has no outcome to differ from, so it is reported as due and not as a change.
    req.trigger = changed && !last.is_null() ? "source_changed" : "duty_due";
    // payload and contract point at locals of this loop pass, so the request must not be kept
    // beyond it.
    req.payload = &scope;
    req.duty_id = id;
    req.duty_revision = revision;
    req.due_at = due;
    req.source_ref = "duty:" + id;
    req.source_version = version ? *version : std::to_string(revision);
    req.resource_key = "duty:" + id;
    req.supersede = version.has_value();
    req.contract = &contract;
    work::enqueue(con, clock, req);
  }
}

// Does at most one item and returns nullopt when there is none to claim. Due work is queued again
// on each call, so a source changed by one step can be noticed by the next.
std::optional<ordered_json> run_one(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  enqueue_due(con, cfg, clock);
  work::ClaimRequest claim;
  claim.executor = "code";
  claim.kinds = CLAIM_KINDS();
  claim.capabilities = std::vector<std::string>{"local_structured_read"};
  const auto item = work::claim(con, clock, claim);
  if (!item) return std::nullopt;
  const std::string duty_id = item->duty_id.value_or("");
  // If the duty row cannot be found, an empty object stands in; its missing cadence then falls
  // back to "daily" below.
  const auto duty = assignment(con, duty_id).value_or(ordered_json::object());
  const ordered_json previous = decode(util::optional_text(duty, "last_outcome"));
  const ordered_json* prev = previous.is_null() ? nullptr : &previous;
  std::string cadence = util::text_of(duty, "cadence");
  // next_due throws on an unknown cadence, and the UTC retry below would throw again outside the
  // try block.
  if (std::find(CADENCES().begin(), CADENCES().end(), cadence) == CADENCES().end()) cadence = "daily";
  std::string next_check;
  try {
    next_check = next_due(cadence, clock.now(), zone_of(cfg));
  } catch (const std::exception&) {
    // If the configured zone cannot be used, the duty still gets a next time, at 09:00 UTC for the
    // daily and weekly cadences.
    next_check = next_due(cadence, clock.now(), "UTC");
  }
  const bool check = duty_checks::is_check(item->kind);
  ordered_json result;
  std::string outcome = "done";
  {
    work::WorkContext scope(con, *item);
    try {
      work::phase(con, clock, util::text_of(duty, "title"));
      if (check) {
        result = duty_checks::HANDLERS().at(item->kind)(con, cfg, clock, prev);
        if (con.in_transaction()) con.commit();
        // Sources may have changed while the handler ran, so the version is taken again and
        // compared with the one queued. Committing first ends any open read snapshot, which would
        // hide newer writes from other connections.
        const std::string again = duty_checks::source_version(con, item->kind, clock, cfg);
        if (again != item->source_version.value_or("")) {
          const ordered_json stale = {{"status", "source_changed"}, {"effect", "not_published"}};
          work::FinishOptions fin;
          // No duty_next_due is set on this path, so this finish asks for no new time and the next
          // enqueue_due pass can queue the new version under a new key.
          fin.outcome = "cancelled";
          fin.result = &stale;
          work::finish(con, clock, *item, fin);
          return ordered_json{{"worked", nullptr}, {"reason", "source_changed"}, {"work_id", item->id}};
        }
        // enqueue_due compares against this value on the next pass; without it the check would
        // look changed each time.
        result["source_version"] = again;
      } else if (item->kind == "folder_review") {
        result = folder_scan(item->payload().value("path", ordered_json()), previous);
      } else if (item->kind == "unsubscribe") {
        result = unsubscribe(con, cfg, clock);
      } else {
        result = connector_check(con, clock);
      }
      if (result.value("status", "") == "blocked") outcome = "blocked";
    } catch (const std::exception& e) {
      // Rolled back before the finish below, so that half-done writes are not committed along with
      // the blocked result.
      if (con.in_transaction()) con.rollback();
      result = ordered_json{{"status", "blocked"},
                            {"reason", util::class_name(e)},
                            {"effect", "none"},
                            {"summary", BLOCKED_SUMMARY}};
      outcome = "blocked";
    }
  }
  result["next_wake_at"] = next_check;
  result["wake_condition"] = WAKE;
  work::FinishOptions fin;
  fin.outcome = outcome;
  fin.result = &result;
  // Given for done and blocked outcomes alike, so a blocked duty also carries a time for its next
  // check.
  fin.duty_next_due = next_check;
  const std::string reason = util::text_of(result, "reason");
  if (!reason.empty()) fin.waiting_reason = reason;
  else if (outcome == "blocked") fin.waiting_reason = "permission_or_source_required";
  if (outcome == "blocked") fin.wake_condition = WAKE;
  const std::string kind = item->kind;
  // The validator copies kind and expected but refers to con, clock and cfg, so it may be used
  // only while this call is running.
  const std::string expected = item->source_version.value_or("");
  if (check)
    fin.validator = [&con, &clock, &cfg, kind, expected] {
      // Lets work::finish repeat the version test, for a source that changes after the check
      // above.
      return duty_checks::source_version(con, kind, clock, cfg) == expected;
    };
  const bool accepted = work::finish(con, clock, *item, fin);
  // If finish does not accept the result, the step reports null for worked and outcome with the
  // reason "stale_claim", so an unaccepted result is not shown as done.
  return ordered_json{{"worked", accepted ? ordered_json(kind) : ordered_json()},
                      {"reason", accepted ? ordered_json(result.value("status", ordered_json())) : "stale_claim"},
                      {"work_id", item->id},
                      {"outcome", accepted ? result : ordered_json()}};
}

ordered_json run_cycle(Db& con, const ordered_json& cfg, const util::Clock& clock, int max_steps) {
  if (max_steps < 1 || max_steps > 12) throw util::ValueError("A duty round must contain 1 to 12 steps");
  ensure_defaults(con, clock);
  ordered_json steps = ordered_json::array();
  for (int i = 0; i < max_steps; ++i) {
    // The loop ends early once there is nothing to claim, so max_steps is an upper bound.
    auto step = run_one(con, cfg, clock);
    if (!step) break;
    steps.push_back(std::move(*step));
  }
  if (con.in_transaction()) con.commit();
  // With no enabled duty min() gives NULL, and next_wake_at is reported as null.
  const auto wake = con.scalar_text("SELECT min(next_due) FROM duty_assignments WHERE enabled = 1");
  // Counts the steps taken, including blocked and cancelled ones. Using the whole allowance
  // suggests more may be waiting: 3 steps out of 3 gives "next_scheduled_turn", 2 out of 3 gives
  // "waiting_for_change".
  const int worked = static_cast<int>(steps.size());
  return ordered_json{{"worked", worked},
                      {"reason", worked ? "checked" : "nothing_due"},
                      {"steps", steps},
                      {"next_wake_at", wake ? ordered_json(*wake) : ordered_json()},
                      {"wake_condition", "source_changed_or_next_due"},
                      {"continuation", worked == max_steps ? "next_scheduled_turn" : "waiting_for_change"}};
}

}  // namespace kavio::duty_roster
