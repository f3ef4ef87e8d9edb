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

// True when the profile has an "id" equal to `wanted`.
bool names(const Json& profile, const Json& wanted);

// Creates `dir` 0700 (its missing parents with the default mode) unless it exists.
// An atomic JSON write with the file 0600 from its first byte.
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
