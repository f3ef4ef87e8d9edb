// Machine-bound encryption of stored API keys.
//
// crypt(key) returns the text form in which a key may be stored: AES-256-GCM under a per-user key
// file, with a fresh random 12-byte nonce each time, so the same key never gives the same text
// twice. crypt(text, true) gives the key back on the machine (and data folder) that made the text.
// The key file `secret-box.key` lies in the private folder (ROVUQX_PRIVATE_DIR, else `.private`
// under this module's data root), is created on the first encryption, 0600, and is never
// replaced: a damaged key file is an error, not a reason to make a new one.
//
// Errors: ValueError for a text that is not a stored key or fails authentication (changed, or
// made with another key file); FileNotFoundError when there is no key file to decrypt with;
// OSError for other file failures. No message ever contains a key or a plaintext. Thread-safe,
// and safe between processes creating the key file at the same time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/settings/settings.h"

namespace rovuqx::secret_box {

// This module's data root.
extern settings::RootBinding ROOT;

// The key file's path (its folder is created, 0700, when missing).
std::filesystem::path key_path();

// Encrypts `text` into its stored form, or, with `decrypt`, turns a stored form back into the key.
std::string crypt(std::string_view text, bool decrypt = false);

}  // namespace rovuqx::secret_box
