// The conversation history: listing, reading, deleting, restoring and copying the conversations
// of the conversation store, and the recall of a conversation's earlier questions.
//
// Records are named by a conversation_id, "active:<64 hex>" or "archive:<64 hex>-<YYYYmmdd>-
// <HHMMSS>-<6 hex>", the file name without ".json" in the conversations folder or its archive
// folder; no other file can be named. Results are plain Json records returned by value; nothing is
// cached, every call reads the folder anew.
//
// Listing and reading take no lock (the store replaces files whole). Every change takes the
// store's LOCK and then the lock file of the affected document's active file, and checks before
// its first write. recall_questions and recall_status read no file. Thread-safe, and safe between
// processes that share the conversations folder.
//
// Errors: ValueError with the Chinese sentence the page shows ("对话编号无效", "该对话记录不存在",
// the stale-revision refusals with http_status 409, ...); the store's own errors pass through.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace rovuqx::dialogue_recall {

// {items: [history_item...] newest first, counts: {total, archived, active}}. `scope` "current"
// or "all", `kind` "all", "active" or "archived"; other values raise "无效的历史对话筛选".
// Files that cannot be read or summarised are left out.
Json list_history(const std::string& document = "", const std::string& scope = "current",
                  const std::string& kind = "all");

// The history_item of one conversation with its normalised `messages` added.
Json get_item(const Json& identifier);

// Deletes an active or archived record unless its revision differs from `expected`; a record
// already gone counts as deleted. {deleted: true, kind, id}.
Json delete_record(const Json& identifier, const Json& expected);

// Removes the turn starting at message `start` of the document's active conversation.
// {messages: <the rest>, updated: <new revision, or null when none is left and the file is gone>}.
Json delete_turn(const std::string& document, const Json& start, const Json& expected);

// Makes the record the active conversation of its own document (`document` none: no ownership
// check), archiving a different earlier one. {restored, conversation, archived_previous,
// archived_previous_id}.
Json restore(const Json& identifier, const std::optional<std::string>& document = std::nullopt);

// Makes a copy of the record the active conversation of `document` (a non-blank text), pinning
// its references to the document it came from. Result as restore's.
Json copy_to_document(const Json& identifier, const Json& document);

// The answer to a question that only asks for the earlier questions of the conversation, from
// `history` (oldest first); none for any other question.
std::optional<std::string> recall_questions(const Json& question, const Json& history);

// The final status record of a chat turn answered by recall_questions.
Json recall_status(const std::string& answer);

}  // namespace rovuqx::dialogue_recall
