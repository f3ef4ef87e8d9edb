/*
 * Manages saved conversation files and answers questions about what was asked earlier. An
 * identifier such as "active:" or "archive:" plus a file stem is turned into a file by
 * detail::path, and detail::metadata builds the same identifier back for listings. Functions that
 * change files hold Locked on the document's active file while they check and write, and both
 * deletions compare the caller's expected revision first. Restoring and copying share
 * detail::activate_record, which archives a differing active conversation before replacing it. The
 * recall functions work only on the history passed in and touch no files.
 */
#include "code/dialogue_recall/dialogue_recall.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

#include "base/errors.h"
#include "base/files.h"
#include "base/locks.h"
#include "base/py.h"
#include "base/text.h"
#include "code/dialogue_recall/dialogue_recall_internal.h"
#include "code/dialogue_vault/dialogue_vault.h"
#include "platform/settings/settings.h"

namespace rovuqx::dialogue_recall {

namespace fs = std::filesystem;
namespace vault = dialogue_vault;

namespace {

Json read_record(const fs::path& path) { return files::read_json(path, json::Bom::Optional); }

bool present(const fs::path& path) {
  // With an error code the check does not throw, so a path that cannot be examined counts as
  // absent.
  std::error_code ec;
  return fs::exists(path, ec);
}

// Runs of white space as one blank, stripped, then cut to `cap` characters.
std::string tidy(const std::string& text, std::size_t cap) {
  std::string out;
  bool in_space = false;
  for (const char32_t cp : text::to_u32(text)) {
    if (text::is_space(cp)) {
      in_space = true;
      continue;
    }
    // The blank is written only when another visible character follows, so white space at either
    // end disappears: "  a \n b " becomes "a b".
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    text::append_utf8(out, cp);
  }
  return text::head(out, cap);
}

// Path(document).name; a Windows path separates its names with either slash.
#ifdef _WIN32
constexpr std::string_view kSeparators = "/\\";
#else
constexpr std::string_view kSeparators = "/";
#endif
std::string last_component(const std::string& document) {
  std::string trimmed = document;
  while (trimmed.size() > 1 && kSeparators.find(trimmed.back()) != std::string_view::npos) trimmed.pop_back();
  // Trailing separators are already gone, so "/a/b/" gives "b". A lone "/" keeps its one character
  // in the loop above and gives an empty name.
  const std::size_t slash = trimmed.find_last_of(kSeparators);
  return slash == std::string::npos ? trimmed : (trimmed.size() == 1 ? "" : trimmed.substr(slash + 1));
}

double stamp_of(const Json& value) {
  std::optional<double> out;
  // Numbers, booleans and numeric text are accepted, as records may hold a stamp in any of these
  // forms; other types are refused.
  if (value.is_number() || value.is_boolean()) {
    out = py::to_float(value);
  } else if (value.is_string()) {
    out = py::parse_float(value.get<std::string>());
  } else {
    throw ValueError("对话记录的时间无效");
  }
  // nan and infinities would break the newest-first order and the JSON handed on.
  if (!out || !std::isfinite(*out)) throw ValueError("对话记录的时间无效");
  return *out;
}

bool is_user(const Json& message) { return json::get(message, "role") == "user"; }

// Python's == on JSON values: members compared whatever their order.
bool same_value(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding every key of a in b is enough, since b then has no room for a
    // further key.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      const auto it = b.find(key);
      if (it == b.end() || !same_value(value, *it)) return false;
    }
    return true;
  }
  // Lists are walked here rather than left to ==, so that objects nested in them are also compared
  // regardless of member order.
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// The two locks of one document's active file, in the store's order.
class Locked {
 public:
  explicit Locked(const fs::path& active) : guard_(vault::LOCK), file_(active) {}

