/*
 * Turns a question into a search term and asks public reference services for it, returning
 * numbered sources and one record for each provider asked. query_for() finds the term, and
 * lookup_isolated() resolves the providers, runs each through run_provider() and merges the
 * outcomes in request order. A provider function builds a URL, fetches JSON through detail::get()
 * and converts the items to rows of one common shape. Failures inside a provider travel as
 * exceptions up to run_provider(), which turns them into text, so one failing service leaves the
 * results of the others intact.
 */
#include "platform/outside/net_lookup/net_lookup.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "base/errors.h"
#include "base/net.h"
#include "base/rx.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/outside/net_lookup/net_lookup_internal.h"
#include "platform/settings/settings.h"

namespace rovuqx::net_lookup {

// A new id also needs a branch in ask() and display_name(): ask() sends an id it does not name to
// the Chinese Wikipedia.
const std::vector<std::string> PROVIDERS{"crossref", "openalex", "wiki-en", "wiki-zh"};

bool is_provider(std::string_view name) {
  return std::find(PROVIDERS.begin(), PROVIDERS.end(), name) != PROVIDERS.end();
}

namespace {

// Caps of a source's texts, in characters: the conversation store's caps for the title and the
// name, and an excerpt short enough for a chat prompt.
constexpr std::size_t kTitleCap = 500;
constexpr std::size_t kNameCap = 100;
constexpr std::size_t kExcerptCap = 1200;
// Words of an OpenAlex abstract index that are read; the excerpt never needs more.
constexpr std::size_t kAbstractWords = 400;

// Built on first use, and the initialisation of a local static is thread-safe, which matters
// because provider threads may get here together.
const rx::PatternTable& patterns() {
  static const rx::PatternTable table({
      // The characters a DOI keeps in a link and in a query (the registry's recommended form,
      // without ";", which ends a sentence far more often than it belongs to a DOI).
      {"DOI", R"re((?<![0-9A-Za-z])10\.[0-9]{4,9}/[-._()/:A-Za-z0-9+]+)re", rx::NONE},
      {"TAG", R"re(<[^<>]{0,400}>)re", rx::NONE},
      {"SPACE", R"re(\s+)re", rx::NONE},
      {"CONTROL", R"re([\x00-\x08\x0b\x0c\x0e-\x1f\x7f])re", rx::NONE},
      {"DATE", R"re([0-9]{4}(?:-[0-9]{2}(?:-[0-9]{2})?)?)re", rx::NONE},
      {"OPENALEX_ID", R"re(https://openalex\.org/(W[0-9]{1,12}))re", rx::NONE},
      {"DOI_LINK", R"re(https://doi\.org/(.+))re", rx::IGNORECASE},
      {"CJK", R"re([\u3400-\u9fff])re", rx::NONE},
      // A definition question asks for its term, which an encyclopedia entry is named after.
      {"DEFINITION_ZH", R"re((?:请问|请解释一下|请解释|解释一下)?\s*(?:什么是|什么叫|何为|何谓)\s*(.+?)\s*[？?。！!]*)re", rx::NONE},
      {"DEFINITION_ZH_TAIL", R"re((?:请问)?\s*(.+?)\s*(?:是什么意思|是什么|的定义是什么|的含义是什么|指的是什么|指什么)\s*[？?。！!]*)re", rx::NONE},
      {"DEFINITION_EN", R"re((?:what\s+(?:is|are)\s+(?:an?\s+|the\s+)?|define\s+|definition\s+of\s+)(.+?)\s*[?.!]*)re", rx::IGNORECASE},
      {"END_PUNCT", R"re(\s*[？?。！!]+$)re", rx::NONE},
  });
  return table;
}

const rx::Regex& pattern(std::string_view name) { return patterns().get(name); }

// A DOI as sent and linked: lower case, without the sentence punctuation that followed it and a
// closing parenthesis that the DOI did not open.
std::string normalised_doi(std::string_view found) {
  // Trims one character at a time, since removing one can expose the next. "10.1000/ABC(1))."
  // loses its full stop, then the second ")" because two close and one opens, and ends as
  // "10.1000/abc(1)".
  std::string doi = text::ascii_lower(found);
  for (;;) {
    if (!doi.empty() && (doi.back() == '.' || doi.back() == ',' || doi.back() == ':')) {
      doi.pop_back();
    } else if (!doi.empty() && doi.back() == ')' &&
               std::count(doi.begin(), doi.end(), '(') < std::count(doi.begin(), doi.end(), ')')) {
      doi.pop_back();
    } else {
      return doi;
    }
  }
}

// A whole text that is a DOI, normalised; none otherwise.
std::optional<std::string> doi_query(const std::string& query) {
  if (!pattern("DOI").fullmatch(query)) return std::nullopt;
  std::string doi = normalised_doi(query);
  // Trimming can eat the whole suffix: "10.1234/." matches at first but becomes "10.1234/", which
  // is no DOI, so the form is tested again.
  if (!pattern("DOI").fullmatch(doi)) return std::nullopt;
  return doi;
}

// Text of an answer as shown: markup removed, a few entities read, whitespace collapsed, cut.
std::string clean(std::string_view raw, std::size_t cap) {
  // A tag becomes a space so that the words on its two sides do not run together. Tags go before
  // entities are read, so an escaped "&lt;b&gt;" stays in the text as "<b>".
  std::string s = pattern("TAG").sub(raw, " ");
  s = pattern("CONTROL").sub(s, "");
  for (const auto& [entity, character] : std::initializer_list<std::pair<const char*, const char*>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}, {"&nbsp;", " "}}) {
    s = text::replace_all(s, entity, character);
  }
  // Comes last so that nothing is decoded twice: "&amp;lt;" ends as "&lt;" and not as "<".
  s = text::replace_all(s, "&amp;", "&");
  return text::head(text::strip(pattern("SPACE").sub(s, " ")), cap);
}

