// Private copies of the Mac's own stores. A store is never opened where it
// lies: opened_copy copies it (and its write-ahead log) byte for byte into a
// fresh private folder, opens the copy and removes the folder when the copy
// goes out of scope, whatever happened. The readers' failure classes live
// here too: the frame tells a store that is not there (NotFound: nothing to
// read) from every other failure, which it records by class name.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/db.hpp"

namespace kavio::connectors::mac {

// A reader's failure with the class name the frame records.
class ReaderFailure : public std::runtime_error {
 public:
  ReaderFailure(std::string class_name, const std::string& message)
      : std::runtime_error(message), class_name_(std::move(class_name)) {}
  const std::string& class_name() const noexcept { return class_name_; }

 private:
  std::string class_name_;
};
// The store (or framework) is not on this Mac.
class NotFound : public ReaderFailure {
 public:
  explicit NotFound(const std::string& message) : ReaderFailure("FileNotFoundError", message) {}
};
// The owner did not grant access (a file's permission, or a framework's).
class PermissionFailure : public ReaderFailure {
 public:
  explicit PermissionFailure(const std::string& message) : ReaderFailure("PermissionError", message) {}
};
// The store lacks what makes it that store (its main table).
class DatabaseFailure : public ReaderFailure {
 public:
  explicit DatabaseFailure(const std::string& message) : ReaderFailure("DatabaseError", message) {}
};

// The class name recorded for any failure: a ReaderFailure's own, a SQLite
// failure "DatabaseError", a file-system one "OSError", else "RuntimeError".
std::string failure_class(const std::exception& e);

namespace snapshot {

inline constexpr const char* FOLDER_PREFIX = "kavio-mac-";

// An open private copy: `db` reads it (rows by column name). Removing the
// folder on destruction ignores failures. Non-copyable.
class Copy {
 public:
  explicit Copy(const std::filesystem::path& store);
  ~Copy();
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  store::Db& db() { return db_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  store::Db db_;
};

// NotFound when the store does not exist, PermissionFailure when it cannot
// be read for lack of permission.
std::unique_ptr<Copy> opened_copy(const std::filesystem::path& store);

// The column names of a table of the copy; empty when it is absent or the
// name holds anything but ASCII letters, digits and underscores.
std::vector<std::string> columns(store::Db& db, const std::string& table);

// Whether a column list holds a name.
bool has(const std::vector<std::string>& cols, const std::string& name);

}  // namespace snapshot
}  // namespace kavio::connectors::mac
