/*
 * Moves a store database and its config file from one home folder to another, and returns an exit
 * code with a text report. run first builds one plan from both folders, then either describes it
 * as a dry run or passes it through the refusal checks to the copy step. Row counts are the shared
 * currency: they classify the destination as missing, fresh or holding data, and later prove the
 * copy. Counting works on scratch copies, so neither home's database is opened just to be
 * inspected. Report lines gather in one vector that each stage appends to and run joins at the
 * end.
 */
#include "store/home_migration.hpp"

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "config/config.hpp"
#include "store/backup.hpp"
#include "store/db.hpp"
#include "store/fs_private.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"

namespace kavio::store::home_migration {

namespace fs = std::filesystem;

namespace {

// In write-ahead mode, committed rows may still sit in the -wal file, so a copy of the main file
// alone could count too few.
const char* const SIDE_SUFFIXES[] = {"-wal", "-shm"};

// Text already at or over the width comes back whole, never cut: pad("messages", 12) adds four
// spaces, while a longer name only pushes its column out.
std::string pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// A private scratch folder holding a copy of the database and its side
// files, so the source is never opened in place. Removed on destruction.
class ScratchCopy {
 public:
  // SQLite finds side files by appending to the database's own name, so each one is renamed to
  // follow the scratch file, not the source.
  explicit ScratchCopy(const fs::path& db) {
    dir_ = make_private_temp_dir("kavio-home-migration");
    file_ = dir_ / "quendo.db";
    fs::copy_file(db, file_);
    for (const char* s : SIDE_SUFFIXES) {
      const fs::path side = db.string() + s;
      if (fs::exists(side)) fs::copy_file(side, file_.string() + s);
    }
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  ~ScratchCopy() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Two copies would each remove the same folder, so the object stays with one owner.
  ScratchCopy(const ScratchCopy&) = delete;
  ScratchCopy& operator=(const ScratchCopy&) = delete;
  const fs::path& file() const { return file_; }

 private:
  fs::path dir_;
  fs::path file_;
};

// Gives one entry per requested name, in the requested order; hm_copy_and_verify relies on that to
// pair source and destination by index. A table absent from an old source counts 0, so it still
// matches the empty table that migrations create in the copy.
std::vector<std::pair<std::string, std::int64_t>> count_on(Db& db, const std::vector<std::string>& tables) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& t : tables) {
    std::int64_t n = 0;
    // Looked up first because selecting from a missing table is an SQL error. The name can be
    // bound here as a value, but not in a FROM clause, hence the quoted text below.
    if (db.scalar_int("SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name=?", {t})) {
      // The names are our own constants, never outside text.
      n = db.scalar_int("SELECT COUNT(*) FROM \"" + t + "\"").value_or(0);
    }
    out.emplace_back(t, n);
  }
  return out;
}

// For messages=12, promises=0, chat_turns=3 this gives "messages=12, chat_turns=3"; when all are
// zero the text is empty.
std::string list_nonzero(const std::vector<std::pair<std::string, std::int64_t>>& counts) {
  std::string out;
  for (const auto& [name, n] : counts) {
    if (n == 0) continue;
    if (!out.empty()) out += ", ";
    out += name + "=" + std::to_string(n);
  }
  return out;
}

// Missing tables count as zero, so a destination database with none of the key tables is classed
// as fresh.
bool any_rows(const std::vector<std::pair<std::string, std::int64_t>>& counts) {
  for (const auto& c : counts) {
    if (c.second) return true;
  }
  return false;
}

std::string file_line(const fs::path& p, const std::string& name) {
  std::string line = "  " + pad(name, 16) + " ";
  if (fs::exists(p)) line += "found   (" + size_text(fs::file_size(p)) + ")";
  else line += "not present";
  return line;
}

// Cuts by fixed position, so the clock text must be laid out as YYYY-MM-DDThh:mm:ss; the result is
// YYYYMMDDThhmmssZ, without colons and fit for a file name. Anything after the seconds is dropped.
std::string failed_stamp(const util::Clock* clock) {
  const std::string iso = util::iso_utc(util::clock_or_system(clock).now());
  return iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "T" + iso.substr(11, 2) + iso.substr(14, 2) +
         iso.substr(17, 2) + "Z";
}

// The write time goes last because writing the content sets a new one. A file already at the
// target is replaced.
void copy_keeping_attributes(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::status(from).permissions(), fs::perm_options::replace);
  fs::last_write_time(to, fs::last_write_time(from));
}

}  // namespace

