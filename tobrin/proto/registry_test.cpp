// Every schema file is registered under its path, with every type under its
// full name, and holds the number of messages, enums and fields its schema has.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tobrin/proto/proto.h"

namespace tobrin::proto {
namespace {

namespace gp = google::protobuf;

struct Expected {
  const char* file;
  const char* package;
  int messages, enums, fields;
};

// Counts include nested types.
const Expected SCHEMAS[] = {
    {"waAdv/WAAdv.proto", "WAAdv", 5, 1, 20},
    {"waAea/WAWebProtobufsAea.proto", "WAWebProtobufsAea", 1, 1, 1},
    {"waCompanionReg/WACompanionReg.proto", "WACompanionReg", 10, 1, 52},
    {"waServerSync/WAWebProtobufsServerSync.proto", "WAWebProtobufsServerSync", 14, 1, 38},
    {"waDeviceCapabilities/WAWebProtobufsDeviceCapabilities.proto", "WAWebProtobufsDeviceCapabilities", 10, 4, 28},
    {"waUserPassword/WAWebProtobufsUserPassword.proto", "WAWebProtobufsUserPassword", 3, 2, 8},
    {"waChatLockSettings/WAWebProtobufsChatLockSettings.proto", "WAWebProtobufsChatLockSettings", 1, 0, 2},
    {"waVnameCert/WAWebProtobufsVnameCert.proto", "WAWebProtobufsVnameCert", 6, 5, 26},
    {"waWa6/WAWebProtobufsWa6.proto", "WAWebProtobufsWa6", 12, 13, 113},
    {"waCert/WACert.proto", "WACert", 5, 0, 16},
    {"waSyncAction/WAWebProtobufSyncAction.proto", "WAWebProtobufSyncAction", 103, 29, 380},
    {"waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.proto", "WAWebProtobufsSyncdSnapshotRecovery", 3, 0, 8},
    {"waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.proto", "WAWebProtobufLidMigrationSyncPayload", 2, 0, 5},
    {"waHistorySync/WAWebProtobufsHistorySync.proto", "WAWebProtobufsHistorySync", 18, 8, 164},
    {"waMultiDevice/WAMultiDevice.proto", "WAMultiDevice", 11, 0, 17},
    {"waWeb/WAWebProtobufsWeb.proto", "WAWebProtobufsWeb", 31, 10, 216},
    {"waMsgTransport/WAMsgTransport.proto", "WAMsgTransport", 11, 1, 30},
    {"waMsgApplication/WAMsgApplication.proto", "WAMsgApplication", 10, 2, 40},
    {"waConsumerApplication/WAConsumerApplication.proto", "WAConsumerApplication", 33, 3, 98},
    {"waMediaTransport/WAMediaTransport.proto", "WAMediaTransport", 25, 4, 86},
    {"waArmadilloXMA/WAArmadilloXMA.proto", "WAArmadilloXMA", 2, 5, 35},
    {"waArmadilloApplication/WAArmadilloApplication.proto", "WAArmadilloApplication", 33, 8, 92},
    {"instamadilloTransportPayload/InstamadilloTransportPayload.proto", "InstamadilloTransportPayload", 2, 1, 9},
    {"instamadilloAddMessage/InstamadilloAddMessage.proto", "InstamadilloAddMessage", 11, 1, 31},
    {"instamadilloDeleteMessage/InstamadilloDeleteMessage.proto", "InstamadilloDeleteMessage", 1, 0, 1},
    {"instamadilloSupplementMessage/InstamadilloSupplementMessage.proto", "InstamadilloSupplementMessage", 8, 0, 28},
    {"instamadilloCoreTypeActionLog/InstamadilloCoreTypeActionLog.proto", "InstamadilloCoreTypeActionLog", 2, 0, 2},
    {"instamadilloCoreTypeAdminMessage/InstamadilloCoreTypeAdminMessage.proto", "InstamadilloCoreTypeAdminMessage", 2, 1, 3},
    {"instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto", "InstamadilloCoreTypeMedia", 11, 3, 52},
    {"instamadilloCoreTypeCollection/InstamadilloCoreTypeCollection.proto", "InstamadilloCoreTypeCollection", 1, 0, 2},
    {"instamadilloCoreTypeLink/InstamadilloCoreTypeLink.proto", "InstamadilloCoreTypeLink", 3, 0, 13},
    {"instamadilloCoreTypeText/InstamadilloCoreTypeText.proto", "InstamadilloCoreTypeText", 5, 1, 18},
    {"instamadilloXmaContentRef/InstamadilloXmaContentRef.proto", "InstamadilloXmaContentRef", 13, 3, 31},
    {"waCommon/WACommon.proto", "WACommon", 7, 4, 26},
    {"waMmsRetry/WAMmsRetry.proto", "WAMmsRetry", 2, 1, 5},
    {"waStatusAttributions/WAStatusAttributions.proto", "WAStatusAttributions", 8, 5, 27},
    {"waAICommonDeprecated/WAAICommonDeprecated.proto", "WAAICommonDeprecated", 16, 6, 60},
    {"waAICommon/WAWebProtobufsAICommon.proto", "WAWebProtobufsAICommon", 83, 34, 279},
    {"waE2E/WAWebProtobufsE2E.proto", "WAWebProtobufsE2E", 234, 83, 1326},
};

struct Counts {
  int messages = 0, enums = 0, fields = 0;
};

void count(const gp::Descriptor* d, Counts& c) {
  ++c.messages;
  c.enums += d->enum_type_count();
  c.fields += d->field_count();
  EXPECT_EQ(pool().FindMessageTypeByName(d->full_name()), d) << d->full_name();
  EXPECT_NE(gp::MessageFactory::generated_factory()->GetPrototype(d), nullptr) << d->full_name();
  for (int i = 0; i < d->enum_type_count(); ++i)
    EXPECT_EQ(pool().FindEnumTypeByName(d->enum_type(i)->full_name()), d->enum_type(i));
  for (int i = 0; i < d->nested_type_count(); ++i) count(d->nested_type(i), c);
}

TEST(SchemaRegistry, EveryPackageIsRegisteredWithItsTypes) {
  for (const Expected& e : SCHEMAS) {
    SCOPED_TRACE(e.file);
    const gp::FileDescriptor* f = pool().FindFileByName(e.file);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), e.package);
    EXPECT_EQ(f->syntax(), gp::FileDescriptor::SYNTAX_PROTO2);
    Counts c;
    c.enums = f->enum_type_count();
    for (int i = 0; i < f->enum_type_count(); ++i)
      EXPECT_EQ(pool().FindEnumTypeByName(f->enum_type(i)->full_name()), f->enum_type(i));
    for (int i = 0; i < f->message_type_count(); ++i) count(f->message_type(i), c);
    EXPECT_EQ(c.messages, e.messages);
    EXPECT_EQ(c.enums, e.enums);
    EXPECT_EQ(c.fields, e.fields);
    EXPECT_EQ(f->extension_count(), 0);
    EXPECT_EQ(f->service_count(), 0);
  }
}

