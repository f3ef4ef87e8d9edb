/*
 * Keeps one JSON conversation file per document and writes separate archive copies of
 * conversations beside it. A document path becomes a file name through a hash of its resolved
 * form, so load, save and archive reach the same record from the same document. All three take
 * LOCK first and then a file lock on that record, and hold both until they finish. load hands out
 * a revision stamp in "updated", and a caller that passes it back to save is refused if the stored
 * stamp has changed since. Messages are rebuilt on the way through: save keeps a fixed set of
 * capped fields, while load and archive copy messages more freely but still filter search results
 * and evidence.
 */
#include "code/dialogue_vault/dialogue_vault.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/locks.h"
#include "base/process.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "base/url.h"

namespace rovuqx::dialogue_vault {

settings::RootBinding ROOT;
// Not recursive: load, save and archive each take it themselves, so calling one of them with it
// already held would deadlock. It is always taken before the file lock, and a reversed order could
// leave two threads waiting on each other.
std::mutex LOCK;

namespace {

// Where file names ignore letter case, one document has one conversation whatever the case.
#if defined(_WIN32) || defined(__APPLE__)
constexpr bool kFoldIdentity = true;
#else
constexpr bool kFoldIdentity = false;
#endif

// Later stamps than the revision a write replaces differ from it by at least this much.
constexpr double kRevisionStep = 0.001;

// Caps of the fields the saved form keeps.
constexpr std::size_t kMaxQuotes = 30;
constexpr std::size_t kMaxContextStatsChars = 4096;
constexpr std::size_t kMaxEvidence = 30;
constexpr std::size_t kMaxSearchSources = 30;
// Shared by attachments and document_refs, and it counts the input rows looked at, not the rows
// kept.
constexpr std::size_t kMaxListed = 8;

// Hosts a public source may link to, by the service it came from.
const std::set<std::string>& allowed_hosts(const std::string& source_type) {
  // An unknown service gets this empty set, so source refuses every link that claims to come from
  // it.
  static const std::set<std::string> none;
  static const std::set<std::string> crossref{"doi.org"};
  static const std::set<std::string> openalex{"doi.org", "openalex.org"};
  static const std::set<std::string> wikipedia{"en.wikipedia.org", "zh.wikipedia.org"};
  if (source_type == "Crossref") return crossref;
  if (source_type == "OpenAlex") return openalex;
  if (source_type == "Wikipedia") return wikipedia;
  return none;
}

const std::set<std::string> kSearchStates{"searching", "found", "empty", "unavailable", "skipped", "needs_topic"};
// archived_messages leaves these out of its raw copy, so they return only with the values
// research_fields accepts.
const char* const kSearchFields[] = {"reply_mode", "search_sources", "search_notice", "search_query", "search_state"};

std::string capped(const Json& object, std::string_view key, std::size_t cap) {
  return text::head(json::text_or_empty(object, key), cap);
}
bool set(const Json& object, std::string_view key) { return py::truthy(json::get(object, key)); }
bool is_role(const Json& item) {
  const Json& role = json::get(item, "role");
  return role == "user" || role == "assistant";
}
// An integer as Python's isinstance(value, int) without bool: no float, no big integer.
bool plain_integer(const Json& value) { return value.is_number_integer(); }
// Call only after plain_integer has passed. An unsigned value above INT64_MAX is clamped to it,
// because a plain cast could turn it negative and fail the callers' lower-bound tests.
std::int64_t integer_of(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX));
  return value.get<std::int64_t>();
}

fs::path chat_folder() {
  // The environment variable wins over the bound root. When it is set but empty, the folder is the
  // current directory, not the default one.
  if (const auto dir = process::environment("ROVUQX_CHAT_DIR")) return dir->empty() ? fs::path(".") : files::path_from_utf8(*dir);
  return ROOT() / "conversations";
}

// Gives local time in a form like 20240305-140709. It has a resolution of one second, so
// write_archive needs a suffix as well to tell names apart.
std::string local_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock::current().wall_now());
  const std::tm parts = clock::local_time(now);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%d-%H%M%S", &parts);
  return out;
}