 private:
  // Members are initialised in the order they are declared, so the mutex is taken before the file
  // lock and released after it; swapping these two lines would reverse that. The mutex is not
  // recursive, so code running under a Locked must not lock vault::LOCK again.
  std::lock_guard<std::mutex> guard_;
  locks::FileLock file_;
};

// The copied messages' quotes, selections and local evidence pinned to the document they came from.
void pin_references(Json& messages, const std::string& source_document) {
  for (Json& message : messages) {
    // A selection without quotes is turned into a quote that names its document, because the
    // record is about to be bound to a different one.
    if (is_user(message) && py::truthy(json::get(message, "selection")) && !py::truthy(json::get(message, "quotes"))) {
      message["quotes"] = Json::array({{{"text", message["selection"]}, {"document", source_document}}});
    }
    if (json::get(message, "quotes").is_array()) {
      for (Json& quote : message["quotes"]) {
        // A quote that already names a document keeps it, so copying a copy does not lose the
        // first source.
        if (quote.is_object() && !py::truthy(json::get(quote, "document"))) quote["document"] = source_document;
      }
    }
    if (json::get(message, "contexts").is_array()) {
      for (Json& row : message["contexts"]) {
        if (!row.is_object()) continue;
        // A row with a document, URL or attachment already says where it came from. Only rows with
        // none of these are taken as evidence from the source document.
        if (py::truthy(json::get(row, "document")) || py::truthy(json::get(row, "url")) ||
            py::truthy(json::get(row, "attachment"))) {
          continue;
        }
        row["document"] = source_document;
      }
    }
  }
}

}  // namespace

namespace detail {

const rx::PatternTable& pattern_table() {
  static const rx::PatternTable table([] {
    const std::string count = "(?:10|[1-9一两二三四五六七八九十])";
    const std::string recent =
        "(?:(?:前|上|最近的?|最后的?|过去的?)" + count + "(?:轮|次|条|个)(?:对话|聊天)?|刚才|刚刚|之前|先前|此前|前面|上次|上回|最近)";
    const std::string asked = "(?:(?:都|分别)?(?:向你|跟你)?(?:提问|提|问)(?:你|的|了|过|出|是)*)";
    const std::string what = "(?:什么|啥|哪些|哪(?:几|" + count + ")个)(?:的问题|问题|事)?";
    // Matched against the whole question with its white space removed. In 我最近三次提问了什么 the recent
    // part takes 最近三次, the asking part 提问了 and the last part 什么; COUNT then finds 三 because 次
    // follows it.
    const std::string recall = "(?:请(?:问|告诉我|列出)?|你还记得)?(?:(?:我(?:在)?)?" + recent + "(?:中|里)?[，,]?(?:我)?" +
                               asked + what + "|我" + asked + "哪些问题|(?:我的?" + recent +
                               "|上(?:一|1)?个)的?(?:提问|问题)(?:分别|都)?(?:是|有)(?:什么|啥|哪些)|我(?:最近|之前|刚才)" +
                               asked + "的?(?:那)?" + count + "个问题(?:分别)?是(?:什么|啥|哪些))(?:呢|吗|来着)?";
    return std::vector<rx::NamedPattern>{
        {"RECALL", recall, rx::NONE},
        {"EN_RECALL",
         "(?:what (?:was|were) my (?:last|previous) (?:(one|two|three|10|[1-9]) )?questions?"
         "|what did i (?:just |previously )?ask(?: you)?(?: last)?)",
         rx::IGNORECASE},
        {"COUNT", count + "(?=轮|次|条|个)", rx::NONE},
        {"PLURAL", "哪些|哪几个|分别|都", rx::NONE},
        {"IDENTIFIER", R"((active|archive):([a-f0-9]{64}(?:-\d{8}-\d{6}-[a-f0-9]{6})?))", rx::NONE},
    };
  }());
  return table;
}

// Derived from the store's own location, so listings look in the folder where active files are
// written.
fs::path base() { return vault::location("").parent_path(); }

std::pair<fs::path, std::string> path(const Json& identifier) {
  const std::string text = identifier.is_string() ? identifier.get<std::string>() : py::str(identifier);
  // The whole text must match, so the value holds only hex digits and hyphens and can carry no
  // slash or dot into the file name built below.
  const auto m = pattern("IDENTIFIER").fullmatch(text);
  if (!m) throw ValueError("对话编号无效");
  const std::string kind(m->group(1)), value(m->group(2));
  // The pattern allows the suffix for both kinds, so the pairing is checked here: an active value
  // is exactly 64 characters, an archive value 87 with its suffix.
  const bool short_value = text::length(value) == 64;
  if (kind == "active" && !short_value) throw ValueError("对话编号无效");
  if (kind == "archive" && short_value) throw ValueError("归档对话编号无效");
  const fs::path folder = base();
  return {kind == "archive" ? folder / "archive" / files::path_from_utf8(value + ".json") : folder / files::path_from_utf8(value + ".json"), kind};
}

Json metadata(const fs::path& file, const std::string& kind, const Json& data) {
  const Json messages = json::get(data, "messages", Json::array());
  if (!messages.is_array()) throw ValueError("对话记录格式无效");
  // Needs both no bound document and at least one search-only reply. It only affects the fallback
  // title and the displayed document name.
  const bool independent =
      !py::truthy(json::get(data, "document")) &&
      std::any_of(messages.begin(), messages.end(), [](const Json& m) { return json::get(m, "reply_mode") == "search-only"; });
  std::string title, summary;
  // The title is the first user message that is not blank, while the summary below is the last
  // message that is not blank, whoever wrote it.
  for (const Json& m : messages) {
    if (!is_user(m)) continue;
    title = text::strip(json::text_or_empty(m, "content"));
    if (!title.empty()) break;
  }
  if (title.empty()) title = independent ? "独立检索" : "无标题对话";
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    summary = text::strip(json::text_or_empty(*it, "content"));
    if (!summary.empty()) break;
  }
  const std::string document = json::text_or_empty(data, "document");
  double updated = 0;
  // The archive stamp wins over the update stamp, and the file's own time is the last resort. A
  // stamp of 0 or empty text counts as missing, but one that is present and invalid throws.
  if (py::truthy(json::get(data, "archived"))) {
    updated = stamp_of(data["archived"]);
  } else if (py::truthy(json::get(data, "updated"))) {
    updated = stamp_of(data["updated"]);
  } else {
    updated = vault::modified_seconds(file);
  }
  const std::size_t questions = std::count_if(messages.begin(), messages.end(), is_user);
  // Must stay in the form detail::path reads, as callers hand this id back to open, delete or
  // restore the record.
  return Json{{"id", kind + ":" + files::utf8(file.stem())},
              {"kind", kind},
              {"title", tidy(title, 60)},
              {"summary", tidy(summary, 160)},
              {"document", document},
              {"document_name", !document.empty() ? last_component(document) : independent ? "独立检索" : "未绑定文献"},
              {"updated", updated},
              {"message_count", messages.size()},
              {"question_count", questions}};
}

