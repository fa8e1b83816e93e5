// Registration of the schema files and the layer's read-only tables, per file on first use.
#include "proto_internal.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_message_reflection.h>
#include <google/protobuf/stubs/logging.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "schema_options.pb.h"

// The descriptor table of each schema file, listed at configure time from the
// same glob that feeds protoc. Naming them here keeps every file linked in (a
// static library would otherwise drop the unreferenced ones) and lets
// registration be forced before any lookup by name.
#include "schema_files.inc"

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

// The serialized descriptor of each schema file as protoc wrote it, and its
// gzip form, made on the first request.
struct FileBytes {
  std::string_view serialized;
  std::once_flag once;
  std::string gzip;
};

std::unordered_map<std::string, FileBytes>& file_bytes() {
  static auto* m = [] {
    auto* fb = new std::unordered_map<std::string, FileBytes>;
#define TOBRIN_BYTES(tbl) (*fb)[tbl.filename].serialized = std::string_view(tbl.descriptor, size_t(tbl.size));
    TOBRIN_SCHEMA_FILES(TOBRIN_BYTES)
#undef TOBRIN_BYTES
    return fb;
  }();
  return *m;
}

std::string gzip(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("tobrin::proto: gzip unavailable");
  std::string out(deflateBound(&zs, uLong(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("tobrin::proto: gzip failed");
  return out;
}

std::string_view gzip_of(const gp::FileDescriptor* file) {
  auto it = file_bytes().find(file->name());
  if (it == file_bytes().end()) throw std::out_of_range("not a schema file: " + file->name());
  FileBytes& fb = it->second;
  std::call_once(fb.once, [&] { fb.gzip = gzip(fb.serialized); });
  return fb.gzip;
}

// The tables of one schema file, built on the first lookup of one of its
// types (after those of the files it imports): a run that encodes a few
// handshake records never builds the descriptors of the message schemas.
struct FileSlot {
  const ::google::protobuf::internal::DescriptorTable* table = nullptr;
  std::once_flag once;
  Tables t;
};

std::unordered_map<std::string_view, FileSlot>& slots() {
  static auto* m = [] {
    auto* s = new std::unordered_map<std::string_view, FileSlot>;
#define TOBRIN_SLOT(tbl) (*s)[std::string_view(tbl.filename)].table = &tbl;
    TOBRIN_SCHEMA_FILES(TOBRIN_SLOT)
#undef TOBRIN_SLOT
    return s;
  }();
  return *m;
}

void build(FileSlot& slot);

void ensure(FileSlot& slot) { std::call_once(slot.once, build, std::ref(slot)); }

// A few of the last answers of a lookup on this thread, by key address: walks
// ask for the same types level after level, and the decode of a nested
// payload alternates among the few files of its layers.
// Descriptors lie in arrays of a large stride, so the address is mixed
// before it picks an entry.
template <class K, class V, unsigned Bits>
struct RecentCache {
  struct Entry {
    const K* key = nullptr;
    V* value = nullptr;
  };
  Entry entries[1u << Bits];
  Entry& at(const K* key) {
    return entries[(uint64_t(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ull) >> (64 - Bits)];
  }
};

// The built slot of a file, or nullptr for a file outside the schemas.
FileSlot* slot_of(const gp::FileDescriptor* file) {
  thread_local RecentCache<gp::FileDescriptor, FileSlot, 3> recent;
  auto& e = recent.at(file);
  if (e.key == file) return e.value;
  auto& m = slots();
  auto it = m.find(std::string_view(file->name()));
  FileSlot* s = it == m.end() ? nullptr : &it->second;
  if (s) ensure(*s);
  e = {file, s};
  return s;
}

void build(FileSlot& slot) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { gp::SetLogHandler(nullptr); });  // the runtime's own messages stay off standard error
  ::google::protobuf::internal::AssignDescriptors(slot.table);
  const gp::FileDescriptor* file = gp::DescriptorPool::generated_pool()->FindFileByName(slot.table->filename);
  // The imported files first: a type's fields name types of its own file or of those.
  for (int i = 0; i < file->dependency_count(); ++i) (void)slot_of(file->dependency(i));
  Tables* t = &slot.t;
  // The tables of the file that declares `d`: this one (being built) or an import (built).
  auto tables_of = [&](const gp::Descriptor* d) -> Tables* {
    if (d->file() == file) return t;
    FileSlot* s = slot_of(d->file());
    return s ? &s->t : nullptr;
  };
  std::vector<const gp::Descriptor*> all;
  for (int i = 0; i < file->message_type_count(); ++i) collect(file->message_type(i), all);
  for (auto* d : all) {
    Reader& rd = t->readers[d];
    rd.type = d;
    int top = 0;
    for (int i = 0; i < d->field_count(); ++i) top = std::max(top, d->field(i)->number());
    rd.dense = top <= 4096;
    rd.slots.resize(rd.dense ? size_t(top) + 1 : size_t(d->field_count()));
    auto& mf = t->message_fields[d];
    for (int i = 0; i < d->field_count(); ++i) {
      const gp::FieldDescriptor* f = d->field(i);
      if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) mf.push_back(f);
      if (!f->options().HasExtension(tobrin::schema::enum_type)) continue;
      const std::string& name = f->options().GetExtension(tobrin::schema::enum_type);
      if (auto* e = gp::DescriptorPool::generated_pool()->FindEnumTypeByName(name)) t->enum_fields[f] = e;
    }
    // Types whose fields can differ from ascending order on the wire.
    if (!oneof_last_package(d)) continue;
    auto a = by_number(d), b = oneof_last_order(d);
    if (a != b) t->reordered[d] = std::move(b);
  }
  for (auto& [d, rd] : t->readers) {
    for (int i = 0; i < d->field_count(); ++i) {
      const gp::FieldDescriptor* f = d->field(i);
      Reader::Slot& sl = rd.slots[rd.dense ? size_t(f->number()) : size_t(i)];
      sl.field = f;
      sl.wire = int8_t(wire_type_of(f));
      sl.packed_too = f->is_repeated() && f->is_packable();
      sl.message = f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE;
      if (const gp::Descriptor* mt = f->message_type()) {
        if (Tables* of = tables_of(mt)) {
          auto it = of->readers.find(mt);
          if (it != of->readers.end()) sl.child = &it->second;
        }
      }
    }
  }
  // A type needs the reflective writer when a reordered type is reachable
  // from it; everything else is written by the generated serializer.
  auto custom = [&](const gp::Descriptor* d) {
    Tables* of = tables_of(d);
    return of && of->custom.count(d) != 0;
  };
  for (auto& [d, order] : t->reordered) t->custom.insert(d);
  for (bool grew = true; grew;) {
    grew = false;
    for (auto* d : all) {
      if (t->custom.count(d)) continue;
      for (int i = 0; i < d->field_count(); ++i) {
        auto* mt = d->field(i)->message_type();
        if (mt && custom(mt)) {
          t->custom.insert(d);
          grew = true;
          break;
        }
      }
    }
  }
  for (const gp::Descriptor* d : t->custom) {
    Layout& l = t->layouts[d];
    l.reorder = t->reordered.count(d) != 0;
    int max = 0;
    for (int i = 0; i < d->field_count(); ++i) max = std::max(max, d->field(i)->number());
    l.by_number.resize(size_t(max) + 1);
    for (int i = 0; i < d->field_count(); ++i) {
      const gp::FieldDescriptor* f = d->field(i);
      FieldSlot& s = l.by_number[size_t(f->number())];
      s.key = f->real_containing_oneof() ? f->real_containing_oneof()->index() + 1 : 0;
      s.wire = int8_t(wire_type_of(f));
      s.packed_too = f->is_repeated() && f->is_packable();
      if (f->message_type() && custom(f->message_type())) s.descend = f->message_type();
    }
  }
}

const Tables* tables_of(const gp::Descriptor* d) {
  const FileSlot* s = slot_of(d->file());
  return s ? &s->t : nullptr;
}

}  // namespace

