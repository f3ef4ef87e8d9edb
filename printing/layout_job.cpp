/*
 * Runs a print-to-PDF conversation in which the completion of one call starts the next. StartPass
 * sends the print call, OnPrinted takes the stream handle and opens the part file, OnRead repeats
 * itself until the end marker, FinishStream closes the stream and CompletePass renames the part
 * file onto the destination. Steps report failure by throwing, and CallMethod turns that into
 * FinishStream(false), so a failed pass leaves by the same way as a good one. A provisional pass
 * leads into the full pass whatever its result; the full pass or Cancel then reports through
 * onDone_.
 */
#include "printing/layout_job.h"

#include <cstdio>
#include <exception>
#include <random>
#include <stdexcept>
#include <system_error>

#include "base/base64.h"
#include "base/json.h"

namespace rovuqx::printing {
namespace {

constexpr std::int32_t kFailed = static_cast<std::int32_t>(0x80004005u);  // E_FAIL
constexpr int kReadSize = 262144;

// An output that is itself named first.pdf gets no provisional pass, because both passes would
// write to the same file.
bool IsFirstPdfOf(const std::filesystem::path& path) {
  return path.filename() == "first.pdf";
}

}  // namespace

std::shared_ptr<LayoutJob> LayoutJob::Create(std::shared_ptr<DevToolsChannel> channel,
                                             std::filesystem::path outputPath,
                                             FirstPage onFirstPage, Done onDone) {
  if (!channel || outputPath.empty()) {
    if (onDone) onDone(false);
    return nullptr;
  }
  std::shared_ptr<LayoutJob> job(new LayoutJob());
  job->channel_ = std::move(channel);
  job->outputPath_ = std::move(outputPath);
  job->firstPass_ = static_cast<bool>(onFirstPage) && !IsFirstPdfOf(job->outputPath_);
  job->onFirstPage_ = std::move(onFirstPage);
  job->onDone_ = std::move(onDone);
  return job;
}

LayoutJob::~LayoutJob() { DropPart(); }

std::string LayoutJob::PrintParameters(bool firstPass) {
  // Written out so that the numbers go exactly as they stand.
  std::string params =
      R"({"transferMode":"ReturnAsStream","displayHeaderFooter":false,"printBackground":true,)"
      R"("preferCSSPageSize":true,"paperWidth":8.2677165354,"paperHeight":11.6929133858,)"
      R"("marginTop":0,"marginBottom":0,"marginLeft":0,"marginRight":0)";
  if (firstPass) params += R"(,"pageRanges":"1","generateTaggedPDF":false,"generateDocumentOutline":false)";
  params += "}";
  return params;
}

std::string LayoutJob::PartName() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  // The masks set the version and variant bits of a random GUID: a third group of ABCD becomes
  // 4BCD, and a fourth group of FFFF becomes BFFF. The name takes 47 characters, so it fits the
  // buffer.
  const std::uint64_t high = random(), low = random();
  char name[64];
  std::snprintf(name, sizeof name, "{%08X-%04X-%04X-%04X-%012llX}.pdf.part",
                static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xFFFF),
                static_cast<unsigned>((high & 0x0FFF) | 0x4000),
                static_cast<unsigned>(((low >> 48) & 0x3FFF) | 0x8000),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return name;
}

void LayoutJob::Start() { StartPass(); }

void LayoutJob::StartPass() {
  destination_ = firstPass_ ? outputPath_.parent_path() / "first.pdf" : outputPath_;
  try {
    CallMethod("Page.printToPDF", PrintParameters(firstPass_),
               [this](std::int32_t code, const std::string& result) { OnPrinted(code, result); });
  } catch (const std::exception&) {
    FinishStream(false);
  }
}

void LayoutJob::CallMethod(const std::string& method, const std::string& params, Step next) {
  // The completion holds the job alive until it has run.
  std::weak_ptr<LayoutJob> weak = weak_from_this();
  // Used by the real completion and by the immediate failure below. A finished job drops the
  // result, so a completion that arrives after Cancel starts no further step.
  auto run = [weak, next = std::move(next)](std::int32_t code, const std::string& result) {
    std::shared_ptr<LayoutJob> job = weak.lock();
    if (!job || job->finished_) return;
    try {
      next(code, result);
    } catch (const std::exception&) {
      job->FinishStream(false);
    }
  };
  std::shared_ptr<LayoutJob> self = shared_from_this();
  const std::int32_t code = channel_->CallMethod(
      method, params, [self, run](std::int32_t c, const std::string& r) { run(c, r); });
  // A refused call never completes, so the step gets the failure code here, just as if the
  // protocol had answered with it.
  if (code != 0) run(code, std::string());
}