TEST(SchemaRegistry, EverySchemaFileInTheSourceTreeIsRegistered) {
  size_t files = 0;
  for (const auto& dir : std::filesystem::directory_iterator(TOBRIN_PROTO_ROOT)) {
    if (!dir.is_directory()) continue;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
      if (f.path().extension() != ".proto") continue;
      const std::string rel = dir.path().filename().string() + "/" + f.path().filename().string();
      EXPECT_NE(pool().FindFileByName(rel), nullptr) << rel;
      EXPECT_TRUE(std::any_of(std::begin(SCHEMAS), std::end(SCHEMAS),
                              [&](const Expected& e) { return e.file == rel; })) << rel;
      ++files;
    }
  }
  EXPECT_EQ(files, std::size(SCHEMAS));
}

TEST(SchemaRegistry, EveryEnumTypedFieldNamesARegisteredEnum) {
  int with_enum = 0;
  for (const Expected& e : SCHEMAS) {
    const gp::FileDescriptor* f = pool().FindFileByName(e.file);
    ASSERT_NE(f, nullptr);
    std::vector<const gp::Descriptor*> todo;
    for (int i = 0; i < f->message_type_count(); ++i) todo.push_back(f->message_type(i));
    while (!todo.empty()) {
      const gp::Descriptor* d = todo.back();
      todo.pop_back();
      for (int i = 0; i < d->nested_type_count(); ++i) todo.push_back(d->nested_type(i));
      for (int i = 0; i < d->field_count(); ++i) {
        // Enum numbers travel in int32 fields so undeclared numbers stay put.
        EXPECT_NE(d->field(i)->type(), gp::FieldDescriptor::TYPE_ENUM) << d->field(i)->full_name();
        if (const gp::EnumDescriptor* en = enum_of(d->field(i))) {
          EXPECT_EQ(d->field(i)->type(), gp::FieldDescriptor::TYPE_INT32);
          if (!d->field(i)->is_repeated()) {
            EXPECT_EQ(d->field(i)->default_value_int32(), en->value(0)->number()) << d->field(i)->full_name();
          }
          ++with_enum;
        }
      }
    }
  }
  EXPECT_GT(with_enum, 300);
}

