// Client: one linked-device connection to the service. It owns the device
// (`Store`), the Noise socket, the node-handler table and the registry of
// event handlers; it connects, routes every decrypted frame through one
// ordered handler queue, reports events and reconnects after a drop.
//
// Ownership: a Client lives in a shared_ptr (`NewClient`); the Noise
// socket's handlers and the background tasks hold it weakly or by a copy of
// the shared_ptr for their own run, so frames after the client is gone are
// dropped. Public fields are set before the first connect.
//
// Locks: `socketLock` guards `socket` and the connect/disconnect sequence:
// connect, disconnect, `onDisconnect` and `closeSocketWaitChan` take it for
// writing, `IsConnected`, `WaitForConnection` and the sends for reading. No
// event handler runs while it is held for writing; `dispatchEvent` calls a
// copy of the handler list, so a handler may add or remove handlers (from
// the next event on). Every wait runs on the client's `Clock`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tobrin/appstate/appstate.h"
#include "tobrin/binary/node.h"
#include "tobrin/media.h"
#include "tobrin/message.h"
#include "tobrin/pair.h"
#include "tobrin/socket/noise_socket.hpp"
#include "tobrin/types/events/events.h"
#include "tobrin/util/errors/errors.h"
#include "tobrin/util/keys/keys.h"
#include "tobrin/util/log/log.h"
#include "tobrin/util/rt/chan.hpp"
#include "tobrin/util/rt/clock.hpp"
#include "tobrin/util/rt/event.hpp"
#include "tobrin/whois.h"

namespace WAWebProtobufsWa6 {
class ClientPayload;
}
namespace WAWebProtobufsE2E {
class Message;
class PeerDataOperationRequestResponseMessage;
class HistorySyncNotification;
class AppStateSyncKeyShare;
class PeerDataOperationRequestResponseMessage_PeerDataOperationResult;
}
namespace WAWebProtobufsServerSync {
class ExternalBlobReference;
}
namespace WACert {
class CertChain_NoiseCertificate_Details;
}
namespace WAWebProtobufsHistorySync {
class Pushname;
class HistorySync;
class Conversation;
class PhoneNumberToLIDMapping;
class GlobalSettings;
}
namespace WAMsgApplication {
class MessageApplication;
}
namespace WAMsgTransport {
class MessageTransport_Payload;
class MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
class MessageTransport_Protocol_Integral_DeviceSentMessage;
}
namespace WACommon {
class MessageKey;
}
struct session_pre_key_bundle;

namespace tobrin {

namespace store {
class Device;
}

// Decoded nodes from the frame handler to the handler-queue task.
using NodeQueue = rt::Chan<binary::Node>;
inline constexpr std::size_t handlerQueueSize = 2048;
inline constexpr rt::Duration NoiseHandshakeResponseTimeout = std::chrono::seconds(20);

struct MessengerConfig {
  std::string UserAgent;
  std::string BaseURL;
  std::string WebsocketURL;
};

using EventHandler = std::function<void(const events::Event&)>;
using EventHandlerWithSuccessStatus = std::function<bool(const events::Event&)>;

// An information query (sent by sendIQ).
struct infoQuery {
  std::string ID;
  std::string Namespace;
  std::string Type;
  types::JID To;
  types::JID Target;
  std::string SMaxID;
  binary::NodeContent Content;
  rt::Duration Timeout{0};
  bool NoRetry = false;
};

// A Signal pre-key bundle of another device (released with its last holder).
using PreKeyBundle = std::shared_ptr<session_pre_key_bundle>;
// One device's result of a bundle fetch.
struct preKeyResp {
  PreKeyBundle bundle;  // null on failure
  Error err;
};

// A waiter for one answer: room for exactly one node.
using responseWaiter = rt::Chan<binary::Node>;

// A sent query: its waiter and the frame bytes as handed to the socket.
struct pendingIQ {
  responseWaiter waiter;
  binary::Bytes data;
};

// The wait before a delayed request of a message from the phone.
inline rt::Duration RequestFromPhoneDelay = std::chrono::seconds(5);
// Retry counts of messages older than this are forgotten.
inline rt::Duration MessageRetryTTL = std::chrono::hours(24);

// Keepalive timings, set before connecting.
inline rt::Duration KeepAliveIntervalMin = std::chrono::seconds(20);
inline rt::Duration KeepAliveIntervalMax = std::chrono::seconds(30);
inline rt::Duration KeepAliveResponseDeadline = std::chrono::seconds(10);
inline rt::Duration KeepAliveMaxFailTime = std::chrono::seconds(180);
// An info query's wait when its Timeout is 0.
inline constexpr rt::Duration defaultRequestTimeout = std::chrono::seconds(75);

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- fields callers set or read
  std::shared_ptr<store::Device> Store;
  log::LoggerPtr Log;  // null: the discarding logger
  std::atomic<bool> EnableAutoReconnect{true};
  bool InitialAutoReconnect = false;
  // Set when the server accepts the login; the civil time of the client's clock.
  std::atomic<rt::WallTime> LastSuccessfulConnect{rt::WallTime{}};
  // Failed reconnect attempts since the last successful login; drives the back-off.
  std::atomic<int> AutoReconnectErrors{0};
  // Asked after each failed reconnect; false stops reconnecting.
  std::function<bool(const Error&)> AutoReconnectHook;
  bool SynchronousAck = false;
  bool EnableDecryptedEventBuffer = false;
  bool DisableLoginAutoReconnect = false;
  bool EmitAppStateEventsOnFullSync = false;
  bool AppStateDebugLogs = false;
  bool AutomaticMessageRerequestFromPhone = false;
  bool ManualHistorySyncDownload = false;
  bool DisableManualHistorySyncReceipt = false;
  bool UseRetryMessageStore = false;
  bool ErrorOnSubscribePresenceWithoutToken = false;
  bool SendReportingTokens = false;
  bool AutoTrustIdentity = true;
  rt::Event PreKeysUploaded;
  std::function<std::shared_ptr<const WAWebProtobufsE2E::Message>(const types::JID& requester, const types::JID& to,
                                                                   const std::string& id)>
      GetMessageForRetry;
  std::function<bool(const events::Receipt&, const std::string& id, int retryCount,
                     const std::shared_ptr<const WAWebProtobufsE2E::Message>&)>
      PreRetryCallback;
  std::function<bool(const types::JID&, const std::string& platform, const std::string& businessName)>
      PrePairCallback;
  // When set, its payload is sent instead of the device's; null refuses the handshake.
  std::function<std::unique_ptr<WAWebProtobufsWa6::ClientPayload>()> GetClientPayload;
  std::string QRClientType;
  rt::Ctx BackgroundEventCtx = rt::Context::background();
  std::optional<tobrin::MessengerConfig> MessengerConfig;
  std::function<Error(const rt::Ctx&)> RefreshCAT;
  std::string UserAgent;
  std::map<std::string, std::vector<std::string>> WebSocketHeaders;
  // What the websocket's HTTP client needs (one setting for every upgrade).
  socket::DialSettings DialSettings;
  // The chat endpoint; empty: the service constants table's ChatEndpoint.
  std::string WebsocketURL;
  std::shared_ptr<rt::Clock> Clock = rt::system_clock();
  // When set, every node's frame goes here instead of the socket (a recording sender for benchmarks).
  std::function<Error(const rt::Ctx&, const binary::Bytes&)> FrameSender;

