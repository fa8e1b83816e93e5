// kavio_cloud_phone: the phone's side of the mailbox store, for tests and
// by-hand runs. It seals "up" envelopes with the pair's key as the phone
// does, opens "down" ones, shows zones, records and the call log, and
// scripts the store's failures. Each verb prints one compact JSON object
// per line; a bad command line prints "error: ..." and exits 2.
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Shared/ck.hpp"
#include "Shared/mailbox.hpp"
#include "companion/envelope.hpp"

namespace {

using nlohmann::ordered_json;
namespace ck = kavio::cloudkit::ck;

// Used unless --container is given before the verb.
const char* const DEFAULT_CONTAINER = "iCloud.app.kavio.desktop";

// Not derived from std::exception, so the handlers for standard exceptions in integer and run let
// it pass through to main.
struct Usage {
  std::string text;
};

// The noreturn mark lets need and integer end on a usage call without returning a value.
[[noreturn]] void usage(const std::string& text) { throw Usage{text}; }

// Option names keep their dashes as map keys, so look-ups ask for "--zone", not "zone".
struct Args {
  std::string verb;
  std::map<std::string, std::string> options;
  std::vector<std::string> flags;
};

// Options that take a value, per verb; flags take none.
Args parse(const std::vector<std::string>& argv, std::string& store, std::string& container) {
  Args a;
  // The first list holds options with a value, the second bare flags. A verb added here also needs
  // a branch in run, which otherwise prints nothing and returns 0.
  static const std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> verbs = {
      {"account", {{"--status"}, {}}},
      {"zones", {{}, {}}},
      {"records", {{"--zone"}, {}}},
      {"put-up", {{"--zone", "--key-file", "--id", "--revision"}, {}}},
      {"open", {{"--zone", "--key-file"}, {}}},
      {"calls", {{"--after"}, {}}},
      {"script", {{"--op", "--fail"}, {"--hang", "--clear"}}},
      {"expire-tokens", {{}, {}}},
  };
  // The two global options are taken up to the first other word, which becomes the verb. Given
  // twice, the last value wins; after the verb they are unknown arguments.
  std::size_t i = 0;
  for (; i < argv.size(); ++i) {
    if (argv[i] == "--store" || argv[i] == "--container") {
      if (i + 1 >= argv.size()) usage(argv[i] + " needs a value");
      (argv[i] == "--store" ? store : container) = argv[i + 1];
      ++i;
      continue;
    }
    break;
  }
  if (i >= argv.size()) usage("a verb is needed");
  a.verb = argv[i++];
  const auto v = verbs.find(a.verb);
  if (v == verbs.end()) usage("unknown verb " + a.verb);
  const auto& [valued, bare] = v->second;
  for (; i < argv.size(); ++i) {
    const std::string& o = argv[i];
    if (std::find(valued.begin(), valued.end(), o) != valued.end()) {
      if (i + 1 >= argv.size()) usage(o + " needs a value");
      if (a.options.count(o)) usage(o + " given twice");
      // The next word is taken as the value whatever it looks like: "--id --zone" sets --id to
      // "--zone".
      a.options[o] = argv[++i];
    } else if (std::find(bare.begin(), bare.end(), o) != bare.end()) {
      a.flags.push_back(o);
    } else {
      usage("unknown argument " + o);
    }
  }
  return a;
}

// Checks presence alone; an option given as an empty string passes.
std::string need(const Args& a, const char* option) {
  const auto it = a.options.find(option);
  if (it == a.options.end()) usage(std::string(option) + " is needed");
  return it->second;
}

// The count of characters used must equal the length: "12x" stops after 2 of 3 and is refused.
// Empty and out-of-range text make stoll throw, and both exceptions are logic errors.
std::int64_t integer(const std::string& text, const char* what) {
  try {
    std::size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used != text.size()) usage(std::string(what) + " must be an integer");
    return v;
  } catch (const std::logic_error&) {
    usage(std::string(what) + " must be an integer");
  }
}

std::string read_key(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read the key file");
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file of exactly the key's length is taken as the raw key, untouched. Padded base64 of 32
  // bytes is 44 characters, so the text form does not match this size.
  if (raw.size() == kavio::companion::KEY_BYTES) return raw;
  // Whitespace goes before decoding, so a trailing newline or wrapped lines do not reach the
  // decoder.
  std::string text;
  for (char c : raw)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') text += c;
  auto key = kavio::companion::base64_decode_strict(text);
  if (!key || key->size() != kavio::companion::KEY_BYTES) usage("the key file holds no 32-byte key");
  return *key;
}

// The prefix is six characters long, so a size of 6 means an empty pair. "Kavio-ab" gives "ab".
std::string pair_of_zone(const std::string& zone) {
  if (zone.rfind("Kavio-", 0) != 0 || zone.size() == 6) usage("a mailbox zone reads Kavio-<pair>");
  return zone.substr(6);
}

// Gives null when the field is missing, is not bytes or does not parse. Parsing runs with
// exceptions off, so one bad envelope does not end a listing.
ordered_json envelope_json(const ck::Record& r) {
  const auto* f = r.field("envelope");
  const auto* b = f ? std::get_if<ck::Bytes>(f) : nullptr;
  if (!b) return nullptr;
  auto j = ordered_json::parse(b->data, nullptr, false);
  return j.is_discarded() ? ordered_json(nullptr) : j;
}

void line(const ordered_json& j) { std::cout << j.dump() << '\n'; }