void register_all() {
  for (auto& [name, slot] : slots()) ensure(slot);
}

void for_each_enum_field(const std::function<void(const gp::FieldDescriptor*, const gp::EnumDescriptor*)>& fn) {
  register_all();
  for (auto& [name, slot] : slots())
    for (const auto& [field, e] : slot.t.enum_fields) fn(field, e);
}

const gp::DescriptorPool& pool() {
  register_all();
  return *gp::DescriptorPool::generated_pool();
}

const std::vector<const gp::FieldDescriptor*>& message_fields(const gp::Descriptor* d) {
  if (const Tables* t = tables_of(d)) {
    auto it = t->message_fields.find(d);
    if (it != t->message_fields.end()) return it->second;
  }
  // A type outside the schema files (none is used today): its list is made
  // once and kept.
  static std::mutex mu;
  static std::unordered_map<const gp::Descriptor*, std::vector<const gp::FieldDescriptor*>> extra;
  std::lock_guard<std::mutex> lock(mu);
  auto& v = extra[d];
  if (v.empty())
    for (int i = 0; i < d->field_count(); ++i)
      if (d->field(i)->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) v.push_back(d->field(i));
  return v;
}

const Layout* layout_of(const gp::Descriptor* d) {
  const Tables* t = tables_of(d);
  if (!t) return nullptr;
  auto it = t->layouts.find(d);
  return it == t->layouts.end() ? nullptr : &it->second;
}