std::string size_text(std::uintmax_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  // Starts below the first unit, and since bytes is at least 1024 here the loop runs at least
  // once, so the index is valid. 1536 is divided once and prints "1.5 KB"; beyond TB the number
  // just grows.
  int u = -1;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

std::vector<std::pair<std::string, std::int64_t>> count_rows(const std::string& db_path,
                                                             const std::vector<std::string>& tables) {
  // Returns before any scratch copy is tried, since copying a missing file would throw.
  if (!fs::exists(db_path)) {
    std::vector<std::pair<std::string, std::int64_t>> zero;
    for (const auto& t : tables) zero.emplace_back(t, 0);
    return zero;
  }
  // Declared before the connection so that it is destroyed after it: the database closes first,
  // then its folder goes.
  ScratchCopy copy(db_path);
  // Db::open leaves the schema as it is; open_db would migrate it.
  Db db = Db::open(copy.file().string(), OpenFlags{false, false});
  return count_on(db, tables);
}

namespace {

// What the migration finds before it writes anything.
struct hm_Plan {
  fs::path source, dest, src_db, dst_db;
  std::string generated;
  // Stays missing, with dst_keys empty, unless a destination database file exists.
  DestState state = DestState::missing;
  std::vector<std::pair<std::string, std::int64_t>> dst_keys;
  std::string personal_note;
};

// Runs for dry runs and real ones alike, so both judge the destination by the same rules.
hm_Plan hm_read_plan(const std::optional<std::string>& source_dir, const std::optional<std::string>& dest_dir,
                     const util::Clock* clock) {
  hm_Plan p;
  p.source = source_dir ? util::expand_user(*source_dir) : config::legacy_home();
  p.dest = dest_dir ? util::expand_user(*dest_dir) : config::app_data_dir();
  p.src_db = p.source / config::DB_NAME;
  p.dst_db = p.dest / config::DB_NAME;
  p.generated = "Generated: " + util::iso_utc(util::clock_or_system(clock).now());
  std::vector<std::pair<std::string, std::int64_t>> dst_personal;
  if (fs::exists(p.dst_db)) {
    p.dst_keys = count_rows(p.dst_db.string(), KEY_TABLES);
    // Only the key tables decide the state. With no key rows but goals=3, the destination is still
    // fresh, and the personal rows merely produce the note below.
    p.state = any_rows(p.dst_keys) ? DestState::has_data : DestState::fresh;
    if (p.state == DestState::fresh) dst_personal = count_rows(p.dst_db.string(), PERSONAL_TABLES);
  }
  p.personal_note =
      any_rows(dst_personal)
          ? "  note: this fresh DB still holds personal data (" + list_nonzero(dst_personal) +
                ") that --overwrite-fresh-destination would replace."
          : "";
  return p;
}

// Puts newlines between lines only, so three lines give two newlines and none at the end.
std::string hm_joined(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

// The dry run's report: what is there, and what an execute would do.
void hm_dry_run(const hm_Plan& p, std::vector<std::string>& lines) {
  lines.push_back("Kavio data migration — DRY RUN (nothing was written)");
  lines.push_back(p.generated);
  lines.push_back("");
  lines.push_back("Source: " + p.source.string());
  lines.push_back(file_line(p.src_db, config::DB_NAME));
  for (const char* s : SIDE_SUFFIXES) {
    const fs::path side = p.src_db.string() + s;
    // Side files are listed only when present, whereas the database and config lines also report
    // absence.
    if (fs::exists(side)) lines.push_back(file_line(side, std::string(config::DB_NAME) + s));
  }
  lines.push_back(file_line(p.source / config::CONFIG_NAME, config::CONFIG_NAME));
  const bool have_source = fs::exists(p.src_db);
  if (have_source) {
    lines.push_back("");
    lines.push_back("  Row counts (source):");
    for (const auto& [name, n] : count_rows(p.src_db.string(), KEY_TABLES)) {
      lines.push_back("    " + pad(name, 12) + " " + std::to_string(n));
    }
  }
  lines.push_back("");
  if (!have_source) {
    lines.push_back("Nothing to migrate: no quendo.db found in the source directory.");
  } else {
    lines.push_back("Destination: " + p.dest.string());
    // These cases mirror the decisions in hm_refusal; change both together or the dry run will
    // promise something else than an execute does.
    switch (p.state) {
      case DestState::missing:
        lines.push_back("  " + pad(config::DB_NAME, 16) + " not present — a clean home, safe to migrate into");
        break;
      case DestState::fresh:
        lines.push_back("  " + pad(config::DB_NAME, 16) + " present, but FRESH/unused (no user data)");
        if (!p.personal_note.empty()) lines.push_back(p.personal_note);
        lines.push_back("  Replacing it needs --overwrite-fresh-destination.");
        break;
      case DestState::has_data:
        lines.push_back("  " + pad(config::DB_NAME, 16) + " present and CONTAINS DATA (" + list_nonzero(p.dst_keys) + ")");
        lines.push_back("  Migration will REFUSE to overwrite it.");
        break;
    }
    lines.push_back("");
    lines.push_back("Before you --execute: quit the Kavio app and stop the founder daemon");
    lines.push_back("  (launchctl bootout gui/$UID/com.quendo.serve) so nothing is writing the");
    lines.push_back("  database during the copy.");
    lines.push_back("");
    // The flag is added for a fresh destination because hm_refusal turns the command down without
    // it.
    lines.push_back(std::string("To perform the migration:  quendo migrate-home --execute") +
                    (p.state == DestState::fresh ? " --overwrite-fresh-destination" : ""));
    lines.push_back("The source in " + p.source.string() + " is never modified or deleted.");
  }
}

// An exit code when the migration must not write, with its reason in the report.
std::optional<int> hm_refusal(const hm_Plan& p, bool overwrite_fresh, std::vector<std::string>& lines) {
  // Comes first because the copy step deletes the destination database, which here would be the
  // source itself. Both paths are made absolute and normalised, so "a/../b" and "b" compare equal.
  if (util::resolve_path(fs::absolute(p.source)).lexically_normal() ==
      util::resolve_path(fs::absolute(p.dest)).lexically_normal()) {
    lines.push_back("Refusing: the source and destination are the same directory.");
    return 1;
  }
  if (!fs::exists(p.src_db)) {
    lines.push_back("Nothing to migrate: no quendo.db found in " + p.source.string() + ".");
    // Code 2 sets an absent source apart from the refusals, which return 1.
    return 2;
  }
  // The overwrite flag is not consulted here: it applies to fresh destinations only.
  if (p.state == DestState::has_data) {
    lines.push_back("Refusing: the destination already contains data.");
    lines.push_back("  destination: " + p.dst_db.string());
    lines.push_back("  contains:    " + list_nonzero(p.dst_keys));
    lines.push_back("This tool never overwrites a database that holds data.");
    lines.push_back("If you are certain, move the destination file aside manually first.");
    lines.push_back("Your source in " + p.source.string() + " was not touched.");
    return 1;
  }
  if (p.state == DestState::fresh && !overwrite_fresh) {
    lines.push_back("The destination already has a database, but it is FRESH and unused");
    lines.push_back("(no user data). Nothing was written.");
    if (!p.personal_note.empty()) lines.push_back(p.personal_note);
    lines.push_back("To replace it, re-run with:");
    lines.push_back("  quendo migrate-home --execute --overwrite-fresh-destination");
    return 1;
  }
  // Reached with a missing destination, or a fresh one whose replacement was allowed.
  return std::nullopt;
}

// The copy and its verification; a copy that does not verify is set aside.
int hm_copy_and_verify(const hm_Plan& p, const util::Clock* clock, std::vector<std::string>& lines) {
  // One scratch snapshot of the source serves both the source counts and
  // the copy, so the verification compares like with like.
  ScratchCopy snapshot(p.src_db);
  std::vector<std::pair<std::string, std::int64_t>> src_counts;
  {
    Db src = Db::open(snapshot.file().string(), OpenFlags{false, false});
    // Counted before the destination is touched, and at the source's own schema version.
    src_counts = count_on(src, KEY_TABLES);
    // Passing true asks for mode 0700 even on a folder that already existed, unless it is a shared
    // one.
    ensure_private_dir(p.dest, true);
    std::error_code ec;
    fs::remove(p.dst_db, ec);
    for (const char* s : SIDE_SUFFIXES) fs::remove(p.dst_db.string() + s, ec);
    // The online backup writes one consistent database with any WAL
    // content folded in; no stale side file can meet it.
    online_copy(src, p.dst_db.string());
  }
  std::vector<std::string> copied = {config::DB_NAME};
  if (fs::exists(p.source / config::CONFIG_NAME)) {
    copy_keeping_attributes(p.source / config::CONFIG_NAME, p.dest / config::CONFIG_NAME);
    copied.push_back(config::CONFIG_NAME);
  }
  std::string integrity;
  {
    // The raw copy is checked before open_db runs migrations on it, so a damaged file is never
    // migrated.
    Db check = Db::open(p.dst_db.string(), OpenFlags{false, false});
    integrity = check.scalar_text("PRAGMA integrity_check").value_or("");
  }
  std::vector<std::pair<std::string, std::int64_t>> dst_counts;
  if (integrity == "ok") {
    Db migrated = open_db(p.dst_db.string());
    dst_counts = count_on(migrated, KEY_TABLES);
  }
  lines.push_back("Copied into " + p.dest.string() + ":");
  for (const auto& c : copied) lines.push_back("  " + c);
  lines.push_back("");
  lines.push_back("Verification (source vs destination, after migrations applied):");
  bool mismatch = integrity != "ok";
  if (integrity != "ok") lines.push_back("  integrity_check failed on the copy");
  // dst_counts is empty when the integrity check failed, so the loop must not index it then. A
  // mismatch doesn't end the loop: with promises 7 against 6, the later tables are still reported.
  for (std::size_t i = 0; i < src_counts.size() && integrity == "ok"; ++i) {
    const auto s = src_counts[i].second;
    const auto d = dst_counts[i].second;
    lines.push_back("  " + pad(src_counts[i].first, 12) + " " + std::to_string(s) + (s == d ? " == " : " != ") +
                    std::to_string(d) + (s == d ? "   OK" : "   MISMATCH"));
    if (s != d) mismatch = true;
  }
  if (mismatch) {
    const std::string aside = std::string(config::DB_NAME) + ".failed-" + failed_stamp(clock);
    // With nothing left under the active name, a later run finds the destination missing and can
    // try again without the overwrite flag. The rename stays within one folder, and the copied
    // config file remains in place.
    fs::rename(p.dst_db, p.dest / aside);
    std::error_code ec;
    for (const char* s : SIDE_SUFFIXES) fs::remove(p.dst_db.string() + s, ec);
    lines.push_back("");
    lines.push_back("Verification FAILED — row counts do not match.");
    lines.push_back("The copied database was set aside as " + aside + " and is NOT active.");
    lines.push_back("Your source in " + p.source.string() + " is untouched — nothing was lost.");
    return 1;
  }
  lines.push_back("");
  lines.push_back("Migration verified. Kavio's packaged app will now use this data.");
  lines.push_back("Your original data in " + p.source.string() + " is untouched — keep it until you have");
  lines.push_back("confirmed the app works.");
  lines.push_back("This is the owner-attended step that retires the transitional");
  lines.push_back("founder bridge in the shell (the packaged app now owns the data home).");
  return 0;
}

}  // namespace

Result run(const std::optional<std::string>& source_dir, const std::optional<std::string>& dest_dir, bool execute,
           bool overwrite_fresh, const util::Clock* clock) {
  const hm_Plan p = hm_read_plan(source_dir, dest_dir, clock);
  std::vector<std::string> lines;
  if (!execute) {
    hm_dry_run(p, lines);
    // A dry run returns 0 even when its report says there is nothing to migrate or that an execute
    // would refuse.
    return Result{0, hm_joined(lines)};
  }
  lines.push_back("Kavio data migration — EXECUTE");
  lines.push_back(p.generated);
  lines.push_back("");
  // hm_refusal has already appended its reason to lines, so the joined report explains the code.
  if (const auto refused = hm_refusal(p, overwrite_fresh, lines)) return Result{*refused, hm_joined(lines)};
  const int code = hm_copy_and_verify(p, clock, lines);
  return Result{code, hm_joined(lines)};
}

}  // namespace kavio::store::home_migration