// Opening creates the store file if it is absent, even for verbs that just read. The verb was
// checked by parse, so the chain needs no final else.
int run(const Args& a, const std::string& store, const std::string& container) {
  auto backend = ck::FileBackend::open(store);
  if (a.verb == "account") {
    const auto status = integer(need(a, "--status"), "--status");
    // Checked on the 64-bit value, before the cast to int could cut a large number down into the
    // range.
    if (status < 0 || status > 4) usage("--status is 0 to 4");
    backend->setAccountStatus(container, static_cast<int>(status));
    line({{"container", container}, {"account_status", status}});
  } else if (a.verb == "zones") {
    for (const auto& z : backend->zones(container)) {
      ordered_json ids = ordered_json::array();
      // True when the zone has at least one subscription and each is content-available without
      // alert, sound or badge. A zone with none counts as not silent.
      bool silent = !z.subscriptions.empty();
      for (const auto& s : z.subscriptions) {
        ids.push_back(s.id);
        if (!s.contentAvailable || s.alert || s.sound || s.badge) silent = false;
      }
      line({{"zone", z.name}, {"subscriptions", ids}, {"silent", silent}});
    }
  } else if (a.verb == "records") {
    for (const auto& r : backend->records(container, need(a, "--zone"))) {
      // The type is tested before the read: a missing or non-integer revision prints as null
      // instead of throwing.
      const auto* rev = r.field("revision");
      ordered_json j{{"name", r.id.name}, {"type", r.type}};
      j["revision"] = rev && std::holds_alternative<std::int64_t>(*rev) ? ordered_json(std::get<std::int64_t>(*rev))
                                                                        : ordered_json(nullptr);
      j["envelope"] = envelope_json(r);
      line(j);
    }
  } else if (a.verb == "put-up") {
    const std::string zone = need(a, "--zone");
    const std::string pair = pair_of_zone(zone);
    const std::string key = read_key(need(a, "--key-file"));
    const std::string id = need(a, "--id");
    const std::int64_t revision = a.options.count("--revision") ? integer(a.options.at("--revision"), "--revision") : 1;
    // Standard input is read after the options and the key, so a mistake there is reported without
    // waiting for input.
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const auto plaintext = ordered_json::parse(input, nullptr, false);
    if (plaintext.is_discarded() || !plaintext.is_object()) usage("standard input holds no JSON object");
    const auto envelope = kavio::companion::seal(key, plaintext, pair, id, revision, "up");
    ck::Record r;
    r.type = kavio::cloudkit::RECORD_TYPE;
    // The "up-" prefix keeps these records out of the open verb, which reads names starting with
    // "down-".
    r.id = {zone, "up-" + id};
    r.fields["revision"] = revision;
    r.fields["envelope"] = ck::Bytes{envelope.dump()};
    auto db = backend->privateDatabase(container);
    db->saveZone(zone, {});   // as the phone does before its first write
    // allKeys skips the change tag check, so the same id put twice replaces the first record. The
    // empty stop token cannot be triggered: a scripted hang holds this call until the script is
    // cleared or changed.
    auto result = db->modifyRecords({r}, {}, ck::SavePolicy::allKeys, false, {});
    // A non-atomic modify reports a record's failure in its result rather than throwing, so the
    // error has to be raised here.
    for (const auto& [rid, res] : result.saved)
      if (const auto* e = std::get_if<ck::Error>(&res)) throw *e;
    line({{"name", r.id.name}, {"revision", revision}});
  } else if (a.verb == "open") {
    const std::string zone = need(a, "--zone");
    const std::string pair = pair_of_zone(zone);
    const std::string key = read_key(need(a, "--key-file"));
    for (const auto& r : backend->records(container, zone)) {
      if (r.id.name.rfind("down-", 0) != 0) continue;
      ordered_json j{{"name", r.id.name}};
      // A record that fails to open gets an error line of its own and the loop goes on with the
      // next.
      try {
        j["plaintext"] = kavio::companion::open_envelope(key, envelope_json(r), pair, "down");
      } catch (const std::exception& e) {
        j["error"] = e.what();
      }
      line(j);
    }
  } else if (a.verb == "calls") {
    // The bound is exclusive, and call numbers start at 1, so 0 lists the whole log.
    const std::int64_t after = a.options.count("--after") ? integer(a.options.at("--after"), "--after") : 0;
    for (const auto& c : backend->calls(after))
      line({{"seq", c.seq}, {"op", c.op}, {"zone", c.zone}, {"save", c.save}, {"delete", c.remove}});
  } else if (a.verb == "script") {
    const std::string op = need(a, "--op");
    const bool hang = std::find(a.flags.begin(), a.flags.end(), "--hang") != a.flags.end();
    const bool clear = std::find(a.flags.begin(), a.flags.end(), "--clear") != a.flags.end();
    const bool fail = a.options.count("--fail") != 0;
    // Counts the kinds of action, not the words: none or two different ones are refused, while
    // --hang twice still counts as one.
    if (int{hang} + int{clear} + int{fail} != 1) usage("script takes one of --hang, --fail CODE, --clear");
    if (hang) backend->scriptHang(op);
    if (clear) backend->scriptClear(op);
    if (fail) backend->scriptFail(op, static_cast<long>(integer(a.options.at("--fail"), "--fail")));
    line({{"op", op}, {"script", hang ? "hang" : clear ? "clear" : "fail"}});
  } else if (a.verb == "expire-tokens") {
    backend->expireTokens(container);
    line({{"container", container}, {"expired", true}});
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> argv_(argv + 1, argv + argc);
  const char* home = std::getenv("HOME");
  // The defaults are set first because parse overwrites them in place when the global options are
  // given.
  std::string store = ck::default_store_path(home ? home : "/");
  std::string container = DEFAULT_CONTAINER;
  try {
    const Args a = parse(argv_, store, container);
    return run(a, store, container);
  } catch (const Usage& u) {
    std::cerr << "error: " << u.text << '\n';
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 1;
  }
}
