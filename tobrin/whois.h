// Who is who: the records and plain functions of the client's user, device,
// group and status-recipient lookups and of its privacy and CS tokens. The
// lookups themselves are operations of `Client` (client.h); the caches they
// fill are fields of it, each under its own mutex.
//
// Every function here is pure and safe from any thread. Times of the token
// rules are read from the clock passed in (the client's `Clock`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tobrin/binary/node.h"
#include "tobrin/store/store.h"
#include "tobrin/types/events/events.h"
#include "tobrin/types/group.h"
#include "tobrin/types/jid.h"
#include "tobrin/types/message.h"
#include "tobrin/types/privacy.h"
#include "tobrin/types/time.h"
#include "tobrin/types/user.h"
#include "tobrin/util/errors/errors.h"
#include "tobrin/util/rt/clock.hpp"

namespace tobrin {

// ---- privacy tokens --------------------------------------------------------

inline constexpr int64_t tcTokenBucketSeconds = 604800;         // 7 days
inline constexpr int64_t tcTokenCutoffSeconds = 3 * 604800;     // three buckets back
inline constexpr int64_t tcTokenPruneIntervalSeconds = 86400;  // one pruning run a day

// The clock's civil time in whole seconds, as a set point in time.
types::Time tcTokenNow(const rt::Clock& clock);
// The start of the current bucket minus three buckets.
types::Time currentTCTokenCutoffTimestamp(const rt::Clock& clock);
// True when unset or before the cut-off.
bool isTCTokenExpired(const rt::Clock& clock, const types::Time& ts);
// True when unset or in an earlier bucket than now.
bool shouldSendNewTCToken(const rt::Clock& clock, const types::Time& senderTS);
// Phone and LID users other than the announcement account and bots.
bool shouldSendTCTokenInChatAction(const types::JID& jid);
bool shouldSendCsToken(const types::JID& jid);

// ---- users and devices ------------------------------------------------------

// At most one goes with a user query.
struct UsyncQueryExtras {
  std::vector<types::BotListInfo> BotListInfo;
  bool IncludePrivacyToken = false;
};

// One user's entry of the device cache.
struct deviceCache {
  std::vector<types::JID> devices;
  std::string dhash;
};

// The devices of a `devices` answer node; empty when it is not one.
std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& deviceNode);
// The devices and the server's hash of a Messenger `devices` node.
deviceCache parseFBDeviceList(const types::JID& user, const binary::Node& deviceList);
// "2:" and the unpadded Base64 of the first 6 bytes of SHA-256 over the
// sorted ADString texts.
std::string participantListHashV2(const std::vector<types::JID>& participants);
// None and no error unless the node holds a decodable certificate.
Result<std::optional<types::VerifiedName>> parseVerifiedName(const binary::Node& businessNode);
Result<std::optional<types::VerifiedName>> parseVerifiedNameContent(const binary::Node& verifiedNameNode);
// The name inside a verified name's details (empty when absent).
std::string verifiedNameText(const types::VerifiedName& vn);

// ---- groups -------------------------------------------------------------------

// One group's entry of the group-data cache; handed out as a copy.
struct groupMetaCache {
  types::AddressingMode AddressingMode;
  bool CommunityAnnouncementGroup = false;
  std::vector<types::JID> Members;
};

// A parsed group notification: a JoinedGroup or a GroupInfo change event,
// with the LID pairs and redacted phones it revealed for the caller to store.
struct groupNotificationResult {
  events::Event Event;
  std::vector<store::LIDMapping> LIDPairs;
  std::vector<store::RedactedPhoneEntry> RedactedPhones;
};

// The linked group of a link or unlink change; its attribute errors beside it.
Result<types::GroupLinkTarget> parseGroupLinkTargetNode(const binary::Node& groupNode);
types::GroupParticipant parseParticipant(binary::AttrUtility& childAG, const binary::Node& child);
// The members named by a change and the LID pairs their attributes give.
std::pair<std::vector<types::JID>, std::vector<store::LIDMapping>> parseParticipantList(const binary::Node& node);

// ---- status privacy -------------------------------------------------------------

// The answer when the server knows no setting: "contacts", empty, default.
std::vector<types::StatusPrivacy> DefaultStatusPrivacy();

}  // namespace tobrin
