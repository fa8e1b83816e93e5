// Groups: the group information query, the group element and its
// participants, the group-data cache the send path reads, and group
// notifications (creations and changes).
#include <algorithm>

#include "tobrin/client.h"
#include "tobrin/errors.h"
#include "tobrin/store/store.h"
#include "tobrin/types/constants.h"

namespace tobrin {

namespace {

// Only byte content counts as text; a node with children or without content gives an empty string.
std::string group_content_text(const binary::Node& node) {
  if (const auto* b = std::get_if<binary::Bytes>(&node.Content)) return std::string(b->begin(), b->end());
  return {};
}

// Keeps a missing attribute apart from an empty address, which parseGroupChange relies on when it
// decides whether to fill in who set the topic.
std::optional<types::JID> group_optional_jid(binary::AttrUtility& ag, std::string_view key) {
  return ag.OptionalJID(key);
}

}  // namespace

// ---- the group query ----------------------------------------------------------------

Result<binary::Node> Client::sendGroupIQ(const rt::Ctx& ctx, const std::string& iqType, const types::JID& jid,
                                         binary::Node content) {
  // The group itself is the addressee, and the content becomes the single child of the query.
  infoQuery q;
  q.Namespace = "w:g2";
  q.Type = iqType;
  q.To = jid;
  q.Content = binary::NodeList{std::move(content)};
  return sendIQ(ctx, q);
}

// Pass lockParticipantCache as false only while already holding groupCacheLock, as
// getCachedGroupData does; the flag goes on to cacheGroupInfo so that the lock isn't requested a
// second time.
Result<types::GroupInfo> Client::getGroupInfo(const rt::Ctx& ctx, const types::JID& jid, bool lockParticipantCache) {
  auto res = sendGroupIQ(ctx, "get", jid, binary::Node{"query", {{"request", "interactive"}}, {}});
  if (!res) {
    // Two known answers become readable errors that still carry the original as a cause. Matching
    // compares code and text, so a 403 with a text other than "forbidden" is returned unchanged by
    // the last line.
    if (Is(res.error(), ErrIQNotFound())) return wrappedIQError(ErrGroupNotFound(), res.error());
    if (Is(res.error(), ErrIQForbidden())) return wrappedIQError(ErrNotInGroup(), res.error());
    return res.error();
  }
  auto [groupNode, found] = res->GetOptionalChildByTag({"group"});
  if (!found) return MakeElementMissingError(ElementMissingError{"group", "response to group info query"});
  auto info = parseGroupNode(groupNode);
  // Returning before the cache step keeps a group that was only partly read out of the cache.
  if (!info) return info;
  auto [lids, phones] = cacheGroupInfo(*info, lockParticipantCache);
  // Failing to store mappings or phones is only logged: the group was read and cached by now, and
  // the caller's answer doesn't depend on these writes.
  if (Error err = Store->LIDs->PutManyLIDMappings(*ctx, lids))
    log().Warnf("Failed to store LID mappings for members of %s: %v", jid, err);
  if (Store->Contacts)
    if (Error err = Store->Contacts->PutManyRedactedPhones(*ctx, phones))
      log().Warnf("Failed to store redacted phones for members of %s: %v", jid, err);
  return info;
}

// Replaces the cached entry for the group and collects address pairs for the caller to store or
// pass on; it writes to no store itself. The entry is built before the lock is taken, so the lock
// covers only the insertion.
std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>> Client::cacheGroupInfo(
    const types::GroupInfo& info, bool lock) {
  std::vector<store::LIDMapping> lids;
  std::vector<store::RedactedPhoneEntry> phones;
  auto entry = std::make_shared<groupMetaCache>();
  entry->Members.reserve(info.Participants.size());
  for (const auto& p : info.Participants) {
    entry->Members.push_back(p.JID);
    // A mapping needs both addresses. A participant known by only one of them is still a member
    // but adds no pair.
    if (!p.PhoneNumber.IsEmpty() && !p.LID.IsEmpty()) lids.push_back(store::LIDMapping{p.LID, p.PhoneNumber});
    // The display name is filed under the LID as the redacted phone, so a participant without a
    // LID is passed over.
    if (!p.DisplayName.empty() && !p.LID.IsEmpty()) phones.push_back(store::RedactedPhoneEntry{p.LID, p.DisplayName});
  }
  entry->AddressingMode = info.AddressingMode;
  // Both flags are needed: an announcement group that isn't the default sub-group doesn't count,
  // nor does a default sub-group without the announcement flag.
  entry->CommunityAnnouncementGroup = info.IsAnnounce && info.IsDefaultSubGroup;
  if (lock) {
    std::lock_guard lk(groupCacheLock);
    // The new entry takes the place of the old one, so members missing from info disappear from
    // the cache instead of being merged.
    groupCache.insert_or_assign(info.JID, std::move(entry));
  } else {
    groupCache.insert_or_assign(info.JID, std::move(entry));
  }
  return {std::move(lids), std::move(phones)};
}

// Returns a copy, so the caller can use the member list after the lock is released while
// updateGroupParticipantCache changes the cached one.
Result<groupMetaCache> Client::getCachedGroupData(const rt::Ctx& ctx, const types::JID& jid) {
  std::lock_guard lk(groupCacheLock);
  if (auto it = groupCache.find(jid); it != groupCache.end()) return groupMetaCache(*it->second);
  // The lock is still held here, hence false. The query fills the cache as a side effect, and the
  // result is then read from there.
  auto info = getGroupInfo(ctx, jid, false);
  if (!info) return info.error();
  auto it = groupCache.find(jid);
  // An answer about another group was cached under its own address: the
  // asked group stays unknown rather than looking empty.
  if (it == groupCache.end()) return Errorfv("%w (the answer described %s)", ErrGroupNotFound(), info->JID);
  return groupMetaCache(*it->second);
}

// ---- the group element --------------------------------------------------------------

types::GroupParticipant parseParticipant(binary::AttrUtility& childAG, const binary::Node& child) {
  // Attributes are read through the caller's getter, so a missing or bad "jid" isn't reported here
  // but shows up in the check parseGroupNode makes after each child.
  types::GroupParticipant p;
  const std::string type = childAG.OptionalString("type");
  // A superadmin is an admin as well, so code that tests only IsAdmin covers both ranks.
  p.IsAdmin = type == "admin" || type == "superadmin";
  p.IsSuperAdmin = type == "superadmin";
  p.JID = childAG.JID("jid");
  p.DisplayName = childAG.OptionalString("display_name");
  // The server part of "jid" tells which kind of address it is; the other kind comes from an
  // optional attribute. With a LID in "jid", LID equals JID and PhoneNumber is read from
  // "phone_number"; with a phone address it is the reverse, using "lid". For other servers both
  // stay empty.
  if (p.JID.Server == types::LinkedIdServer()) {
    p.LID = p.JID;
    p.PhoneNumber = childAG.OptionalJIDOrEmpty("phone_number");
  } else if (p.JID.Server == types::PhoneServer()) {
    p.PhoneNumber = p.JID;
    p.LID = childAG.OptionalJIDOrEmpty("lid");
  }
  // An add_request child is looked at only when there is a non-zero error code.
  if (int64_t code = childAG.OptionalInt("error"); code != 0) {
    p.Error = static_cast<int>(code);
    auto [addReq, ok] = child.GetOptionalChildByTag({"add_request"});
    if (ok) {
      auto ag = addReq.AttrGetter();
      p.AddRequest = types::GroupParticipantAddRequest{ag.OptionalString("code"), ag.OptionalUnixTime("expiration")};
    }
  }
  return p;
}

// Reads the group element, attributes first and then children by tag. A problem with the group's
// own attributes makes the result an error, while a problem inside a child is only logged.
Result<types::GroupInfo> Client::parseGroupNode(const binary::Node& groupNode) {
  types::GroupInfo g;
  auto ag = groupNode.AttrGetter();
  // The "id" attribute is used as the user part alone, and the group server is added here.
  g.JID = types::NewJID(ag.String("id"), types::GroupChatServer());
  g.OwnerJID = ag.OptionalJIDOrEmpty("creator");
  g.OwnerPN = ag.OptionalJIDOrEmpty("creator_pn");
  g.Name = ag.OptionalString("subject");
  g.NameSetAt = ag.OptionalUnixTime("s_t");
  g.NameSetBy = ag.OptionalJIDOrEmpty("s_o");
  g.NameSetByPN = ag.OptionalJIDOrEmpty("s_o_pn");
  g.GroupCreated = ag.OptionalUnixTime("creation");
  g.CreatorCountryCode = ag.OptionalString("creator_country_code");
  g.AnnounceVersionID = ag.OptionalString("a_v_id");
  g.ParticipantVersionID = ag.OptionalString("p_v_id");
  g.ParticipantCount = static_cast<int>(ag.OptionalInt("size"));
  g.AddressingMode = ag.OptionalString("addressing_mode");
  for (const auto& child : groupNode.GetChildren()) {
    // Each child gets its own getter, so a failure in one isn't counted against the group or
    // against the next child.
    auto childAG = child.AttrGetter();
    const std::string& tag = child.Tag;
    if (tag == "participant") {
      g.Participants.push_back(parseParticipant(childAG, child));
    } else if (tag == "description") {
      auto [body, hasBody] = child.GetOptionalChildByTag({"body"});
      // Without a body the topic fields stay at their defaults and "id" and "t" aren't read, so
      // their absence causes no warning.
      if (hasBody) {
        g.Topic = group_content_text(body);
        g.TopicID = childAG.String("id");
        g.TopicSetBy = childAG.OptionalJIDOrEmpty("participant");
        g.TopicSetByPN = childAG.OptionalJIDOrEmpty("participant_pn");
        g.TopicSetAt = childAG.UnixTime("t");
      }
    } else if (tag == "locked") {
      // For flag elements such as this one the presence of the tag is the whole message; neither
      // content nor attributes are read.
      g.IsLocked = true;
    } else if (tag == "announcement") {
      g.IsAnnounce = true;
    } else if (tag == "ephemeral") {
      g.IsEphemeral = true;
      g.DisappearingTimer = static_cast<uint32_t>(childAG.Uint64("expiration"));
    } else if (tag == "membership_approval_mode") {
      g.IsJoinApprovalRequired = true;
    } else if (tag == "parent") {
      g.IsParent = true;
      g.DefaultMembershipApprovalMode = childAG.OptionalString("default_membership_approval_mode");
    } else if (tag == "linked_parent") {
      g.LinkedParentJID = childAG.JID("jid");
    } else if (tag == "default_sub_group") {
      g.IsDefaultSubGroup = true;
    } else if (tag == "incognito") {
      g.IsIncognito = true;
    } else if (tag == "member_add_mode") {
      g.MemberAddMode = group_content_text(child);
    } else if (tag == "suspended") {
      g.Suspended = true;
    } else {
      // An element this parser doesn't know is noted at debug level and skipped, so a new tag from
      // the server doesn't make the group unreadable.
      log().Debugf("Unknown element in group node %s: %s", g.JID.String(), child.String());
    }
    // Checked after the branch has read what it needs. The group keeps whatever was read from the
    // child.
    if (!childAG.OK()) log().Warnf("Possibly failed to parse %s element in group node: %+v", tag, childAG.Error());
  }
  // The result carries both the partly filled group and the error. Callers must test it before
  // use, as getGroupInfo and parseGroupCreate do.
  if (!ag.OK()) return Result<types::GroupInfo>(std::move(g), ag.Error());
  return g;
}

Result<types::GroupLinkTarget> parseGroupLinkTargetNode(const binary::Node& groupNode) {
  auto ag = groupNode.AttrGetter();
  types::GroupLinkTarget t;
  // A full "jid" is preferred. Only without one is "id" read and completed with the group server,
  // so "id" is required just in that case.
  auto [jid, hasJID] = ag.GetJID("jid", false);
  if (hasJID)
    t.JID = jid;
  else
    t.JID = types::NewJID(ag.String("id"), types::GroupChatServer());
  t.Name = ag.OptionalString("subject");
  t.NameSetAt = ag.OptionalUnixTime("s_t");
  t.IsDefaultSubGroup = groupNode.GetOptionalChildByTag({"default_sub_group"}).second;
  if (!ag.OK()) return Result<types::GroupLinkTarget>(std::move(t), ag.Error());
  return t;
}

// Reads the attributes directly instead of through a getter: a participant whose "jid" is missing
// or isn't an address is skipped and the list still succeeds. The members keep the order of the
// children.
std::pair<std::vector<types::JID>, std::vector<store::LIDMapping>> parseParticipantList(const binary::Node& node) {
  std::vector<types::JID> members;
  std::vector<store::LIDMapping> lids;
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "participant") continue;
    const auto* v = child.Attrs.find("jid");
    const types::JID* jid = v ? std::get_if<types::JID>(v) : nullptr;
    if (!jid) continue;
    members.push_back(*jid);
    auto jid_attr = [&](std::string_view key) -> const types::JID* {
      const auto* a = child.Attrs.find(key);
      const types::JID* j = a ? std::get_if<types::JID>(a) : nullptr;
      // An address without a server is treated as absent, so it can't end up in a mapping.
      return j && !j->Server.empty() ? j : nullptr;
    };
    // The pair is stored as LID first and phone second whichever of them was in "jid", so the
    // second branch swaps the order.
    if (jid->Server == types::LinkedIdServer()) {
      if (const auto* pn = jid_attr("phone_number")) lids.push_back(store::LIDMapping{*jid, *pn});
    } else if (jid->Server == types::PhoneServer()) {
      if (const auto* lid = jid_attr("lid")) lids.push_back(store::LIDMapping{*lid, *jid});
    }
  }
  return {std::move(members), std::move(lids)};
}

