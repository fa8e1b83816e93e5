// The event records' texts and the type-erased value, as tables.
#include <gtest/gtest.h>

#include "tobrin/types/events/events.h"

namespace tobrin::events {
namespace {

using namespace std::chrono_literals;

TEST(Events, ReasonTexts) {
  struct Row {
    int reason;
    std::string text;
    bool loggedOut;
  };
  const Row rows[] = {
      {401, "401: logged out from another device", true},
      {403, "403: primary device was logged out", true},
      {406, "406: logged out for unknown reason", true},
      {400, "400: unknown error", false},
      {402, "402: account temporarily banned", false},
      {414, "414: messenger crypto auth token is invalid", false},
      {503, "503: unknown error", false},
      {999, "999: unknown error", false},
  };
  for (const auto& r : rows) {
    ConnectFailureReason reason{r.reason};
    EXPECT_EQ(reason.String(), r.text);
    EXPECT_EQ(reason.IsLoggedOut(), r.loggedOut) << r.reason;
    EXPECT_EQ(reason.NumberString(), std::to_string(r.reason));
  }
  const std::pair<int, std::string> bans[] = {
      {101, "101: you sent too many messages to people who don't have you in their address books"},
      {104, "104: you sent the same message to too many people"},
      {105, "105: you may have violated the terms of service (unknown error)"},
      {106, "106: you sent too many messages to a broadcast list"},
  };
  for (const auto& [v, text] : bans) EXPECT_EQ(TempBanReason{v}.String(), text);
}

TEST(Events, TemporaryBanSentences) {
  EXPECT_EQ((TemporaryBan{TempBanSentToTooManyPeople, 1h}).String(),
            "You've been temporarily banned: 101: you sent too many messages to people who don't have you in their "
            "address books. The ban expires in 1h0m0s");
  EXPECT_EQ((TemporaryBan{TempBanBlockedByUsers, 0s}).String(),
            "You've been temporarily banned: 102: too many people blocked you");
}

TEST(Events, DurationsInHoursMinutesAndSeconds) {
  const std::pair<Duration, std::string> rows[] = {
      {0s, "0s"},
      {1h, "1h0m0s"},
      {150s, "2m30s"},
      {1500ms, "1.5s"},
      {59s, "59s"},
      {Duration(1), "1ns"},
      {1500us, "1.5ms"},
      {Duration(2500), "2.5\xC2\xB5s"},
      {-90s, "-1m30s"},
      {100h + 1s + 1ms, "100h0m1.001s"},
  };
  for (const auto& [d, text] : rows) EXPECT_EQ(FormatDuration(d), text);
}

TEST(Events, OneTypeErasedValueNamedByItsType) {
  Event e = OfflineSyncCompleted{12};
  EXPECT_EQ(e.Name(), "OfflineSyncCompleted");
  EXPECT_EQ(e.TypeName(), "*events.OfflineSyncCompleted");
  ASSERT_TRUE(e.As<OfflineSyncCompleted>());
  EXPECT_EQ(e.As<OfflineSyncCompleted>()->Count, 12);
  EXPECT_FALSE(e.As<Connected>());
  Event copy = e;
  EXPECT_EQ(copy.As<OfflineSyncCompleted>(), e.As<OfflineSyncCompleted>());
  EXPECT_EQ(Format("%T", e), "*events.OfflineSyncCompleted");
  EXPECT_EQ(Event().TypeName(), "<nil>");
  EXPECT_EQ(Event(ChatPresenceEvent{}).Name(), "ChatPresence");
}

TEST(Events, ChannelNotificationPayloads) {
  NewsletterLeave leave;
  ASSERT_FALSE(UnmarshalJSON(R"({"id":"1@newsletter.invalid","role":"SUBSCRIBER"})", leave));
  EXPECT_EQ(leave.ID.User, "1");
  EXPECT_EQ(leave.Role.value, "subscriber");
  NewsletterMuteChange mute;
  ASSERT_FALSE(UnmarshalJSON(R"({"id":"2@newsletter.invalid","mute":"on"})", mute));
  EXPECT_EQ(mute.Mute.value, "on");
  NotifyAccountReachoutTimelock lock;
  ASSERT_FALSE(UnmarshalJSON(R"({"is_active":true,"time_enforcement_ends":"1700000000"})", lock));
  EXPECT_TRUE(lock.IsActive);
  EXPECT_EQ(lock.TimeEnforcementEnds, types::Time::Unix(1700000000));
  EXPECT_EQ(MarshalJSON(lock), R"({"is_active":true,"time_enforcement_ends":"1700000000"})");
  EXPECT_EQ(MarshalJSON(NotifyAccountReachoutTimelock{}), "{}");
  EXPECT_TRUE(UnmarshalJSON(R"({"time_enforcement_ends":1700000000})", lock));
  NewsletterJoin join;
  ASSERT_FALSE(UnmarshalJSON(R"({"id":"3@newsletter.invalid","thread_metadata":{"subscribers_count":"7"}})", join));
  EXPECT_EQ(join.ThreadMeta.SubscriberCount, 7);
}

}  // namespace
}  // namespace tobrin::events