void LayoutJob::OnPrinted(std::int32_t code, const std::string& resultJson) {
  if (code != 0) throw std::runtime_error("Page.printToPDF failed");
  const Json result = Json::parse(resultJson);
  const std::string handle = result.at("stream").get<std::string>();
  if (handle.empty()) throw std::runtime_error("PDF stream missing");
  // Recorded before the part file is created, so that a failure there still closes the stream.
  stream_ = handle;
  Json close = Json::object();
  close["handle"] = handle;
  // The same object is dumped twice: with the handle alone for closing, then with the read size
  // added.
  closeParams_ = close.dump();
  close["size"] = kReadSize;
  readParams_ = close.dump();

  const std::filesystem::path part = destination_.parent_path() / PartName();
  std::optional<files::NewFile> file;
  try {
    file = files::create_new(part, files::kPrivateFile);
  } catch (const std::exception&) {
  }
  if (!file) throw std::runtime_error("Cannot create print snapshot");
  // File and path are recorded only after creation succeeded, so DropPart cannot remove a file
  // this pass did not make.
  partFile_ = std::move(file);
  partPath_ = part;
  headerCount_ = 0;
  CallMethod("IO.read", readParams_,
             [this](std::int32_t c, const std::string& r) { OnRead(c, r); });
}

void LayoutJob::OnRead(std::int32_t code, const std::string& resultJson) {
  if (code != 0) throw std::runtime_error("IO.read failed");
  const Json result = Json::parse(resultJson);
  const std::string& data = result.at("data").get_ref<const std::string&>();
  // A chunk may carry data and the end marker together, so the data is written before eof is
  // looked at.
  if (!data.empty()) {
    if (result.value("base64Encoded", false)) {
      try {
        buffer_ = base64::decode(data);
      } catch (const std::exception&) {
        throw std::runtime_error("Invalid print data");
      }
      Write(buffer_);
    } else {
      Write(data);  // already UTF-8
    }
  }
  if (result.value("eof", false)) {
    FinishStream(headerCount_ == 5 && std::string_view(header_, 5) == "%PDF-");
    return;
  }
  // An empty chunk without eof would make the reads go round without progress, so it fails the
  // pass.
  if (data.empty()) throw std::runtime_error("Empty print stream");
  CallMethod("IO.read", readParams_,
             [this](std::int32_t c, const std::string& r) { OnRead(c, r); });
}

void LayoutJob::Write(const std::string& bytes) {
  // The signature may be split over chunks: chunks of 3 and 10 bytes fill header_ with 3 and then
  // 2 bytes. A stream shorter than five bytes never reaches the count OnRead asks for.
  for (std::size_t i = 0; headerCount_ < 5 && i < bytes.size(); ++i) header_[headerCount_++] = bytes[i];
  try {
    partFile_->write(bytes);
  } catch (const std::exception&) {
    throw std::runtime_error("Could not write print data");
  }
}

void LayoutJob::FinishStream(bool ok) {
  if (!stream_) {
    CompletePass(false);
    return;
  }
  // Reset before the call, so that a failure while closing ends in CompletePass and does not send
  // a second IO.close.
  stream_.reset();
  try {
    CallMethod("IO.close", closeParams_, [this, ok](std::int32_t code, const std::string&) {
      CompletePass(ok && code == 0);
    });
  } catch (const std::exception&) {
    CompletePass(false);
  }
}

void LayoutJob::CompletePass(bool ok) {
  // Closed before the rename, and explicitly, so that an error on closing counts against the pass.
  if (partFile_) {
    try {
      partFile_->close();
    } catch (const std::exception&) {
      ok = false;
    }
    partFile_.reset();
  }
  if (ok) {
    std::error_code error;
    if (partPath_.empty()) {
      ok = false;
    } else {
      std::filesystem::rename(partPath_, destination_, error);  // replaces an existing file
      if (error) {
        ok = false;
      } else {
        partPath_.clear();
      }
    }
  }
  DropPart();
  if (firstPass_) {
    // Cleared before StartPass, which then picks the full parameters and the real output path. An
    // exception from the preview callback is swallowed so that it cannot stop the full document.
    firstPass_ = false;
    FirstPage first = std::move(onFirstPage_);
    onFirstPage_ = nullptr;
    if (ok && first) {
      try {
        first(destination_);
      } catch (...) {
      }
    }
    StartPass();
    return;
  }
  // The flag is set and the callback moved out before it runs, so a Cancel from inside it does
  // nothing and onDone_ runs once.
  finished_ = true;
  Done done = std::move(onDone_);
  onDone_ = nullptr;
  if (done) done(ok);
}

void LayoutJob::Cancel() {
  if (finished_) return;
  finished_ = true;
  onFirstPage_ = nullptr;
  DropPart();
  if (stream_) {
    stream_.reset();
    channel_->CallMethod("IO.close", closeParams_, [](std::int32_t, const std::string&) {});
  }
  Done done = std::move(onDone_);
  onDone_ = nullptr;
  if (done) done(false);
}

void LayoutJob::DropPart() {
  // The file object goes before the removal, since an open file may resist deletion. Errors are
  // ignored because the destructor calls this too and must not throw.
  partFile_.reset();
  if (!partPath_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(partPath_, ignored);
    partPath_.clear();
  }
}

}  // namespace rovuqx::printing
