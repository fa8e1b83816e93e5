/*
 * Fills a new SQLite database with synthetic rows that the built-in writers derive from a seed and
 * a scale. write_busy_owner either builds at the target path or copies a build kept in a shared
 * folder, which is made under a folder lock. build_busy_owner runs the writers in one transaction,
 * then the registered generators, then sets the graph identity. Writers take their row counts from
 * FixtureContext::count and their values from their own random stream, so adding, removing or
 * reordering draws inside a writer changes the rows that follow.
 */
#include "testing/peers/busy_owner.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "store/db.hpp"

namespace kavio::testing::peers {

using json = nlohmann::ordered_json;

namespace {

// The list is a function-local static so that a registration made during another file's static
// initialisation finds it already constructed. No lock guards it.
std::vector<std::pair<std::string, FixtureGenerator>>& generators() {
  static std::vector<std::pair<std::string, FixtureGenerator>> list;
  return list;
}

// write_messages relies on there being four entries, through its i % 4 and total / 4; a fifth
// would not be picked.
const char* const SOURCES[] = {"whatsapp", "mail", "imessage", "signal"};
// Words are picked by a draw below the array's size, so adding or removing one changes the
// generated text for every seed.
const char* const WORDS[] = {"lunch",  "tomorrow", "invoice", "school", "meeting", "call",   "train",  "dentist",
                             "report", "weekend",  "flight",  "dinner", "please",  "thanks", "budget", "doctor",
                             "parcel", "birthday", "gym",     "draft",  "review",  "ticket", "rent",   "holiday"};
const char* const FIRST[] = {"Ana", "Ben", "Chloe", "Dario", "Elif", "Femi", "Greta", "Hugo", "Ines", "Jonas",
                             "Kira", "Luca", "Maya", "Nils", "Olga", "Pavel", "Rosa", "Sami", "Tara", "Vik"};
const char* const LAST[] = {"Berg", "Costa", "Dahl", "Engel", "Fischer", "Garcia", "Holm", "Ito", "Jensen", "Kovac"};
const char* const NODE_TYPES[] = {"person", "place", "topic", "organisation", "project"};
const char* const EDGE_TYPES[] = {"knows", "works_with", "frequents", "concerns", "observed_in", "related_to"};
const char* const BRAINS[] = {"local", "cloud", "caretaker"};
const char* const PURPOSES[] = {"extract", "brief", "triage", "reply_draft", "summary", "classify"};

// Instants from 2026-01-01T00:00:00Z, as stored.
std::string instant(std::int64_t seconds) {
  const std::int64_t day = seconds / 86400, rest = seconds % 86400;
  // Civil date from days since 2026-01-01 (days-from-civil inverse, 1970 base).
  std::int64_t z = day + 20454 + 719468;
  // The calculation counts years from 1 March, which puts the leap day last, in eras of 400 years
  // or 146097 days. For instant(0), z is 739922, era 5, doe 9437, yoe 25 and doy 306, which gives
  // mp 10 and d 1.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February still carry the number of the year that began the March before:
  // instant(0) arrives here with y 2025 and m 1, and becomes 2026.
  if (m <= 2) ++y;
  char buf[128];  // room for any six long long values, not only those of a real time
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return buf;
}

// In seconds. The writers place row i of n at i * YEAR / n, which spreads a table evenly over
// 2026; multiplying before dividing keeps the fraction, and the product fits 64 bits at these row
// counts.
constexpr std::int64_t YEAR = 365 * 86400;

std::string sentence(FixtureRandom& r, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += WORDS[r.below(std::size(WORDS))];
  }
  return s;
}

// The two name lists give 200 combinations, so numbers 0 and 200 share a name; the number at the
// end keeps them distinct.
std::string person_name(std::uint64_t i) {
  return std::string(FIRST[i % std::size(FIRST)]) + " " + LAST[(i / std::size(FIRST)) % std::size(LAST)] + " " +
         std::to_string(i);
}

void write_messages(store::Db& db, const FixtureContext& c, FixtureRandom& r) {
  const std::int64_t n = c.count(200000), senders = c.count(3000), chats = c.count(1500);
  auto stmt = db.prepare(
      "INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, ts, body, is_from_me,"
      " attachments_meta, conversation_kind, subject, ingested_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
  for (std::int64_t i = 0; i < n; ++i) {
    const char* source = SOURCES[i % 4];
    // Each sender and each chat belongs to one source.
    auto pick = [&r, i](std::int64_t total) {
      // The remainder of a sender or chat number by 4 is its source. With 3000 senders there are
      // 750 for each source, and a mail row (i % 4 == 1) draws from 1, 5, 9 up to 2997. The
      // minimum of 1 keeps the bound given to below from reaching 0 at small scales.
      const std::int64_t per_source = std::max<std::int64_t>(1, total / 4);
      return static_cast<std::int64_t>(r.below(static_cast<std::uint64_t>(per_source))) * 4 + i % 4;
    };
    const std::int64_t chat = pick(chats);
    // Taken from the chat number and not drawn, so that messages with the same chat number agree
    // on the kind.
    const bool group = chat % 5 == 0;
    const bool mine = r.below(5) == 0;
    const std::int64_t sender = pick(senders);
    const bool mail = std::string(source) == "mail";
    const std::string address = mail ? "sender" + std::to_string(sender) + "@example.org"
                                     : "+4915550" + std::to_string(100000 + sender);
    const std::string ts = instant(i * YEAR / n + static_cast<std::int64_t>(r.below(600)));
    stmt.bind_all({source, std::string(source) + "-" + std::to_string(i),
                   mail ? address : "chat-" + std::to_string(chat), mine ? std::string("me") : address,
                   mine ? store::Param() : store::Param(person_name(static_cast<std::uint64_t>(sender))), ts,
                   sentence(r, 4 + static_cast<int>(r.below(20))), mine, "[]", group ? "group" : "direct",
                   mail ? store::Param(sentence(r, 3)) : store::Param(), ts});
    stmt.run();
    stmt.reset();
  }
}

void write_events(store::Db& db, const FixtureContext& c, FixtureRandom& r) {
  const std::int64_t n = c.count(10000);
  auto stmt = db.prepare("INSERT INTO events(ts, ts_end, source, type, tier, payload, ingested_at) VALUES (?,?,?,?,1,?,?)");
  for (std::int64_t i = 0; i < n; ++i) {
    // The offset falls anywhere within a day in steps of 4 seconds. At full scale rows are about
    // 53 minutes apart, so start times do not rise strictly with the row number.
    const std::int64_t start = i * YEAR / n + static_cast<std::int64_t>(r.below(86400 / 4)) * 4;
    const bool calendar = r.below(3) != 0;
    json payload = {{"source_record_id", "fixture-" + std::to_string(i) + ":" + instant(start)},
                    {"summary", sentence(r, 3)},
                    {"location", ""},
                    {"calendar", calendar ? "Personal" : "Messages"},
                    {"all_day", false},
                    {"sensitivity", 1},
                    {"provenance", "caldav"},
                    {"confidence", 1.0},
                    {"freshness_ttl", "24h"}};
    // Events last from 30 minutes to 3 hours, in half-hour steps.
    stmt.bind_all({instant(start), instant(start + 1800 + static_cast<std::int64_t>(r.below(6)) * 1800),
                   calendar ? "calendar" : "message", calendar ? "appointment" : "deadline", payload.dump(),
                   instant(start)});
    stmt.run();
    stmt.reset();
  }
}

void write_graph(store::Db& db, const FixtureContext& c, FixtureRandom& r) {
  const std::int64_t nodes = c.count(40000), edges = c.count(80000);
  const std::string epoch = instant(0);
  auto node = db.prepare(
      "INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, status, created_at, updated_at)"
      " VALUES (?,?,?,?,?,?,'active',?,?)");
  node.bind_all({"person", "owner", "owner", "{}", 1.0, "[]", epoch, epoch});
  node.run();
  node.reset();
  // The edges address node i as first + i. That needs the ids to run on without a gap, so nothing
  // else may insert into graph_nodes between the owner row and the end of the loop below.
  const std::int64_t first = db.last_insert_rowid() + 1;
  for (std::int64_t i = 0; i < nodes; ++i) {
    const char* type = NODE_TYPES[i % std::size(NODE_TYPES)];
    const std::string at = instant(i * YEAR / nodes);
    node.bind_all({type, std::string(type) + ":" + std::to_string(i),
                   std::string(type) == "person" ? person_name(static_cast<std::uint64_t>(i)) : sentence(r, 2),
                   json{{"weight", static_cast<std::int64_t>(r.below(100))}}.dump(),
                   0.5 + static_cast<double>(r.below(50)) / 100.0, json::array({"messages:" + std::to_string(i + 1)}).dump(),
                   at, at});
    node.run();
    node.reset();
  }
  // Distinct (source, target) pairs: the k-th edge out of a node goes a
  // fixed stride further, so no pair repeats.
  auto edge = db.prepare(
      "INSERT INTO graph_edges(src_id, dst_id, type, props, confidence, evidence, status, created_at, updated_at)"
      " VALUES (?,?,?,'{}',?,'[]','active',?,?)");
  // Edges per node, rounded up. At full scale, 80000 edges over 40000 nodes give 2.
  const std::int64_t per_node = (edges + nodes - 1) / nodes;
  for (std::int64_t i = 0; i < edges; ++i) {
    const std::int64_t src = i % nodes, k = i / nodes;
    // At full scale the step is 40000 / 3 = 13333, so node 0 gets edges to nodes 1 and 13334. When
    // there are too few nodes to divide, the step falls back to 1 so that the strides still
    // differ.
    const std::int64_t stride = 1 + k * (nodes / (per_node + 1) > 0 ? nodes / (per_node + 1) : 1);
    const std::int64_t dst = (src + stride) % nodes;
    const std::string at = instant(i * YEAR / edges);
    edge.bind_all({first + src, first + dst, EDGE_TYPES[r.below(std::size(EDGE_TYPES))],
                   0.5 + static_cast<double>(r.below(50)) / 100.0, at, at});
    edge.run();
    edge.reset();
  }
}

// Knowledge records in the shape the knowledge views read.
void write_knowledge(store::Db& db, const FixtureContext& c, FixtureRandom& r) {
  auto node = db.prepare(
      "INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, status, created_at, updated_at)"
      " VALUES (?,?,?,?,?,?,'active',?,?)");
  const std::int64_t memories = c.count(10000), obligations = c.count(5000);
  for (std::int64_t i = 1; i <= memories; ++i) {
    const std::string at = instant((i - 1) * YEAR / memories);
    const std::string key = "fact." + std::to_string(i);
    // Drawn once and used twice, so the record inside props and the node's own confidence column
    // agree.
    const double confidence = 0.5 + static_cast<double>(r.below(50)) / 100.0;
    // The whole record travels as JSON under "_model" in props. Its id is the record's own number,
    // counted from 1, and not the id of the graph node that holds it.
    json model = {{"collection", "memory_items"}, {"id", i}, {"key", key}, {"kind", i % 3 ? "fact" : "preference"},
                  {"value", sentence(r, 6)}, {"confidence", confidence}, {"user_confirmed", 0}, {"evidence", "[]"},
                  {"source_ref", "messages:" + std::to_string(i)}, {"valid_from", nullptr}, {"valid_until", nullptr},
                  {"status", "active"}, {"created_at", at}, {"updated_at", at}};
    node.bind_all({"claim", "claim:memory:" + std::to_string(i), key, json{{"_model", model}}.dump(), confidence,
                   json::array({"memory_items:" + std::to_string(i)}).dump(), at, at});
    node.run();
    node.reset();
  }
  for (std::int64_t i = 1; i <= obligations; ++i) {
    const std::string at = instant((i - 1) * YEAR / obligations);
    // The owner is on one side of each obligation: debtor for even numbers, creditor for odd.
    // Closed ones are multiples of 4, so in those the owner is the debtor.
    const bool owes = i % 2 == 0;
    const double confidence = 0.5 + static_cast<double>(r.below(50)) / 100.0;
    // The bound is fixed and does not follow the scale. At full scale it matches the sender
    // numbers of write_messages, so these names also occur among the senders.
    const std::string other = person_name(r.below(3000));
    json model = {{"collection", "obligations"}, {"id", i}, {"debtor", owes ? "owner" : other},
                  {"creditor", owes ? other : "owner"}, {"what", sentence(r, 5)}, {"source", "message"},
                  {"state", i % 4 == 0 ? "closed" : "open"}, {"opened_by", "messages:" + std::to_string(i * 7)},
                  {"closed_by", nullptr}, {"tau", instant((i - 1) * YEAR / obligations + 7 * 86400)},
                  {"tau_basis", "stated"}, {"kappa", 0.5}, {"phi", 0.5}, {"confidence", confidence},
                  {"evidence", "[]"}, {"user_confirmed", 0}, {"temporal_role", i % 3 == 0 ? "promise" : "request"},
                  {"created_at", at}, {"updated_at", at}};
    node.bind_all({"obligation", "obligation:" + std::to_string(i), "", json{{"_model", model}}.dump(), confidence,
                   json::array({"obligations:" + std::to_string(i)}).dump(), at, at});
    node.run();
    node.reset();
  }
}

void write_llm_calls(store::Db& db, const FixtureContext& c, FixtureRandom& r) {
  const std::int64_t n = c.count(200000);
  auto stmt = db.prepare(
      "INSERT INTO llm_calls(ts, brain, model, purpose, duration_ms, ok, error, provider, input_tokens, output_tokens)"
      " VALUES (?,?,?,?,?,?,?,?,?,?)");
  for (std::int64_t i = 0; i < n; ++i) {
    const char* brain = BRAINS[r.below(std::size(BRAINS))];
    // Two of the three brains count as local, and the model and provider columns follow from this
    // flag, so the three stay consistent within a row.
    const bool local = std::string(brain) != "cloud";
    // About one call in fifty fails, and only those carry an error text.
    const bool ok = r.below(50) != 0;
    stmt.bind_all({instant(i * YEAR / n), brain, local ? "small-local:1b" : "cloud-large", PURPOSES[r.below(std::size(PURPOSES))],
                   static_cast<std::int64_t>(200 + r.below(8000)), ok, ok ? "" : "ProviderTimeout",
                   local ? "ollama" : "anthropic", static_cast<std::int64_t>(100 + r.below(4000)),
                   static_cast<std::int64_t>(10 + r.below(800))});
    stmt.run();
    stmt.reset();
  }
}

}  // namespace

// This is the SplitMix64 generator: the state moves on by a fixed odd step and the result is a
// scrambled copy of it. Unsigned arithmetic wraps by definition, so a seed gives the same sequence
// on each platform, and any seed works, 0 included.
std::uint64_t FixtureRandom::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The result is at least 1, however small the scale: 1500 at 0.0001 is 0.15, rounds to 0 and is
// raised to 1. The writers divide by these counts, so a zero would break them.
std::int64_t FixtureContext::count(std::int64_t base) const {
  const double v = std::nearbyint(static_cast<double>(base) * scale);   // the default mode rounds halves to even
  return v < 1 ? 1 : static_cast<std::int64_t>(v);
}

// Generators run in the order they were registered. Registering even one makes write_busy_owner
// build directly instead of using the shared folder.
void register_busy_owner_generator(const std::string& name, FixtureGenerator generator) {
  generators().emplace_back(name, std::move(generator));
}

namespace {

void build_busy_owner(const std::string& db_path, std::uint64_t seed, double scale) {
  // SQLite gives the journal files the main file's mode.
  const int fd = ::open(db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL makes the open fail if the path exists, so no file is overwritten. The fchmod that
  // follows sets the mode outright, because the umask may have removed bits from the one passed to
  // open.
  if (fd < 0) throw std::invalid_argument("cannot create the database file");
  ::fchmod(fd, 0600);
  ::close(fd);
  // The writers only insert, so the tables must exist once this returns.
  store::Db db = store::open_db(db_path);
  // A new file no one reads before it is whole: no syncs, and a page cache
  // that holds the tables and indexes being filled (settings of this
  // connection alone; the content is the same).
  db.scalar_text("PRAGMA synchronous=OFF");
  db.scalar_int("PRAGMA cache_size=-262144");
  FixtureContext c{seed, scale};
  // Each table draws from its own stream, so a table added later does not
  // change the content of the others.
  FixtureRandom messages(seed ^ 0x6d657373), events(seed ^ 0x65766e74), graph(seed ^ 0x67726170),
      knowledge(seed ^ 0x6b6e6f77), calls(seed ^ 0x6c6c6d63);
  db.begin();
  write_messages(db, c, messages);
  write_events(db, c, events);
  write_graph(db, c, graph);
  write_knowledge(db, c, knowledge);
  write_llm_calls(db, c, calls);
  // These run after the built-in tables are filled and inside the same transaction, so they can
  // refer to those rows, and an exception from one leaves nothing committed.
  for (auto& [name, generate] : generators()) generate(db, c);
  // The store draws the graph's identity at random; the fixture's is drawn from the seed.
  FixtureRandom identity(seed ^ 0x6964656e);
  // Two 64-bit values at 16 hex digits each, plus the terminator.
  char hex[33];
  std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(identity.next()),
                static_cast<unsigned long long>(identity.next()));
  db.exec("UPDATE graph_revision SET identity = ? WHERE id = 1", {std::string(hex)});
  db.commit();
}

// Holds an exclusive flock on a folder for its lifetime (the folder itself,
// so the lock leaves no file in it).
class FolderLock {
 public:
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and holding the
  // lock on. Each object opens the folder anew, so two of them exclude each other even within one
  // process.
  explicit FolderLock(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open the fixture folder");
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) {
        ::close(fd_);
        throw std::runtime_error("cannot lock the fixture");
      }
  }
  ~FolderLock() { ::close(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// The kept build of one seed and scale in the run's fixture folder, made on
// first use (under a temporary name, renamed when whole). Programs running
// side by side wait for the one building instead of building their own.
std::filesystem::path kept_busy_owner(const std::filesystem::path& folder, std::uint64_t seed, double scale) {
  char name[96];
  // Seventeen significant digits tell any two doubles apart, so different scales cannot share a
  // file.
  std::snprintf(name, sizeof name, "busy-owner-%llu-%.17g.db", static_cast<unsigned long long>(seed), scale);
  const auto kept = folder / name;
  if (std::filesystem::exists(kept)) return kept;
  const FolderLock lock(folder);
  // Checked again under the lock, since another program may have finished the same build while
  // this one waited.
  if (std::filesystem::exists(kept)) return kept;
  const auto part = folder / (std::string(name) + ".part-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left behind; build_busy_owner refuses
  // a path that exists.
  std::filesystem::remove(part);
  build_busy_owner(part.string(), seed, scale);
  // Renaming within one folder is atomic, so the check made without the lock sees either no file
  // or a whole one. The database object is already gone by now, which matters because SQLite finds
  // its journal files by the database's name.
  std::filesystem::rename(part, kept);
  return kept;
}

}  // namespace

void write_busy_owner(const std::string& db_path, std::uint64_t seed, double scale) {
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // along with zero and negatives.
  if (!(scale > 0) || !std::isfinite(scale)) throw std::invalid_argument("scale must be a positive number");
  if (std::filesystem::exists(db_path)) throw std::invalid_argument("the database already exists");
  // KAVIO_FIXTURE_CACHE names a folder the benchmark runner makes for one
  // run: each seed and scale is built there once and every caller gets a
  // copy. Registered generators are code of this process alone, so a
  // program with any builds its own.
  const char* cache = std::getenv("KAVIO_FIXTURE_CACHE");
  if (cache == nullptr || *cache == '\0' || !generators().empty()) return build_busy_owner(db_path, seed, scale);
  const auto kept = kept_busy_owner(cache, seed, scale);
  // With no copy option set, an existing target is an error, so a file that appeared since the
  // check above is not overwritten.
  std::filesystem::copy_file(kept, db_path, std::filesystem::copy_options::none);
  // Gives the copy the same 0600 mode as a database built directly.
  std::filesystem::permissions(db_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace kavio::testing::peers
