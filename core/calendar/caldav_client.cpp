/*
 * Talks to one CalDAV server: finds its calendars, reads their events in a time range, and writes
 * or deletes single resources. Constructing the client checks the configured address and fixes the
 * origin and the address pins that later requests use. Reads go through `dav`, which demands a
 * multistatus reply and hands it to `parse_multistatus`; writes go through `write`, which accepts
 * any 2xx status. Addresses that the server sends back pass through `resolve` before they are
 * requested or returned, so the login does not follow them to another host. Transport errors,
 * unexpected statuses and unreadable replies all surface as CaldavError.
 */
#include "calendar/caldav_client.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "net/http_client.hpp"
#include "net/loopback.hpp"
#include "net/reply_caps.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

namespace kavio::calendar::caldav {

namespace {

// Elements are matched by these namespace names and not by prefix, since a server may bind any
// prefix it likes to them.
constexpr const char* DAV = "DAV:";
constexpr const char* CALDAV = "urn:ietf:params:xml:ns:caldav";
constexpr const char* SHARING = "http://calendarserver.org/ns/";
// A CalDAV reply larger than this is refused rather than held in memory.
constexpr std::size_t MAX_REPLY_BYTES = net::CALDAV_REPLY_MAX_BYTES;

// An element without a namespace gives "{}local", which cannot equal a name looked up with a
// namespace.
std::string qname(const xmlNode* n) {
  const char* ns = n->ns && n->ns->href ? reinterpret_cast<const char*>(n->ns->href) : "";
  return std::string("{") + ns + "}" + reinterpret_cast<const char*>(n->name);
}

// Accepts null and returns false for it, so callers can pass a missing root or a text node without
// checking first.
bool is(const xmlNode* n, const char* ns, const char* local) {
  return n && n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
         std::string_view(reinterpret_cast<const char*>(n->ns->href)) == ns &&
         std::string_view(reinterpret_cast<const char*>(n->name)) == local;
}

// libxml2 allocates the returned text and the caller owns it, so it is released with xmlFree; a
// null result becomes an empty string.
std::string content(const xmlNode* n) {
  std::unique_ptr<xmlChar, decltype(xmlFree)> c(xmlNodeGetContent(n), xmlFree);
  return c ? std::string(reinterpret_cast<const char*>(c.get())) : std::string();
}

// scheme://authority of an absolute http(s) URL, lower-cased scheme; "" when
// the text is no such URL.
std::pair<std::string, std::string> split_origin(const std::string& url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos) return {};
  std::string scheme = url.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto path = url.find('/', colon + 3);
  std::string authority = url.substr(colon + 3, path == std::string::npos ? std::string::npos : path - colon - 3);
  return {scheme, authority};
}

// Calendar queries take the compact form, so 2026-12-18T15:00:00Z becomes 20261218T150000Z.
std::string utc_stamp(util::Instant t) {
  std::string iso = util::iso_utc(t);   // YYYY-MM-DDTHH:MM:SSZ
  std::string out;
  for (char c : iso)
    if (c != '-' && c != ':') out += c;
  return out;
}

}  // namespace

// Returns the first match as a pointer into `props`; it is valid only while this response lives
// and its list is unchanged.
const DavProp* DavResponse::find(std::string_view name) const {
  for (const auto& p : props)
    if (p.name == name) return &p;
  return nullptr;
}

std::vector<DavResponse> parse_multistatus(std::string_view xml) {
  // No network, no entity substitution, no DTD loading; a document type at
  // all is refused, so no entity declaration is ever read.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "multistatus.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      &xmlFreeDoc);
  if (!doc) throw util::ValueError("not an XML document");
  if (doc->intSubset || doc->extSubset) throw util::ValueError("document type declarations are not accepted");
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!is(root, DAV, "multistatus")) throw util::ValueError("not a multistatus document");
  std::vector<DavResponse> out;
  for (const xmlNode* r = root->children; r; r = r->next) {
    if (!is(r, DAV, "response")) continue;
    DavResponse resp;
    for (const xmlNode* c = r->children; c; c = c->next) {
      // Only the first non-empty href names the response; later ones are ignored.
      if (is(c, DAV, "href") && resp.href.empty()) resp.href = util::trim(content(c));
      if (!is(c, DAV, "propstat")) continue;
      const xmlNode* prop = nullptr;
      bool ok = false;
      // The whole propstat is read before deciding, because the status may stand before or after
      // the properties.
      for (const xmlNode* s = c->children; s; s = s->next) {
        if (is(s, DAV, "prop")) prop = s;
        // The leading space ties the match to the code in a line like "HTTP/1.1 200 OK". A 404
        // group, or one with no status, is dropped, so `find` returns null for properties the
        // server lacks.
        if (is(s, DAV, "status")) ok = content(s).find(" 200") != std::string::npos;
      }
      if (!ok || !prop) continue;
      for (const xmlNode* p = prop->children; p; p = p->next) {
        if (p->type != XML_ELEMENT_NODE) continue;
        DavProp dp;
        dp.name = qname(p);
        dp.text = content(p);
        // Only direct children are recorded, which is enough for the hrefs and resource types
        // looked up here.
        for (const xmlNode* k = p->children; k; k = k->next) {
          if (k->type != XML_ELEMENT_NODE) continue;
          dp.children.push_back(qname(k));
          if (is(k, DAV, "href")) dp.hrefs.push_back(util::trim(content(k)));
        }
        resp.props.push_back(std::move(dp));
      }
    }
    // A response with no successful properties is still returned, with an empty list, so callers
    // must expect `find` to fail.
    out.push_back(std::move(resp));
  }
  return out;
}

