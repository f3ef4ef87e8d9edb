// The conversation store of the chat: one active conversation file per document and archived
// copies of earlier conversations, in one conversations folder.
//
// Entry points: location, revision, load, save (with its revision check), archive, and the message
// normalisation archived_messages / saved_message / question_quotes with the evidence rules
// (contexts, source). Records are plain Json values returned by value; nothing is cached between
// calls except LOCK.
//
// The folder is $ROVUQX_CHAT_DIR when that variable is present (an empty value names the working
// folder), else ROOT/conversations; both are read at every call. The file of a document is
// <folder>/<SHA-256 of its identity>.json, its archives <folder>/archive/<key>-<YYYYmmdd>-
// <HHMMSS>-<6 hex>.json. The identity is the resolved absolute path; it is case-folded only where
// the platform's file names ignore case (Windows, macOS), so that on Linux two documents whose
// paths differ only in case keep two conversations, while the files the case-folding form writes
// keep their names there.
//
// Locking: load, save and archive take LOCK (in-process, not re-entrant) and then the blocking
// lock file <active file>.lock, and release them in reverse order on every path. Callers that hold
// LOCK themselves (the history operations) call only the lock-free functions: location, revision,
// next_revision, write_archive, archived_messages and the other normalisation functions.
// Thread-safe, and safe between processes that share the conversations folder.
//
// Errors: ValueError with the Chinese sentence shown to the user ("文稿路径过长",
// "对话记录过长，请建立新对话", "对话记录格式无效或过长", "单条消息过长"; the revision conflict
// "这条对话已在其他窗口更改，请重新打开历史对话。" with http_status 409). Nothing is written when
// any of them is raised. Unreadable or unparsable files raise the reader's errors.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/settings/settings.h"

namespace rovuqx::dialogue_vault {

namespace fs = std::filesystem;

// This module's data root.
extern settings::RootBinding ROOT;

// The process-wide store lock, taken before the lock file by every change of a conversation file.
extern std::mutex LOCK;

inline constexpr std::size_t MAX_DOCUMENT_CHARS = 4096;
inline constexpr std::size_t MAX_MESSAGES = 5000;
inline constexpr std::size_t MAX_MESSAGE_CHARS = 100000;

inline constexpr std::string_view CONFLICT_MESSAGE = "这条对话已在其他窗口更改，请重新打开历史对话。";

// The document identity that names conversation files: "" for an empty document, else the
// resolved absolute path (case-folded where file names ignore case). A path holding a null
// character raises ValueError.
std::string identity(const std::string& document);

// The path of the document's active conversation file; creates the conversations folder.
fs::path location(const std::string& document);

// The revision of a parsed record stored at `path`: `archived` when set, else `updated` when
// present and not null, else the file's modification time in seconds.
Json revision(const Json& record, const fs::path& path);

// The file's last-modification time in seconds since the epoch; OSError when it cannot be read.
double modified_seconds(const fs::path& path);

// True when two revisions are the same value (numbers compared by value).
bool same_revision(const Json& a, const Json& b);

// The time stamp for a file whose revision so far is `previous` (null: a new file): the current
// wall time in seconds, but always later than a finite numeric `previous`, so that a write never
// leaves the revision it replaced (a coarse or stepped-back clock).
double next_revision(const Json& previous);

// Writes `record` as a new archive file of the active file `active` (whose key starts the name,
// stamped with the local time and 3 random bytes) in the archive folder beside it, created when
// missing. An existing archive is never replaced: a taken name is drawn again. Returns the file.
// Takes no lock; the caller holds LOCK and the lock file of `active`.
fs::path write_archive(const fs::path& active, const Json& record);

// The document's conversation: the stored record with `updated` as its revision and `messages`
// in archived form, or {document, messages: [], updated: null} when there is none.
Json load(const std::string& document);

// Writes the whole conversation in saved form. `expected` none: no revision check; a value (null
// included): the current revision (null without a file) must equal it. Returns {saved: true,
// messages: <count>, path, updated}.
Json save(const std::string& document, const Json& messages, const std::optional<Json>& expected = std::nullopt);

// Writes one archive file of the messages (archived form); the active file is left alone.
// Returns {saved: true}.
Json archive(const std::string& document, const Json& messages);

// --- Message records and evidence ------------------------------------------------------------

// The messages in archived form, in order; ValueError "对话记录格式无效或过长" when `messages` is no
// list or has more than 5000 elements.
Json archived_messages(const Json& messages);

// One message in saved form; none when its role is neither "user" nor "assistant". Raises
// "单条消息过长" and the value errors of malformed attachments, output token counts and pages.
std::optional<Json> saved_message(const Json& item);

// The public-lookup fields of a message (and `partial`), as the saved form keeps them.
Json research_fields(const Json& item);

// A message's evidence list: saved form, or archived form with `archive`.
Json contexts(const Json& rows, bool archive = false);

// The public source made of `row`, or none when its label, link, port, user information or host
// is refused.
std::optional<Json> source(const Json& row);

// The quoted selections of a user message's `quotes` (a non-list counts as empty).
Json question_quotes(const Json& rows);

namespace testing {
// For tests: where the 6 hex digits of archive names come from (empty: 3 random bytes).
void set_archive_suffixes(std::function<std::string()> source);
}  // namespace testing

}  // namespace rovuqx::dialogue_vault
