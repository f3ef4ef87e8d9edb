// Helpers shared by the store, editing and snapshot sources of remote_models; no other module
// includes this header.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/locks.h"

namespace rovuqx::remote_models::detail {

namespace fs = std::filesystem;

// Python's str() of a value, with null as the empty text (a missing value is no text).
std::string text_of(const Json& value);
// text_of for a true value, the empty text for a false one.
std::string truthy_text(const Json& value);

// The member `key` of an object, or null when `value` is no object or lacks it.
const Json& member(const Json& value, std::string_view key);
bool has(const Json& value, std::string_view key);
// True when the profile has an "id" equal to `wanted`.
bool names(const Json& profile, const Json& wanted);

// Creates `dir` 0700 (its missing parents with the default mode) unless it exists.
// settings::atomic_json, then the file is made 0600 when it is new.
void write_private_json(const fs::path& path, const Json& data);
// The store's lock, held for the life of the object.
class StoreLock {
 public:
  StoreLock();

 private:
  locks::FileLock lock_;
};

// A new profile or snapshot id: 8 random bytes as 16 lowercase hexadecimal digits.
std::string new_id();

}  // namespace rovuqx::remote_models::detail