// With copy_binding set, `document` must hold a value, since it is dereferenced below. Without it
// an absent document skips the ownership check, and the record goes back to the document it names
// itself.
Json activate_record(const Json& identifier, const std::optional<std::string>& document, bool copy_binding) {
  const fs::path source = path(identifier).first;
  if (!files::is_regular(source)) throw ValueError("该对话记录不存在", 404);
  const Json record = read_record(source);
  if (!record.is_object()) throw ValueError("对话内容无效");
  const std::string source_document = json::text_or_empty(record, "document");
  if (!copy_binding && document && vault::identity(*document) != vault::identity(source_document)) {
    throw ValueError("此对话属于另一篇文献，请先打开所属文献再恢复");
  }
  const std::string destination = copy_binding ? *document : source_document;
  const fs::path target = vault::location(destination);
  Json archived_id = nullptr;

  // Held until return, so the target cannot be changed by another holder of these locks between
  // being read and being replaced. The source was read before this point.
  const Locked locked(target);
  const bool had_target = present(target);
  Json existing = had_target ? read_record(target) : Json::object();
  if (!existing.is_object()) throw ValueError("对话记录格式无效");
  // Restoring the record that is already active changes nothing, and the reply carries the copy
  // just read under the lock.
  if (target.lexically_normal() == source.lexically_normal()) {
    return Json{{"restored", true}, {"conversation", existing}, {"archived_previous", false}, {"archived_previous_id", nullptr}};
  }
  if (!json::get(record, "messages").is_array()) throw ValueError("对话内容无效");
  Json messages = vault::archived_messages(record["messages"]);
  // A record with no document has no source to name, and a copy within the same document needs no
  // pins.
  if (copy_binding && !source_document.empty() && vault::identity(source_document) != vault::identity(destination)) {
    pin_references(messages, source_document);
  }
  const Json previous = vault::archived_messages(json::get(existing, "messages", Json::array()));
  const Json replaced = had_target ? vault::revision(existing, target) : Json();
  // An empty conversation is not worth an archive, and one equal to the incoming messages would
  // only be duplicated. The archive is written before the target is overwritten, so a failure
  // there stops the replacement.
  if (!previous.empty() && !same_value(previous, messages)) {
    Json set_aside = existing;
    set_aside["messages"] = previous;
    set_aside["archived"] = vault::next_revision(nullptr);
    archived_id = "archive:" + files::utf8(vault::write_archive(target, set_aside).stem());
  }
  Json restored = record;
  restored["messages"] = messages;
  restored["document"] = destination;
  // Follows the revision of the record being replaced, not that of the source, and starts from
  // null when there was no target.
  restored["updated"] = vault::next_revision(replaced);
  // detail::metadata prefers this stamp over "updated", so leaving it in would date the active
  // conversation by its time of archiving.
  restored.erase("archived");
  restored[copy_binding ? "copied_from" : "restored_from"] = identifier;
  settings::atomic_json(target, restored);
  return Json{{"restored", true},
              {"conversation", restored},
              {"archived_previous", !archived_id.is_null()},
              {"archived_previous_id", archived_id}};
}

}  // namespace detail

