// A small CalDAV reader over the core's HTTP client: the principal's
// calendars by display name (PROPFIND current-user-principal, then
// calendar-home-set, then the home at Depth 1) and a calendar's resources
// in a UTC time range (REPORT calendar-query on VEVENT). Replies are read as
// multistatus by namespace with libxml2: no network, no entities, no DTD.
// The server address must be https (http only to a loopback host); the
// password is sent as Basic auth to that host only, never in a URL. Failures
// throw CaldavError, whose text names no address and no credential.
// Also reused by the calendar write path.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace kavio::calendar::caldav {

class CaldavError : public std::runtime_error {
 public:
  CaldavError(const std::string& text, std::string error_class)
      : std::runtime_error(text), error_class_(std::move(error_class)) {}
  const std::string& error_class() const noexcept { return error_class_; }

 private:
  std::string error_class_;
};

struct CalendarInfo {
  std::string url;            // absolute, on the server's origin
  std::string display_name;   // "" when the server gives none
  bool shared = false;        // its resource type marks it shared (to or by the owner)
};

// One <response> of a multistatus: its href and the properties of its 200
// propstats, each by "{namespace}local" name with its inner XML reduced as
// below.
struct DavProp {
  std::string name;                 // "{DAV:}displayname"
  std::string text;                 // the element's text content
  std::vector<std::string> hrefs;   // {DAV:}href children
  std::vector<std::string> children;   // child element names ("{ns}local")
};
struct DavResponse {
  std::string href;
  std::vector<DavProp> props;
  const DavProp* find(std::string_view name) const;
};
// ValueError for text that is no multistatus document (or holds a DTD).
std::vector<DavResponse> parse_multistatus(std::string_view xml);
// Whether a calendar's resource type marks it shared, by the calendar-sharing
// extension: shared to the owner ("shared") or shared out by them
// ("shared-owner").
bool shared_calendar(const DavProp& resourcetype);

struct ClientOptions {
  std::string url;
  std::string username;
  std::string password;
  std::string ca_file;       // "" keeps the system's trust anchors
  double timeout_seconds = 30.0;
};

// ValueError("caldav_url must be https (http only to a loopback host)") for
// any other address; checked before anything is sent. Plain http must pass
// the core's loopback rule (net/loopback.hpp), resolution included; the
// answer is the CURLOPT_RESOLVE pins every request then uses.
std::vector<std::string> check_server_url(const std::string& url);

class CaldavClient {
 public:
  explicit CaldavClient(ClientOptions options);
  std::vector<CalendarInfo> calendars();
  // The calendar-data of every resource with an event in [start, end).
  std::vector<std::string> search(const CalendarInfo& calendar, util::Instant start, util::Instant end);
  struct Resource {
    std::string href;   // absolute, on the server's origin
    std::string data;
    std::string etag;   // the server's {DAV:}getetag, "" when it gave none
  };
  // As search, each with its address (the write path rewrites or deletes it).
  std::vector<Resource> resources(const CalendarInfo& calendar, util::Instant start, util::Instant end);
  // PUT of one iCalendar text: a new resource "<calendar>/<name>" when href
  // is empty (If-None-Match: *), else a rewrite of href. Any status other
  // than 2xx is a CaldavError. A rewrite with if_match set is sent with
  // If-Match, so a resource changed since it was read answers HTTP 412.
  void put(const CalendarInfo& calendar, const std::string& href, const std::string& name, const std::string& ics,
           const std::string& if_match = "");
  void remove(const std::string& href);

 private:
  std::vector<DavResponse> dav(const std::string& method, const std::string& url, const std::string& depth,
                               const std::string& body);
  std::string resolve(const std::string& href) const;
  void write(const std::string& method, const std::string& url, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers);

  ClientOptions opt_;
  std::string origin_;   // scheme://host[:port]
  std::vector<std::string> pins_;
};

}  // namespace kavio::calendar::caldav