const Reader::Slot* Reader::find(uint64_t num) const {
  if (dense) return num < slots.size() && slots[num].field ? &slots[num] : nullptr;
  const gp::FieldDescriptor* f = num <= 0x1fffffff ? type->FindFieldByNumber(int(num)) : nullptr;
  return f ? &slots[size_t(f->index())] : nullptr;
}

const Reader* reader_of(const gp::Descriptor* d) {
  // Built tables never change: an answer holds for the life of the process.
  thread_local RecentCache<gp::Descriptor, const Reader, 4> recent;
  auto& e = recent.at(d);
  if (e.key == d) return e.value;
  const Tables* t = tables_of(d);
  const Reader* r = nullptr;
  if (t) {
    auto it = t->readers.find(d);
    if (it != t->readers.end()) r = &it->second;
  }
  e = {d, r};
  return r;
}

int wire_type_of(const gp::FieldDescriptor* f) {
  using FD = gp::FieldDescriptor;
  switch (f->type()) {
    case FD::TYPE_DOUBLE: case FD::TYPE_FIXED64: case FD::TYPE_SFIXED64: return 1;
    case FD::TYPE_FLOAT: case FD::TYPE_FIXED32: case FD::TYPE_SFIXED32: return 5;
    case FD::TYPE_STRING: case FD::TYPE_BYTES: case FD::TYPE_MESSAGE: return 2;
    case FD::TYPE_GROUP: return 3;
    default: return 0;
  }
}

DescriptorPath Descriptor(const gp::Descriptor* type) {
  DescriptorPath d{gzip_of(type->file()), {}};
  for (const gp::Descriptor* t = type; t; t = t->containing_type()) d.path.insert(d.path.begin(), t->index());
  return d;
}

DescriptorPath EnumDescriptor(const gp::EnumDescriptor* e) {
  DescriptorPath d{gzip_of(e->file()), {e->index()}};
  for (const gp::Descriptor* t = e->containing_type(); t; t = t->containing_type()) d.path.insert(d.path.begin(), t->index());
  return d;
}

const gp::EnumDescriptor* enum_of(const gp::FieldDescriptor* field) {
  const gp::Descriptor* owner = field->containing_type();
  const Tables* t = owner ? tables_of(owner) : nullptr;
  if (!t) return nullptr;
  auto it = t->enum_fields.find(field);
  return it == t->enum_fields.end() ? nullptr : it->second;
}

}  // namespace tobrin::proto