Json list_history(const std::string& document, const std::string& scope, const std::string& kind) {
  // The filter word is "archived", while the items and identifiers use "archive".
  if ((scope != "current" && scope != "all") || (kind != "all" && kind != "archived" && kind != "active")) {
    throw ValueError("无效的历史对话筛选");
  }
  const fs::path folder = detail::base();
  std::optional<std::string> wanted;
  bool unresolvable = false;
  if (scope == "current") {
    try {
      wanted = vault::identity(document);
    } catch (const std::exception&) {
      unresolvable = true;  // a document the platform cannot resolve matches no record
    }
  }
  Json items = Json::array();
  std::vector<std::pair<fs::path, std::string>> visits;
  if (kind != "archived") visits.emplace_back(folder, "active");
  if (kind != "active") visits.emplace_back(folder / "archive", "archive");
  for (const auto& [dir, item_kind] : visits) {
    std::error_code ec;
    fs::directory_iterator entries(dir, ec);
    // A folder that cannot be opened, such as an archive folder not yet created, adds no items and
    // is no error.
    if (ec) continue;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path file = it->path();
      if (!text::ends_with(files::utf8(file.filename()), ".json")) continue;
      try {
        const Json record = read_record(file);
        if (scope == "current") {
          if (unresolvable || vault::identity(json::text_or_empty(record, "document")) != *wanted) continue;
        }
        // Records without messages are left out of both the items and the counts.
        if (!py::truthy(json::get(record, "messages"))) continue;
        Json item = detail::metadata(file, item_kind, record);
        // Called only for its exception. A file named notes.json would give the id "active:notes",
        // which is refused, so the items that remain have ids the other functions can parse.
        detail::path(item["id"]);
        items.push_back(std::move(item));
      } catch (const std::exception&) {
        // An unreadable, unparsable or misnamed file is left out of the listing.
      }
    }
  }
  // Newest first, with equal times left in the order they were read. The comparison relies on
  // stamp_of refusing nan, which has no place in an ordering.
  std::stable_sort(items.begin(), items.end(),
                   [](const Json& a, const Json& b) { return a["updated"].get<double>() > b["updated"].get<double>(); });
  std::size_t archived = 0;
  for (const Json& item : items) archived += item["kind"] == "archive";
  // Taken before the items are moved into the result. The counts describe the filtered list, so
  // asking for archived records alone reports 0 active ones.
  const std::size_t total = items.size();
  return Json{{"items", std::move(items)}, {"counts", {{"total", total}, {"archived", archived}, {"active", total - archived}}}};
}

Json get_item(const Json& identifier) {
  const auto [file, kind] = detail::path(identifier);
  if (!files::is_regular(file)) throw ValueError("该对话记录不存在", 404);
  Json record = read_record(file);
  if (!record.is_object()) throw ValueError("对话记录格式无效");
  // Replaced before the metadata is built, so the title, summary and counts describe the same
  // messages that are returned.
  record["messages"] = vault::archived_messages(json::get(record, "messages", Json::array()));
  Json item = detail::metadata(file, kind, record);
  item["messages"] = record["messages"];
  return item;
}