  // ---- lifecycle
  Error Connect();
  Error ConnectContext(const rt::Ctx& ctx);
  bool IsConnected();
  bool IsLoggedIn() const { return isLoggedIn.load(); }
  bool WaitForConnection(rt::Duration timeout);
  void Disconnect();

  // ---- events
  uint32_t AddEventHandler(EventHandler handler);
  uint32_t AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler);
  bool RemoveEventHandler(uint32_t id);
  // True when a handler reported failure.
  bool dispatchEvent(const events::Event& evt);

  // ---- history messages
  // The Message event of one stored message record (a history blob's or a
  // phone's re-send answer), unwrapped and never dispatched. A chatJID without
  // a server takes the record key's chat. The event's RawMessage and
  // SourceWebMsg alias webMsg (not null), so whatever owns the record (the
  // decoded blob) lives as long as the event. Safe from several threads once Store is set.
  Result<events::Message> ParseWebMessage(const types::JID& chatJID,
                                          std::shared_ptr<const WAWebProtobufsWeb::WebMessageInfo> webMsg);

  // ---- sending
  Result<binary::Bytes> sendNodeAndGetData(const rt::Ctx& ctx, const binary::Node& node);
  // The socket a frame goes out on (none while FrameSender takes the frames).
  std::shared_ptr<socket::NoiseSocket> frameSocket(const rt::Ctx& ctx);
  Error sendNode(const rt::Ctx& ctx, const binary::Node& node);
  Result<binary::Node> sendIQ(const rt::Ctx& ctx, const infoQuery& query);
  Result<pendingIQ> sendIQAsyncAndGetData(const rt::Ctx& ctx, infoQuery& query);
  std::string generateRequestID();
  Error SetPassive(const rt::Ctx& ctx, bool passive);

  void StoreLIDPNMapping(const rt::Ctx& ctx, const types::JID& first, const types::JID& second);
  std::string getUnifiedSessionID();
  void sendUnifiedSession();

  // ---- connection internals (the connect code and its tests)
  std::shared_ptr<socket::NoiseSocket> socket;
  std::shared_mutex socketLock;
  std::atomic<bool> isLoggedIn{false};
  std::atomic<bool> paired{false};
  rt::Event expectedDisconnect;
  std::string uniqueID;
  std::atomic<uint64_t> idCounter{0};
  std::atomic<int64_t> serverTimeOffset{0};  // nanoseconds
  // Reconnect loops started and currently running (at most one runs).
  std::atomic<int> reconnectLoopsStarted{0};
  std::atomic<bool> reconnecting{false};

  using nodeHandler = void (Client::*)(const rt::Ctx&, const binary::Node&);
  std::map<std::string, nodeHandler, std::less<>> nodeHandlers;

  Error connect(const rt::Ctx& ctx);
  Error unlockedConnect(const rt::Ctx& ctx);
  void unlockedDisconnect();
  void autoReconnect(const rt::Ctx& ctx);
  void closeSocketWaitChan();
  static bool isRetryableConnectError(const Error& err);

  // The Noise XX handshake on a connected frame socket that has sent
  // nothing yet. On success the new Noise socket is in `socket` and the
  // queue its frame handler fills is returned; on failure nothing after the
  // failing step was sent and the caller drops the frame socket. The caller
  // holds socketLock for writing.
  Result<NodeQueue> doHandshake(const std::shared_ptr<socket::FrameSocket>& fs, const keys::KeyPair& ephemeralKP);
  socket::FrameHandler makeFrameHandler(NodeQueue queue);
  // Unpacks and decodes one decrypted frame, offers it to the reply waiters
  // and queues it for its node handler; a frame that does not decode is
  // logged and dropped. A full queue overflows into one FIFO drained by one
  // task, so the order of nodes holds.
  void handleFrame(const rt::Ctx& ctx, std::span<const std::uint8_t> data, NodeQueue& queue);
  void handlerQueueLoop(const rt::Ctx& evtCtx, const rt::Ctx& connCtx, NodeQueue queue,
                        std::shared_ptr<rt::Event> closeWait);
  // The Noise socket's disconnect handler.
  void onDisconnect(const rt::Ctx& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote);

  // ---- info queries: waiters keyed by request id
  std::map<std::string, responseWaiter> responseWaiters;
  std::mutex responseWaitersLock;
  responseWaiter waitResponse(const std::string& reqID);
  void cancelResponse(const std::string& reqID, responseWaiter& waiter);
  // True when the node was an answer to a waiting request (and is consumed).
  bool receiveResponse(const rt::Ctx& ctx, const binary::Node& node);
  // Hands the node to every waiter and empties the table.
  void clearResponseWaiters(const binary::Node& node);
  // Resends a frame interrupted by a disconnect once the client is back.
  Result<binary::Node> retryFrame(const rt::Ctx& ctx, const std::string& reqType, const std::string& id,
                                  const binary::Bytes& data, const binary::Node& origResp, rt::Duration timeout);
  static bool isAuthErrorDisconnect(const binary::Node& node);

  // ---- keepalive
  void keepAliveLoop(const rt::Ctx& ctx, const rt::Ctx& connCtx);
  // (isSuccess, shouldContinue)
  std::pair<bool, bool> sendKeepAlive(const rt::Ctx& ctx);

  // ---- pre-keys
  Result<int> getServerPreKeyCount(const rt::Ctx& ctx);
  // Failures only logged; a failed upload marks no key.
  void uploadPreKeys(const rt::Ctx& ctx, bool initialUpload);
  // The bundles of these devices in one query, per JID the answer names.
  Result<std::unordered_map<types::JID, preKeyResp>> fetchPreKeys(const rt::Ctx& ctx,
                                                                  const std::vector<types::JID>& users);
  // The same, failures only logged; devices without a bundle are left out.
  std::unordered_map<types::JID, PreKeyBundle> fetchPreKeysNoError(const rt::Ctx& ctx,
                                                                   const std::vector<types::JID>& retryDevices);
  // Held for a whole upload; guards lastPreKeyUpload.
  std::mutex uploadPreKeysLock;
  // The client clock's time of the last complete upload; none yet at start.
  std::optional<rt::TimePoint> lastPreKeyUpload;

  // ---- outgoing message stanzas (send.cpp, message.cpp, msgsecret.cpp)
  // Pairwise encryption works on the device's Signal stores through a
  // SignalStore bound to the caller's context (an open session cache
  // included); lock order: the send lock, then a transaction or session
  // cache, then the Signal library's lock. Nothing here takes a client lock
  // from a store hook.
  using existingSessions = std::map<std::string, bool>;
  // The `device-identity` node of the device's account record.
  binary::Node makeDeviceIdentityNode();
  // The `enc` node for one device and whether the stanza needs `device-identity`.
  Result<std::pair<binary::Node, bool>> encryptMessageForDevice(const rt::Ctx& ctx, const binary::Bytes& plaintext,
                                                                const types::JID& to, const PreKeyBundle& bundle,
                                                                const binary::Attrs& extraAttrs,
                                                                const existingSessions* existing);
  Result<std::pair<binary::Node, bool>> encryptMessageForDeviceAndWrap(
      const rt::Ctx& ctx, const binary::Bytes& plaintext, const types::JID& wireIdentity,
      const types::JID& encryptionIdentity, const PreKeyBundle& bundle, const binary::Attrs& extraAttrs,
      const existingSessions* existing);
  // One LID lookup, one session read, at most one pre-key query and one
  // session write for the whole list; devices that fail are logged and left out.
  Result<std::pair<binary::NodeList, bool>> encryptMessageForDevices(const rt::Ctx& ctx,
                                                                     const std::vector<types::JID>& allDevices,
                                                                     const std::string& id,
                                                                     const binary::Bytes& msgPlaintext,
                                                                     const std::optional<binary::Bytes>& dsmPlaintext,
                                                                     const binary::Attrs& encAttrs);
  binary::NodeList getMessageContent(binary::Node baseNode, const WAWebProtobufsE2E::Message& message,
                                     const binary::Attrs& msgAttrs, bool includeIdentity,
                                     const nodeExtraParams& extraParams);
  // The `message` stanza and the device list it was encrypted for.
  Result<std::pair<binary::Node, std::vector<types::JID>>> prepareMessageNode(
      const rt::Ctx& ctx, const types::JID& to, const std::string& id, const WAWebProtobufsE2E::Message& message,
      const std::vector<types::JID>& participants, const binary::Bytes& plaintext,
      const std::optional<binary::Bytes>& dsmPlaintext, MessageDebugTimings& timings,
      const nodeExtraParams& extraParams);
  // The stanza to the own primary device; never fetches pre-keys.
  Result<binary::Node> preparePeerMessageNode(const rt::Ctx& ctx, const types::JID& to, const std::string& id,
                                              const WAWebProtobufsE2E::Message& message,
                                              MessageDebugTimings& timings);
  // Deletes the stored identity and session of the JID's address and reports
  // an implicit IdentityChange from a background task.
  Error clearUntrustedIdentity(const rt::Ctx& ctx, const types::JID& target);
  // Moves the phone number's Signal state to the LID (the store does it once
  // per phone-number user per process); failures are only logged.
  void migrateSessionStore(const rt::Ctx& ctx, const types::JID& pn, const types::JID& lid);
  // The secret-encrypted form of a message to the bot account, serialized.
  Result<binary::Bytes> encryptWASAMessage(const rt::Ctx& ctx, const types::JID& bot, const std::string& id,
                                           const WAWebProtobufsE2E::Message& msg);
  // Opens a bot reply keyed by the secret of the message it answers.
  Result<binary::Bytes> decryptBotMessage(const rt::Ctx& ctx, ByteView messageSecret, ByteView encIV,
                                          ByteView encPayload, const std::string& messageID,
                                          const types::MessageInfo& info, const types::JID& targetSenderJID);
  // Anything that offers the encrypted IV and payload (a MessageSecretMessage).
  template <class messageEncryptedSecret>
  Result<binary::Bytes> decryptBotMessage(const rt::Ctx& ctx, ByteView messageSecret,
                                          const messageEncryptedSecret& msMsg, const std::string& messageID,
                                          const types::MessageInfo& info, const types::JID& targetSenderJID) {
    const auto& iv = msMsg.enciv();
    const auto& payload = msMsg.encpayload();
    return decryptBotMessage(ctx, messageSecret, ByteView(reinterpret_cast<const std::uint8_t*>(iv.data()), iv.size()),
                             ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()),
                             messageID, info, targetSenderJID);
  }

  // ---- who is who (tctoken.cpp, cstoken.cpp, user.cpp, send.cpp, group.cpp, broadcast.cpp)
  // Privacy tokens: the storage key of a contact, the sender-timestamp map
  // (under tcTokenSenderTSLock), the token a direct message carries, the
  // daily pruning (one run at a time: tcTokenDBPruneLock is a flag the
  // background run clears) and issuing our own token.
  types::JID resolveTCTokenStorageLID(const rt::Ctx& ctx, const types::JID& jid);
  types::Time getTCTokenSenderTS(const types::JID& key);
  bool validateAndSetTCTokenSenderTS(const types::JID& key, const types::Time& stored);
  void setTCTokenSenderTS(const types::JID& key, const types::Time& ts);
  void unlockedCleanupTCTokenSenderTSMap();
  Result<binary::Bytes> ensureTCToken(const rt::Ctx& ctx, const types::JID& jid);
  void deleteExpiredPrivacyTokens();
  Result<binary::Node> issuePrivacyToken(const rt::Ctx& ctx, const types::JID& jid, const types::Time& ts);
  // Starts the issue and the bookkeeping after it as a background task.
  void issuePrivacyTokenAndSave(const types::JID& jid, const types::Time& senderTS);
  binary::Bytes generateCsToken(const rt::Ctx& ctx, const types::JID& jid);
  Error storeNCTSalt(const rt::Ctx& ctx, const binary::Bytes& salt);
  Error clearNCTSalt(const rt::Ctx& ctx);
  std::unordered_map<types::JID, types::Time> tcTokenSenderTS;
  std::mutex tcTokenSenderTSLock;
  types::Time lastTCTokenSenderTSCleanup;
  std::atomic<bool> tcTokenDBPruneLock{false};
  types::Time lastTCTokenDBPrune;  // read and written by the flag's holder only

  // Users and devices: the user query, user info, device lists with the
  // cache (userDevicesCacheLock held for a whole lookup, queries included).
  Result<binary::Node> usync(const rt::Ctx& ctx, const std::vector<types::JID>& jids, const std::string& mode,
                             const std::string& context, binary::NodeList query,
                             const std::vector<UsyncQueryExtras>& extra = {});
  Result<std::unordered_map<types::JID, types::UserInfo>> GetUserInfo(const rt::Ctx& ctx,
                                                                      const std::vector<types::JID>& jids);
  Result<std::vector<types::JID>> GetUserDevices(const rt::Ctx& ctx, const std::vector<types::JID>& jids);
  // The caller holds userDevicesCacheLock.
  Result<std::vector<types::JID>> getFBIDDevices(const rt::Ctx& ctx, const std::vector<types::JID>& jids);
  Result<binary::Node> getFBIDDevicesInternal(const rt::Ctx& ctx, const std::vector<types::JID>& jids);
  void updatePushName(const rt::Ctx& ctx, const types::JID& user, const std::optional<types::MessageInfo>& info,
                      const std::string& name, const types::JID& alt = {});
  void updateBusinessName(const rt::Ctx& ctx, const types::JID& user, const std::optional<types::MessageInfo>& info,
                          const std::string& name, const types::JID& alt = {});
  void handleHistoricalPushNames(const rt::Ctx& ctx, const std::vector<WAWebProtobufsHistorySync::Pushname>& names);
  std::unordered_map<types::JID, deviceCache> userDevicesCache;
  std::mutex userDevicesCacheLock;

  // Groups: the group query, the group-data cache (groupCacheLock held
  // across a query made for the cache) and group notifications.
  Result<binary::Node> sendGroupIQ(const rt::Ctx& ctx, const std::string& iqType, const types::JID& jid,
                                   binary::Node content);
  Result<types::GroupInfo> getGroupInfo(const rt::Ctx& ctx, const types::JID& jid, bool lockParticipantCache);
  std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>> cacheGroupInfo(
      const types::GroupInfo& info, bool lock);
  Result<groupMetaCache> getCachedGroupData(const rt::Ctx& ctx, const types::JID& jid);
  Result<types::GroupInfo> parseGroupNode(const binary::Node& groupNode);
  Result<groupNotificationResult> parseGroupCreate(const binary::Node& node, const binary::Node& createNode);
  Result<groupNotificationResult> parseGroupChange(const binary::Node& node);
  void updateGroupParticipantCache(const events::GroupInfo& evt);
  Result<groupNotificationResult> parseGroupNotification(const binary::Node& node);
  std::unordered_map<types::JID, std::shared_ptr<groupMetaCache>> groupCache;
  std::mutex groupCacheLock;

  // Status broadcast recipients.
  Result<std::vector<types::StatusPrivacy>> GetStatusPrivacy(const rt::Ctx& ctx);
  Result<std::vector<types::JID>> getStatusBroadcastRecipients(const rt::Ctx& ctx);
  Result<std::vector<types::JID>> getBroadcastListParticipants(const rt::Ctx& ctx, const types::JID& jid);

  // ---- sending messages (send.cpp)
  // SendMessage prepares unlocked (group members, LID lookups), then holds
  // messageSendLock from the recent-message ring to the end of the
  // acknowledgement wait. `message` may gain a message secret. The response
  // is filled as far as the call got, also beside an error.
  std::string GenerateMessageID();
  Result<SendResponse> SendMessage(const rt::Ctx& ctx, types::JID to, WAWebProtobufsE2E::Message& message,
                                   const std::vector<SendRequestExtra>& extra = {});
  // To the own primary device; skips the ring and the LID replacement.
  Result<SendResponse> SendPeerMessage(const rt::Ctx& ctx, WAWebProtobufsE2E::Message& message);
  WACommon::MessageKey BuildMessageKey(const types::JID& chat, const types::JID& sender, const std::string& id);
  WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const types::JID& chat, const types::JID& sender,
                                                            const std::string& id);
  struct sendResult {
    std::string phash;
    binary::Bytes data;
  };
  Result<sendResult> sendDM(const rt::Ctx& ctx, const types::JID& ownID, const types::JID& to, const std::string& id,
                            WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings,
                            const nodeExtraParams& extraParams);
  Result<sendResult> sendGroup(const rt::Ctx& ctx, const types::JID& ownID, const types::JID& to,
                               const std::vector<types::JID>& participants, const std::string& id,
                               WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings,
                               const nodeExtraParams& extraParams);
  Result<binary::Bytes> sendNewsletter(const rt::Ctx& ctx, const types::JID& to, const std::string& id,
                                       const WAWebProtobufsE2E::Message& message, const std::string& mediaID,
                                       MessageDebugTimings& timings);
  Result<binary::Bytes> sendPeerMessage(const rt::Ctx& ctx, const types::JID& to, const std::string& id,
                                        const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings);

  // The ring of the last 256 messages sent (peer messages excepted) for the
  // retry-receipt handler, under the reader/writer recentMessagesLock.
  struct recentMessageKey {
    types::JID To;
    std::string ID;
    friend bool operator==(const recentMessageKey&, const recentMessageKey&) = default;
  };
  struct recentMessageKeyHash {
    std::size_t operator()(const recentMessageKey& k) const noexcept;
  };
  struct RecentMessage {
    std::shared_ptr<const WAWebProtobufsE2E::Message> wa;
    std::shared_ptr<const WAMsgApplication::MessageApplication> fb;
  };
  static constexpr std::size_t recentMessagesSize = 256;
  Error addRecentMessage(const rt::Ctx& ctx, const types::JID& to, const std::string& id,
                         std::shared_ptr<const WAWebProtobufsE2E::Message> wa,
                         std::shared_ptr<const WAMsgApplication::MessageApplication> fb);
  RecentMessage getRecentMessage(const types::JID& to, const std::string& id);
  std::unordered_map<recentMessageKey, RecentMessage, recentMessageKeyHash> recentMessagesMap;
  std::array<recentMessageKey, recentMessagesSize> recentMessagesList;
  std::size_t recentMessagesPtr = 0;
  std::shared_mutex recentMessagesLock;
  // The client clock's time of the last retry-store clean-up; none yet.
  std::optional<rt::TimePoint> lastRetryStoreClear;
  std::mutex messageSendLock;

  // ---- node handlers
  void handleConnectSuccess(const rt::Ctx& ctx, const binary::Node& node);
  void handleConnectFailure(const rt::Ctx& ctx, const binary::Node& node);
  void handleStreamError(const rt::Ctx& ctx, const binary::Node& node);
  void handleIB(const rt::Ctx& ctx, const binary::Node& node);
  void handleIQ(const rt::Ctx& ctx, const binary::Node& node);
  void handleEncryptedMessage(const rt::Ctx& ctx, const binary::Node& node);
  void handleUnencryptedMessage(const rt::Ctx& ctx, const binary::Node& node);
  void handleReceipt(const rt::Ctx& ctx, const binary::Node& node);
  void handleCallEvent(const rt::Ctx& ctx, const binary::Node& node);
  void handleChatState(const rt::Ctx& ctx, const binary::Node& node);
  void handlePresence(const rt::Ctx& ctx, const binary::Node& node);
  void handleNotification(const rt::Ctx& ctx, const binary::Node& node);

  // ---- notifications (notification.cpp)
  // The router acknowledges first (maybeDeferredAck), then runs the handler
  // of the node's type inline or, for the five slow types, on a task of its
  // own. The device-list handlers hold userDevicesCacheLock for their run.
  void handleEncryptNotification(const rt::Ctx& ctx, const binary::Node& node);
  void handleAppStateNotification(const rt::Ctx& ctx, const binary::Node& node);
  void handlePictureNotification(const rt::Ctx& ctx, const binary::Node& node);
  void handleDeviceNotification(const rt::Ctx& ctx, const binary::Node& node);
  void handleFBDeviceNotification(const rt::Ctx& ctx, const binary::Node& node);
  void handleOwnDevicesNotification(const rt::Ctx& ctx, const types::JID& from, const binary::Node& devices);
  void handleBlocklist(const rt::Ctx& ctx, const binary::Node& node);
  void handleAccountSyncNotification(const rt::Ctx& ctx, const binary::Node& node);
  void handlePrivacyTokenNotification(const rt::Ctx& ctx, const binary::Node& node);
  std::vector<types::NewsletterMessage> parseNewsletterMessages(const binary::Node& node);
  void handleNewsletterNotification(const rt::Ctx& ctx, const binary::Node& node);
  void handleMexNotification(const rt::Ctx& ctx, const binary::Node& node);
  void handleStatusNotification(const rt::Ctx& ctx, const binary::Node& node);
  // True when an event handler failed (the acknowledgement is then withheld).
  bool handleGroupNotification(const rt::Ctx& ctx, const binary::Node& node);

  // ---- privacy settings (privacy.cpp)
  // The cached record is replaced whole, never changed: a holder of an
  // earlier record never sees it move. Changes are applied one at a time
  // (privacySettingsChangeLock) so that two concurrent ones both land.
  Result<std::shared_ptr<const types::PrivacySettings>> TryFetchPrivacySettings(const rt::Ctx& ctx, bool ignoreCache);
  events::PrivacySettings parsePrivacySettings(const binary::Node& privacyNode, types::PrivacySettings& settings);
  void handlePrivacySettingsNotification(const rt::Ctx& ctx, const binary::Node& privacyNode);
  std::atomic<std::shared_ptr<const types::PrivacySettings>> privacySettingsCache;
  std::mutex privacySettingsChangeLock;

  // ---- the receive road (ack.cpp, receipt.cpp, message_parse.cpp,
  // message_decrypt.cpp, message_handle.cpp, retry_request.cpp)
  // Acknowledgements and outgoing receipts; failures are only logged.
  void sendAck(const rt::Ctx& ctx, const binary::Node& node, int code);
  void sendMessageReceipt(const rt::Ctx& ctx, const types::MessageInfo& info, const binary::Node& node);
  // The finish function: called on every way out, true when the handler failed.
  std::function<void(bool)> maybeDeferredAck(const rt::Ctx& ctx, const binary::Node& node);
  void backgroundIfAsyncAck(std::function<void()> work);
  // Incoming message nodes.
  Result<types::MessageSource> parseMessageSource(const binary::Node& node, bool requireParticipant);
  Result<types::MessageInfo> parseMessageInfo(const binary::Node& node);
  bool handlePlaintextMessage(const rt::Ctx& ctx, const types::MessageInfo& info, const binary::Node& node);
  // Decryption; a hash is present when the element went through the buffer.
  struct decryptedElement {
    binary::Bytes plaintext;
    std::optional<std::array<std::uint8_t, 32>> hash;
  };
  using decryptFn = std::function<Result<binary::Bytes>(const rt::Ctx&)>;
  void decryptMessages(const rt::Ctx& ctx, types::MessageInfo info, const binary::Node& node);
  Result<std::pair<binary::Bytes, std::array<std::uint8_t, 32>>> bufferedDecrypt(
      const rt::Ctx& ctx, std::span<const std::uint8_t> ciphertext, const types::Time& serverTimestamp,
      const decryptFn& decrypt, const std::vector<std::string>& extraHashData);
  Result<decryptedElement> decryptDM(const rt::Ctx& ctx, const binary::Node& child, const types::JID& from,
                                     bool isPreKey, const types::Time& serverTS);
  Result<decryptedElement> decryptGroupMsg(const rt::Ctx& ctx, const binary::Node& child, const types::JID& from,
                                           const types::JID& chat, const types::Time& serverTS);
  // Read and written on the handler path only.
  types::Time lastDecryptedBufferClear;
  // Handling decrypted messages; true when an event handler failed.
  bool handleDecryptedMessage(const rt::Ctx& ctx, const types::MessageInfo& info,
                              std::shared_ptr<const WAWebProtobufsE2E::Message> msg, int retryCount);
  bool processProtocolParts(const rt::Ctx& ctx, const types::MessageInfo& info, const WAWebProtobufsE2E::Message& msg);
  void storeMessageSecret(const rt::Ctx& ctx, const types::MessageInfo& info, const WAWebProtobufsE2E::Message& msg);
  void handleSenderKeyDistributionMessage(const rt::Ctx& ctx, const types::JID& chat, const types::JID& from,
                                          const std::string& axolotlSKDM);
  bool handleProtocolMessage(const rt::Ctx& ctx, const types::MessageInfo& info, const WAWebProtobufsE2E::Message& msg);
  bool handlePlaceholderResendResponse(const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& msg);
  void storeLIDSyncMessage(const rt::Ctx& ctx, const std::string& payload);
  Error SendProtocolMessageReceipt(const rt::Ctx& ctx, const std::string& id, const std::string& msgType);
  // Incoming receipts: the receipt and, for a grouped one, its participants elements.
  Result<std::pair<events::Receipt, binary::NodeList>> parseReceipt(const binary::Node& node);
  bool handleGroupedReceipt(const binary::Node& participants, events::Receipt partial);
  // Retry receipts for messages that did not decrypt, and requests to the phone.
  void sendRetryReceipt(const rt::Ctx& ctx, const binary::Node& node, const types::MessageInfo& info,
                        bool forceIncludeIdentity);
  void delayedRequestMessageFromPhone(const types::MessageInfo& info);
  void immediateRequestMessageFromPhone(const rt::Ctx& ctx, const types::MessageInfo& info);
  void cancelDelayedRequestFromPhone(const std::string& messageID);
  void clearDelayedMessageRequests();
  struct messageRetry {
    int count = 0;
    rt::TimePoint first;  // on the client's clock
  };
  std::unordered_map<std::string, messageRetry> messageRetries;
  std::mutex messageRetriesLock;
  std::unordered_map<std::string, rt::CancelFn> pendingPhoneRerequests;
  std::shared_mutex pendingPhoneRerequestsLock;

  // Answering retry receipts (retry.cpp). Each receipt runs on its own task
  // (on the handler's with SynchronousAck); the counter and the rebuild
  // history each have their own lock, never held together, and forget
  // entries older than a day.
  void tryHandleRetryReceipt(const rt::Ctx& ctx, const events::Receipt& receipt, const binary::Node& node);
  Error handleRetryReceipt(const rt::Ctx& ctx, const events::Receipt& receipt, const binary::Node& node);
  // Whether the asking device's user was a recipient of a message in the receipt's chat.
  bool isRetryRecipient(const rt::Ctx& ctx, const events::Receipt& receipt);
  // Both members empty: no such message.
  Result<RecentMessage> getMessageForRetry(const rt::Ctx& ctx, const events::Receipt& receipt,
                                           const std::string& messageID);
  static Result<RecentMessage> parseRecentMessage(const std::string& format, const binary::Bytes& data);
  // (reason, rebuild)
  std::pair<std::string, bool> shouldRecreateSession(const rt::Ctx& ctx, int retryCount, const types::JID& jid);
  struct incomingRetryKey {
    types::JID jid;
    std::string messageID;
    friend bool operator==(const incomingRetryKey&, const incomingRetryKey&) = default;
  };
  struct incomingRetryKeyHash {
    std::size_t operator()(const incomingRetryKey& k) const noexcept;
  };
  struct incomingRetryCount {
    int count = 0;
    rt::TimePoint first;  // on the client's clock
  };
  std::unordered_map<incomingRetryKey, incomingRetryCount, incomingRetryKeyHash> incomingRetryRequestCounter;
  std::mutex incomingRetryRequestCounterLock;
  std::unordered_map<types::JID, rt::TimePoint> sessionRecreateHistory;
  std::mutex sessionRecreateHistoryLock;

  // Interop-family plaintexts (armadillo.cpp): (handler failed, decoding failed).
  std::pair<bool, bool> handleDecryptedArmadillo(const rt::Ctx& ctx, const types::MessageInfo& info,
                                                 ByteView plaintext, int retryCount);
  // The `enc` (v 3) of a transport for one device; ErrNoSession without a bundle or session.
  Result<binary::Node> encryptMessageForDeviceV3(
      const rt::Ctx& ctx, const WAMsgTransport::MessageTransport_Payload& payload,
      const WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage* skdm,
      const WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage* dsm, const types::JID& to,
      const PreKeyBundle& bundle, const binary::Attrs& extraAttrs);

  // ---- media (media.cpp): download, the media connection, deletion, media-retry notices
  // Downloads block the caller for the transfer, its retries and waits, and
  // end early with the context. mediaConnLock is held across a whole
  // refresh, query included; the MediaConn handed out is never changed.
  Result<binary::Bytes> Download(const rt::Ctx& ctx, const DownloadableMessage& msg);
  Result<binary::Bytes> DownloadMediaWithPath(const rt::Ctx& ctx, const std::string& directPath,
                                              const binary::Bytes& encFileHash, const binary::Bytes& fileHash,
                                              const binary::Bytes& mediaKey, const MediaType& mediaType,
                                              const std::string& mmsType, bool allowNoHash = false);
  Error DeleteMedia(const rt::Ctx& ctx, const MediaType& mediaType, const std::string& directPath,
                    const binary::Bytes& encFileHash, const std::string& encHandle);
  Result<binary::Bytes> downloadAndDecrypt(const rt::Ctx& ctx, const std::string& url, const binary::Bytes& mediaKey,
                                           const MediaType& appInfo, const binary::Bytes& fileEncSHA256,
                                           const binary::Bytes& fileSHA256);
  // (file, mac); the mac is empty for an unencrypted fetch.
  Result<std::pair<binary::Bytes, binary::Bytes>> downloadPossiblyEncryptedMediaWithRetries(
      const rt::Ctx& ctx, const std::string& url, const binary::Bytes& checksum);
  Result<std::pair<binary::Bytes, binary::Bytes>> downloadEncryptedMedia(const rt::Ctx& ctx, const std::string& url,
                                                                         const binary::Bytes& checksum);
  Result<binary::Bytes> downloadMedia(const rt::Ctx& ctx, const std::string& url);
  Result<mediaHTTPResponse> doMediaDownloadRequest(const rt::Ctx& ctx, const std::string& url);
  Result<std::shared_ptr<const MediaConn>> refreshMediaConn(const rt::Ctx& ctx, bool force);
  Result<std::shared_ptr<const MediaConn>> queryMediaConn(const rt::Ctx& ctx);
  void handleMediaRetryNotification(const rt::Ctx& ctx, const binary::Node& node);
  Result<events::MediaRetry> parseMediaRetryNotification(const binary::Node& node);
  std::vector<std::pair<std::string, std::string>> mediaHeaders();
  std::shared_ptr<const MediaConn> mediaConnCache;
  std::mutex mediaConnLock;
  // The media HTTP client; empty: libcurl (curlMediaHTTP).
  std::function<Result<mediaHTTPResponse>(const rt::Ctx&, const mediaHTTPRequest&)> mediaHTTP;

  // ---- history sync (history.cpp)
  // The handler path queues notifications (waiting while 32 are queued);
  // one loop task at a time, started and ended by a compare-and-set of
  // historySyncHandlerStarted, downloads them in order and dispatches
  // HistorySync from its own task.
  using historySyncNotification = std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification>;
  rt::Chan<historySyncNotification> historySyncNotifications{32};
  std::atomic<bool> historySyncHandlerStarted{false};
  void handleHistorySyncNotificationLoop();
  void startHistorySyncLoop();
  Result<std::shared_ptr<WAWebProtobufsHistorySync::HistorySync>> DownloadHistorySync(
      const rt::Ctx& ctx, const historySyncNotification& notif, bool synchronousStorage);
  void storeHistorySync(const rt::Ctx& ctx, const WAWebProtobufsHistorySync::HistorySync& blob);
  void storeHistoricalPNLIDMappings(const rt::Ctx& ctx,
                                    const std::vector<const WAWebProtobufsHistorySync::PhoneNumberToLIDMapping*>& list);
  void storeHistoricalMessageSecrets(const rt::Ctx& ctx,
                                     const std::vector<const WAWebProtobufsHistorySync::Conversation*>& convs);
  void storeGlobalSettings(const rt::Ctx& ctx, const WAWebProtobufsHistorySync::GlobalSettings& settings);
  void storeCompanionMetaNonce(const rt::Ctx& ctx, const std::string& nonce);

  // ---- app state (appstate.cpp)
  // appStateSyncLock is held for the whole fetch of a collection (any
  // collection) and around the application of a recovery; events are
  // dispatched after it is released, an AppStateSyncError while it is held.
  // appStateKeyRequests maps a key ID in lower-case hex to the client clock's
  // time of the last request for it.
  std::shared_ptr<appstate::Processor> appStateProc;
  std::mutex appStateSyncLock;
  std::map<std::string, rt::TimePoint> appStateKeyRequests;
  std::shared_mutex appStateKeyRequestsLock;
  Error FetchAppState(const rt::Ctx& ctx, const appstate::WAPatchName& name, bool fullSync, bool onlyIfNotSynced);
  Result<std::vector<events::Event>> fetchAppState(const rt::Ctx& ctx, const appstate::WAPatchName& name,
                                                   bool fullSync, bool onlyIfNotSynced);
  Result<appstate::PatchList> fetchAppStatePatches(const rt::Ctx& ctx, const appstate::WAPatchName& name,
                                                   uint64_t fromVersion, bool snapshot);
  Result<appstate::HashState> applyAppStatePatches(const rt::Ctx& ctx, const appstate::WAPatchName& name,
                                                   const appstate::HashState& state, const appstate::PatchList& list,
                                                   bool fullSync, std::vector<events::Event>* eventsToDispatch);
  Error collectEventsToDispatch(const rt::Ctx& ctx, const appstate::WAPatchName& name,
                                const std::vector<appstate::Mutation>& mutations, bool fullSync,
                                std::vector<events::Event>* eventsToDispatch);
  std::pair<std::vector<const appstate::Mutation*>, std::vector<store::ContactEntry>> filterContacts(
      const std::vector<appstate::Mutation>& mutations);
  events::Event dispatchAppState(const rt::Ctx& ctx, const appstate::WAPatchName& name,
                                 const appstate::Mutation& mutation, bool fullSync);
  bool handleAppStateRecovery(
      const rt::Ctx& ctx, const std::string& requestID,
      const std::vector<const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage_PeerDataOperationResult*>&
          results);
  void requestMissingAppStateKeys(const rt::Ctx& ctx, const appstate::PatchList& list);
  void requestAppStateKeys(const rt::Ctx& ctx, const std::vector<binary::Bytes>& keyIDs);
  Result<binary::Bytes> downloadExternalAppStateBlob(const rt::Ctx& ctx,
                                                     const WAWebProtobufsServerSync::ExternalBlobReference& ref);
  // The phone's key share: stores the keys, then fetches the five collections.
  void handleAppStateSyncKeyShare(const rt::Ctx& ctx, const WAWebProtobufsE2E::AppStateSyncKeyShare& keys);

  // ---- pairing (pair.cpp, qrchannel.cpp, passkey.cpp)
  std::atomic<bool> forceAutoReconnect{false};
  // The stream of codes and the outcome of a pairing; taken before connecting, by an unpaired client.
  Result<rt::Chan<QRChannelItem>> GetQRChannel(const rt::Ctx& ctx);
  void handlePairDevice(const rt::Ctx& ctx, const binary::Node& node);
  std::string makeQRData(const binary::Bytes& ref, const PairClientType& clientType);
  PairClientType getQRClientType();
  void handlePairSuccess(const rt::Ctx& ctx, const binary::Node& node);
  Error handlePair(const rt::Ctx& ctx, const binary::Bytes& deviceIdentityBytes, const std::string& reqID,
                   const std::string& businessName, const std::string& platform, const types::JID& jid,
                   const types::JID& lid);
  void sendPairError(const rt::Ctx& ctx, const std::string& id, int code, const std::string& text);
  void rotateADVSecret(const rt::Ctx& ctx);
  void handlePasskeyNotification(const rt::Ctx& ctx, const binary::Node& node);
  Result<types::WebAuthnPublicKey> getPasskeyRequestOptions(const rt::Ctx& ctx);
  void tryHandlePasskeyContinuationNotification(const rt::Ctx& ctx, const binary::Node& node);
  Error handlePasskeyContinuationNotification(const rt::Ctx& ctx, const binary::Node& node);
  void tryHandleCodePairNotification(const rt::Ctx& ctx, const binary::Node& node);
  Error handleCodePairNotification(const rt::Ctx& ctx, const binary::Node& node);
  // The pairing notices of the notification seam; false for any other type.
  bool handlePairingNotification(const rt::Ctx& ctx, const binary::Node& node);

  log::Logger& log() const { return Log ? *Log : *log::Noop(); }
  log::Logger& recvLog();
  log::Logger& sendLog();

 private:
  struct wrappedEventHandler {
    EventHandlerWithSuccessStatus fn;
    uint32_t id;
  };
  std::vector<wrappedEventHandler> eventHandlers;
  std::shared_mutex eventHandlersLock;

  // Closed (set) and replaced each time a login completes; guarded by socketLock.
  std::shared_ptr<rt::Event> socketWait = std::make_shared<rt::Event>();
  // Set by the handler-queue loop when it ends; guarded by socketLock.
  std::shared_ptr<rt::Event> handlerQueueWait;

  // The overflow of a full handler queue: nodes in arrival order, each with
  // its queue and connection, drained by at most one task.
  struct overflowItem {
    NodeQueue queue;
    rt::Ctx ctx;
    binary::Node node;
  };
  std::mutex overflowMu;
  std::deque<overflowItem> overflow;
  bool overflowDraining = false;
  void drainOverflow();

  std::mutex subLogMu;
  log::LoggerPtr recvLog_, sendLog_;

  // A background task holding the client for its run.
  void go(std::string role, std::function<void(Client&)> fn);
  // Dispatches in a background task.
  void dispatchInBackground(events::Event evt);
  void runNodeHandler(const rt::Ctx& ctx, const binary::Node& node);
};

