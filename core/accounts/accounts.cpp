/*
 * Turns what the providers' flows report into the JSON rows of the accounts page, and runs the
 * operation a request asks for. The row builders are pure and start from one default record, so a
 * branch sets just the fields that differ. handle checks the payload, clears the provider's
 * remembered failure, runs the adapter and then derives the row again, so the answer shows the
 * state after the operation. Failures travel through the Host's Memory: handle writes them under
 * its lock, and provider_row reads them back and hands them to the row.
 */
#include "accounts/accounts.hpp"
#include "util/text.hpp"
#include "util/json_values.hpp"

#include <cctype>

namespace kavio::accounts {

using nlohmann::ordered_json;

namespace {

// The pointer is into a static table and stays valid for the whole run. An unknown id gives null,
// so callers check before use.
const Provider* find_provider(const std::string& pid) {
  for (const auto& p : PROVIDERS())
    if (pid == p.id) return &p;
  return nullptr;
}

ordered_json opt_text(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(); }

// The member pointer picks the map, so errors and failed_ops share one locked lookup. The text is
// copied out before the lock goes. The mutex is not recursive: a caller must not hold it already.
std::optional<std::string> remembered(Host& host, const std::string& pid,
                                      const std::map<std::string, std::string> Memory::*which) {
  if (!host.memory) return std::nullopt;
  std::lock_guard lock(host.memory->mu);
  const auto& m = host.memory->*which;
  auto it = m.find(pid);
  return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
}

}  // namespace

const std::vector<Provider>& PROVIDERS() {
  // list_rows walks this table, so its order is the order of the page.
  static const std::vector<Provider> providers = {
      {"google", "Google", "sign_in"},   {"apple", "Apple", "allow"},          {"whatsapp", "WhatsApp", "scan"},
      {"notion", "Notion", "sign_in"},   {"linear", "Linear", "sign_in"},      {"microsoft", "Microsoft", "soon"},
      {"slack", "Slack", "soon"},        {"signal", "Signal", "none"},
  };
  return providers;
}

const std::vector<std::string>& OPERATIONS() {
  static const std::vector<std::string> ops = {"connect", "disconnect", "retry", "pair", "enable_actions"};
  return ops;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the fields
// in the answer. An unknown id still gets a row, named by its id and with control soon.
ordered_json row(const std::string& pid) {
  const Provider* p = find_provider(pid);
  ordered_json r = ordered_json::object();
  r["id"] = pid;
  r["name"] = p ? p->name : pid;
  r["control"] = p ? p->control : "soon";
  r["state"] = "off";
  r["account"] = nullptr;
  r["brings"] = ordered_json::array();
  r["detail"] = nullptr;
  r["qr"] = nullptr;
  r["link"] = nullptr;
  return r;
}

ordered_json soon_row(const std::string& pid) {
  ordered_json r = row(pid);
  r["control"] = "soon";
  r["detail"] = "Soon";
  return r;
}

// Works on its own copy of the row. A row that is already in error keeps the detail its flow gave,
// because its state is no longer off.
ordered_json with_error(ordered_json r, const std::optional<std::string>& line) {
  if (line && r["state"] == "off") {
    r["state"] = "error";
    r["detail"] = *line;
  }
  return r;
}

// Matches on phrases, so these must stay in step with the texts the flow raises. rfind with
// position 0 wants the phrase at the very start; the two find calls accept it anywhere. "state did
// not match" fits none and gets the last line.
std::string google_error_line(const std::string& error) {
  if (error.rfind("no Google sign-in client", 0) == 0) return GOOGLE_NO_CLIENT;
  if (error.find("could not tell which Google account was chosen") != std::string::npos)
    return "Type your Google address and try again";
  if (error.find("no answer from the consent screen") != std::string::npos) return "Sign-in timed out. Try again";
  return "Sign-in did not finish. Try again";
}

ordered_json google_row(const GoogleStatus& s) {
  ordered_json r = row("google");
  // Tested first, so a last_error that is still set does not show while a sign-in is under way.
  if (s.pending) {
    r["state"] = "pending";
    r["detail"] = PENDING_LINE;
    return r;
  }
  if (s.last_error) {
    r["state"] = "error";
    if (!s.connected.empty()) r["account"] = s.connected.front();
    r["detail"] = google_error_line(*s.last_error);
    return r;
  }
  if (s.connected.empty()) {
    // No button that can only fail: the row says what is missing.
    if (!s.client) {
      // provider_row leaves a none in place where it would otherwise write the table's control
      // back.
      r["control"] = "none";
      r["detail"] = GOOGLE_NO_CLIENT;
    }
    return r;
  }
  r["state"] = "on";
  // One account is shown alone; with three, the first is followed by " +2".
  r["account"] = s.connected.size() == 1 ? s.connected.front()
                                         : s.connected.front() + " +" + std::to_string(s.connected.size() - 1);
  bool mail = false;
  // An empty mail_account is no login, so the test for it keeps Mail from being claimed by an
  // empty match.
  for (const auto& a : s.connected) mail = mail || (!s.mail_account.empty() && a == s.mail_account);
  r["brings"] = mail ? ordered_json{"Mail", "Calendar"} : ordered_json{"Calendar"};
  return r;
}

std::string browser_label(const std::string& id) {
  static const std::map<std::string, std::string> known = {
      {"safari", "Safari"}, {"chrome", "Chrome"},     {"brave", "Brave"},       {"edge", "Edge"},
      {"arc", "Arc"},       {"vivaldi", "Vivaldi"}, {"chromium", "Chromium"}, {"opera", "Opera"}};
  if (auto k = known.find(id); k != known.end()) return k->second;
  std::string out = id;
  bool start = true;
  // A letter after a non-letter, or at the start, goes to upper case and the rest to lower:
  // my-browser becomes My-Browser.
  for (auto& c : out) {
    // The ctype functions are undefined for negative values, which a plain char can hold for bytes
    // above 127.
    const unsigned char u = static_cast<unsigned char>(c);
    const bool letter = std::isalpha(u) != 0;
    c = static_cast<char>(letter && start ? std::toupper(u) : std::tolower(u));
    start = !letter;
  }
  return out;
}

MacPart mac_part(bool collect, const std::vector<std::string>& browsers, const MacReaders& readers) {
  MacPart m;
  std::vector<std::string> browser_list;
  std::optional<std::string> browser_line;
  if (collect) {
    std::string line;
    for (const auto& b : browsers) line += (line.empty() ? "" : " · ") + b;
    browser_list = {"Browsers"};
    // Collecting with no browser found still counts as on, and the line says so.
    browser_line = line.empty() ? "No browsers found" : line;
  }
  if (readers.waiting) {
    m.state = "pending";
    m.brings = browser_list;
    m.detail = MAC_INSTRUCTION;
  } else if (readers.brings && (!readers.brings->empty() || collect)) {
    // An empty reader list gets here only with collect set, and then brings is just Browsers.
    // Without collect it leaves the part off.
    m.state = "on";
    m.brings = *readers.brings;
    m.brings.insert(m.brings.end(), browser_list.begin(), browser_list.end());
    // The readers' own count line goes first; the browser names stand in when there is none.
    m.detail = readers.line ? readers.line : browser_line;
  } else if (collect) {
    m.state = "on";
    m.brings = browser_list;
    m.detail = browser_line;
  }
  return m;
}

// Separate passes give the precedence: a paired phone anywhere in the list beats a pending pair,
// and that beats an expired code. Within a pass the first match wins, which is the newest pair.
// Input that is not an array gives the off part.
PhonePart phone_part(const ordered_json& pairs, const std::optional<std::pair<std::string, std::string>>& remembered) {
  PhonePart p;
  if (!pairs.is_array()) return p;
  for (const auto& pair : pairs) {
    if (util::text_of(pair, "state") != "paired") continue;
    p.state = "on";
    p.brings = {"Phone"};
    const std::string name = util::text_of(pair, "device_name");
    p.account = name.empty() ? "iPhone" : name;
    const std::string error = util::text_of(pair, "last_error");
    if (!error.empty()) p.detail = error;
    return p;
  }
  for (const auto& pair : pairs) {
    if (util::text_of(pair, "state") != "pending") continue;
    p.state = "pending";
    p.detail = "Scan this in Kavio on your iPhone";
    // The code is shown only beside the pair it was minted for. If another pair is pending, the
    // row is pending without a QR.
    if (remembered && remembered->first == util::text_of(pair, "id")) p.qr = remembered->second;
    return p;
  }
  // An expired pair is an error only while its code is the remembered one; other expired pairs
  // leave the phone off.
  if (remembered)
    for (const auto& pair : pairs)
      if (util::text_of(pair, "id") == remembered->first && util::text_of(pair, "state") == "expired") {
        p.state = "error";
        p.detail = "The code expired. Pair again";
        return p;
      }
  return p;
}

// brings, account and link are filled before the state is chosen, so error and pending rows carry
// them too.
ordered_json apple_row(const MacPart& mac, const PhonePart& phone, const std::optional<std::string>& failure,
                       const std::string& app_url) {
  ordered_json r = row("apple");
  ordered_json brings = ordered_json::array();
  for (const auto& b : mac.brings) brings.push_back(b);
  for (const auto& b : phone.brings) brings.push_back(b);
  r["brings"] = brings;
  r["account"] = opt_text(phone.account);
  // Both inner lists start with a string and hold two values, so the library builds an object
  // here, not an array.
  if (!app_url.empty()) r["link"] = {{"label", APP_LINK_LABEL}, {"url", app_url}};
  if (phone.state == "pending") {
    r["state"] = "pending";
    r["detail"] = opt_text(phone.detail);
    r["qr"] = opt_text(phone.qr);
  } else if (mac.state == "pending") {
    r["state"] = "pending";
    r["detail"] = opt_text(mac.detail);
  } else if (failure || phone.state == "error") {
    // Unlike in with_error, a remembered failure outranks an on state here, since the row covers
    // two halves and one can be on while the other failed.
    r["state"] = "error";
    r["detail"] = failure ? *failure : phone.detail.value_or(RETRY_LINE);
  } else if (mac.state == "on" || phone.state == "on") {
    r["state"] = "on";
    r["detail"] = mac.state == "on" ? opt_text(mac.detail) : opt_text(phone.detail);
  }
  return r;
}

// A pairing under way shows even while the session is on, but a failed or timed-out one shows only
// when it is off.
ordered_json whatsapp_row(const ordered_json& pairing, bool session_on, bool invalid_setting, const std::string& qr_uri) {
  ordered_json r = row("whatsapp");
  if (invalid_setting) {
    r["state"] = "error";
    r["detail"] = "The WhatsApp session setting is not valid";
    return r;
  }
  const std::string state = util::text_of(pairing, "state");
  if (state == "qr_ready") {
    r["state"] = "pending";
    r["qr"] = qr_uri.empty() ? ordered_json() : ordered_json(qr_uri);
    r["detail"] = "In WhatsApp: Linked Devices, then Link a Device";
  } else if (state == "waiting_qr") {
    r["state"] = "pending";
    r["detail"] = "Getting a code";
  } else if (session_on) {
    r["state"] = "on";
    r["brings"] = {"Messages"};
  } else if (state == "failed" || state == "timed_out") {
    r["state"] = "error";
    std::string line = util::text_of(pairing, "reason");
    if (line.empty()) line = util::text_of(pairing, "message");
    r["detail"] = line.empty() ? "Pairing did not finish" : line;
  }
  return r;
}

ordered_json signal_row(const std::string& cli_path, const std::string& account, const SignalLink& link) {
  ordered_json r = row("signal");
  if (link.state == "linking") {
    r["state"] = "pending";
    r["qr"] = link.qr.empty() ? ordered_json() : ordered_json(link.qr);
    r["detail"] = link.qr.empty() ? SIGNAL_STARTING : SIGNAL_SCAN;
    return r;
  }
  if (link.state == "failed") {
    r["state"] = "error";
    r["detail"] = link.reason.empty() ? RETRY_LINE : link.reason;
    return r;
  }
  // Both settings need more than white space before the row turns on.
  if (util::trim(cli_path).empty() || util::trim(account).empty()) {
    r["detail"] = SIGNAL_NEEDS;
    return r;
  }
  r["state"] = "on";
  r["account"] = util::trim(account);
  r["brings"] = {"Messages"};
  r["detail"] = SIGNAL_READING;
  return r;
}

ordered_json microsoft_unregistered_row() {
  ordered_json r = row("microsoft");
  r["control"] = "soon";
  r["detail"] = "Microsoft sign-in awaits app registration";
  return r;
}

ordered_json remote_row(const std::string& pid, const RemoteStatus& s, const std::optional<std::string>& failure) {
  ordered_json r = row(pid);
  r["connection_id"] = s.connection_id;
  if (s.state == "pending") {
    r["state"] = "pending";
    r["detail"] = PENDING_LINE;
  } else if (s.state == "error") {
    r["state"] = "error";
    r["detail"] = s.last_error ? *s.last_error : "Sign-in did not finish. Try again";
  } else if (s.state == "on") {
    r["state"] = "on";
    r["brings"] = s.brings;
    // Names the first open step only: a failing import hides a missing choice, and that hides the
    // wait for a first read.
    if (s.import_error) r["detail"] = "Signed in; source import needs attention. Open Sources and actions.";
    else if (!s.registered || !s.enabled) r["detail"] = "Signed in; choose what Kavio may read in Sources and actions.";
    else if (s.feed_waiting) r["detail"] = "Signed in; waiting for the first source read.";
  }
  return with_error(std::move(r), failure);
}

// handle gates requests on this same answer, so a provider that is soon here cannot be operated.
std::string control(const Host& host, const std::string& pid) {
  const Provider* p = find_provider(pid);
  if (!p) return "soon";
  // Microsoft signs in once this build has its application.
  if (pid == "microsoft" && host.adapters.count(pid)) return "sign_in";
  return p->control;
}

ordered_json provider_row(Host& host, const std::string& pid) {
  const std::optional<std::string> failure = remembered(host, pid, &Memory::errors);
  if (auto it = host.adapters.find(pid); it != host.adapters.end() && it->second.row) {
    ordered_json r = it->second.row(failure);
    // A builder starts from the table's control, which is soon for Microsoft, so it is set again
    // here now that an adapter exists.
    if (r.value("control", "") != "none") r["control"] = control(host, pid);
    return r;
  }
  if (pid == "microsoft") return with_error(microsoft_unregistered_row(), failure);
  if (control(host, pid) == "soon") return soon_row(pid);
  // Reached with a control but no adapter row, as for notion: the row keeps sign_in and says Soon.
  ordered_json r = row(pid);
  r["detail"] = "Soon";
  return with_error(std::move(r), failure);
}

ordered_json list_rows(Host& host) {
  ordered_json rows = ordered_json::array();
  for (const auto& p : PROVIDERS()) rows.push_back(provider_row(host, p.id));
  return rows;
}

// Input that fails a check gives 400 before Memory or an adapter is touched. After that the status
// is 200 even when the operation fails; ok and the row tell the result.
std::pair<int, ordered_json> handle(Host& host, const ordered_json& payload) {
  if (!payload.is_object()) return {400, {{"ok", false}, {"error", "expected an object"}}};
  const std::string pid = util::text_of(payload, "provider");
  const std::string op = util::text_of(payload, "operation");
  bool known_op = false;
  for (const auto& o : OPERATIONS()) known_op = known_op || o == op;
  if (!find_provider(pid) || !known_op || (op == "pair" && pid != "apple") ||
      (op == "enable_actions" && pid != "microsoft"))
    return {400, {{"ok", false}, {"error", "unknown provider or operation"}}};
  std::string account;
  // A missing account is passed on as empty text, while null is refused like other values that are
  // not strings.
  if (auto a = payload.find("account"); a != payload.end()) {
    if (!a->is_string()) return {400, {{"ok", false}, {"error", "account must be text"}}};
    account = util::trim(a->get<std::string>());
  }
  if (const std::string c = control(host, pid); c == "soon" || c == "none")
    return {400, {{"ok", false}, {"provider", provider_row(host, pid)}}};

  std::string effective = op;
  // Must read failed_ops before the erase below. With nothing remembered, retry means connect,
  // except for an Apple row in error, where it means pair.
  if (op == "retry") {
    const std::optional<std::string> failed = remembered(host, pid, &Memory::failed_ops);
    effective = failed ? *failed : "connect";
    if (!failed && pid == "apple" && provider_row(host, pid)["state"] == "error") effective = "pair";
  }
  // The lock covers the erase alone: the adapter and provider_row run later and may take the same
  // mutex.
  if (host.memory) {
    std::lock_guard lock(host.memory->mu);
    host.memory->errors.erase(pid);
    host.memory->failed_ops.erase(pid);
  }
  // Stores effective, not op, so the next retry repeats the real operation and not the word retry.
  auto remember = [&](const std::string& line) {
    if (!host.memory) return;
    std::lock_guard lock(host.memory->mu);
    host.memory->errors[pid] = line;
    host.memory->failed_ops[pid] = effective;
  };
  try {
    auto it = host.adapters.find(pid);
    // A missing adapter takes the same path as a failed operation, so it ends as a remembered
    // Soon.
    if (it == host.adapters.end() || !it->second.operate) throw AccountError("Soon");
    it->second.operate(effective, account);
  } catch (const AccountError& e) {
    // AccountError is itself a std::exception, so its handler has to come first for its text to
    // reach the row.
    remember(e.what());
  } catch (const std::exception& e) {
    if (host.diagnostic) host.diagnostic("quendo accounts: " + pid + " " + effective + " failed: " + e.what());
    remember(RETRY_LINE);
  }
  // Derived after remember has run, so a failure from this request is already in it.
  ordered_json fresh = provider_row(host, pid);
  // ok follows the row and not the operation: a failure that the row does not show as an error
  // still answers true.
  const bool ok = fresh["state"] != "error";
  return {200, {{"ok", ok}, {"provider", std::move(fresh)}}};
}

}  // namespace kavio::accounts
