#include "app/wiring.hpp"

#include <nlohmann/json.hpp>

#include <memory>

#include "actions/calendar_source_check.hpp"
#include "actions/executors/calendar.hpp"
#include "calendar/caldav_client.hpp"
#include "calendar/google_reader.hpp"
#include "chat/tools/calendar_tools.hpp"
#include "intake/decisions.hpp"

namespace kavio::app::wiring {

namespace {

namespace ce = actions::executors::calendar;
namespace dav = calendar::caldav;

class CaldavAdapter final : public ce::CaldavClient {
 public:
  explicit CaldavAdapter(const ce::CaldavLogin& login)
      : client_(dav::ClientOptions{login.url, login.username, login.password, login.ca_file, 30.0}) {}

  std::vector<ce::CaldavCalendar> calendars() override {
    std::vector<ce::CaldavCalendar> out;
    for (const auto& c : client_.calendars()) out.push_back({c.url, c.display_name});
    return out;
  }
  std::vector<ce::CaldavResource> search(const ce::CaldavCalendar& calendar, util::Instant start,
                                         util::Instant end) override {
    std::vector<ce::CaldavResource> out;
    for (auto& r : client_.resources({calendar.url, calendar.display_name}, start, end))
      out.push_back({std::move(r.href), std::move(r.data), std::move(r.etag)});
    return out;
  }
  void save(const ce::CaldavCalendar& calendar, const std::string& href, const std::string& uid,
            const std::string& ics) override {
    client_.put({calendar.url, calendar.display_name}, href, uid, ics);
  }
  void save_if_match(const ce::CaldavCalendar& calendar, const std::string& href, const std::string& uid,
                     const std::string& ics, const std::string& etag) override {
    try {
      client_.put({calendar.url, calendar.display_name}, href, uid, ics, etag);
    } catch (const dav::CaldavError& e) {
      if (e.error_class() == "HTTP 412") throw ce::CaldavConflict("the calendar entry changed while it was updated");
      throw;
    }
  }
  void remove(const std::string& href) override { client_.remove(href); }

 private:
  dav::CaldavClient client_;
};

}  // namespace

void calendar_writes() {
  ce::set_default_client_factory(
      [](const ce::CaldavLogin& login) -> std::unique_ptr<ce::CaldavClient> {
        return std::make_unique<CaldavAdapter>(login);
      });
  // Name and occurrence lookups through the native sources server's reads.
  ce::GoogleReads reads;
  reads.calendar_id_for_name = [](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                  const std::string& account, const std::string& name) {
    return calendar::google_reader::calendar_id_for_name(con, cfg, clock, account, name);
  };
  reads.instance_id = [](store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                         const std::string& calendar_id, const std::string& event_id, const std::string& account,
                         const std::optional<std::string>& original_start) {
    return calendar::google_reader::instance_id(con, cfg, clock, calendar_id, event_id, account, original_start);
  };
  ce::set_google_reads(std::move(reads));
  actions::ledger::set_calendar_source_check(chat::calendar_tools::source_action_current);
  intake::decisions::Seams lanes = intake::decisions::seams();
  lanes.calendar_writable = [](const nlohmann::ordered_json& cfg) { return ce::writable(cfg); };
  intake::decisions::set_seams(std::move(lanes));
}

}  // namespace kavio::app::wiring