// The port of a link's network location as urlsplit's .port reads it: none when absent, a
// failure (nullopt in `ok`) when it is no number in 0..65535.
std::optional<long> port_of(const std::string& netloc, bool& ok) {
  ok = true;
  const std::size_t at = netloc.rfind('@');
  const std::string hostinfo = at == std::string::npos ? netloc : netloc.substr(at + 1);
  std::string port;
  // A bracketed IPv6 address is full of colons, so only the text after the closing bracket can
  // hold a port: "[::1]:443" gives "443".
  const std::size_t open = hostinfo.find('[');
  if (open != std::string::npos) {
    const std::size_t close = hostinfo.find(']', open);
    const std::string rest = close == std::string::npos ? "" : hostinfo.substr(close + 1);
    const std::size_t colon = rest.find(':');
    port = colon == std::string::npos ? "" : rest.substr(colon + 1);
  } else {
    const std::size_t colon = hostinfo.find(':');
    port = colon == std::string::npos ? "" : hostinfo.substr(colon + 1);
  }
  // A bare trailing colon, as in "doi.org:", counts as no port and leaves ok true.
  if (port.empty()) return std::nullopt;
  if (port.find_first_not_of("0123456789") != std::string::npos) {
    ok = false;
    return std::nullopt;
  }
  // Leading zeros are dropped before digits are counted, so "000443" reads as 443 and "000" as 0.
  // More than five significant digits is already out of range, and stopping there keeps std::stol
  // from overflowing.
  const std::size_t digits = port.find_first_not_of('0');
  const std::string significant = digits == std::string::npos ? "0" : port.substr(digits);
  if (significant.size() > 5) {
    ok = false;
    return std::nullopt;
  }
  const long value = std::stol(significant);
  // Five digits can still be too large, such as 65536. The value is returned even then, so callers
  // must test ok first.
  if (value > 65535) ok = false;
  return value;
}

// Rebuilds a local evidence row from known fields only. Label and excerpt are always present, even
// if empty, while the other fields appear only when the row has a usable value.
Json saved_local_entry(const Json& row) {
  Json out = Json::object();
  out["label"] = capped(row, "label", 30);
  out["excerpt"] = capped(row, "excerpt", 5000);
  const Json& line = json::get(row, "line");
  if (plain_integer(line) && integer_of(line) >= 0) out["line"] = line;
  if (set(row, "document")) out["document"] = capped(row, "document", 4096);
  for (const char* key : {"attachment", "name", "kind", "title", "published"}) {
    if (set(row, key)) out[key] = capped(row, key, 300);
  }
  if (json::has(row, "selected")) out["selected"] = set(row, "selected");
  if (set(row, "page")) {
    // A page that cannot be read as an integer fails the whole save, unlike a bad line, which is
    // left out. A page below the first is raised to it, so -3 is stored as 1.
    const auto page = py::to_int(row["page"]);
    if (!page) throw ValueError("证据的页码无效");
    out["page"] = std::max<std::int64_t>(*page, 1);
  }
  return out;
}

// One sign of a public source is enough. Such a row must then pass source or be dropped, so a
// half-formed web result cannot slip into the record as local evidence.
bool public_item(const Json& row) {
  return json::get(row, "kind") == "web" || set(row, "url") || text::starts_with(json::text_or_empty(row, "label"), "W");
}

Json search_sources(const Json& rows) {
  Json out = Json::array();
  std::set<std::string> labels, urls;
  std::size_t seen = 0;
  for (const Json& row : rows) {
    // Rejected and duplicate rows count towards the cap too, so the thirty-first row is never
    // examined.
    if (seen++ == kMaxSearchSources) break;
    auto kept = source(row);
    if (!kept) continue;
    const std::string label = json::text_or_empty(*kept, "label"), link = json::text_or_empty(*kept, "url");
    // Labels and links are also checked against each other's set, so no string can identify two
    // different sources, whichever field it appears in.
    if (labels.count(label) || urls.count(link) || labels.count(link) || urls.count(label)) continue;
    labels.insert(label);
    urls.insert(link);
    out.push_back(std::move(*kept));
  }
  return out;
}