// Every file's imports, in the order its schema gives them (the layer's own
// option file aside); a file registers after each of them.
const std::pair<const char*, std::vector<const char*>> IMPORTS[] = {
    {"waE2E/WAWebProtobufsE2E.proto",
     {"waAICommon/WAWebProtobufsAICommon.proto", "waAICommonDeprecated/WAAICommonDeprecated.proto", "waAdv/WAAdv.proto",
      "waAea/WAWebProtobufsAea.proto", "waCompanionReg/WACompanionReg.proto", "waMmsRetry/WAMmsRetry.proto",
      "waCommon/WACommon.proto", "waServerSync/WAWebProtobufsServerSync.proto",
      "waStatusAttributions/WAStatusAttributions.proto"}},
    {"waAICommon/WAWebProtobufsAICommon.proto", {"waCommon/WACommon.proto"}},
    {"waHistorySync/WAWebProtobufsHistorySync.proto",
     {"waSyncAction/WAWebProtobufSyncAction.proto", "waChatLockSettings/WAWebProtobufsChatLockSettings.proto",
      "waE2E/WAWebProtobufsE2E.proto", "waCommon/WACommon.proto", "waWeb/WAWebProtobufsWeb.proto"}},
    {"waSyncAction/WAWebProtobufSyncAction.proto",
     {"waChatLockSettings/WAWebProtobufsChatLockSettings.proto",
      "waDeviceCapabilities/WAWebProtobufsDeviceCapabilities.proto", "waCommon/WACommon.proto"}},
    {"waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.proto", {"waSyncAction/WAWebProtobufSyncAction.proto"}},
    {"waChatLockSettings/WAWebProtobufsChatLockSettings.proto", {"waUserPassword/WAWebProtobufsUserPassword.proto"}},
    {"waWeb/WAWebProtobufsWeb.proto", {"waE2E/WAWebProtobufsE2E.proto", "waCommon/WACommon.proto"}},
    {"waMsgTransport/WAMsgTransport.proto", {"waCommon/WACommon.proto"}},
    {"waMsgApplication/WAMsgApplication.proto", {"waCommon/WACommon.proto"}},
    {"waConsumerApplication/WAConsumerApplication.proto", {"waCommon/WACommon.proto"}},
    {"waMediaTransport/WAMediaTransport.proto", {"waCommon/WACommon.proto"}},
    {"waArmadilloXMA/WAArmadilloXMA.proto", {"waCommon/WACommon.proto"}},
    {"waArmadilloApplication/WAArmadilloApplication.proto",
     {"waArmadilloXMA/WAArmadilloXMA.proto", "waCommon/WACommon.proto"}},
    {"instamadilloTransportPayload/InstamadilloTransportPayload.proto",
     {"instamadilloAddMessage/InstamadilloAddMessage.proto", "instamadilloDeleteMessage/InstamadilloDeleteMessage.proto",
      "instamadilloSupplementMessage/InstamadilloSupplementMessage.proto"}},
    {"instamadilloAddMessage/InstamadilloAddMessage.proto",
     {"instamadilloCoreTypeActionLog/InstamadilloCoreTypeActionLog.proto",
      "instamadilloCoreTypeAdminMessage/InstamadilloCoreTypeAdminMessage.proto",
      "instamadilloCoreTypeCollection/InstamadilloCoreTypeCollection.proto",
      "instamadilloCoreTypeLink/InstamadilloCoreTypeLink.proto",
      "instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto",
      "instamadilloCoreTypeText/InstamadilloCoreTypeText.proto",
      "instamadilloXmaContentRef/InstamadilloXmaContentRef.proto"}},
    {"instamadilloSupplementMessage/InstamadilloSupplementMessage.proto",
     {"instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto"}},
    {"instamadilloCoreTypeCollection/InstamadilloCoreTypeCollection.proto",
     {"instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto"}},
    {"instamadilloCoreTypeLink/InstamadilloCoreTypeLink.proto",
     {"instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto"}},
    {"instamadilloCoreTypeText/InstamadilloCoreTypeText.proto",
     {"instamadilloCoreTypeMedia/InstamadilloCoreTypeMedia.proto"}},
};

TEST(SchemaRegistry, EveryFileImportsWhatItsSchemaGivesInThatOrder) {
  for (const Expected& e : SCHEMAS) {
    SCOPED_TRACE(e.file);
    const gp::FileDescriptor* f = pool().FindFileByName(e.file);
    ASSERT_NE(f, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < f->dependency_count(); ++i)
      if (f->dependency(i)->name() != "schema_options.proto") got.push_back(f->dependency(i)->name());
    std::vector<std::string> want;
    for (const auto& [file, deps] : IMPORTS)
      if (std::string(file) == e.file) want.assign(deps.begin(), deps.end());
    EXPECT_EQ(got, want);
  }
  // Every file of the table is a schema file.
  for (const auto& [file, deps] : IMPORTS)
    EXPECT_TRUE(std::any_of(std::begin(SCHEMAS), std::end(SCHEMAS),
                            [&](const Expected& e) { return std::string(e.file) == file; })) << file;
}

