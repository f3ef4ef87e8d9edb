// The web page's resources: members of the zip archive resources/ui.pak.
//
// read_member() opens the archive, reads one member whole and closes it again, so that a rebuilt
// archive is served at once and no handle is shared between threads. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rovuqx::server {

// The member's bytes; nothing when the archive has no such member. An archive that is missing or
// cannot be read raises OSError naming it.
std::optional<std::string> read_member(const std::filesystem::path& archive, const std::string& name);

// The media type served for a file name, by its extension ("application/octet-stream" when unknown).
std::string media_type(std::string_view name);

}  // namespace rovuqx::server