// Pre-key nodes: "key" (id, value) or, signed, "skey" (id, value, signature);
// the id travels as its low three bytes, big-endian.
binary::Node preKeyToNode(const keys::PreKey& key);
binary::NodeList preKeysToNodes(const std::vector<keys::PreKey>& keys);
// Only the public half; the signature too for "skey".
Result<keys::PreKey> nodeToPreKey(const binary::Node& node);

// A "user" node of a bundle answer: registration, identity, optional
// one-time pre-key and the signed pre-key; public keys get the type byte 5.
Result<PreKeyBundle> nodeToPreKeyBundle(uint32_t deviceID, const binary::Node& node);

// SendMessage of a client that may be absent (ErrClientIsNil).
Result<SendResponse> SendMessage(const std::shared_ptr<Client>& cli, const rt::Ctx& ctx, const types::JID& to,
                                 WAWebProtobufsE2E::Message& message, const std::vector<SendRequestExtra>& extra = {});
// Unix milliseconds shifted left by 22 bits, the low 22 bits random.
int64_t GenerateFacebookMessageID();

// The media connection of an answer to the "w:m" query, fetched at `now`.
Result<std::shared_ptr<const MediaConn>> parseMediaConn(const binary::Node& resp, rt::TimePoint now,
                                                        log::Logger& log);

