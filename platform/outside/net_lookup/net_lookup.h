// Public scholarly and encyclopedia lookups for the chat: Crossref and OpenAlex (literature),
// English and Chinese Wikipedia (encyclopedia), over HTTPS.
//
// lookup_isolated(query, providers) asks each provider on its own thread and returns one lookup
// result: {"query", "sources", "notice", "providers"}. A provider that fails (time-out, refused
// redirect, error status, oversized or malformed answer, network prohibited) reports
// {"provider", "status": "error", "message"} with a Chinese sentence and never raises; the others
// report "ok" or "empty". Sources are public source records: "label" W1, W2, ... in list order,
// "kind" "web", "source_type" ("Crossref", "OpenAlex", "Wikipedia"), "source_name", "language",
// "title", "url" (https, on the DOI resolver, OpenAlex or Wikipedia host, built here and never
// taken from an answer), "published", "excerpt" and, for encyclopedia entries, "exact_entry".
//
// No request at all is made when the process is offline (settings::is_offline), or when the
// query, its whitespace collapsed, is empty or longer than kMaxQueryLength characters (the result
// then has a notice and no provider records); when external network access is prohibited, only
// loopback hosts are reached. Every answer is untrusted: its body is capped, parsed as strict JSON,
// checked field by field and cut to the record caps; only same-origin redirects are followed. The
// query must already be fit to leave the machine: the privacy check belongs to the caller (the
// lookup planner's safe_query).
//
// query_for(request) gives the query of a request: the DOI of its "question" in normalised form
// (lower case, trailing sentence punctuation dropped); else the term of a definition question
// ("什么是X", "X是什么", "what is X"), which an encyclopedia entry is named after; else the
// question with its whitespace collapsed and its closing punctuation dropped. Thread-safe; the
// patterns are built once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace rovuqx::net_lookup {

// The provider ids the lookup accepts, in no particular order.
extern const std::vector<std::string> PROVIDERS;
bool is_provider(std::string_view name);

// The DOI pattern: does `text` contain a DOI anywhere; the first DOI found, as written.
bool has_doi(std::string_view text);
std::string find_doi(std::string_view text);

// The query of a request mapping (its "question"; an absent or non-text question gives "").
std::string query_for(const Json& request);

// Where the services are; tests point them at a local server. Each is scheme and host (and port),
// without a trailing slash. Plain http is accepted only for a loopback host.
struct Endpoints {
  std::string crossref = "https://api.crossref.org";
  std::string openalex = "https://api.openalex.org";
  std::string wiki_en = "https://en.wikipedia.org";
  std::string wiki_zh = "https://zh.wikipedia.org";
};

// The public services, unless ROVUQX_LOOKUP_ORIGIN names a plain loopback origin
// ("http://127.0.0.1:<port>"): then all four are under it, at /crossref, /openalex, /wiki-en and
// /wiki-zh, so that a test of the whole program can stand in for them. Any other value is ignored.
Endpoints default_endpoints();

struct Options {
  Endpoints endpoints = default_endpoints();
  std::chrono::milliseconds timeout{8000};  // one provider's request, connection and redirects included
  std::size_t max_body = 2 * 1024 * 1024;   // bytes of one answer, after decompression
  std::size_t max_results = 5;              // sources taken from one provider
};

// The longest query sent, in characters.
constexpr std::size_t kMaxQueryLength = 180;

// The lookup. `providers` is a list of provider ids in order of preference (repeats dropped, an
// unknown id reports "error") or a mode of the explicit lookup setting: "literature" (Crossref,
// OpenAlex), "reference" (Wikipedia, the Chinese one first for a query with ideographs) or "both".
// Any other value raises ValueError.
Json lookup_isolated(const std::string& query, const Json& providers, const Options& options = {});

}  // namespace rovuqx::net_lookup