Json delete_record(const Json& identifier, const Json& expected) {
  const auto [file, kind] = detail::path(identifier);
  const std::string stem = files::utf8(file.stem());
  // An archive's stem is its active file's stem, a hyphen and a suffix. Cutting at the first
  // hyphen therefore makes both kinds lock the same active file; an active stem has no hyphen and
  // stays whole.
  const fs::path active = detail::base() / files::path_from_utf8(stem.substr(0, stem.find('-')) + ".json");
  const Locked locked(active);
  const Json result = {{"deleted", true}, {"kind", kind}, {"id", identifier}};
  // A record already gone counts as deleted, without a revision check, so repeating the request
  // succeeds.
  if (!present(file)) return result;
  const Json record = read_record(file);
  if (!record.is_object()) throw ValueError("对话记录格式无效");
  if (!vault::same_revision(vault::revision(record, file), expected)) {
    throw ValueError("所选对话已更改，请重新选择后再删除。", 409);
  }
  std::error_code ec;
  // A false result without an error code means the file was already gone, which is accepted; only
  // a real error is raised.
  if (!fs::remove(file, ec) && ec) throw OSError("无法删除对话记录：" + files::utf8(file) + "（" + error_text(ec) + "）");
  return result;
}

Json delete_turn(const std::string& document, const Json& start, const Json& expected) {
  const fs::path file = vault::location(document);
  const Locked locked(file);
  // Unlike deleting a whole record, a missing file is a conflict here, because the turn the caller
  // chose no longer exists.
  if (!present(file)) throw ValueError("此对话已删除，请重新打开对话。", 409);
  Json record = read_record(file);
  if (!record.is_object()) throw ValueError("对话记录格式无效");
  const Json current = vault::revision(record, file);
  if (!vault::same_revision(current, expected)) throw ValueError("这条对话已更改，请重新打开后再删除。", 409);
  Json messages = vault::archived_messages(json::get(record, "messages", Json::array()));
  const auto count = static_cast<std::int64_t>(messages.size());
  // A plain integer only: booleans, floats and big integers are no index.
  std::int64_t first = -1;
  if (start.is_number_unsigned()) {
    // An unsigned value above the count is replaced by the count before any signed conversion, so
    // a huge number cannot turn negative. The count itself is then refused below as out of range.
    first = start.get<std::uint64_t>() > static_cast<std::uint64_t>(count) ? count : start.get<std::int64_t>();
  } else if (start.is_number_integer()) {
    first = start.get<std::int64_t>();
  }
  // A turn starts at a user message. Index 0 is also allowed, so that messages standing before the
  // first question can be removed.
  if (first < 0 || first >= count || !(is_user(messages[first]) || first == 0)) {
    throw ValueError("请选择要删除的一轮对话");
  }
  // The turn runs up to the next user message or the end. With user, assistant, user, assistant
  // and a start of 0, end stops at 2 and the first two messages go.
  std::int64_t end = first + 1;
  while (end < count && !is_user(messages[end])) ++end;
  messages.erase(messages.begin() + first, messages.begin() + end);
  // Stays null when the last turn is removed, since the file itself is then deleted and has no
  // revision left.
  Json updated = nullptr;
  if (!messages.empty()) {
    updated = vault::next_revision(current);
    record["messages"] = messages;
    record["updated"] = updated;
    settings::atomic_json(file, record);
  } else {
    std::error_code ec;
    if (!fs::remove(file, ec) && ec) throw OSError("无法删除对话记录：" + files::utf8(file) + "（" + error_text(ec) + "）");
  }
  return Json{{"messages", std::move(messages)}, {"updated", updated}};
}

Json restore(const Json& identifier, const std::optional<std::string>& document) {
  return detail::activate_record(identifier, document, false);
}

Json copy_to_document(const Json& identifier, const Json& document) {
  // The blank check looks at a stripped copy, but the document is passed on as given.
  if (!document.is_string() || text::strip(document.get<std::string>()).empty()) {
    throw ValueError("请先打开要绑定对话的文档");
  }
  return detail::activate_record(identifier, document.get<std::string>(), true);
}

