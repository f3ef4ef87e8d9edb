// Standalone GGUF model files, inspected without loading their weights.
//
// model_info(path) decides whether a file is a complete, standalone GGUF model file and returns
// its summary {"architecture", "name", "context_length", "chat_template"}, or nothing. The header
// is walked through a read-only mapping of at most the first 256 MiB; every count, length, type
// code, alignment and offset is checked against fixed limits and the file's size before it is
// used, and tensor data is never touched. Names that mark projectors, adapters, vocabularies,
// partial downloads or shards are refused before the file is opened.
//
// Nothing ever raises out of model_info: an unreadable or malformed file gives nothing. Results
// (summaries and refusals alike) are kept in a process-wide least-recently-used cache of 256
// entries keyed on (path, size, modification time), so a rewritten or touched file is read
// again; a parse that fails with an error is not cached. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/json.h"

namespace rovuqx::gguf_census {

// The GGUF summary of `path`, or nothing for a file that is not a usable GGUF model.
std::optional<Json> model_info(const std::filesystem::path& path);

namespace detail {

inline constexpr std::uint64_t kWindowBytes = 268435456;  // mapped header window (256 MiB)
inline constexpr std::size_t kCacheEntries = 256;

// One uncached parse. Nothing for a file that fails a check; raises ValueError for a file that
// cannot be read ("Truncated GGUF header", "Invalid GGUF identifier", invalid UTF-8, a type code
// outside the tables) and OSError for a file-system failure. `size` bounds the tensor data;
// `mtime_ns` only keys the cache.
std::optional<Json> inspect(const std::filesystem::path& path, std::uint64_t size, std::int64_t mtime_ns);

// inspect() through the shared cache.
std::optional<Json> cached_inspect(const std::filesystem::path& path, std::uint64_t size, std::int64_t mtime_ns);

// For tests and benchmarks: how many times a file was opened for parsing, and emptying the cache.
std::size_t opens();
void clear_cache();

}  // namespace detail
}  // namespace rovuqx::gguf_census
