// The conversion job's English outputs, translation hand-off, review record and terminal state.
#include <set>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/py.h"
#include "code/engine_text/engine_text.h"
#include "code/engine/job_internal.h"
#include "platform/outside/footnotes/footnotes.h"
#include "platform/outside/paper_scrub/paper_scrub.h"
#include "platform/outside/result_tree/result_tree.h"
#include "platform/settings/settings.h"

namespace rovuqx::engine {

namespace detail {

namespace {

// Turns the recognised pages into the English files, hands them to translation and settles the
// job's terminal state. english_outputs() has to run before finish(): it passes the pages through
// the footnote step and has write_outputs() produce paper.en.md, which finish() then gives to the
// translator. Both add to job.state["issues"], and when translation does not throw, the issue
// types in that list decide between completed and completed_with_issues. write_outputs() also
// serves the drafts of the page loop.
const std::set<std::string>& source_review_types() {
  static const std::set<std::string> types = {"extraction-quality-blocked",    "math-syntax-blocked",
                                              "recognition-region-fallback",   "formula-verification-failed",
                                              "formula-verification-unmapped", "formula-disagreement"};
  return types;
}

// A single issue of one of these types makes finish() end with completed_with_issues. The set
// contains all of source_review_types(), so a page listed for source review also rules out a plain
// completed; recognition-fallback and unmatched-image do so without listing their page.
const std::set<std::string>& blocking_types() {
  static const std::set<std::string> types = {"translation-failed",
                                              "translation-incomplete",
                                              "recognition-fallback",
                                              "recognition-region-fallback",
                                              "tag-mismatch",
                                              "unmatched-image",
                                              "extraction-quality-blocked",
                                              "math-syntax-blocked",
                                              "formula-verification-failed",
                                              "formula-verification-unmapped",
                                              "formula-disagreement"};
  return types;
}

// Writes the issues as they stand at the call, so finish() calls it only after translation has
// added its own; an issue added later would not reach review.json.
void write_review(Job& job, const std::string& notice) {
  settings::atomic_json(job.out / "review.json", Json{{"source", files::utf8(job.source)},
                                                      {"pages", job.pages.size()},
                                                      {"config", public_config(job.cfg)},
                                                      {"issues", job.state["issues"]},
                                                      {"notice", notice}});
}

// What tells a paper.zh.md of this run from one an earlier run left.
std::optional<std::pair<fs::file_time_type, std::uintmax_t>> stamp(const fs::path& file) {
  // The error_code overloads turn a missing or unreadable file into nullopt instead of an
  // exception, so a first run simply has no stamp.
  std::error_code error;
  const auto time = fs::last_write_time(file, error);
  if (error) return std::nullopt;
  const auto size = fs::file_size(file, error);
  if (error) return std::nullopt;
  // Time and size are compared together: a rewrite too quick to change the file time still shows
  // when the length differs.
  return std::make_pair(time, size);
}

}  // namespace

void english_outputs(Job& job) {
  footnotes::Processed processed = footnotes::process_document_pages(job.pages, *job.original_doc, job.start);
  job.pages = std::move(processed.pages);
  // Nothing reads the PDF after its notes: the pages it kept go while the page images finish.
  const int document_pages = job.doc->page_count();
  job.doc.reset();
  job.original_doc.reset();
  settings::atomic_json(job.out / "footnotes.json", processed.records);
  for (const Json& record : processed.records) {
    // Only records marked needs_review become issues; footnotes.json holds the others as well.
    if (!py::truthy(json::get(record, "needs_review"))) continue;
    job.add_issue({{"page", json::get(record, "page", 0)},
                   {"type", "footnote-review"},
                   {"detail", "脚注中存在需核对的原始字形"},
                   {"text", json::get(record, "text", "")}});
  }
  // Through a temporary name like every other output, so that a link named native.txt is replaced.
  files::atomic_text(job.out / "native.txt", job.native_all, files::WriteOptions{.sync = false});
  settings::atomic_json(job.out / "blocks.json", job.records);
  // Taken before write_outputs(), so publish_english includes the time spent waiting for page
  // images.
  const auto tick = job.clock->now();
  // The page images render meanwhile: only the publication, which copies them, waits for them.
  write_outputs(job.out, job.pages, job.job, false, [&] { job.images.wait_all(); });
  job.measured("publish_english", tick);

  const fs::path english = job.out / "paper.en.md";
  const std::string public_output = result_tree::public_output(job.job);
  // Without a public output folder this is the same file as `english`, and the two hashes below
  // are equal.
  const fs::path public_english = (public_output.empty() ? job.out : files::path_from_utf8(public_output)) / "paper.en.md";
  std::set<std::int64_t> review_pages;
  for (const Json& issue : job.state["issues"]) {
    // A missing page or page 0 is falsy and stays out, since it points at no page. Listed issues
    // on pages 7, 3, 3 and 0 give [3, 7], because the set sorts and drops repeats.
    if (!py::truthy(json::get(issue, "page")) || !source_review_types().count(json::text_or_empty(issue, "type")))
      continue;
    if (auto page = py::to_int(issue["page"])) review_pages.insert(*page);
  }
  job.state["source_review_pages"] = Json(std::vector<std::int64_t>(review_pages.begin(), review_pages.end()));
  // Has to follow write_outputs(): both hashes are read back from paper.en.md on disk, in the job
  // folder and in the public one.
  settings::atomic_json(job.out / "english-ready.json",
                        Json{{"source", json::get(job.job, "source")},
                             {"markdown", files::utf8(english)},
                             {"sha256", hash::sha256_file_hex(english)},
                             {"public_sha256", hash::sha256_file_hex(public_english)},
                             {"start", job.start},
                             {"end", job.end},
                             {"document_pages", document_pages},
                             {"pages", job.pages.size()},
                             {"snapshot", py::truthy(json::get(job.job, "input_snapshot"))},
                             {"source_review_pages", job.state["source_review_pages"]},
                             {"printed_title_checked", job.start == 1},
                             {"ready", true}});
  job.status("english-ready",
             review_pages.empty() ? "完整英文 Markdown 已生成，页间段落已衔接，准备翻译整篇文稿"
                                  : "英文 Markdown 已生成，含待核对的原文区块",
             {{"completed", job.pages.size()}, {"total", job.pages.size()}, {"english_ready", true}});
}

void finish(Job& job) {
  // close() comes before the translation, but the Models object must live on, because the
  // translation model below is built from it.
  job.models->close();
  // The lock is held through the translation only when that still runs a local model; otherwise it
  // is released here.
  if (!keeps_local_inference(job.cfg)) job.lock.reset();

  if (py::truthy(json::get(job.job, "translate", true))) {
    const fs::path chinese = job.out / "paper.zh.md";
    // Read before translating, so that the catch below can tell whether this run changed
    // paper.zh.md.
    const auto before = stamp(chinese);
    try {
      const auto tick = job.clock->now();
      std::unique_ptr<paper_translation::Model> model = job.options->translation_model
                                                            ? job.options->translation_model(*job.models)
                                                            : paper_translation::model_of(*job.models);
      const Json report = paper_translation::translate_document(job.out / "paper.en.md", job.out, *model, job.cfg,
                                                                job.status_fn(), job.options->translation);
      job.measured("translation", tick);
      const Json& issues = json::get(report, "issues");
      if (issues.is_array()) {
        for (const Json& issue : issues) job.add_issue(issue);
      }
      // Fields missing from the report read as success: no failed units and a coverage of 1.
      const Json failed_count = json::get(report, "failed_count", 0);
      job.state["failed_count"] = failed_count;
      job.state["failed_units"] = json::get(report, "failed_units", Json::array());
      job.state["translation_incomplete"] = py::truthy(failed_count);
      job.state["content_coverage"] = json::get(report, "content_coverage", 1);
      job.state["translation_coverage"] = json::get(report, "coverage", 1);
    } catch (const std::exception& error) {
      job.add_issue({{"page", 0}, {"type", "translation-incomplete"}, {"detail", error.what()}});
      // Written before the terminal status, so the review record is in place when the end is
      // reported.
      write_review(job, "可读译稿保留已译段落与明确标记的待译原文；请按复核记录重译。");
      // Only a paper.zh.md this run wrote is a readable translation; an earlier run's is not.
      const auto after = stamp(chinese);
      // A file that appeared or changed counts as readable; an unchanged stamp, or no file
      // afterwards, makes the job failed.
      const bool readable = after && after != before;
      job.status("translation-incomplete", error.what(),
                 {{"state", readable ? "completed_with_issues" : "failed"},
                  {"translation_incomplete", true},
                  {"english_ready", true}});
      return;
    }
  }
  write_review(job, "所有模型输出均需复核。原页图像为来源证据；未证明语义或数学等价。");
  bool blocked = false;
  for (const Json& issue : job.state["issues"])
    blocked = blocked || blocking_types().count(json::text_or_empty(issue, "type"));
  // The message follows failed_count while the state follows the issue types, so they can differ:
  // an unmatched image alone gives completed_with_issues with the ordinary closing message.
  job.status("finished",
             py::truthy(json::get(job.state, "failed_count")) ? "可读译稿已生成；未翻译段落已保留完整原文"
                                                              : "处理完成，请核对原页和复核清单",
             {{"state", blocked ? "completed_with_issues" : "completed"}});
}

}  // namespace detail

// `job` is the request record here, not the Job struct; publish_job() works from it.
void write_outputs(const fs::path& out, const Json& pages, const Json& job, bool chinese,
                   const std::function<void()>& before_publish) {
  for (const char* language : {"en", "zh"}) {
    if (std::string_view(language) == "zh" && !chinese) continue;
    std::vector<std::string> texts;
    for (const Json& page : pages) {
      // A page without text in this language is left out rather than joined as an empty one.
      if (!json::has(page, language)) continue;
      texts.push_back(json::text_or_empty(
          paper_scrub::clean_generated_markdown(normalize_math(json::text_or_empty(page, language))), "text"));
    }
    settings::atomic_text(out / files::path_from_utf8(std::string("paper.") + language + ".md"),
                          paper_scrub::group_figure_captions(paper_scrub::join_pages(texts) + "\n"));
  }
  // Runs after the Markdown is written and before it is published. english_outputs() waits here
  // for the page images; write_draft() passes nothing because it has already waited.
  if (before_publish) before_publish();
  result_tree::publish_job(job);
}

}  // namespace rovuqx::engine