// Malformed input throws here and so stops the save, whereas document_refs skips bad rows. Rows
// past the cap are neither kept nor checked.
Json attachments(const Json& rows) {
  if (!rows.is_array()) throw ValueError("消息的附件格式无效");
  Json out = Json::array();
  for (std::size_t i = 0; i < rows.size() && i < kMaxListed; ++i) {
    const Json& row = rows[i];
    if (!row.is_object()) throw ValueError("消息的附件格式无效");
    out.push_back({{"id", capped(row, "id", 300)}, {"name", capped(row, "name", 300)}, {"kind", capped(row, "kind", 300)}});
  }
  return out;
}

Json document_refs(const Json& rows) {
  Json out = Json::array();
  for (std::size_t i = 0; i < rows.size() && i < kMaxListed; ++i) {
    const Json& row = rows[i];
    if (!row.is_object() || !set(row, "document")) continue;
    out.push_back({{"name", capped(row, "name", 300)}, {"document", capped(row, "document", 4096)}});
  }
  return out;
}

Json read_record(const fs::path& path) { return files::read_json(path, json::Bom::Optional); }

std::mutex suffix_mutex;
std::function<std::string()> suffix_source;

std::string archive_suffix() {
  {
    // The replacement source runs with suffix_mutex held, so it must not call set_archive_suffixes
    // itself.
    std::lock_guard guard(suffix_mutex);
    if (suffix_source) return suffix_source();
  }
  return hash::random_hex(3);
}

}  // namespace

// Resolving the path first lets different spellings of one location share a conversation. A null
// character is refused before the path reaches the file system.
std::string identity(const std::string& document) {
  if (document.empty()) return "";
  if (document.find('\0') != std::string::npos) throw ValueError("文稿路径无效");
  const std::string resolved = files::utf8(files::resolve(files::path_from_utf8(document)));
  return kFoldIdentity ? text::casefold(resolved) : resolved;
}

fs::path location(const std::string& document) {
  if (text::length(document) > MAX_DOCUMENT_CHARS) throw ValueError("文稿路径过长");
  // The hash gives a name of fixed length and plain characters whatever the path holds.
  // Conversations without a document all share the record keyed by "untitled".
  const std::string key = hash::sha256_hex(document.empty() ? std::string("untitled") : identity(document));
  const fs::path folder = chat_folder();
  files::make_folders(folder, "对话文件夹");
  return folder / files::path_from_utf8(key + ".json");
}

// The file clock may count from its own epoch, so the time is converted to the system clock to
// give seconds since the Unix epoch.
double modified_seconds(const fs::path& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) throw OSError("无法读取对话文件的修改时间：" + files::utf8(path) + "（" + error_text(ec) + "）");
  return std::chrono::duration<double>(std::chrono::file_clock::to_sys(written).time_since_epoch()).count();
}

// Picks the stamp that identifies a record's state: "archived" if set, then "updated", then the
// file's modification time for records that carry neither. load and save must both use it, or a
// stamp handed out by one would not match in the other.
Json revision(const Json& record, const fs::path& path) {
  if (set(record, "archived")) return record["archived"];
  const Json& updated = json::get(record, "updated");
  if (!updated.is_null()) return updated;
  return modified_seconds(path);
}

// The comparison is exact, with no tolerance, so a caller must return the stamp just as load or
// save gave it.
bool same_revision(const Json& a, const Json& b) { return a == b; }

// Keeps stamps rising even if the clock stands still or goes back: with 1000.0 stored and a clock
// at 999.5, the result is about 1000.001. A previous stamp that is missing, not a number or not
// finite gives the current time.
double next_revision(const Json& previous) {
  const double now = clock::current().wall_seconds();
  if (!previous.is_number()) return now;
  const double before = previous.get<double>();
  if (!std::isfinite(before)) return now;
  // Adding the step to a large stamp must still change it.
  const double later = std::max(before + kRevisionStep, std::nextafter(before, INFINITY));
  return std::max(now, later);
}

