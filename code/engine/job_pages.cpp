// The conversion job's route choice and page loop: recognition, checks, fallbacks and drafts.
#include <set>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/interrupts.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/engine/job_internal.h"
#include "code/engine_native/engine_native.h"
#include "code/engine_text/engine_text.h"
#include "code/equation_lint/equation_lint.h"
#include "code/equation_recheck/equation_recheck.h"
#include "code/outside/hybrid/hybrid.h"
#include "code/paper_facts/paper_facts.h"
#include "code/parser_bridge/parser_bridge.h"
#include "code/title_page_reader/title_page_reader.h"
#include "platform/outside/markup_outline/markup_outline.h"
#include "platform/outside/quality/quality.h"
#include "platform/settings/settings.h"

namespace rovuqx::engine::detail {

namespace {

// Decides how the pages are read and turns each one into checked Markdown in job.pages.
// choose_route() must run before run_pages(), as it sets job.plain and job.mineru_pages, from
// which run_page() picks MinerU, hybrid, region OCR or native text. Each page starts from the
// workers' native baseline, which stays at hand as the fallback when the recognised text fails the
// checks. Page images have to be queued beforehand, since waiting for an unqueued image returns at
// once. The JobSteps methods at the end pass the optional steps on to their modules.
constexpr double kPageScale = 1.65;
// Least time between the end of one draft and the start of the next; the first page of the range
// is exempt.
constexpr auto kDraftInterval = std::chrono::seconds(15);

// Pads to at least three digits: 7 gives page-007.png and 1234 gives page-1234.png. The queued
// images and the links in the Markdown both take their names from here, so they have to agree.
std::string page_file(int n, const char* suffix) {
  std::string digits = std::to_string(n);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "page-" + digits + suffix;
}

std::string recognizer(const Job& job) { return json::text_or_empty(job.cfg, "recognizer"); }

// A job that does not mention vision counts as having it on.
bool vision(const Job& job) { return py::truthy(json::get(job.job, "vision", true)); }

// Drops repeated names but keeps the order of first appearance, so one defect found in many
// formulas is named once.
std::string lines_joined(const std::vector<std::string>& names) {
  std::vector<std::string> distinct;
  for (const std::string& name : names) {
    if (std::find(distinct.begin(), distinct.end(), name) == distinct.end()) distinct.push_back(name);
  }
  return text::join(distinct, "、");
}

// Anything but an array, null included, counts as no issues.
void append_issues(Job& job, const Json& issues) {
  if (!issues.is_array()) return;
  for (const Json& issue : issues) job.add_issue(issue);
}

// Issues of a callee that name no page belong to page n.
void append_page_issues(Job& job, int n, const Json& issues) {
  if (!issues.is_array()) return;
  for (const Json& issue : issues) {
    // The page number is only a default: the issue's own keys are copied over it, so an issue that
    // already names page 5 keeps 5 while page 3 is processed.
    Json record = {{"page", n}};
    for (auto& [key, value] : issue.items()) record[key] = value;
    job.add_issue(std::move(record));
  }
}

// Renders from the prepared page together with the original one. With the step off it returns the
// baseline and a recognition-fallback issue, which keeps the job from ending as plain completed.
Checked hybrid(Job& job, const pdf::Page& page, const pdf::Page& image_page, int n, const std::string& baseline) {
  JobSteps& steps = job.steps();
  if (steps.runs(JobSteps::Step::HybridRendering)) {
    return steps.render_hybrid(page, job.out, n, *job.models, job.records, job.status_fn(), baseline, image_page);
  }
  // The caller switched the renderer off: the page keeps its own text, and says so.
  return {baseline, Json::array({{{"page", n},
                                  {"type", "recognition-fallback"},
                                  {"detail", "混合识别步骤未启用，本页保留原生文字，需对照原页核对。"}}})};
}

// The share of distinct native words, lowercased and at least three letters long, that also occur
// in the output. Native "The cat sat" against "the cat" gives 2/3, so 0.667. The divisor is at
// least 1, so a page without such words gives 0 rather than a division by zero. Repeats and word
// order do not count.
double word_coverage(const std::string& native, const std::string& markdown) {
  static const rx::Regex word("[A-Za-z]{3,}");
  std::set<std::string> native_words, output_words;
  for (std::string& w : word.findall(text::lower(native))) native_words.insert(std::move(w));
  for (std::string& w : word.findall(text::lower(markdown))) output_words.insert(std::move(w));
  std::size_t found = 0;
  for (const std::string& w : native_words) found += output_words.count(w);
  return py::round_half_even(static_cast<double>(found) / std::max<std::size_t>(native_words.size(), 1), 3);
}

// Reads the page by regions, from the cache where possible. A recognition failure does not end the
// job: the baseline takes its place and an issue records the cause.
std::string region_ocr(Job& job, const pdf::Page& page, int n, const std::string& native, const std::string& baseline,
                       const fs::path& image) {
  job.status("recognize", "视觉识别第 " + std::to_string(n) + " 页（原始页面已保存）", {{"page", n}});
  // Hashed on the first page that needs it and kept in the job, so the source file is not read
  // again for later pages.
  if (job.source_digest.empty()) job.source_digest = hash::sha256_file_hex(job.source);
  const fs::path cache = ROOT() / "work" / "cache";
  files::make_folders(cache);
  // The reader itself (the model's content, or the online model), not only its name, decides
  // whether a cached page still holds.
  const fs::path cached = cache / files::path_from_utf8(page_cache_key(files::utf8(files::resolve(job.source)),
                                                                       job.source_digest, n, region_reader_identity(job.cfg)) +
                                                        ".txt");
  std::string markdown;
  if (fs::exists(cached)) {
    // A hit skips the model and reports no recognition issues, which fits, because only pages
    // without such issues are stored below.
    markdown = files::read_text(cached, json::Bom::Forbidden);
  } else {
    try {
      std::vector<std::array<int, 4>> boxes;
      // The boxes keep the reading order of vision_boxes(), each as left, top, right, bottom.
      for (const Box& box : vision_boxes(page, image)) boxes.push_back({box.left, box.top, box.right, box.bottom});
      markdown = job.models->recognize(image, native, boxes);
      append_page_issues(job, n, job.models->recognition_issues());
      // A page with recognition issues is not cached, so the next run tries it again instead of
      // repeating a flawed result without its issues.
      if (!py::truthy(job.models->recognition_issues())) settings::atomic_text(cached, markdown);
    } catch (const std::exception& error) {
      // The baseline used here is not cached either, so a passing failure does not stick to the
      // page.
      job.add_issue({{"page", n}, {"type", "recognition-fallback"}, {"detail", error.what()}});
      markdown = baseline;
    }
  }
  // Added for cached and fallback text too; for the latter the coverage compares the native text
  // with its own Markdown.
  job.add_issue({{"page", n},
                 {"type", "visual-review"},
                 {"native_word_coverage", word_coverage(native, markdown)},
                 {"detail", "视觉识别输出需对照原页核对，词覆盖率不是准确率。"}});
  std::vector<std::string> lines;
  for (const Json& record : job.records) {
    // Links the crops made for this page so that a reader can compare them with the recognised
    // text. Records without an image have nothing to link, and math-review crops are left out.
    if (json::get(record, "page") != n || json::text_or_empty(record, "image").empty() ||
        json::get(record, "kind") == "math-review") {
      continue;
    }
    lines.push_back("> ![原文" + json::text_or_empty(record, "kind") + "区块，供核对](" +
                    json::text_or_empty(record, "image") + ")");
  }
  if (!lines.empty()) markdown += "\n\n" + text::join(lines, "\n\n");
  return markdown;
}

// Takes the MinerU text of one page through formula verification, abstract repair and a defect
// check. Any defect found replaces the whole page with the hybrid rendering.
std::string mineru_page(Job& job, const pdf::Page& page, const pdf::Page& image_page, int n, const Json& record,
                        const Json& front, const std::string& baseline) {
  std::string markdown = json::text_or_empty(record, "markdown");
  // Formulas are verified on the auto route only; with the recognizer set to mineru this block is
  // passed over and no skipped step is reported.
  if (recognizer(job) == "auto") {
    if (job.steps().runs(JobSteps::Step::FormulaVerification)) {
      // A missing or malformed formulas field becomes an empty array, so the verifier receives an
      // array in either case.
      const Json formulas = json::get(record, "formulas").is_array() ? record["formulas"] : Json::array();
      auto [checked, issues] = job.steps().verify_formulas(image_page, markdown, formulas, *job.models, job.out, n,
                                                           job.records, job.status_fn());
      markdown = std::move(checked);
      append_issues(job, issues);
    } else {
      job.skipped("formula_verification", "公式复核模块尚未接入本版本，MinerU 页面的行间公式未与原图二次核对。");
    }
  }
  if (!front.empty()) markdown = paper_scrub::repair_column_abstract(markdown, front);
  std::vector<std::string> defects = quality::text_defects(markdown);
  // The matches point into the normalised copy, which must outlive them.
  const std::string normalised = normalize_math(markdown);
  // Each math span is checked by itself. The normalised copy serves this check only: the returned
  // markdown is still unnormalised, and run_page() normalises it later.
  for (const markup_outline::Span& span : markup_outline::math_spans(normalised)) {
    for (std::string& defect : quality::latex_defects(span.text)) defects.push_back(std::move(defect));
  }
  // Text and LaTeX defects weigh the same, and one is enough. The retry issue is added after those
  // of the hybrid step and names each defect once.
  if (!defects.empty()) {
    auto [rendered, issues] = hybrid(job, page, image_page, n, baseline);
    markdown = std::move(rendered);
    append_issues(job, issues);
    job.add_issue(
        {{"page", n},
         {"type", "mineru-quality-retry"},
         {"detail", "MinerU 输出未通过结构检查，已按当前模型设置重新识别相关区域：" + lines_joined(defects)}});
  }
  return markdown;
}

// A page without a text layer: a page scan, or no text at all beside its images.
bool without_text_layer(const Job& job, int n, const std::string& native) {
  const std::string text = text::strip(native);
  // Thirty characters or more count as a text layer, whatever images the page has.
  if (text::length(text) >= 30) return false;
  for (const Json& record : job.records) {
    if (json::get(record, "page") != n) continue;
    const std::string kind = json::text_or_empty(record, "kind");
    // A page raster is enough even beside a few characters, while a figure counts only when there
    // is no text at all. Twelve characters next to a figure therefore give false, and next to a
    // page raster true.
    if (kind == "page-raster" || (kind == "figure" && text.empty())) return true;
  }
  return false;
}

// Gives the baseline the same normalising, quoting and cleaning as a recognised page, so the two
// can stand in for each other. The result may be empty, which the caller has to test.
std::string fallback_text(const std::string& baseline) {
  return text::strip(
      json::text_or_empty(paper_scrub::clean_generated_markdown(quote_tables(normalize_math(baseline))), "text"));
}

void write_draft(Job& job, int n) {
  // The first page of the range gets a draft at once, so there is something to read early; later
  // pages wait for the interval.
  if (n != job.start && job.clock->now() - job.last_draft < kDraftInterval) return;
  const auto tick = job.clock->now();
  // The draft may link any page image so far, and its publication copies them.
  job.images.wait_through(n);
  write_outputs(job.out, job.pages, job.job, false);
  job.measured("publish_english", tick);
  // Read again after publishing, so the interval runs from the end of the draft and a slow
  // publication does not set off another one straight away.
  job.last_draft = job.clock->now();
}

// Takes one page from native text to its entry in job.pages. The steps build on each other:
// records first, then the route, the structural and link checks, math validation, the final defect
// check and the title. An exception that leaves this function ends the page loop.
void run_page(Job& job, int n) {
  job.images.check();  // a page image that failed ends the job before the next page
  const auto page_start = job.clock->now();
  // The job's own documents read the page only on the routes that need it.
  std::optional<pdf::Page> page_handle, image_handle;
  const auto page = [&]() -> const pdf::Page& {
    // Page numbers count from 1 and the document's pages from 0, so page 1 is index 0. The handle
    // is kept, and later calls in this run reuse it.
    if (!page_handle) page_handle = job.doc->page(n - 1);
    return *page_handle;
  };
  const auto image_page = [&]() -> const pdf::Page& {
    // Reads from original_doc, which may differ from the prepared document behind page().
    if (!image_handle) image_handle = job.original_doc->page(n - 1);
    return *image_handle;
  };
  // Only the document's first page has front matter and a printed title; a range that begins
  // later reads neither. They are read while the page workers convert the page, and a failure of
  // the page's own conversion comes first, as if they were read after it.
  const bool front_page = n == 1 && job.steps().runs(JobSteps::Step::FrontMatter);
  Json front = Json::object();
  // An empty optional means the title was not looked for here; an empty string means it was looked
  // for and not found. The title step at the end relies on the difference.
  std::optional<std::string> printed_title;
  std::exception_ptr front_failure;
  if (front_page) {
    try {
      front = job.steps().read_front_matter(image_page());
      if (job.steps().runs(JobSteps::Step::TitleHeading) && json::text_or_empty(front, "title").empty() &&
          job.steps().runs(JobSteps::Step::PrintedTitle)) {
        // The printed title is the PDF's text: made inert as the front matter's title already is.
        printed_title = escape_text(job.steps().title_from_page(image_page()).value_or(""));
      }
    } catch (...) {
      // Held back until the worker's result has been taken, so that a conversion failure is the
      // one raised when both fail.
      front_failure = std::current_exception();
    }
  }
  // The page's native text and Markdown come from the page workers.
  NativePage converted = job.workers->take(n);
  if (front_failure) std::rethrow_exception(front_failure);
  // Covers only a switched-off step on page 1; a range that begins later has no front matter to
  // miss.
  if (n == 1 && !front_page) {
    job.skipped("front_matter", "题名与前页信息模块尚未接入本版本，第 1 页未读取前页信息与印刷标题。");
  }
  const std::string native = std::move(converted.plain_text);
  // Gathered in page order for native.txt, before any repair or recognition changes the text.
  job.native_all += "\n\n--- PAGE " + std::to_string(n) + " ---\n\n" + native;
  const std::string pagefile = page_file(n, ".png");
  job.status("extract", "提取第 " + std::to_string(n) + " / " + std::to_string(job.end) + " 页", {{"page", n}});
  // Must come before the route is chosen: region OCR, the hybrid step and the text-layer test all
  // look for this page's entries in job.records.
  for (Json& record : converted.records) job.records.push_back(std::move(record));
  std::string baseline = std::move(converted.markdown);
  if (!front.empty()) baseline = paper_scrub::repair_column_abstract(baseline, front);
  // A copy, because the baseline is needed again below, both as the fallback and to see whether
  // recognition changed the page.
  std::string markdown = baseline;

  // Finds nothing when MinerU failed or was not used, and also when its result lacks this page;
  // such a page takes one of the other routes.
  const auto mineru = job.mineru_pages.find(n);
  const std::string route = recognizer(job);
  // Every route but the native one reads the page image or may link it.
  if (mineru != job.mineru_pages.end() || (!job.plain && vision(job))) job.images.wait(n);
  if (mineru != job.mineru_pages.end()) {
    markdown = mineru_page(job, page(), image_page(), n, mineru->second, front, baseline);
  } else if (!job.plain && vision(job) && (route == "hybrid" || route == "auto" || route == "mineru")) {
    // On the auto and mineru routes this serves the pages MinerU did not deliver; on the hybrid
    // route it serves all pages unless the job is plain.
    auto [rendered, issues] = hybrid(job, page(), image_page(), n, baseline);
    markdown = std::move(rendered);
    append_issues(job, issues);
    job.add_issue({{"page", n},
                   {"type", "hybrid-review"},
                   {"detail", "正文按原生文字保留，数学区块由文档专用模型识别，需对照原图核对。"}});
  } else if (!job.plain && vision(job)) {
    // Reached with vision on and a recognizer other than hybrid, auto or mineru; choose_route()
    // has already refused one that the configuration cannot serve.
    markdown = region_ocr(job, page(), n, native, baseline, job.out / files::path_from_utf8(pagefile));
  } else if (without_text_layer(job, n, native)) {
    // Read natively a scanned page says nothing: the reader gets the page itself, and the page
    // stays open for visual recognition.
    job.images.wait(n);
    // Keeps what little native text there is above the page image; with an empty baseline the
    // image link stands alone.
    markdown = (baseline.empty() ? "" : baseline + "\n\n") + "![第 " + std::to_string(n) + " 页原图](" + pagefile + ")";
    job.add_issue({{"page", n},
                   {"type", "recognition-fallback"},
                   {"detail", "本页没有文字层，需启用视觉识别；已附本页原图，请对照原页核对。"}});
  }

  // Page checks. A recognised page may split page 1's abstract again: a second repair.
  if (!front.empty() && markdown != baseline) markdown = paper_scrub::repair_column_abstract(markdown, front);
  // Depends on the native text alone, so a scanned page gets this issue even when recognition read
  // it well.
  if (text::length(text::strip(native)) < 30) {
    job.add_issue({{"page", n}, {"type", "scan"}, {"detail", "原生文本极少，必须核对视觉识别结果或原页。"}});
  }
  // normalize_math() puts the structural problems it meets in here; they belong to this page
  // unless they name another.
  Json structure = Json::array();
  markdown = quote_tables(normalize_math(markdown, &structure));
  append_page_issues(job, n, structure);
  static const rx::Regex image_link(R"(!\[[^\]]*\]\(([^)]+)\))");
  const fs::path out_resolved = files::resolve(job.out);
  // A link stays only if it leads to an existing regular file inside the job folder. Others become
  // a visible note and an unmatched-image issue, so the published Markdown carries no dead model
  // links. Joining an absolute link replaces job.out altogether, which is why the joined path is
  // what is_within() tests.
  markdown = image_link.sub(markdown, [&](const rx::Match& match) -> std::string {
    const fs::path target = job.out / files::path_from_utf8(std::string(match.group(1)));
    std::error_code error;
    // The error_code form reports a path that cannot be examined as false, so it is treated as
    // unmatched instead of ending the job.
    if (!files::is_within(target, out_resolved) || !fs::is_regular_file(target, error)) {
      job.add_issue({{"page", n},
                     {"type", "unmatched-image"},
                     {"detail", "模型输出未匹配的图片链接：" + std::string(match.group()) + "；请查看原页图像。"}});
      return "> [未匹配的模型图片标记，请查看本页原图]";
    }
    return std::string(match.group());
  });
  // Records which source page the text came from. Both fallbacks below replace the whole text and
  // therefore put it in again.
  const std::string marker = "<!-- source-page:" + std::to_string(n) + " -->\n\n";
  markdown = text::strip(json::text_or_empty(paper_scrub::clean_generated_markdown(marker + markdown), "text"));
  // Runs on the cleaned text, so what is validated is the text that goes on to the defect check.
  if (job.steps().runs(JobSteps::Step::MathValidation)) {
    auto [checked, issues] = job.steps().validate_math(markdown, job.out, n, job.records);
    markdown = std::move(checked);
    append_issues(job, issues);
  } else {
    job.skipped("math_validation", "公式渲染检查模块尚未接入本版本，行间公式未经渲染检查，需对照原页核对。");
  }
  // The last check on the text, after all the rewriting above, so that defects brought in by those
  // steps are caught too.
  const std::vector<std::string> defects = quality::text_defects(markdown);
  if (!defects.empty()) {
    const std::string rejected = page_file(n, "-rejected.md");
    // The refused text is kept beside the job under a name such as page-007-rejected.md, which the
    // issue below mentions, so it can still be compared.
    settings::atomic_text(job.out / files::path_from_utf8(rejected), markdown);
    const std::string fallback = fallback_text(baseline);
    std::string resolution;
    const std::string number = std::to_string(n);
    // The fallback has to be non-empty and pass the same defect check; otherwise the page shows
    // only its image with a notice.
    if (!fallback.empty() && quality::text_defects(fallback).empty()) {
      markdown = marker + "> 第 " + number +
                 " 页自动识别有疑点，以下保留可读原文，数学或编码异常区块以原图呈现，需复核。\n\n" + fallback;
      resolution = "已保留原生正文及待核区块原图";
    } else {
      markdown = marker + "> 第 " + number + " 页文字识别未通过检查；本页保留原图，未生成可信文字。\n\n![第 " + number +
                 " 页待人工复核](" + pagefile + ")";
      resolution = "原生文字亦未通过检查，保留整页原图";
    }
    job.add_issue({{"page", n},
                   {"type", "extraction-quality-blocked"},
                   {"detail", resolution + "：" + text::join(defects, "、")},
                   {"rejected", rejected}});
  }
  if (job.steps().runs(JobSteps::Step::MissingFormulaImages)) {
    // Follows the checks because it receives the issue list, including what they have just added
    // for this page.
    markdown = job.steps().missing_formula_images(markdown, n, job.state["issues"], job.out);
  }
  if (n == 1 && job.steps().runs(JobSteps::Step::TitleHeading)) {
    std::string title = json::text_or_empty(front, "title");
    if (title.empty() && job.steps().runs(JobSteps::Step::PrintedTitle)) {
      // The printed title is normally in hand already. It is read here only when the front matter
      // step is off, since the early reading above did not take place then.
      title = printed_title ? *printed_title : escape_text(job.steps().title_from_page(image_page()).value_or(""));
    }
    markdown = job.steps().format_pdf_title(markdown, title);
  }

  // write_outputs() picks the text by its language key, here "en". The entry must be in place
  // before the counts and the draft below, which both include this page.
  job.pages.push_back({{"number", n}, {"en", markdown}});
  job.state["completed"] = job.pages.size();
  job.state["page_completed"] = job.pages.size();
  // Measured before the draft, whose time goes to publish_english instead.
  job.measured("extract_pages", page_start);
  write_draft(job, n);
  job.status("extract", "已提取第 " + std::to_string(n) + " 页");
}

}  // namespace

// Images come from job.source, not the working copy, and their names match the links that
// run_page() writes. queued_all() has to follow the loop, because add() raises after it.
void queue_page_images(Job& job) {
  for (int n = job.start; n <= job.end; ++n) job.images.add(n, job.source, job.out / files::path_from_utf8(page_file(n, ".png")), kPageScale);
  job.images.queued_all();
}

void choose_route(Job& job) {
  // Gives the draft interval a starting point and doubles as the start of the document_recognition
  // timing.
  job.last_draft = job.clock->now();
  const auto tick = job.last_draft;
  const std::string route = recognizer(job);
  // The document is surveyed for plain prose only on the auto route with vision on. A true result
  // switches recognition off for the whole range, and the pages keep their native text.
  job.plain = vision(job) && route == "auto" && plain_prose(*job.doc, job.start, job.end);
  if (job.plain) job.state["recognition_path"] = "native_plain_prose";
  // A recognizer the configuration cannot serve is refused before the first page, not by it.
  if (!job.plain && vision(job) && route != "auto" && route != "mineru" && route != "hybrid") {
    // Raised before any page is converted, with the reason as its message.
    if (std::optional<std::string> reason = region_reader_unavailable(job.cfg)) throw ValueError(*reason);
  }
  if (!job.plain && vision(job) && (route == "auto" || route == "mineru")) {
    try {
      // A stop request ends the parse at its next poll, and the bridge stops its child.
      parser_bridge::Recognized parsed =
          parser_bridge::recognize_document(job.working_source, job.start, job.end, job.out, job.cfg, job.status_fn(),
                                            {.check_cancel = [] { interrupts::check(); }});
      job.mineru_pages = std::move(parsed.pages);
      append_issues(job, parsed.issues);
    } catch (const std::exception& error) {
      // No part of a failed parse is used: the pages of the range go to the hybrid step, and one
      // issue on the first page gives the cause.
      job.mineru_pages.clear();
      job.add_issue({{"page", job.start},
                     {"type", "mineru-fallback"},
                     {"detail", std::string(error.what()) + "；已切换至分区识别。"}});
    }
  }
  job.measured("document_recognition", tick);
}

void run_pages(Job& job) {
  // Recognised pages bring display math (the native text escapes its "$"): the checker starts
  // now, and its start-up overlaps the first page's work.
  if (!job.plain && vision(job) && job.steps().runs(JobSteps::Step::MathValidation)) {
    job.steps().start_math_validation();
  }
  // Takes job.ignored over by move, so nothing may read it from the job afterwards. It has to
  // precede the loop, where run_page() takes its pages from the workers.
  job.workers->start(job.out, job.start, job.end, std::move(job.ignored));
  // Strictly in page order, which job.pages, native_all and the drafts depend on.
  for (int n = job.start; n <= job.end; ++n) run_page(job, n);
  job.workers.reset();  // their copies of the PDF go before the footnotes read the pages again
}

}  // namespace rovuqx::engine::detail

