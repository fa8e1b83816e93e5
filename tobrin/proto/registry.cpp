// Registration of every schema file and the layer's read-only tables.
#include "proto_internal.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_message_reflection.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <mutex>

#include "schema_options.pb.h"

// The descriptor table of each schema file. Naming them here keeps every file
// linked in (a static library would otherwise drop the unreferenced ones) and
// lets registration be forced before any lookup by name.
#define TOBRIN_SCHEMA_FILES(X) \
  X(descriptor_table_instamadilloAddMessage_2fInstamadilloAddMessage_2eproto) \
  X(descriptor_table_instamadilloCoreTypeActionLog_2fInstamadilloCoreTypeActionLog_2eproto) \
  X(descriptor_table_instamadilloCoreTypeAdminMessage_2fInstamadilloCoreTypeAdminMessage_2eproto) \
  X(descriptor_table_instamadilloCoreTypeCollection_2fInstamadilloCoreTypeCollection_2eproto) \
  X(descriptor_table_instamadilloCoreTypeLink_2fInstamadilloCoreTypeLink_2eproto) \
  X(descriptor_table_instamadilloCoreTypeMedia_2fInstamadilloCoreTypeMedia_2eproto) \
  X(descriptor_table_instamadilloCoreTypeText_2fInstamadilloCoreTypeText_2eproto) \
  X(descriptor_table_instamadilloDeleteMessage_2fInstamadilloDeleteMessage_2eproto) \
  X(descriptor_table_instamadilloSupplementMessage_2fInstamadilloSupplementMessage_2eproto) \
  X(descriptor_table_instamadilloTransportPayload_2fInstamadilloTransportPayload_2eproto) \
  X(descriptor_table_instamadilloXmaContentRef_2fInstamadilloXmaContentRef_2eproto) \
  X(descriptor_table_waAICommon_2fWAWebProtobufsAICommon_2eproto) \
  X(descriptor_table_waAICommonDeprecated_2fWAAICommonDeprecated_2eproto) \
  X(descriptor_table_waAdv_2fWAAdv_2eproto) \
  X(descriptor_table_waAea_2fWAWebProtobufsAea_2eproto) \
  X(descriptor_table_waArmadilloApplication_2fWAArmadilloApplication_2eproto) \
  X(descriptor_table_waArmadilloXMA_2fWAArmadilloXMA_2eproto) \
  X(descriptor_table_waCert_2fWACert_2eproto) \
  X(descriptor_table_waChatLockSettings_2fWAWebProtobufsChatLockSettings_2eproto) \
  X(descriptor_table_waCommon_2fWACommon_2eproto) \
  X(descriptor_table_waCompanionReg_2fWACompanionReg_2eproto) \
  X(descriptor_table_waConsumerApplication_2fWAConsumerApplication_2eproto) \
  X(descriptor_table_waDeviceCapabilities_2fWAWebProtobufsDeviceCapabilities_2eproto) \
  X(descriptor_table_waE2E_2fWAWebProtobufsE2E_2eproto) \
  X(descriptor_table_waHistorySync_2fWAWebProtobufsHistorySync_2eproto) \
  X(descriptor_table_waLidMigrationSyncPayload_2fWAWebProtobufLidMigrationSyncPayload_2eproto) \
  X(descriptor_table_waMediaTransport_2fWAMediaTransport_2eproto) \
  X(descriptor_table_waMmsRetry_2fWAMmsRetry_2eproto) \
  X(descriptor_table_waMsgApplication_2fWAMsgApplication_2eproto) \
  X(descriptor_table_waMsgTransport_2fWAMsgTransport_2eproto) \
  X(descriptor_table_waMultiDevice_2fWAMultiDevice_2eproto) \
  X(descriptor_table_waServerSync_2fWAWebProtobufsServerSync_2eproto) \
  X(descriptor_table_waStatusAttributions_2fWAStatusAttributions_2eproto) \
  X(descriptor_table_waSyncAction_2fWAWebProtobufSyncAction_2eproto) \
  X(descriptor_table_waSyncdSnapshotRecovery_2fWAWebProtobufsSyncdSnapshotRecovery_2eproto) \
  X(descriptor_table_waUserPassword_2fWAWebProtobufsUserPassword_2eproto) \
  X(descriptor_table_waVnameCert_2fWAWebProtobufsVnameCert_2eproto) \
  X(descriptor_table_waWa6_2fWAWebProtobufsWa6_2eproto) \
  X(descriptor_table_waWeb_2fWAWebProtobufsWeb_2eproto) \

#define TOBRIN_DECLARE(t) extern const ::google::protobuf::internal::DescriptorTable t;
TOBRIN_SCHEMA_FILES(TOBRIN_DECLARE)
#undef TOBRIN_DECLARE