// Takes no lock itself; archive calls it while holding both. The active path supplies only the
// folder and the key in the name, and the active file is left alone.
fs::path write_archive(const fs::path& active, const Json& record) {
  const fs::path folder = active.parent_path() / "archive";
  files::make_folders(folder, "对话归档文件夹");
  const std::string key = files::utf8(active.stem());
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const fs::path target = folder / files::path_from_utf8(key + "-" + local_stamp() + "-" + archive_suffix() + ".json");
    // Claiming the name first keeps an archive written in the same second from being replaced.
    if (!files::create_new(target, mode)) continue;
    // The claimed file is still empty here, so a failed write removes it rather than leaving an
    // unreadable archive. The original error is passed on even if the removal fails.
    try {
      settings::atomic_json(target, record);
    } catch (...) {
      std::error_code ignored;
      fs::remove(target, ignored);
      throw;
    }
    return target;
  }
  throw OSError("无法为对话归档选定新的文件名：" + files::utf8(folder));
}

Json load(const std::string& document) {
  const fs::path path = location(document);
  std::lock_guard guard(LOCK);
  locks::FileLock lock(path);
  // A document without a file gets a null stamp. Passing that null to save as the expected
  // revision means the file must still not exist.
  if (!files::is_regular(path)) return Json{{"document", document}, {"messages", Json::array()}, {"updated", nullptr}};
  Json record = read_record(path);
  if (!record.is_object()) throw ValueError("对话记录格式无效");
  // The revision is worked out before "updated" is overwritten below, since that field is one of
  // its inputs.
  const Json current = revision(record, path);
  const Json messages = archived_messages(json::get(record, "messages", Json::array()));
  record["updated"] = current;
  record["messages"] = messages;
  return record;
}

// Replaces the whole record. Messages are checked before any lock is taken, so invalid input
// throws with the stored file untouched. The locks then cover reading, comparing and writing, so
// no other save can come between the check and the replacement.
Json save(const std::string& document, const Json& messages, const std::optional<Json>& expected) {
  if (!messages.is_array() || messages.size() > MAX_MESSAGES) throw ValueError("对话记录过长，请建立新对话");
  Json cleaned = Json::array();
  for (const Json& item : messages) {
    if (auto kept = saved_message(item)) cleaned.push_back(std::move(*kept));
  }
  const fs::path path = location(document);
  std::lock_guard guard(LOCK);
  locks::FileLock lock(path);
  Json current = nullptr;
  if (files::is_regular(path)) {
    if (expected) {
      const Json record = read_record(path);
      if (!record.is_object()) throw ValueError("对话记录格式无效");
      current = revision(record, path);
    } else {
      // Without a check the file is replaced whatever it holds; its stamp only keeps the next one apart.
      try {
        const Json record = read_record(path);
        if (record.is_object()) current = revision(record, path);
      } catch (const std::exception&) {
      }
    }
  }
  // A missing file leaves current null, so a caller expecting a real stamp also gets the conflict
  // if the record has gone.
  if (expected && !same_revision(current, *expected)) throw ValueError(std::string(CONFLICT_MESSAGE), 409);
  const double updated = next_revision(current);
  // Counted before cleaned is moved into the record. Entries with another role were dropped, so
  // this can be lower than the number sent.
  const std::size_t count = cleaned.size();
  settings::atomic_json(path, Json{{"document", document}, {"messages", std::move(cleaned)}, {"updated", updated}});
  return Json{{"saved", true}, {"messages", count}, {"path", files::utf8(path)}, {"updated", updated}};
}

Json archive(const std::string& document, const Json& messages) {
  Json normalised = archived_messages(messages);
  const fs::path path = location(document);
  std::lock_guard guard(LOCK);
  locks::FileLock lock(path);
  write_archive(path, Json{{"document", document}, {"messages", std::move(normalised)}, {"archived", clock::current().wall_seconds()}});
  return Json{{"saved", true}};
}

// --- Message records and evidence ------------------------------------------------------------

