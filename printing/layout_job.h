#pragma once
// Turns the page shown in a print view into a PDF through the web view's DevTools protocol:
// Page.printToPDF as a stream, IO.read until its end, IO.close. The bytes go to a temporary file
// beside the destination, which replaces the destination only when the whole stream was read,
// starts with the PDF signature and was closed cleanly. A long document first gets its first page
// alone as "first.pdf", a provisional preview, then the whole document.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/files.h"

namespace rovuqx::printing {

// One DevTools protocol session of a web view. Completions arrive on the caller's (UI) thread.
class DevToolsChannel {
 public:
  // code 0 is success; any other code is the platform's failure code, with an empty result.
  using Completion = std::function<void(std::int32_t code, const std::string& resultJson)>;
  virtual ~DevToolsChannel() = default;
  // Starts one method; returns 0, or the failure code when the call cannot be made (then `done`
  // is never called).
  virtual std::int32_t CallMethod(const std::string& method, const std::string& paramsJson,
                                  Completion done) = 0;
};

class LayoutJob : public std::enable_shared_from_this<LayoutJob> {
 public:
  using FirstPage = std::function<void(const std::filesystem::path& firstPdf)>;
  using Done = std::function<void(bool ok)>;

  // Null, with `onDone(false)` already called, without a channel or an output path.
  static std::shared_ptr<LayoutJob> Create(std::shared_ptr<DevToolsChannel> channel,
                                           std::filesystem::path outputPath, FirstPage onFirstPage,
                                           Done onDone);
  ~LayoutJob();

  void Start();
  // Stops the job: the temporary file goes, an open stream is closed without waiting, and
  // `onDone(false)` runs once. Later completions are ignored.
  void Cancel();

  // The parameters of Page.printToPDF for a pass.
  static std::string PrintParameters(bool firstPass);

  // The name of the temporary file of a pass: a new GUID in registry form and ".pdf.part".
  static std::string PartName();

 private:
  LayoutJob() = default;
  using Step = std::function<void(std::int32_t code, const std::string& resultJson)>;
  void StartPass();
  void CallMethod(const std::string& method, const std::string& params, Step next);
  void OnPrinted(std::int32_t code, const std::string& resultJson);
  void OnRead(std::int32_t code, const std::string& resultJson);
  void Write(const std::string& bytes);
  void FinishStream(bool ok);
  void CompletePass(bool ok);
  void DropPart();

  std::shared_ptr<DevToolsChannel> channel_;
  std::filesystem::path outputPath_;
  std::filesystem::path destination_;
  std::filesystem::path partPath_;
  FirstPage onFirstPage_;
  Done onDone_;
  bool firstPass_ = false;
  bool finished_ = false;
  std::optional<files::NewFile> partFile_;
  std::optional<std::string> stream_;
  std::string readParams_;
  std::string closeParams_;
  std::string buffer_;
  char header_[5] = {};
  int headerCount_ = 0;
};

}  // namespace rovuqx::printing