// --- Recall of earlier questions ------------------------------------------------------------

std::optional<std::string> recall_questions(const Json& question, const Json& history) {
  static const std::map<std::string, int> digits = {{"一", 1}, {"两", 2}, {"二", 2}, {"三", 3}, {"四", 4}, {"五", 5},
                                                    {"六", 6}, {"七", 7}, {"八", 8}, {"九", 9}, {"十", 10}};
  const std::string asked = question.is_string() ? question.get<std::string>() : py::str(question);
  const std::string text = text::lower(text::rstrip(text::strip(asked), "。！？.!? "));
  // The Chinese pattern is matched without any white space, whereas the English one needs its
  // blanks and is matched against `text`.
  std::string compact;
  for (const char32_t cp : text::to_u32(text)) {
    if (!text::is_space(cp)) text::append_utf8(compact, cp);
  }
  std::size_t count = 0;
  if (detail::pattern("RECALL").fullmatch(compact)) {
    if (const auto m = detail::pattern("COUNT").search(compact)) {
      const std::string found(m->group());
      // COUNT yields either ASCII digits, at most 10, or one of the numerals in the map, so the
      // conversion and the lookup both succeed.
      count = found.find_first_not_of("0123456789") == std::string::npos ? std::stoul(found) : digits.at(found);
    } else {
      // With no number given, plural wording asks for two questions and singular for one: 刚才问了哪些问题
      // gives 2.
      count = detail::pattern("PLURAL").search(compact) ? 2 : 1;
    }
  } else if (const auto m = detail::pattern("EN_RECALL").fullmatch(text)) {
    const std::string number(m->group(1));
    if (m->matched(1) && number.find_first_not_of("0123456789") == std::string::npos) {
      count = std::min<std::size_t>(std::stoul(number), 10);
    } else if (m->matched(1)) {
      // The pattern's only number words are one, two and three, so what is left here is three.
      count = number == "one" ? 1 : number == "two" ? 2 : 3;
    } else {
      count = text::ends_with(text, "questions") ? 2 : 1;
    }
  } else {
    return std::nullopt;
  }

  const std::string current = text::strip(asked);
  std::vector<std::string> turns;
  // True while walking back over the newest user turns, before a reply or a different question is
  // met. It lets a history that already ends with the question being asked skip that entry, while
  // the same wording further back still counts.
  bool trailing = true;
  if (history.is_array()) {
    // Walks from the newest entry and stops once enough questions are found, so asking for 3 in a
    // longer history gives the last 3.
    for (auto it = history.rbegin(); it != history.rend() && turns.size() < count; ++it) {
      const Json& item = *it;
      if (!item.is_object()) continue;
      const Json& role = json::get(item, "role");
      if (role == "assistant") {
        trailing = false;
        continue;
      }
      if (role != "user") continue;
      const Json& content = json::get(item, "content");
      if (!content.is_string() || text::strip(content.get<std::string>()).empty()) continue;
      if (trailing && text::strip(content.get<std::string>()) == current) continue;
      trailing = false;
      turns.push_back(content.get<std::string>());
    }
  }
  // Collected newest first, so they are turned round to be numbered in the order they were asked.
  std::reverse(turns.begin(), turns.end());
  if (turns.empty()) return std::string("这段对话里还没有更早的提问记录。");
  if (turns.size() == 1) {
    // When several were asked for but only one exists, the sentence says so instead of presenting
    // it as the full answer.
    return std::string(count > 1 ? "这段对话里只记录到一个更早的提问：" : "你上一个问题是：") + "\n\n" + turns[0];
  }
  std::string answer = "你最近的提问，按先后顺序是：\n\n";
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (i) answer += "\n\n";
    answer += std::to_string(i + 1) + ". " + turns[i];
  }
  return answer;
}

Json recall_status(const std::string& answer) {
  // Presents the answer as an already finished reply, with no evidence rows, no streaming and
  // thinking off.
  return Json{{"state", "completed"},       {"phase", "answer"},         {"message", "已查看当前对话的提问记录"},
              {"answer", answer},           {"contexts", Json::array()}, {"streaming", false},
              {"thinking_requested", "off"}, {"thinking_effective", "off"}, {"thinking_notice", ""}};
}

}  // namespace rovuqx::dialogue_recall