Json archived_messages(const Json& messages) {
  if (!messages.is_array() || messages.size() > MAX_MESSAGES) throw ValueError("对话记录格式无效或过长");
  Json out = Json::array();
  for (const Json& item : messages) {
    if (!item.is_object() || !is_role(item)) continue;
    Json message = Json::object();
    // Unknown fields are copied unchanged, so they survive loading and archiving, though not a
    // later save, which keeps only the fields it knows.
    for (const auto& [key, value] : item.items()) {
      if (key == "contexts") continue;
      if (std::find(std::begin(kSearchFields), std::end(kSearchFields), key) != std::end(kSearchFields)) continue;
      message[key] = value;
    }
    const Json research = research_fields(item);
    for (const auto& [key, value] : research.items()) message[key] = value;
    // The flag keeps local evidence rows whole, while public ones are still filtered. Contexts
    // that are not an array disappear.
    if (json::get(item, "contexts").is_array()) message["contexts"] = contexts(item["contexts"], true);
    out.push_back(std::move(message));
  }
  return out;
}

// Returns nothing for an object with another role, which save skips, but throws for a non-object.
// Overlong content is refused rather than cut, while the thinking text and the selection are
// shortened.
std::optional<Json> saved_message(const Json& item) {
  if (!item.is_object()) throw ValueError("对话消息格式无效");
  if (!is_role(item)) return std::nullopt;
  const bool user = item["role"] == "user";
  std::string content = json::text_or_empty(item, "content");
  if (text::length(content) > MAX_MESSAGE_CHARS) throw ValueError("单条消息过长");
  Json out = {{"role", item["role"]}, {"content", std::move(content)}};
  const Json research = research_fields(item);
  for (const auto& [key, value] : research.items()) out[key] = value;
  if (json::get(item, "contexts").is_array()) out["contexts"] = contexts(item["contexts"]);
  if (set(item, "attachments")) out["attachments"] = attachments(item["attachments"]);
  if (set(item, "quotes")) out["quotes"] = question_quotes(item["quotes"]);
  if (user) {
    // The selection is capped like the message text, so one request cannot grow the file without bound.
    if (json::get(item, "selection").is_string()) out["selection"] = text::head(item["selection"].get<std::string>(), MAX_MESSAGE_CHARS);
    if (json::get(item, "document_refs").is_array()) out["document_refs"] = document_refs(item["document_refs"]);
  }
  const Json& stats = json::get(item, "context_stats");
  // Oversized statistics are dropped whole, since cutting their JSON text would leave it invalid.
  if (stats.is_object() && text::length(json::dumps(stats)) <= kMaxContextStatsChars) out["context_stats"] = stats;
  if (set(item, "thinking_text")) out["thinking_text"] = capped(item, "thinking_text", MAX_MESSAGE_CHARS);
  if (json::has(item, "output_tokens") && !item["output_tokens"].is_null()) {
    const auto tokens = py::to_int(item["output_tokens"]);
    if (!tokens) throw ValueError("消息的输出词元数无效");
    out["output_tokens"] = *tokens;
  }
  return out;
}

Json research_fields(const Json& item) {
  Json out = Json::object();
  if (json::get(item, "reply_mode") == "search-only") out["reply_mode"] = "search-only";
  // A user message can keep only its reply mode; the search results and the partial mark belong to
  // assistant messages.
  if (json::get(item, "role") != "assistant") return out;
  if (json::get(item, "partial") == true) out["partial"] = true;
  const Json& state = json::get(item, "search_state");
  if (state.is_string() && kSearchStates.count(state.get<std::string>())) out["search_state"] = state;
  const Json& query = json::get(item, "search_query");
  if (query.is_string()) out["search_query"] = text::head(query.get<std::string>(), 220);
  const Json& sources = json::get(item, "search_sources");
  if (sources.is_array()) out["search_sources"] = search_sources(sources);
  const Json& notice = json::get(item, "search_notice");
  if (notice.is_string()) out["search_notice"] = text::head(notice.get<std::string>(), 2000);
  return out;
}

