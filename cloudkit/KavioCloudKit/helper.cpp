/*
 * Carries envelopes between a core server on loopback HTTP and one CloudKit mailbox per pair, kept
 * by a file backend. main either answers a check with JSON lines or validates the environment and
 * starts run, which repeats pass. A pass reads the core's export, uploads for all pairs, then
 * fetches for all pairs, and last tells the core whether it went well. A fetched envelope waits in
 * pending_ until the core says it is done, then in acknowledged_ until it is removed from the
 * mailbox. Both maps outlive a pass, so work that failed is tried again in the next one.
 */
#include "KavioCloudKit/helper.hpp"

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "net/loopback.hpp"

namespace kavio::cloudkit {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Empty result for bounded operations that have nothing to return, since boundedTransport is used
// with a value type.
struct Done {};

Failure decoding_failure(const char* what) { return Failure(DECODING_ERROR_DOMAIN, 1, what); }

// libcurl may call this several times for one reply, so it appends. Returning any other count than
// the one received would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One handle per thread, so calls to the core reuse their connection.
struct Handle {
  CURL* curl = curl_easy_init();
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// Owns the header list. curl keeps only the pointer, so this object has to outlive the transfer
// that uses it.
struct Headers {
  curl_slist* list = nullptr;
  void add(const std::string& h) { list = curl_slist_append(list, h.c_str()); }
  ~Headers() { curl_slist_free_all(list); }
};

bool is_timed_out(const Failure& f) { return is_sync_error(f, SyncError::timedOut); }

// An empty HOME counts as unset; then the password database is asked, and the root directory is
// the last resort.
std::string home_of(const std::map<std::string, std::string>& env) {
  if (const auto it = env.find("HOME"); it != env.end() && !it->second.empty()) return it->second;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Goes up two levels from the running binary: /a/Contents/MacOS/tool gives /a/Contents/Info.plist.
// The result is empty when the link can't be read.
std::string own_bundle_plist() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return (exe.parent_path().parent_path() / "Info.plist").string();
}

// Takes a plain decimal above 0 and up to 1, so it can shorten the bounds but never lengthen them:
// 0.5 turns 20 seconds into 10. The whole text must parse, so "1e-1" and "0.5s" are refused, and
// the negated comparison also turns away NaN.
std::optional<double> time_scale(const std::map<std::string, std::string>& env) {
  const auto it = env.find("KAVIO_CLOUDKIT_TEST_TIME_SCALE");
  if (it == env.end()) return std::nullopt;
  const std::string& t = it->second;
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != t.data() + t.size() || !(v > 0) || v > 1) return std::nullopt;
  return v;
}

// Returns 0 on every path; the outcome is in the printed lines. Each line is flushed as soon as it
// is known, so a later failure adds a line with icloud_available false after those already out.
int check_mode(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               std::ostream& out, std::ostream& err) {
  std::string plist;
  {
    std::error_code ec;
    const auto path = own_bundle_plist();
    // A file that is absent or too large leaves plist empty, which plist_container refuses, so
    // both end in the message about the missing container.
    if (!path.empty() && std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) < 1000000) {
      std::ifstream in(path, std::ios::binary);
      plist.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  const auto container = plist_container(plist);
  if (!container) {
    err << CONTAINER_MISSING << '\n' << std::flush;
    return 0;
  }
  try {
    auto backend = ck::FileBackend::open(ck::default_store_path(home_of(env)));
    const int status = backend->accountStatus(*container, {});
    out << ordered_json{{"icloud_available", status == ck::ACCOUNT_AVAILABLE}, {"account_status", status}}.dump()
        << '\n' << std::flush;
    const auto zones = backend->privateDatabase(*container)->listZones({});
    out << ordered_json{{"mailbox_zone_count", zones.size()}}.dump() << '\n' << std::flush;
    if (args.size() == 2 && args[0] == "--check-mailbox") {
      // Uses a token store of its own and never commits the token, so counting envelopes moves no
      // position that the sync relies on.
      CloudKitMailbox mailbox(backend, *container, args[1], std::make_shared<MemoryTokenStore>());
      const auto fetched = mailbox.fetchChanges("up", {});
      out << ordered_json{{"pending_envelopes", fetched.envelopes.size()}}.dump() << '\n' << std::flush;
    }
  } catch (const Failure& f) {
    out << ordered_json{{"icloud_available", false}, {"error_code", f.code()}}.dump() << '\n' << std::flush;
    err << "Mailbox check: " << f.description() << '\n' << std::flush;
  } catch (const std::exception& e) {
    out << ordered_json{{"icloud_available", false}, {"error_code", ck::INTERNAL_ERROR}}.dump() << '\n' << std::flush;
    err << "Mailbox check: " << e.what() << '\n' << std::flush;
  }
  return 0;
}

}  // namespace

// Takes an optional sign and then digits that fit a signed 64-bit number. "8080" and "+80" pass;
// an empty text, a lone "+", "80a" and "99999999999999999999" don't. main checks the URL built
// from it as a further step.
bool valid_port_text(const std::string& port) {
  std::size_t at = 0;
  if (!port.empty() && (port[0] == '+' || port[0] == '-')) at = 1;
  if (at >= port.size()) return false;
  for (std::size_t i = at; i < port.size(); ++i)
    if (port[i] < '0' || port[i] > '9') return false;
  // from_chars takes no "+"; the sign's own range check is the same.
  const std::string digits = port[0] == '+' ? port.substr(1) : port;
  long long v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// Finds the CloudKitContainer key in the first dict of the plist and returns the string that
// follows it. Empty, oversized or malformed input, or a value of another type, gives nullopt.
std::optional<std::string> plist_container(const std::string& plist) {
  if (plist.empty() || plist.size() > 1000000) return std::nullopt;
  // No network and no entity expansion: the file is ours, but read it as text only.
  xmlDocPtr doc = xmlReadMemory(plist.data(), static_cast<int>(plist.size()), "Info.plist", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return std::nullopt;
  std::optional<std::string> out;
  // Copies the content into a std::string, because libxml hands over a buffer that the caller has
  // to free.
  const auto text_of = [](xmlNodePtr n) {
    xmlChar* c = xmlNodeGetContent(n);
    std::string s = c ? reinterpret_cast<const char*>(c) : "";
    if (c) xmlFree(c);
    return s;
  };
  const auto named = [](xmlNodePtr n, const char* name) {
    return n && n->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char*>(n->name)) == name;
  };
  // Skips the text nodes that line breaks and indents leave between elements; without it the value
  // after a key would often be white space.
  const auto next_element = [](xmlNodePtr n) {
    for (n = n ? n->next : nullptr; n && n->type != XML_ELEMENT_NODE; n = n->next) {
    }
    return n;
  };
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (named(root, "plist")) {
    xmlNodePtr dict = root->children;
    while (dict && !named(dict, "dict")) dict = dict->next;
    if (dict) {
      for (xmlNodePtr k = dict->children; k; k = next_element(k)) {
        if (!named(k, "key")) continue;
        if (text_of(k) != "CloudKitContainer") continue;
        const xmlNodePtr v = next_element(k);
        if (named(v, "string")) out = text_of(v);
        // The first matching key decides, even when its value is not a string; a second one is not
        // looked at.
        break;
      }
    }
  }
  xmlFreeDoc(doc);
  return out;
}

// All or nothing: one unreadable envelope or pair throws, and the pass then moves no envelopes at
// all. The parser is told not to throw, so bad JSON shows up as a discarded value and becomes a
// Failure here.
Export decode_export(const std::string& body) {
  const auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw decoding_failure("The export is not a JSON object.");
  const auto envelopes = j.find("envelopes");
  const auto pairs = j.find("pairs");
  if (envelopes == j.end() || !envelopes->is_array() || pairs == j.end() || !pairs->is_array())
    throw decoding_failure("The export lacks its lists.");
  Export out;
  out.envelopes.reserve(envelopes->size());
  for (const auto& e : *envelopes) {
    auto d = decode_envelope_value(e);
    if (!d) throw decoding_failure("An exported envelope could not be read.");
    out.envelopes.push_back(std::move(*d));
  }
  for (const auto& p : *pairs) {
    if (!p.is_object()) throw decoding_failure("An exported pair could not be read.");
    const auto text = [&](const char* key) {
      const auto it = p.find(key);
      if (it == p.end() || !it->is_string()) throw decoding_failure("An exported pair could not be read.");
      return it->get<std::string>();
    };
    out.pairs.push_back(Pair{text("id"), text("container"), text("state")});
  }
  return out;
}

// A JSON reply with any other state gives false, which leaves the envelope pending without marking
// the pass as failed. A reply that isn't JSON throws, which leaves it pending too but does count
// as a failure.
bool inbound_done(const std::string& body) {
  const auto j = json::parse(body, nullptr, false);
  if (j.is_discarded()) throw decoding_failure("The inbound reply is not JSON.");
  if (!j.is_object()) return false;
  const auto it = j.find("state");
  return it != j.end() && it->is_string() && it->get<std::string>() == "done";
}

std::string CloudKitHelper::request(const std::string& baseURL, const std::string& token, const std::string& path,
                                    const std::optional<std::string>& body) {
  thread_local Handle handle;
  if (!handle.curl) throw Failure(CURL_DOMAIN, CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* c = handle.curl;
  // Clears the options of the previous call but keeps the open connection, which is the point of
  // holding on to the handle.
  curl_easy_reset(c);
  const std::string url = baseURL + path;
  std::string reply;
  Headers headers;
  headers.add("Cookie: kavio_session=" + token);
  // An empty Expect header stops libcurl from sending "Expect: 100-continue" and waiting for an
  // answer before a larger body.
  headers.add("Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Ignores proxy settings from the environment, so the request and its session cookie go straight
  // to the base URL.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps libcurl from using signals for its timeouts, which don't go well with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, REQUEST_TIMEOUT_SECONDS);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  if (body) {
    headers.add("Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl doesn't copy the body, so it has to live until perform returns. The explicit size lets
    // it hold null bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // Set only after the last add, so that the list is complete when curl gets its head.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  const CURLcode rc = curl_easy_perform(c);
  // The handle outlives this call but the list is freed at its end, so the handle must not keep
  // the pointer.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) throw Failure(CURL_DOMAIN, rc, curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Only 200 counts as success; even a 204 throws. The separate domain lets a reader tell an
  // answer from the core apart from a failed transfer.
  if (status != 200) throw Failure(HTTP_DOMAIN, status, "The core answered with status " + std::to_string(status) + ".");
  return reply;
}

CloudKitHelper::CloudKitHelper(HelperOptions options) : o_(std::move(options)) {}

std::ostream& CloudKitHelper::err() { return o_.err ? *o_.err : std::cerr; }

// A requester given in the options replaces HTTP altogether, and with it the status and timeout
// rules of request.
std::string CloudKitHelper::call(const std::string& path, const std::optional<std::string>& body) {
  if (o_.requester) return o_.requester(path, body);
  return request(o_.baseURL, o_.token, path, body);
}

Export CloudKitHelper::exportCall() { return decode_export(call("/api/companion/export", std::nullopt)); }

void CloudKitHelper::uploaded(const std::string& pairID, const WireEnvelope& e) {
  ordered_json body{{"pair_id", pairID}, {"delivery_id", e.id}, {"revision", e.revision}, {"status", "uploaded"}};
  call("/api/companion/uploaded", body.dump());
}

bool CloudKitHelper::inbound(const WireEnvelope& e) { return inbound_done(call("/api/companion/inbound", encode(e))); }

void CloudKitHelper::transportStatus(bool ok) {
  call("/api/companion/transport-status", ok ? std::string(R"({"ok":true})") : std::string(R"({"ok":false})"));
}

// Builds on the pair's existing token store, so a replacement mailbox goes on from the last
// committed position. The store has to be there already: the lookup would otherwise insert a null
// pointer.
std::shared_ptr<CloudKitMailbox> CloudKitHelper::makeMailbox(const Pair& pair) {
  return std::make_shared<CloudKitMailbox>(o_.backend, pair.container, pair.id, tokenStores_[pair.id]);
}

std::shared_ptr<CloudKitMailbox> CloudKitHelper::mailbox(const std::string& pairID) const {
  const auto it = mailboxes_.find(pairID);
  return it == mailboxes_.end() ? nullptr : it->second;
}

std::size_t CloudKitHelper::pending(const std::string& pairID) const {
  const auto it = pending_.find(pairID);
  return it == pending_.end() ? 0 : it->second.size();
}

std::size_t CloudKitHelper::acknowledged(const std::string& pairID) const {
  const auto it = acknowledged_.find(pairID);
  return it == acknowledged_.end() ? 0 : it->second.size();
}

// Prints in the first failed pass of a streak and then stays quiet until a pass succeeds; with
// syncOnce it prints each time. The pass is marked as failed either way.
void CloudKitHelper::report(const Failure& failure, const std::string& stage) {
  if (!previousPassFailed_ || o_.syncOnce) {
    auto& e = err();
    e << "Kavio sync " << stage << ": " << failure.domain() << ":" << failure.code() << '\n';
    if (failure.cloudkit()) e << "CloudKit: " << failure.description() << '\n';
    e << std::flush;
  }
  passFailed_ = true;
}

// Also sets up the pair's token store and mailbox, before the return for an empty batch, because
// fetchPair relies on finding both.
void CloudKitHelper::uploadPair(const Pair& pair, const Export& ex) {
  if (!tokenStores_.count(pair.id)) tokenStores_[pair.id] = std::make_shared<MemoryTokenStore>();
  auto& mb = mailboxes_[pair.id];
  if (mb && mb->containerID() != pair.container) {
    // A token of one container's zone means nothing in another's.
    tokenStores_[pair.id] = std::make_shared<MemoryTokenStore>();
    mb.reset();
  }
  if (!mb) mb = makeMailbox(pair);

  std::vector<WireEnvelope> batch;
  for (const auto& e : ex.envelopes)
    if (e.pair_id == pair.id) batch.push_back(e);
  if (batch.empty()) return;
  if (o_.syncOnce) err() << "Sync: upload batch\n" << std::flush;
  try {
    // The operation gets its own copies of the mailbox pointer and the batch, so it depends
    // neither on this frame nor on the slot in mailboxes_, which may be given a new mailbox below.
    const auto target = mb;
    boundedTransport<Done>(
        o_.putBound,
        [target, batch](std::stop_token stop) {
          target->put(batch, stop);
          return Done{};
        },
        o_.timer);
    // The core hears of an upload only after the whole put has returned. If the second of three
    // calls fails, the first envelope is recorded, the third is not, and the failure is reported
    // as an upload failure.
    for (const auto& e : batch) uploaded(pair.id, e);
  } catch (const Failure& f) {
    // After a time-out the old mailbox is dropped from the slot and the next use gets a new one
    // over the same token store.
    if (is_timed_out(f)) mailboxes_[pair.id] = makeMailbox(pair);
    report(f, "upload");
  } catch (const std::exception& e) {
    report(Failure("KavioCloudKit.Error", 1, e.what()), "upload");
  }
}

void CloudKitHelper::fetchPair(const Pair& pair) {
  // A copy of the pointer, so fetch, commit and remove all work on the same mailbox even if the
  // slot is replaced meanwhile.
  const auto mb = mailboxes_[pair.id];
  if (o_.syncOnce) err() << "Sync: fetch\n" << std::flush;
  MailboxFetch fetched;
  try {
    fetched = boundedTransport<MailboxFetch>(
        o_.fetchBound, [mb](std::stop_token stop) { return mb->fetchChanges("up", stop); }, o_.timer);
  } catch (const Failure& f) {
    if (is_timed_out(f)) mailboxes_[pair.id] = makeMailbox(pair);
    report(f, "fetch");
    return;
  } catch (const std::exception& e) {
    report(Failure("KavioCloudKit.Error", 1, e.what()), "fetch");
    return;
  }

  // Keeps one envelope per id, the latest revision. With revision 3 pending, a fetched 2 is
  // dropped, while a 3 or 4 takes its place. Negative revisions never get in.
  auto& pend = pending_[pair.id];
  for (auto& e : fetched.envelopes) {
    const auto it = pend.find(e.id);
    if (it != pend.end()) {
      if (e.revision >= it->second.revision) it->second = std::move(e);
    } else if (e.revision >= 0) {
      pend.emplace(e.id, std::move(e));
    }
  }
  // Only now that the envelopes are held here may the position move past them.
  mb->commitToken(fetched);

  auto& acked = acknowledged_[pair.id];
  // Offers everything still pending, including leftovers of earlier passes. A failure leaves that
  // envelope in place and goes on to the next, so one bad envelope doesn't hold up the others.
  for (auto it = pend.begin(); it != pend.end();) {
    bool done = false;
    try {
      done = inbound(it->second);
    } catch (const Failure& f) {
      report(f, "inbound");
    } catch (const std::exception& e) {
      report(Failure("KavioCloudKit.Error", 1, e.what()), "inbound");
    }
    if (!done) {
      ++it;
      continue;
    }
    // The same delivery can come in again while its removal is still outstanding; it is then
    // listed once, by id and direction, and the entry already there stays.
    bool listed = false;
    for (const auto& a : acked)
      if (a.id == it->second.id && a.direction == it->second.direction) listed = true;
    if (!listed) acked.push_back(it->second);
    it = pend.erase(it);
  }

  try {
    // Works on a copy, and acked is cleared only once remove has returned. If removal fails, the
    // list stays and is sent again in the next pass along with newer entries.
    const std::vector<WireEnvelope> list = acked;
    boundedTransport<Done>(
        o_.removeBound,
        [mb, list](std::stop_token stop) {
          mb->remove(list, stop);
          return Done{};
        },
        o_.timer);
    acked.clear();
  } catch (const Failure& f) {
    if (is_timed_out(f)) mailboxes_[pair.id] = makeMailbox(pair);
    report(f, "fetch");
  } catch (const std::exception& e) {
    report(Failure("KavioCloudKit.Error", 1, e.what()), "fetch");
  }
}

// A failed export skips the pairs, yet the status call still goes out, so the core learns of the
// failure.
void CloudKitHelper::pass() {
  passFailed_ = false;
  if (o_.syncOnce) err() << "Sync: core export\n" << std::flush;
  std::optional<Export> ex;
  try {
    ex = exportCall();
  } catch (const Failure& f) {
    report(f, "export");
  } catch (const std::exception& e) {
    report(Failure("KavioCloudKit.Error", 1, e.what()), "export");
  }
  if (ex) {
    // All uploads come before the first fetch, and they create the mailboxes that the second loop
    // uses.
    for (const auto& pair : ex->pairs) uploadPair(pair, *ex);
    for (const auto& pair : ex->pairs) fetchPair(pair);
  }
  // Fixed before the status call, so trouble in that call alone doesn't make the pass a failed
  // one.
  const bool ok = !passFailed_;
  try {
    transportStatus(ok);
  } catch (const std::exception&) {
    // Not reported: the next pass says it again.
  }
  // Changed only at the end, so report sees the result of the previous pass all through this one
  // and prints every failure of a first bad pass.
  previousPassFailed_ = !ok;
}

// The stop request is looked at only between rounds; a pass and the pause after it run to their
// end first.
void CloudKitHelper::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pass();
    if (o_.syncOnce) {
      err() << "Sync: finished\n" << std::flush;
      return;
    }
    o_.pause(PAUSE_SECONDS);
  }
}

// Each path returns 0, a refusal included, so a caller has to read the output to tell them apart.
int CloudKitHelper::main(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment, bool environmentEmpty,
                         std::ostream& out, std::ostream& err) {
  // Comes before the environment checks, so the check modes work without a core token or port.
  for (const auto& a : arguments)
    if (a == "--check-account" || a == "--check-mailbox") return check_mode(arguments, environment, out, err);

  const auto refuse = [&] {
    err << REFUSAL << '\n' << std::flush;
    return 0;
  };
  if (environmentEmpty) return refuse();
  const auto token = environment.find("KAVIO_CORE_TOKEN");
  const auto port = environment.find("KAVIO_CORE_PORT");
  if (token == environment.end() || token->second.empty()) return refuse();
  if (port == environment.end() || !valid_port_text(port->second)) return refuse();
  const std::string base = "http://127.0.0.1:" + port->second;
  // Checked before the token is put into the options, so no request is made to a base URL that
  // doesn't count as loopback.
  if (!net::loopback::is_loopback_url(base)) return refuse();

  HelperOptions o;
  o.baseURL = base;
  o.token = token->second;
  for (const auto& a : arguments)
    if (a == "--sync-once") o.syncOnce = true;
  // The scale is read only together with --sync-once; the continuous loop keeps its normal bounds.
  if (o.syncOnce) {
    if (const auto scale = time_scale(environment)) {
      o.putBound *= *scale;
      o.fetchBound *= *scale;
      o.removeBound *= *scale;
    }
  }
  o.err = &err;
  try {
    o.backend = ck::FileBackend::open(ck::default_store_path(home_of(environment)));
  } catch (const Failure& f) {
    err << "CloudKit: " << f.description() << '\n' << std::flush;
    return 0;
  }
  CloudKitHelper helper(std::move(o));
  // A default stop token can never ask for a stop, so without --sync-once this loop runs until the
  // process ends.
  helper.run(std::stop_token{});
  return 0;
}

}  // namespace kavio::cloudkit