// ---- notifications --------------------------------------------------------------------

Result<groupNotificationResult> Client::parseGroupCreate(const binary::Node& node, const binary::Node& createNode) {
  auto [groupNode, found] = createNode.GetOptionalChildByTag({"group"});
  // A notification without the group element can't produce an event, so this fails before anything
  // is cached.
  if (!found) return Error::New("group create notification didn't contain group info");
  events::JoinedGroup evt;
  auto createAG = createNode.AttrGetter();
  evt.Reason = createAG.OptionalString("reason");
  evt.CreateKey = createAG.OptionalString("key");
  evt.Type = createAG.OptionalString("type");
  auto ag = node.AttrGetter();
  evt.Sender = group_optional_jid(ag, "participant");
  evt.SenderPN = group_optional_jid(ag, "participant_pn");
  evt.Notify = ag.OptionalString("notify");
  auto info = parseGroupNode(groupNode);
  if (!info) return Errorfv("failed to parse group info in create notification: %w", info.error());
  // The group element's own mode wins, and the notification's attribute only fills a gap. This has
  // to come before cacheGroupInfo, which copies the mode into the cached entry.
  if (info->AddressingMode.empty()) info->AddressingMode = ag.OptionalString("addressing_mode");
  // Assigns only the base part of the event, so the reason, key, type and sender set above are
  // kept.
  static_cast<types::GroupInfo&>(evt) = std::move(*info);
  // This path doesn't hold groupCacheLock, so the cache step has to take it. It reads evt and
  // therefore must run before evt is moved into the result.
  auto [lids, phones] = cacheGroupInfo(evt, true);
  return groupNotificationResult{events::Event(std::move(evt)), std::move(lids), std::move(phones)};
}