Json contexts(const Json& rows, bool archive) {
  Json out = Json::array();
  if (!rows.is_array()) return out;
  for (std::size_t i = 0; i < rows.size() && i < kMaxEvidence; ++i) {
    const Json& row = rows[i];
    if (!row.is_object()) continue;
    if (public_item(row)) {
      if (auto kept = source(row)) out.push_back(std::move(*kept));
    } else {
      out.push_back(archive ? row : saved_local_entry(row));
    }
  }
  return out;
}

std::optional<Json> source(const Json& row) {
  // Allows W1 to W9999 and refuses W0 and W01, so an accepted label always fits the five-character
  // cap below.
  static const rx::Regex label_pattern(R"(W[1-9]\d{0,3})");
  if (!row.is_object() || json::get(row, "kind") != "web") return std::nullopt;
  if (!label_pattern.fullmatch(json::text_or_empty(row, "label"))) return std::nullopt;
  const std::string link = json::text_or_empty(row, "url");
  if (text::length(link) > 4096) return std::nullopt;
  // Refuses spaces, control characters and backslashes before parsing. Reading bytes as unsigned
  // keeps UTF-8 bytes above 127 from comparing as negative and being caught here.
  for (const unsigned char c : link) {
    if (c <= 32 || c == '\\') return std::nullopt;
  }
  try {
    const url::SplitUrl parts = url::urlsplit(link);
    if (parts.scheme != "https") return std::nullopt;
    if (!allowed_hosts(json::text_or_empty(row, "source_type")).count(parts.hostname)) return std::nullopt;
    if (parts.username || parts.password) return std::nullopt;
    bool port_ok = true;
    const auto port = port_of(parts.netloc, port_ok);
    // An absent port is accepted because https already implies 443; any other explicit port is
    // refused.
    if (!port_ok || (port && *port != 443)) return std::nullopt;
  } catch (const ValueError&) {
    return std::nullopt;
  }
  static const std::pair<const char*, std::size_t> caps[] = {
      {"label", 5},    {"kind", 8},    {"source_type", 50}, {"source_name", 100}, {"language", 40},
      {"title", 500},  {"url", 4096},  {"published", 100},  {"excerpt", 5000},
  };
  Json out = Json::object();
  for (const auto& [key, cap] : caps) {
    if (set(row, key)) out[key] = capped(row, key, cap);
  }
  if (json::get(row, "exact_entry") == true) out["exact_entry"] = true;
  return out;
}

Json question_quotes(const Json& rows) {
  Json out = Json::array();
  if (!rows.is_array()) return out;
  for (const Json& row : rows) {
    // Counts quotes kept, not rows read, so blank or malformed rows do not use up the allowance.
    if (out.size() == kMaxQuotes) break;
    const Json& quoted = json::get(row, "text");
    if (!quoted.is_string() || text::strip(quoted.get<std::string>()).empty()) continue;
    // Quote texts are capped like a message text.
    Json quote = {{"text", text::head(quoted.get<std::string>(), MAX_MESSAGE_CHARS)}, {"document", capped(row, "document", 4096)}};
    const Json& kind = json::get(row, "kind");
    if (kind == "pdf" || kind == "markdown") quote["kind"] = kind;
    const Json& page = json::get(row, "page");
    // Pages start at 1 and lines at 0. A value outside its range is left out, and the quote itself
    // stays.
    if (plain_integer(page) && integer_of(page) >= 1) quote["page"] = page;
    const Json& line = json::get(row, "line");
    if (plain_integer(line) && integer_of(line) >= 0) quote["line"] = line;
    out.push_back(std::move(quote));
  }
  return out;
}

namespace testing {
// Passing an empty function restores the random suffixes. A source that repeats a suffix within
// one second makes write_archive try again, and it gives up after 64 attempts.
void set_archive_suffixes(std::function<std::string()> source) {
  std::lock_guard guard(suffix_mutex);
  suffix_source = std::move(source);
}
}  // namespace testing

}  // namespace rovuqx::dialogue_vault