// The first text of a list of texts (Crossref writes titles so).
std::string first_text(const Json& value, std::size_t cap) {
  // Accepts a plain text as well as a list. Entries that are empty after cleaning are passed over,
  // so the result is empty only if no entry has any text.
  if (!value.is_array()) return clean(json::string_or_empty(value), cap);
  for (const Json& item : value) {
    std::string s = clean(json::string_or_empty(item), cap);
    if (!s.empty()) return s;
  }
  return "";
}

std::string two_digits(long value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// Crossref's {"date-parts": [[year, month, day]]}, as far as it goes.
std::string crossref_date(const Json& record) {
  // Tries "published" first and turns to "issued" when the first gives no valid year. [[2021, 3]]
  // becomes "2021-03", while [[2021, 13, 5]] becomes "2021", because a day is read only after a
  // valid month.
  for (const char* key : {"published", "issued"}) {
    const Json& parts = json::get(json::get(record, key), "date-parts");
    if (!parts.is_array() || parts.empty() || !parts[0].is_array()) continue;
    const Json& p = parts[0];
    auto number = [&](std::size_t i, long low, long high) -> std::optional<long> {
      if (i >= p.size() || !p[i].is_number_integer()) return std::nullopt;
      const long v = p[i].get<long>();
      return v >= low && v <= high ? std::optional<long>(v) : std::nullopt;
    };
    const auto year = number(0, 1, 9999);
    if (!year) continue;
    std::string out = std::to_string(*year);
    if (const auto month = number(1, 1, 12)) {
      out += "-" + two_digits(*month);
      if (const auto day = number(2, 1, 31)) out += "-" + two_digits(*day);
    }
    return out;
  }
  return "";
}

// Every provider's rows have this shape. Name, language and date are left out when empty, while
// title, URL and excerpt are always present, so a reader must allow for an empty excerpt.
Json source(std::string source_type, std::string name, std::string language, std::string title, std::string url,
            std::string published, std::string excerpt) {
  Json row = Json::object();
  row["kind"] = "web";
  row["source_type"] = std::move(source_type);
  if (!name.empty()) row["source_name"] = std::move(name);
  if (!language.empty()) row["language"] = std::move(language);
  row["title"] = std::move(title);
  row["url"] = std::move(url);
  if (!published.empty()) row["published"] = std::move(published);
  row["excerpt"] = std::move(excerpt);
  return row;
}

// When a work has no abstract, the excerpt says what it is.
std::string work_excerpt(std::string abstract, const std::string& title, const std::string& venue,
                         const std::string& published) {
  // Stripped after the cut, which may end on a space. Without an abstract, title "T", venue "V"
  // and date "2020" give "T. V, 2020".
  abstract = text::strip(text::head(abstract, kExcerptCap));
  if (!abstract.empty()) return abstract;
  std::string out = title;
  if (!venue.empty()) out += ". " + venue;
  if (!published.empty()) out += ", " + published;
  return text::head(out, kExcerptCap);
}

// A JATS abstract usually opens with its own heading.
std::string crossref_abstract(const Json& value) {
  // The extra 20 characters make room for the heading removed below, so a long abstract can still
  // fill the excerpt. The longest heading has 10.
  std::string s = clean(json::string_or_empty(value), kExcerptCap + 20);
  for (const char* heading : {"Abstract ", "ABSTRACT ", "Abstract: ", "Abstract. "}) {
    if (s.starts_with(heading)) s = text::strip(s.substr(std::string_view(heading).size()));
  }
  return s;
}

// Returns nothing for an item without a well-formed DOI or without a title, and take() then goes
// on to the next item. The link uses the normalised DOI, so the same work from OpenAlex gets an
// equal URL and can be recognised as a duplicate.
std::optional<Json> crossref_row(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const Json& doi_value = json::get(item, "DOI");
  if (!doi_value.is_string()) return std::nullopt;
  const auto doi = doi_query(doi_value.get<std::string>());
  const std::string title = first_text(json::get(item, "title"), kTitleCap);
  if (!doi || title.empty()) return std::nullopt;
  const std::string venue = first_text(json::get(item, "container-title"), kNameCap);
  const std::string published = crossref_date(item);
  return source("Crossref", venue, "", title, "https://doi.org/" + *doi, published,
                work_excerpt(crossref_abstract(json::get(item, "abstract")), title, venue, published));
}

// OpenAlex keeps an abstract as {word: [positions]}.
std::string inverted_abstract(const Json& index) {
  if (!index.is_object()) return "";
  // One slot for each position: {"the": [0, 2], "cat": [1]} reads "the cat the". Positions outside
  // the table are ignored, which also bounds the memory whatever the answer claims, and empty
  // slots are skipped when joining.
  std::vector<std::string> words(kAbstractWords);
  for (const auto& [word, positions] : index.items()) {
    if (!positions.is_array()) continue;
    for (const Json& at : positions) {
      if (!at.is_number_integer()) continue;
      const std::int64_t i = at.get<std::int64_t>();
      if (i >= 0 && i < static_cast<std::int64_t>(kAbstractWords)) words[static_cast<std::size_t>(i)] = word;
    }
  }
  std::string out;
  for (const std::string& word : words) {
    if (word.empty()) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return clean(out, kExcerptCap);
}

// Needs a title and a link. The DOI link is preferred, as it is the one Crossref rows carry; the
// service's own id is the fallback, and an item with neither is dropped.
std::optional<Json> openalex_row(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  std::string title = clean(json::string_or_empty(json::get(item, "display_name")), kTitleCap);
  if (title.empty()) title = clean(json::string_or_empty(json::get(item, "title")), kTitleCap);
  if (title.empty()) return std::nullopt;
  std::string url;
  if (const Json& doi = json::get(item, "doi"); doi.is_string()) {
    if (const auto m = pattern("DOI_LINK").fullmatch(doi.get_ref<const std::string&>())) {
      // A link whose tail is not a well-formed DOI leaves the URL empty, so the id below is tried
      // instead.
      if (const auto bare = doi_query(std::string(m->group(1)))) url = "https://doi.org/" + *bare;
    }
  }
  if (url.empty()) {
    const Json& id = json::get(item, "id");
    if (!id.is_string()) return std::nullopt;
    const auto m = pattern("OPENALEX_ID").fullmatch(id.get_ref<const std::string&>());
    if (!m) return std::nullopt;
    url = "https://openalex.org/" + std::string(m->group(1));
  }
  std::string published;
  // A date must match as a whole, as a year, year and month or full date. Anything else falls back
  // to the publication year, accepted from 1 to 9999.
  if (const Json& date = json::get(item, "publication_date"); date.is_string() && pattern("DATE").fullmatch(date.get_ref<const std::string&>())) {
    published = date.get<std::string>();
  } else if (const Json& year = json::get(item, "publication_year"); year.is_number_integer()) {
    if (year.get<long>() >= 1 && year.get<long>() <= 9999) published = std::to_string(year.get<long>());
  }
  const std::string venue =
      clean(json::string_or_empty(json::get(json::get(json::get(item, "primary_location"), "source"), "display_name")), kNameCap);
  return source("OpenAlex", venue, "", title, url, published,
                work_excerpt(inverted_abstract(json::get(item, "abstract_inverted_index")), title, venue, published));
}

// Titles compared as a reader would: width, case, underscores and spacing do not count.
std::string entry_key(std::string_view text) {
  // Underscores become spaces before the collapse, so a mixed run counts as one space.
  // "Ｆｏｕｒｉｅｒ_Transform" and "fourier transform" give the same key.
  return text::casefold(text::nfkc(pattern("SPACE").sub(text::replace_all(text, "_", " "), " ")));
}

// Holds what a row shows and links to. The address that is queried comes separately from the
// endpoints, so links lead to the public site even when the queries go elsewhere.
struct Wiki {
  const char* language;
  const char* name;
  const char* link_host;
};

// The link of an article: its title with underscores, every other byte but the safe ones encoded.
std::string article_link(const Wiki& wiki, const std::string& title) {
  return std::string("https://") + wiki.link_host + "/wiki/" + detail::escaped(text::replace_all(title, " ", "_"));
}

// The failure of a provider, as its record tells it.
class ProviderFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A null result stands for a 404 that the caller accepts as "no such record". It cannot be
// confused with a body, because anything but a JSON object is refused below.
Json fetch_json(const std::string& url, const Options& options, bool missing_is_empty) {
  const detail::Answer answer = detail::get(url, options);
  if (missing_is_empty && answer.status == 404) return Json();
  if (answer.status < 200 || answer.status >= 300) throw ProviderFailure("服务返回 HTTP " + std::to_string(answer.status));
  Json body;
  try {
    body = json::parse(answer.body);
  } catch (const ValueError&) {
    throw ProviderFailure("回答不是有效的 JSON");
  }
  if (!body.is_object()) throw ProviderFailure("回答格式不符");
  return body;
}

// The last argument is the type test the value must pass, such as &Json::is_array. The result
// refers into the body, so callers keep the body in a local variable for as long as they use it.
const Json& member(const Json& body, std::string_view key, bool (Json::*is)() const noexcept) {
  const Json& value = json::get(body, key);
  if (!(value.*is)()) throw ProviderFailure("回答格式不符");
  return value;
}

// The limit counts accepted rows, so items that the row function rejects do not use up places.
std::vector<Json> take(const Json& items, const std::function<std::optional<Json>(const Json&)>& row,
                       std::size_t limit) {
  std::vector<Json> out;
  for (const Json& item : items) {
    if (out.size() >= limit) break;
    if (auto r = row(item)) out.push_back(std::move(*r));
  }
  return out;
}

// A query that is a DOI asks for that one record, where a 404 means no hit; other text goes to the
// search, where a 404 is a failure.
std::vector<Json> crossref(const std::string& query, const Options& options) {
  const std::string& base = options.endpoints.crossref;
  if (const auto doi = doi_query(query)) {
    // The DOI goes into the path unescaped, which works because the DOI pattern admits no "?",
    // "#", "%" or space.
    const Json body = fetch_json(base + "/works/" + *doi, options, true);
    if (body.is_null()) return {};
    // Wrapped in a list so that the single record passes the same conversion and limit as search
    // hits.
    return take(Json::array({member(body, "message", &Json::is_object)}), crossref_row, options.max_results);
  }
  // The select list names the fields crossref_row() reads. A field newly used there must be added
  // here, or search answers will lack it.
  const Json body = fetch_json(base + "/works?query=" + detail::escaped(query) + "&rows=" + std::to_string(options.max_results) +
                                   "&select=" + detail::escaped("DOI,title,container-title,published,issued,abstract"),
                               options, false);
  return take(member(member(body, "message", &Json::is_object), "items", &Json::is_array), crossref_row,
              options.max_results);
}

std::vector<Json> openalex(const std::string& query, const Options& options) {
  const std::string& base = options.endpoints.openalex;
  if (const auto doi = doi_query(query)) {
    const Json body = fetch_json(base + "/works/doi:" + *doi, options, true);
    if (body.is_null()) return {};
    // Here the body itself is the work, whereas Crossref puts it under "message".
    return take(Json::array({body}), openalex_row, options.max_results);
  }
  // The select list has to keep up with the fields openalex_row() reads. It does not ask for
  // "title", so that fallback can help with a DOI request, which selects nothing.
  const Json body = fetch_json(base + "/works?search=" + detail::escaped(query) + "&per-page=" + std::to_string(options.max_results) +
                                   "&select=" + detail::escaped("id,doi,display_name,publication_date,publication_year,"
                                                                "primary_location,abstract_inverted_index"),
                               options, false);
  return take(member(body, "results", &Json::is_array), openalex_row, options.max_results);
}

// Searches articles and fetches the plain-text introductions of the hits in one request. The wiki
// argument decides name, language and link, and base decides where the request goes.
std::vector<Json> wikipedia(const Wiki& wiki, const std::string& base, const std::string& query, const Options& options) {
  const std::string n = std::to_string(options.max_results);
  const Json body = fetch_json(base + "/w/api.php?action=query&format=json&formatversion=2&generator=search&gsrnamespace=0"
                                      "&gsrlimit=" + n + "&gsrsearch=" + detail::escaped(query) +
                                   "&prop=extracts&exintro=1&explaintext=1&exlimit=" + n,
                               options, false);
  // MediaWiki reports its own errors in the body, often with HTTP 200, so the status check in
  // fetch_json() does not catch them.
  if (json::has(body, "error")) throw ProviderFailure("服务报告检索出错");
  // A search without hits has no "query" at all.
  if (!json::has(body, "query")) return {};
  const Json& pages = member(member(body, "query", &Json::is_object), "pages", &Json::is_array);
  // Pages come in no particular order; "index" is the search rank.
  std::vector<std::pair<std::int64_t, const Json*>> ranked;
  for (const Json& page : pages) {
    if (!page.is_object()) continue;
    const Json& index = json::get(page, "index");
    // A page without a rank sorts behind the ranked ones, and the stable sort below keeps such
    // pages in the order received. The pointers refer into the body, which lives until the
    // function returns.
    ranked.emplace_back(index.is_number_integer() ? index.get<std::int64_t>() : INT64_MAX, &page);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::string wanted = entry_key(text::strip(query));
  std::vector<Json> out;
  for (const auto& [rank, page] : ranked) {
    if (out.size() >= options.max_results) break;
    const std::string title = clean(json::string_or_empty(json::get(*page, "title")), kTitleCap);
    if (title.empty()) continue;
    Json row = source("Wikipedia", wiki.name, wiki.language, title, article_link(wiki, title), "",
                      clean(json::string_or_empty(json::get(*page, "extract")), kExcerptCap));
    // Marks a title that equals the query apart from spelling form, so a caller can tell the entry
    // itself from an article that merely mentions the term. Rows from the other providers lack
    // this key.
    row["exact_entry"] = entry_key(title) == wanted;
    out.push_back(std::move(row));
  }
  return out;
}

const Wiki kWikiEn{"en", "Wikipedia", "en.wikipedia.org"};
const Wiki kWikiZh{"zh", "维基百科", "zh.wikipedia.org"};

// Also called for ids that are not providers, since a refused id still gets a record and needs a
// name to show.
const char* display_name(const std::string& id) {
  if (id == "crossref") return "Crossref";
  if (id == "openalex") return "OpenAlex";
  if (id == "wiki-en") return "英文维基百科";
  if (id == "wiki-zh") return "中文维基百科";
  return "未知来源";
}

// The last return takes whatever is left, so the id must have passed is_provider() first, as
// lookup_isolated() makes sure.
std::vector<Json> ask(const std::string& id, const std::string& query, const Options& options) {
  if (id == "crossref") return crossref(query, options);
  if (id == "openalex") return openalex(query, options);
  if (id == "wiki-en") return wikipedia(kWikiEn, options.endpoints.wiki_en, query, options);
  return wikipedia(kWikiZh, options.endpoints.wiki_zh, query, options);
}

// No rows and no error is a valid answer, a search without hits, and is reported as "empty" rather
// than "error".
struct Outcome {
  std::vector<Json> rows;
  std::string error;  // empty: the provider answered
};

// Runs on a provider's thread and turns standard exceptions into an outcome, so collecting the
// results does not rethrow them.
Outcome run_provider(const std::string& id, const std::string& query, const Options& options) {
  try {
    return {ask(id, query, options), ""};
  } catch (const ProviderFailure& e) {
    return {{}, e.what()};
  } catch (const Error& e) {
    return {{}, e.what()};
  } catch (const std::bad_alloc&) {
    return {{}, "内存不足，无法读取回答"};
  } catch (const std::exception&) {
    return {{}, "检索时出现内部错误"};
  }
}

// A list is taken as given, without repeats; an unknown id stays in so that it gets an error
// record, and a value that is no string is kept as its JSON text. Otherwise the value must name a
// mode, and any other value throws ValueError.
std::vector<std::string> providers_of(const std::string& query, const Json& providers) {
  if (providers.is_array()) {
    std::vector<std::string> out;
    for (const Json& p : providers) {
      const std::string id = p.is_string() ? p.get<std::string>() : json::dumps(p);
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
  }
  const std::string mode = providers.is_string() ? providers.get<std::string>() : "";
  // A query with Chinese characters puts the Chinese Wikipedia first. The order matters later,
  // because sources are numbered in it and the earlier provider keeps a duplicate.
  const bool cjk = pattern("CJK").search(query).has_value();
  const std::vector<std::string> literature{"crossref", "openalex"};
  const std::vector<std::string> reference =
      cjk ? std::vector<std::string>{"wiki-zh", "wiki-en"} : std::vector<std::string>{"wiki-en", "wiki-zh"};
  if (mode == "literature") return literature;
  if (mode == "reference") return reference;
  if (mode == "both") {
    std::vector<std::string> out = literature;
    out.insert(out.end(), reference.begin(), reference.end());
    return out;
  }
  throw ValueError("未指定可用的检索源");
}

Json result(const std::string& query, Json sources, std::string notice, Json providers) {
  return Json{{"query", query}, {"sources", std::move(sources)}, {"notice", std::move(notice)},
              {"providers", std::move(providers)}};
}

}  // namespace

Endpoints default_endpoints() {
  const char* value = std::getenv("ROVUQX_LOOKUP_ORIGIN");
  if (value == nullptr || *value == '\0') return {};
  try {
    const url::SplitUrl origin = url::urlsplit(value);
    const bool plain = origin.scheme == "http" && origin.path.empty() && !origin.query && !origin.fragment &&
                       !origin.username && net::is_loopback(origin.hostname);
    if (!plain) return {};
  } catch (const ValueError&) {
    return {};
  }
  const std::string base = value;
  return {base + "/crossref", base + "/openalex", base + "/wiki-en", base + "/wiki-zh"};
}

bool has_doi(std::string_view text) { return pattern("DOI").search(text).has_value(); }

// Returns the match as written, with its case and any full stop that followed it. query_for()
// normalises the match it finds, but this function does not.
std::string find_doi(std::string_view text) {
  const auto m = pattern("DOI").search(text);
  return m ? std::string(m->group()) : "";
}

// Picks the most precise term available: a DOI anywhere in the question, then the term of a
// definition question, then the whole question without its end punctuation. "什么是傅里叶变换？" gives
// "傅里叶变换" and "What is a Fourier transform?" gives "Fourier transform". A question that is not a
// string gives an empty term, which lookup_isolated() answers with a notice.
std::string query_for(const Json& request) {
  const Json& question = json::get(request, "question");
  if (!question.is_string()) return "";
  const std::string& q = question.get_ref<const std::string&>();
  if (const auto m = pattern("DOI").search(q)) return normalised_doi(m->group());
  const std::string collapsed = text::strip(pattern("SPACE").sub(q, " "));
  for (const char* name : {"DEFINITION_ZH", "DEFINITION_ZH_TAIL", "DEFINITION_EN"}) {
    // A definition form must cover the whole question, so a longer question that merely contains
    // such a phrase is searched in full.
    if (const auto m = pattern(name).fullmatch(collapsed)) return std::string(m->group(1));
  }
  return pattern("END_PUNCT").sub(collapsed, "");
}

Json lookup_isolated(const std::string& query, const Json& providers, const Options& options) {
  // Resolved before any other check, so an invalid mode throws even when offline or with an empty
  // query.
  const std::vector<std::string> ids = providers_of(query, providers);
  const std::string q = text::strip(pattern("SPACE").sub(query, " "));
  // Decided before any provider starts, so offline mode makes no request. This and the next two
  // exits return the usual shape with no sources, no records and the reason in the notice.
  if (settings::is_offline()) return result(q, Json::array(), "当前处于离线模式，未检索公开资料", Json::array());
  if (q.empty() || text::length(q) > kMaxQueryLength) {
    return result(q, Json::array(), "检索词为空或超过 " + std::to_string(kMaxQueryLength) + " 个字符，未检索公开资料",
                  Json::array());
  }
  if (ids.empty()) return result(q, Json::array(), "未指定可用的检索源", Json::array());

  // Each provider on its own thread, so one slow service does not hold the others up.
  std::vector<std::future<Outcome>> running;
  for (const std::string& id : ids) {
    if (!is_provider(id)) {
      // A refused id gets a future that is already filled, so that running[i] always belongs to
      // ids[i] when the results are collected.
      std::promise<Outcome> refused;
      refused.set_value({{}, "未知的检索源"});
      running.push_back(refused.get_future());
    } else {
      try {
        // std::async copies its arguments, so the threads do not depend on the locals here. Its
        // futures wait for their threads when destroyed, so leaving this function early still
        // waits for requests under way.
        running.push_back(std::async(std::launch::async, run_provider, id, q, options));
      } catch (const std::system_error&) {
        // No thread to be had: this provider runs here instead.
        std::promise<Outcome> here;
        // Runs to the end before the loop goes on, so the providers after it start later but the
        // result has the same form.
        here.set_value(run_provider(id, q, options));
        running.push_back(here.get_future());
      }
    }
  }

  Json sources = Json::array();
  Json records = Json::array();
  std::set<std::string> seen;
  std::vector<std::string> failures;
  // Collects in the order of the ids and not in the order of completion, so labels and the choice
  // between duplicates do not depend on which service was faster.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Outcome outcome = running[i].get();
    Json record{{"provider", ids[i]}, {"name", display_name(ids[i])}};
    if (!outcome.error.empty()) {
      record["status"] = "error";
      record["message"] = outcome.error;
      failures.push_back(std::string(display_name(ids[i])) + "：" + outcome.error);
    } else {
      record["status"] = outcome.rows.empty() ? "empty" : "ok";
      // Counts what the provider returned, before duplicates are removed, so the counts can add up
      // to more than the number of sources.
      record["count"] = outcome.rows.size();
    }
    records.push_back(std::move(record));
    for (Json& row : outcome.rows) {
      // Two services that know one work give one source: the first one's.
      if (!seen.insert(text::casefold(row["url"].get<std::string>())).second) continue;
      // Numbered by the sources already kept, so a dropped duplicate leaves no gap: after two
      // sources the next is "W3".
      Json labelled{{"label", "W" + std::to_string(sources.size() + 1)}};
      labelled.update(row);
      sources.push_back(std::move(labelled));
    }
  }
  std::string notice;
  // Set only when every provider failed. After a partial failure the notice stays empty and the
  // error is found in that provider's record. The list of ids is not empty here, so equal sizes do
  // mean failures.
  if (failures.size() == ids.size()) notice = "公开资料服务暂时无法访问：" + text::join(failures, "；");
  return result(q, std::move(sources), std::move(notice), std::move(records));
}

}  // namespace rovuqx::net_lookup