// Turns a notification into one event that may describe several changes, one per child. The first
// child that can't be read fails the whole notification, so the caller doesn't receive half an
// event. The cache isn't touched here.
Result<groupNotificationResult> Client::parseGroupChange(const binary::Node& node) {
  events::GroupInfo evt;
  auto ag = node.AttrGetter();
  evt.JID = ag.JID("from");
  evt.Notify = ag.OptionalString("notify");
  evt.Sender = group_optional_jid(ag, "participant");
  evt.SenderPN = group_optional_jid(ag, "participant_pn");
  evt.Timestamp = ag.UnixTime("t");
  // Checked before the children, because the group address and the timestamp apply to the whole
  // event and the topic branch reuses the timestamp.
  if (!ag.OK()) return Errorfv("group change doesn't contain required attributes: %w", ag.Error());
  std::vector<store::LIDMapping> lids;
  for (const auto& child : node.GetChildren()) {
    auto cag = child.AttrGetter();
    const std::string& tag = child.Tag;
    // The participant version ids are read for these four tags only, ahead of the branch that
    // reads the members.
    if (tag == "add" || tag == "remove" || tag == "promote" || tag == "demote") {
      evt.PrevParticipantVersionID = cag.OptionalString("prev_v_id");
      evt.ParticipantVersionID = cag.OptionalString("v_id");
    }
    if (tag == "add") {
      evt.JoinReason = cag.OptionalString("reason");
      std::tie(evt.Join, lids) = parseParticipantList(child);
    } else if (tag == "remove") {
      std::tie(evt.Leave, lids) = parseParticipantList(child);
    } else if (tag == "promote") {
      std::tie(evt.Promote, lids) = parseParticipantList(child);
    } else if (tag == "demote") {
      std::tie(evt.Demote, lids) = parseParticipantList(child);
    } else if (tag == "locked") {
      // The value is set both for locking and unlocking; left unset it means that the notification
      // didn't mention the lock.
      evt.Locked = types::GroupLocked{true};
    } else if (tag == "unlocked") {
      evt.Locked = types::GroupLocked{false};
    } else if (tag == "announcement" || tag == "not_announcement") {
      // One branch serves both tags: "announcement" gives true and "not_announcement" false, and
      // both need a "v_id".
      evt.Announce = types::GroupAnnounce{tag == "announcement", cag.String("v_id")};
    } else if (tag == "ephemeral") {
      evt.Ephemeral = types::GroupEphemeral{true, static_cast<uint32_t>(cag.Uint64("expiration"))};
    } else if (tag == "not_ephemeral") {
      // Switching the timer off is reported as a change with duration 0, which differs from
      // leaving Ephemeral unset.
      evt.Ephemeral = types::GroupEphemeral{false, 0};
    } else if (tag == "membership_approval_mode") {
      evt.MembershipApprovalMode = types::GroupMembershipApprovalMode{true};
    } else if (tag == "subject") {
      types::GroupName name;
      name.Name = cag.String("subject");
      name.NameSetAt = cag.UnixTime("s_t");
      name.NameSetBy = cag.OptionalJIDOrEmpty("s_o");
      name.NameSetByPN = cag.OptionalJIDOrEmpty("s_o_pn");
      evt.Name = std::move(name);
    } else if (tag == "description") {
      types::GroupTopic topic;
      // A deletion leaves the topic text empty and sets TopicDeleted, so it can be told apart from
      // a topic whose text happens to be empty.
      if (child.GetOptionalChildByTag({"delete"}).second) {
        topic.TopicDeleted = true;
      } else {
        auto [body, hasBody] = child.GetOptionalChildByTag({"body"});
        // The pointer is null when the body is missing as well as when it holds something other
        // than bytes, and both end in an error. parseGroupNode is more lenient and just leaves the
        // topic unset or empty.
        const auto* bytes = hasBody ? std::get_if<binary::Bytes>(&body.Content) : nullptr;
        if (!bytes) return Errorfv("group change description has unexpected body: %s", body.String());
        topic.Topic.assign(bytes->begin(), bytes->end());
      }
      topic.TopicID = cag.String("id");
      // Time and author come from the notification itself, whereas parseGroupNode reads them from
      // the description element.
      topic.TopicSetAt = evt.Timestamp;
      if (evt.Sender) topic.TopicSetBy = *evt.Sender;
      evt.Topic = std::move(topic);
    } else if (tag == "invite") {
      evt.NewInviteLink = types::service_constant(types::ServiceRole::GroupInviteLink) + cag.String("code");
    } else if (tag == "link" || tag == "unlink") {
      // The two tags share the group part and differ in their attributes: "link_type" for one,
      // "unlink_type" and "unlink_reason" for the other.
      const bool link = tag == "link";
      types::GroupLinkChange change;
      if (link) {
        change.Type = cag.String("link_type");
      } else {
        change.Type = cag.String("unlink_type");
        change.UnlinkReason = cag.String("unlink_reason");
      }
      auto [groupNode, hasGroup] = child.GetOptionalChildByTag({"group"});
      // Without the linked group the change has no subject, so it is an error, and the text says
      // which of the two directions failed.
      if (!hasGroup)
        return MakeElementMissingError(ElementMissingError{"group", link ? "group link" : "group unlink"});
      auto target = parseGroupLinkTargetNode(groupNode);
      if (!target)
        return Errorfv(link ? "failed to parse group link node in group change: %w"
                            : "failed to parse group unlink node in group change: %w",
                       target.error());
      change.Group = std::move(*target);
      if (link)
        evt.Link = std::move(change);
      else
        evt.Unlink = std::move(change);
    } else if (tag == "delete") {
      evt.Delete = types::GroupDelete{true, cag.OptionalString("reason")};
    } else if (tag == "suspended") {
      evt.Suspended = true;
    } else if (tag == "unsuspended") {
      evt.Unsuspended = true;
    } else {
      // Kept as raw nodes in the event, so an unknown change reaches the receiver and doesn't fail
      // the notification.
      evt.UnknownChanges.push_back(child);
    }
    // Catches required attributes that the branch above found missing, for example a "subject"
    // change without its "subject" attribute.
    if (!cag.OK()) return Errorfv("group change %s element doesn't contain required attributes: %w", tag, cag.Error());
  }
  // The last member is empty because change notifications don't collect redacted phones; only the
  // create path does.
  return groupNotificationResult{events::Event(std::move(evt)), std::move(lids), {}};
}

