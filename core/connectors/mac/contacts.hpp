// The Contacts reader: address-book names for message senders and for vault
// people. A contact's name goes to the rows of the senders it matches (by
// address, or by the last nine digits of a phone) whose name is still empty,
// and a contact who wrote becomes one vault person carrying every handle,
// phone and address as a variant, so every handle resolves to one alias.
// Contacts who never wrote are not vaulted. The framework is used when a
// bridge is installed; otherwise private copies of the address-book stores.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connectors/mac/access.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::connectors::mac::contacts {

inline constexpr const char* SOURCE = "mac_contacts";
inline constexpr const char* STORE_FILE = "AddressBook-v22.abcddb";
inline constexpr const char* STORE_FOLDER = "Library/Application Support/AddressBook";
inline constexpr std::size_t PHONE_KEY_DIGITS = 9;
inline constexpr std::size_t MAX_NAME_CHARS = 160;

struct Contact {
  std::string name;
  std::vector<std::string> phones;   // sorted, distinct, trimmed
  std::vector<std::string> emails;   // sorted, distinct, trimmed, lower-cased, each with "@"
  bool operator==(const Contact&) const = default;
};

// A person as the framework or a store gives it, before the name rules.
struct Person {
  std::optional<std::string> first, last, organization, nickname;
  std::vector<std::string> phones, emails;
};
struct ContactsBridge {
  access::FrameworkBridge access;
  std::function<std::vector<Person>()> people;
};
void set_framework_bridge(std::optional<ContactsBridge> bridge);
bool framework_available();

// The top store when it is a file, then Sources/<account>/<store> files, sorted.
std::vector<std::filesystem::path> store_paths(const std::filesystem::path& home);

// The last nine digits of a number with at least nine; none otherwise.
std::optional<std::string> phone_key(const std::string& value);

// A person by the name rules (first and last, else organisation, else
// nickname; white space collapsed; at most 160 characters); none without
// a name or without any phone or address.
std::optional<Contact> to_contact(const Person& p);

// The people of one store copy; DatabaseFailure without ZABCDRECORD.
std::vector<Person> _store_people(store::Db& db);

using Record = std::function<void(const std::string& outcome)>;

// Every person once, across accounts; NotFound "no Contacts store on this
// Mac" when neither the framework nor a store is there, PermissionFailure
// "contacts access <outcome>" when the framework's access is not granted.
std::vector<Contact> read_contacts(const std::optional<std::filesystem::path>& home = std::nullopt,
                                   const Record& record = {}, std::optional<bool> use_framework = std::nullopt,
                                   const util::Clock* clock = nullptr);

struct Applied {
  long long named = 0;    // message rows given a name
  long long people = 0;   // vault people made or renamed
};
// Commits.
Applied apply(store::Db& con, const std::vector<Contact>& contacts);

}  // namespace kavio::connectors::mac::contacts