namespace tobrin::proto {
namespace {

namespace gp = google::protobuf;

// Packages whose encoding writes the fields outside oneofs first and then the
// set member of each oneof; the other packages write ascending field numbers.
constexpr std::string_view ONEOF_LAST_PACKAGES[] = {
    "WACommon", "WAMmsRetry", "WAStatusAttributions", "WAAICommonDeprecated",
    "WAWebProtobufsAICommon", "WAWebProtobufsE2E",
};

bool oneof_last_package(const gp::Descriptor* d) {
  return std::find(std::begin(ONEOF_LAST_PACKAGES), std::end(ONEOF_LAST_PACKAGES),
                   d->file()->package()) != std::end(ONEOF_LAST_PACKAGES);
}

std::vector<const gp::FieldDescriptor*> by_number(const gp::Descriptor* d) {
  std::vector<const gp::FieldDescriptor*> v;
  for (int i = 0; i < d->field_count(); ++i) v.push_back(d->field(i));
  std::sort(v.begin(), v.end(), [](auto a, auto b) { return a->number() < b->number(); });
  return v;
}

std::vector<const gp::FieldDescriptor*> oneof_last_order(const gp::Descriptor* d) {
  std::vector<const gp::FieldDescriptor*> v;
  for (auto f : by_number(d))
    if (!f->real_containing_oneof()) v.push_back(f);
  for (int o = 0; o < d->oneof_decl_count(); ++o) {
    std::vector<const gp::FieldDescriptor*> members;
    for (int i = 0; i < d->oneof_decl(o)->field_count(); ++i) members.push_back(d->oneof_decl(o)->field(i));
    std::sort(members.begin(), members.end(), [](auto a, auto b) { return a->number() < b->number(); });
    v.insert(v.end(), members.begin(), members.end());
  }
  return v;
}

void collect(const gp::Descriptor* d, std::vector<const gp::Descriptor*>& out) {
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); ++i) collect(d->nested_type(i), out);
}

Tables* build() {
  gp::SetLogHandler(nullptr);  // the runtime's own messages stay off standard error
  auto* t = new Tables;
#define TOBRIN_ASSIGN(tbl) \
  ::google::protobuf::internal::AssignDescriptors(&tbl); \
  t->files.push_back(gp::DescriptorPool::generated_pool()->FindFileByName(tbl.filename));
  TOBRIN_SCHEMA_FILES(TOBRIN_ASSIGN)
#undef TOBRIN_ASSIGN
  std::vector<const gp::Descriptor*> all;
  for (auto* f : t->files)
    for (int i = 0; i < f->message_type_count(); ++i) collect(f->message_type(i), all);
  for (auto* d : all) {
    for (int i = 0; i < d->field_count(); ++i) {
      const gp::FieldDescriptor* f = d->field(i);
      if (!f->options().HasExtension(tobrin::schema::enum_type)) continue;
      const std::string& name = f->options().GetExtension(tobrin::schema::enum_type);
      if (auto* e = gp::DescriptorPool::generated_pool()->FindEnumTypeByName(name)) t->enum_fields[f] = e;
    }
    // Types whose fields can differ from ascending order on the wire.
    if (!oneof_last_package(d)) continue;
    auto a = by_number(d), b = oneof_last_order(d);
    if (a != b) t->reordered[d] = std::move(b);
  }
  // A type needs the reflective writer when a reordered type is reachable
  // from it; everything else is written by the generated serializer.
  for (auto& [d, order] : t->reordered) t->custom[d] = order;
  for (bool grew = true; grew;) {
    grew = false;
    for (auto* d : all) {
      if (t->custom.count(d)) continue;
      for (int i = 0; i < d->field_count(); ++i) {
        auto* mt = d->field(i)->message_type();
        if (mt && t->custom.count(mt)) {
          t->custom[d] = by_number(d);
          grew = true;
          break;
        }
      }
    }
  }
  for (auto& [d, order] : t->custom) {
    Layout& l = t->layouts[d];
    l.reorder = t->reordered.count(d) != 0;
    int max = 0;
    for (int i = 0; i < d->field_count(); ++i) max = std::max(max, d->field(i)->number());
    l.by_number.resize(size_t(max) + 1);
    for (int i = 0; i < d->field_count(); ++i) {
      const gp::FieldDescriptor* f = d->field(i);
      FieldSlot& s = l.by_number[size_t(f->number())];
      s.key = f->real_containing_oneof() ? f->real_containing_oneof()->index() + 1 : 0;
      if (f->message_type() && t->custom.count(f->message_type())) s.descend = f->message_type();
    }
  }
  return t;
}

}  // namespace

const Tables& tables() {
  static const Tables* t = build();
  return *t;
}

void register_all() { (void)tables(); }

const gp::DescriptorPool& pool() {
  register_all();
  return *gp::DescriptorPool::generated_pool();
}

const gp::EnumDescriptor* enum_of(const gp::FieldDescriptor* field) {
  const auto& m = tables().enum_fields;
  auto it = m.find(field);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace tobrin::proto