std::vector<std::string> check_server_url(const std::string& url) {
  const auto [scheme, authority] = split_origin(url);
  const net::loopback::Address read = net::loopback::parse(url);
  // The split origin and libcurl's reading must agree on the scheme.
  const bool plain = !authority.empty() && authority.find('@') == std::string::npos && !read.userinfo && read.host &&
                     read.scheme == scheme;
  // An unset value means refused, while an empty list means accepted with nothing to pin, as for
  // https.
  std::optional<std::vector<std::string>> pins;
  if (plain && scheme == "https") pins.emplace();
  if (plain && scheme == "http") {
    try {
      // A failed lookup is reported as CaldavError with its error class, apart from the ValueError
      // for an address that breaks the rule.
      pins = net::loopback::pin(read);
    } catch (const net::HttpError& e) {
      throw CaldavError("CalDAV server address could not be resolved", e.error_class());
    }
  }
  if (!pins) throw util::ValueError("caldav_url must be https (http only to a loopback host)");
  return *pins;
}

CaldavClient::CaldavClient(ClientOptions options) : opt_(std::move(options)) {
  // Runs before anything else, so a client with a refused address is never constructed. It reads
  // `opt_`, since `options` has been moved from.
  pins_ = check_server_url(opt_.url);
  const auto [scheme, authority] = split_origin(opt_.url);
  origin_ = scheme + "://" + authority;
}

std::string CaldavClient::resolve(const std::string& href) const {
  // Even "//other/x" is appended to the origin, so it stays on the configured host instead of
  // naming a new one.
  if (href.rfind("/", 0) == 0) return origin_ + href;
  const auto [scheme, authority] = split_origin(href);
  // Only the configured origin gets the credential.
  if (!scheme.empty() && scheme + "://" + authority == origin_) return href;
  throw CaldavError("CalDAV server pointed outside its own address", "ForeignHref");
}

std::vector<DavResponse> CaldavClient::dav(const std::string& method, const std::string& url, const std::string& depth,
                                          const std::string& body) {
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = {{"Depth", depth}, {"Content-Type", "application/xml; charset=utf-8"}};
  req.body = body;
  req.timeout_seconds = opt_.timeout_seconds;
  req.basic_auth = net::BasicAuth{opt_.username, opt_.password};
  req.max_body_bytes = MAX_REPLY_BYTES;
  req.ca_file = opt_.ca_file;
  // Passing the pins keeps the connection on the addresses that were checked at construction,
  // instead of a fresh lookup.
  req.resolve = pins_;
  net::HttpResponse resp;
  try {
    resp = net::http_request(req);
  } catch (const net::HttpError& e) {
    throw CaldavError(std::string("CalDAV ") + method + " failed (" + e.error_class() + ")", e.error_class());
  }
  // A plain 200 counts as a failure here, because only 207 carries the multistatus body parsed
  // below.
  if (resp.status != 207)
    throw CaldavError("CalDAV " + method + " answered HTTP " + std::to_string(resp.status),
                      "HTTP " + std::to_string(resp.status));
  try {
    return parse_multistatus(resp.body);
  } catch (const util::ValueError&) {
    throw CaldavError("CalDAV " + method + " reply could not be read", "BadMultistatus");
  }
}

bool shared_calendar(const DavProp& resourcetype) {
  // The child names carry their namespace in braces, so the same prefix is built here for an exact
  // match.
  const std::string ns = std::string("{").append(SHARING).append("}");
  return std::any_of(resourcetype.children.begin(), resourcetype.children.end(),
                     [&](const std::string& c) { return c == ns + "shared" || c == ns + "shared-owner"; });
}