// One line per field, files in the order of SCHEMAS, types flattened in
// declaration order: full name, number, label, type (message and enum fields
// with the type they carry), oneof and packed where they apply.
std::string field_line(const gp::FieldDescriptor* f) {
  static const char* const LABELS[] = {"", "optional", "required", "repeated"};
  std::string line = f->full_name() + " " + std::to_string(f->number()) + " " + LABELS[f->label()] + " " + f->type_name();
  if (f->message_type()) line += " " + f->message_type()->full_name();
  if (f->enum_type()) line += " " + f->enum_type()->full_name();
  if (const gp::EnumDescriptor* e = enum_of(f)) line += " enum " + e->full_name();
  if (f->real_containing_oneof()) line += " oneof " + f->real_containing_oneof()->name();
  if (f->is_packed()) line += " packed";
  return line;
}

void field_lines(const gp::Descriptor* d, std::vector<std::string>& out) {
  for (int i = 0; i < d->field_count(); ++i) out.push_back(field_line(d->field(i)));
  for (int i = 0; i < d->nested_type_count(); ++i) field_lines(d->nested_type(i), out);
}

TEST(SchemaRegistry, EveryFieldHasTheNumberTypeAndLabelOfTheTable) {
  std::vector<std::string> got;
  for (const Expected& e : SCHEMAS) {
    const gp::FileDescriptor* f = pool().FindFileByName(e.file);
    ASSERT_NE(f, nullptr) << e.file;
    for (int i = 0; i < f->message_type_count(); ++i) field_lines(f->message_type(i), got);
  }
  std::ifstream in(TOBRIN_SCHEMA_FIELD_TABLE);
  ASSERT_TRUE(in.good()) << TOBRIN_SCHEMA_FIELD_TABLE;
  std::vector<std::string> want;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') want.push_back(line);
  EXPECT_EQ(want.size(), 3388u);
  // Report each difference by itself rather than one wall of text.
  size_t shown = 0;
  for (size_t i = 0; i < std::max(got.size(), want.size()) && shown < 20; ++i) {
    const std::string g = i < got.size() ? got[i] : "(none)", w = i < want.size() ? want[i] : "(none)";
    if (g != w) {
      ADD_FAILURE() << "field " << i << ": schema has\n  " << g << "\ntable has\n  " << w;
      ++shown;
    }
  }
  EXPECT_EQ(got.size(), want.size());
}

std::string gunzip(std::string_view in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

TEST(SchemaRegistry, DescriptorsForOlderCallersAreTheFileGzippedWithAnIndexPath) {
  struct Case {
    const char* type;
    bool is_enum;
    std::vector<int> path;
    const char* file;
  };
  const Case cases[] = {
      {"WACompanionReg.DeviceProps.AppVersion", false, {0, 1}, "waCompanionReg/WACompanionReg.proto"},
      {"WACommon.MessageKey", false, {0}, "waCommon/WACommon.proto"},
      {"WACommon.Command", false, {1}, "waCommon/WACommon.proto"},
      {"WACommon.Command.CommandType", true, {1, 0}, "waCommon/WACommon.proto"},
      {"WACommon.FutureProofBehavior", true, {0}, "waCommon/WACommon.proto"},
      {"WAAdv.ADVEncryptionType", true, {0}, "waAdv/WAAdv.proto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    DescriptorPath d = c.is_enum ? EnumDescriptor(pool().FindEnumTypeByName(c.type))
                                 : Descriptor(pool().FindMessageTypeByName(c.type));
    EXPECT_EQ(d.path, c.path);
    gp::FileDescriptorProto fdp;
    ASSERT_TRUE(fdp.ParseFromString(gunzip(d.gzip)));
    EXPECT_EQ(fdp.name(), c.file);
    gp::FileDescriptorProto registered;
    pool().FindFileByName(c.file)->CopyTo(&registered);
    EXPECT_EQ(fdp.SerializeAsString(), registered.SerializeAsString());
  }
  // Made once: every request, from any thread, gets the same bytes.
  const gp::Descriptor* key = pool().FindMessageTypeByName("WACommon.MessageKey");
  std::vector<const char*> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = Descriptor(key).gzip.data(); });
  for (auto& t : threads) t.join();
  for (const char* p : seen) EXPECT_EQ(p, Descriptor(key).gzip.data());
  EXPECT_EQ(EnumDescriptor(pool().FindEnumTypeByName("WACommon.Command.CommandType")).gzip.data(), seen[0]);
}

}  // namespace
}  // namespace tobrin::proto