// FetchAppState of a client that may be absent (ErrClientIsNil).
Error FetchAppState(const std::shared_ptr<Client>& cli, const rt::Ctx& ctx, const appstate::WAPatchName& name,
                    bool fullSync, bool onlyIfNotSynced);

// TryFetchPrivacySettings of a client that may be absent (ErrClientIsNil).
Result<std::shared_ptr<const types::PrivacySettings>> TryFetchPrivacySettings(const std::shared_ptr<Client>& cli,
                                                                             const rt::Ctx& ctx, bool ignoreCache);

// Download of a client that may be absent (ErrClientIsNil).
Result<binary::Bytes> Download(const std::shared_ptr<Client>& cli, const rt::Ctx& ctx, const DownloadableMessage& msg);

// GetQRChannel of a client that may be absent (ErrClientIsNil).
Result<rt::Chan<QRChannelItem>> GetQRChannel(const std::shared_ptr<Client>& cli, const rt::Ctx& ctx);

// A new client for the device; a missing logger becomes the discarding one.
std::shared_ptr<Client> NewClient(std::shared_ptr<store::Device> device, log::LoggerPtr logger = nullptr);

// A context for calls made while the task holds socketLock for reading
// (around RefreshCAT): sends under it use the socket without locking again.
rt::Ctx withSocketReadLockHeld(const rt::Ctx& ctx);

// A node's text for the Send and Recv logs: byte contents under the tags
// that carry keys and pairing material show only their length.
std::string dumpNode(const binary::Node& node);

// The node every pending reply waiter gets when the connection ends.
const binary::Node& xmlStreamEndNode();

// The certificate chain of the server hello against the service's root key
// (WACertPubKey of the constants table), for the decrypted server static key;
// the validity windows against clock.wall_now().
Error verifyServerCert(std::span<const std::uint8_t> certDecrypted, std::span<const std::uint8_t> staticDecrypted,
                       const rt::Clock& clock);
// Both bounds inclusive; an absent bound reads as 0.
Error checkCertValidity(const WACert::CertChain_NoiseCertificate_Details& details, const rt::Clock& clock);
// A civil time in the local zone: "2006-01-02 15:04:05.999999999 -0700 MST",
// the fraction without trailing zeros and without the dot when whole.
std::string formatCertTime(rt::WallTime t);

}  // namespace tobrin