namespace rovuqx::engine {

JobSteps::JobSteps() : JobSteps(equation_lint::CheckerOptions{}) {}

// Builds the checker without starting it; start_math_validation() does that separately, so that
// run_pages() can let the start-up overlap the first page.
JobSteps::JobSteps(equation_lint::CheckerOptions checker)
    : checker_(std::make_unique<equation_lint::Checker>(std::move(checker))) {}

// Defined here, where the full type of the checker is known, as its unique_ptr needs that to
// delete it.
JobSteps::~JobSteps() = default;

// By default no step is switched off; the callers' other branches serve an override or replacement
// that answers false.
bool JobSteps::runs(Step) const { return true; }

Json JobSteps::read_front_matter(const pdf::Page& first_page) {
  return title_page_reader::read_front_matter(first_page);
}

// Turns the module's empty string into nullopt, so a title that is present is not empty.
// run_page() turns nullopt back into "" with value_or().
std::optional<std::string> JobSteps::title_from_page(const pdf::Page& first_page) {
  std::string title = paper_facts::title_from_page(first_page);
  if (title.empty()) return std::nullopt;
  return title;
}

std::string JobSteps::format_pdf_title(const std::string& markdown, const std::string& title) {
  return paper_facts::format_pdf_title(markdown, title);
}

void JobSteps::start_math_validation() { checker_->start(); }

// Uses the one checker owned by this object for each page, so its start-up is not repeated per
// page.
Checked JobSteps::validate_math(const std::string& markdown, const fs::path& out, int page, const Json& records) {
  return checker_->validate(markdown, out, page, records);
}

// `records` is passed on as mutable, so the verifier can add entries that later steps of the page
// will see.
Checked JobSteps::verify_formulas(const pdf::Page& page, const std::string& markdown, const Json& formulas,
                                  Models& models, const fs::path& out, int number, Json& records,
                                  const progress::Status& status) {
  return equation_recheck::verify(page, markdown, formulas, models, out, number, records, status);
}

std::string JobSteps::missing_formula_images(const std::string& markdown, int page, const Json& issues,
                                             const fs::path& out) {
  return equation_recheck::missing_formula_images(markdown, page, issues, out);
}

Checked JobSteps::render_hybrid(const pdf::Page& page, const fs::path& out, int number, Models& models, Json& records,
                                const progress::Status& status, const std::string& native,
                                const pdf::Page& image_page) {
  return hybrid::render_hybrid(page, out, number, models, records, status, native, image_page);
}

}  // namespace rovuqx::engine