std::vector<CalendarInfo> CaldavClient::calendars() {
  const std::string principal_q =
      R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:"><d:prop><d:current-user-principal/></d:prop></d:propfind>)";
  // Each step falls back to the address before it: without a principal the configured URL is used,
  // and without a home set the principal is. If several responses carry the property, the last one
  // wins.
  std::string principal = opt_.url;
  for (const auto& r : dav("PROPFIND", opt_.url, "0", principal_q))
    if (auto* p = r.find("{DAV:}current-user-principal"); p && !p->hrefs.empty()) principal = resolve(p->hrefs[0]);

  const std::string home_q =
      R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop><c:calendar-home-set/></d:prop></d:propfind>)";
  std::string home = principal;
  for (const auto& r : dav("PROPFIND", principal, "0", home_q))
    if (auto* p = r.find(std::string("{").append(CALDAV).append("}calendar-home-set")); p && !p->hrefs.empty())
      home = resolve(p->hrefs[0]);

  const std::string list_q =
      R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:"><d:prop><d:displayname/><d:resourcetype/></d:prop></d:propfind>)";
  std::vector<CalendarInfo> out;
  // Depth 1 returns the home collection along with its direct children, so entries not typed as a
  // calendar are skipped.
  for (const auto& r : dav("PROPFIND", home, "1", list_q)) {
    const DavProp* type = r.find("{DAV:}resourcetype");
    // This can turn true only when `type` was found, which is what allows `*type` to be
    // dereferenced further down.
    bool calendar = false;
    if (type)
      for (const auto& c : type->children) calendar = calendar || c == std::string("{").append(CALDAV).append("}calendar");
    if (!calendar || r.href.empty()) continue;
    const DavProp* name = r.find("{DAV:}displayname");
    out.push_back({resolve(r.href), name ? util::trim(name->text) : std::string(), shared_calendar(*type)});
  }
  return out;
}

std::vector<std::string> CaldavClient::search(const CalendarInfo& calendar, util::Instant start, util::Instant end) {
  std::vector<std::string> out;
  for (auto& r : resources(calendar, start, end)) out.push_back(std::move(r.data));
  return out;
}

std::vector<CaldavClient::Resource> CaldavClient::resources(const CalendarInfo& calendar, util::Instant start,
                                                            util::Instant end) {
  // The stamps go into the XML unescaped, which works because they hold only digits, T and Z.
  const std::string q =
      R"(<?xml version="1.0" encoding="utf-8"?><c:calendar-query xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
      R"(<d:prop><d:getetag/><c:calendar-data/></d:prop><c:filter><c:comp-filter name="VCALENDAR"><c:comp-filter name="VEVENT">)"
      R"(<c:time-range start=")" + utc_stamp(start) + R"(" end=")" + utc_stamp(end) +
      R"("/></c:comp-filter></c:comp-filter></c:filter></c:calendar-query>)";
  std::vector<Resource> out;
  for (const auto& r : dav("REPORT", calendar.url, "1", q))
    if (auto* p = r.find(std::string("{").append(CALDAV).append("}calendar-data")); p && !p->text.empty()) {
      const DavProp* tag = r.find("{DAV:}getetag");
      // An empty href is kept empty, since `resolve` would throw on it and lose the whole result.
      // A missing etag also becomes "".
      out.push_back({r.href.empty() ? std::string() : resolve(r.href), p->text, tag ? util::trim(tag->text) : std::string()});
    }
  return out;
}

void CaldavClient::write(const std::string& method, const std::string& url, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = headers;
  req.body = body;
  req.timeout_seconds = opt_.timeout_seconds;
  req.basic_auth = net::BasicAuth{opt_.username, opt_.password};
  req.max_body_bytes = MAX_REPLY_BYTES;
  req.ca_file = opt_.ca_file;
  req.resolve = pins_;
  net::HttpResponse resp;
  try {
    resp = net::http_request(req);
  } catch (const net::HttpError& e) {
    throw CaldavError(std::string("CalDAV ") + method + " failed (" + e.error_class() + ")", e.error_class());
  }
  // Creating and replacing may answer with different 2xx codes, so all are accepted and the body
  // is ignored. Otherwise the status becomes the error class, so a caller can recognise "HTTP 412"
  // as a changed resource.
  if (resp.status < 200 || resp.status >= 300)
    throw CaldavError("CalDAV " + method + " answered HTTP " + std::to_string(resp.status),
                      "HTTP " + std::to_string(resp.status));
}

void CaldavClient::put(const CalendarInfo& calendar, const std::string& href, const std::string& name,
                       const std::string& ics, const std::string& if_match) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/calendar; charset=utf-8"}};
  std::string url;
  if (href.empty()) {
    // The resource name is the UID made safe as one path segment.
    std::string file;
    // "a/b@c" becomes "a_b_c"; each byte of a non-ASCII character may turn into its own
    // underscore. The unsigned type matters, as isalnum is undefined for negative values.
    for (unsigned char c : name) file += (std::isalnum(c) || c == '-' || c == '_' || c == '.') ? static_cast<char>(c) : '_';
    url = resolve(calendar.url);
    if (url.empty() || url.back() != '/') url += '/';
    url += file + ".ics";
    // Different names can reduce to the same file name; this header makes the server refuse the
    // PUT instead of overwriting the resource already there.
    headers.emplace_back("If-None-Match", "*");
  } else {
    url = resolve(href);
    // With no etag the rewrite is unconditional and replaces whatever version the server holds.
    if (!if_match.empty()) headers.emplace_back("If-Match", if_match);
  }
  write("PUT", url, ics, headers);
}

// Sends no If-Match, so it deletes the current version whatever it is. An empty href throws in
// `resolve` before any request is made, and a resource already gone that answers 404 is an error.
void CaldavClient::remove(const std::string& href) { write("DELETE", resolve(href), "", {}); }

}  // namespace kavio::calendar::caldav