void Client::updateGroupParticipantCache(const events::GroupInfo& evt) {
  // Promotions and demotions don't alter who is in the group, so they return without taking the
  // lock.
  if (evt.Join.empty() && evt.Leave.empty()) return;
  std::lock_guard lk(groupCacheLock);
  auto it = groupCache.find(evt.JID);
  // A group that isn't cached is left alone. Adding an entry with just the joined members would
  // look like a complete list to getCachedGroupData, which queries the server only when there is
  // no entry.
  if (it == groupCache.end()) return;
  auto& members = it->second->Members;
  // Joins are applied before leaves, so an address in both lists ends up removed. A member already
  // present isn't added twice, which makes a repeated notification harmless.
  for (const auto& j : evt.Join)
    if (std::find(members.begin(), members.end(), j) == members.end()) members.push_back(j);
  for (const auto& l : evt.Leave) {
    auto m = std::find(members.begin(), members.end(), l);
    if (m == members.end()) continue;
    *m = members.back();
    // Removal copies the last member over the leaving one and drops the tail, so nothing is
    // shifted but the order changes: taking A out of [A, B, C] leaves [C, B].
    members.pop_back();
  }
}

Result<groupNotificationResult> Client::parseGroupNotification(const binary::Node& node) {
  auto children = node.GetChildren();
  // "create" is handled as a creation only when it is the sole child. Next to other children it
  // goes through parseGroupChange and lands among the unknown changes.
  if (children.size() == 1 && children[0].Tag == "create") return parseGroupCreate(node, children[0]);
  auto res = parseGroupChange(node);
  if (!res) return res;
  // Runs only after the whole notification was parsed, so a failed one leaves the cached members
  // as they were.
  if (const auto* evt = res->Event.As<events::GroupInfo>()) updateGroupParticipantCache(*evt);
  return res;
}

}  // namespace tobrin
