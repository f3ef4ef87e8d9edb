// MineruProgress: the line rules over the MinerU child's mixed output.
#include <array>
#include <string>
#include <string_view>

#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/parser_bridge/parser_bridge.h"

namespace rovuqx::parser_bridge {
namespace {

// Turns the mixed output of the parser child into the state behind the progress message. feed()
// joins each chunk to the unfinished line in `pending`, cuts the result at carriage returns and
// newlines, and passes the pieces to line(), whose rules run in a fixed order and update the
// device, window, bar and verdict fields. snapshot() only reads those fields. Nothing here resets
// gpu_error, cuda_overlay or pages_saved, so each attempt needs an object of its own.
constexpr std::size_t kPendingBytes = 4096;
constexpr std::size_t kDeviceChars = 120;
constexpr std::string_view kDot = " · ";

struct Stage {
  std::string_view bar, label, unit, kind;
};

constexpr std::array<Stage, 4> kStages{{
    {"Layout Predict", "版面识别", "页", "layout"},
    {"MFR Predict", "公式识别", "个公式区域", "mfr"},
    {"OCR-det", "文字检测", "个区域", "ocr_det"},
    {"OCR-rec", "文字识别", "个区域", "ocr_rec"},
}};
// Its empty kind matches no key in `devices`, so during table work snapshot() falls back to the
// attempt's device summary.
constexpr Stage kTableStage{"", "表格识别", "个区域", ""};

const Stage* stage_for(const std::string& name) {
  // Only the first five characters count, in either case, so any bar whose name begins with
  // "Table" gets this one stage.
  if (text::ascii_lower(std::string_view(name).substr(0, 5)) == "table") return &kTableStage;
  auto find = [](std::string_view bar) -> const Stage* {
    for (const auto& stage : kStages) {
      if (stage.bar == bar) return &stage;
    }
    return nullptr;
  };
  if (const Stage* stage = find(name)) return stage;
  constexpr std::string_view kPredict = " Predict";
  // "OCR-det Predict" loses its suffix and is found as "OCR-det". The full name is tried first
  // because "Layout Predict" is listed with the suffix and would be missed without it.
  if (text::ends_with(name, kPredict)) return find(std::string_view(name).substr(0, name.size() - kPredict.size()));
  return nullptr;
}

std::string provider_label(std::string_view provider) {
  if (provider == "DmlExecutionProvider") return "GPU · DirectML";
  if (provider == "CUDAExecutionProvider") return "GPU · CUDA";
  if (provider == "CPUExecutionProvider") return "CPU";
  return std::string(provider);
}

const rx::Regex& model_device() {
  static const rx::Regex re(R"(ROVU_MODEL_DEVICE ([\w-]+) (.{1,80}))");
  return re;
}
const rx::Regex& gpu_word() {
  static const rx::Regex re(R"(directml|\bdml\b|cuda|cudnn|d3d12|dxgi|dxcore)", rx::IGNORECASE);
  return re;
}
const rx::Regex& gpu_failure() {
  static const rx::Regex re(
      R"(out.of.memory|not.enough.memory|device.{0,12}(?:removed|hung|lost)|outofmemory|execution.failed|failed to allocate|cuda[_ ](?:error|failure)|CUDNN_STATUS_|CUBLAS_STATUS_|0x887a000[567]|0x8007000e)",
      rx::IGNORECASE);
  return re;
}
const rx::Regex& session_ready() {
  static const rx::Regex re(R"(ONNX session ready: kind=([\w-]+), providers=\[['"]([\w]+))");
  return re;
}
const rx::Regex& window() {
  static const rx::Regex re(R"(Hybrid processing window \d+/\d+: pages (\d+)-(\d+)/(\d+))");
  return re;
}
const rx::Regex& bar() {
  // The "[" after the counters is required: without it a total cut off by a chunk border, such as
  // 1/1 out of 1/12, would pass for complete.
  static const rx::Regex re(R"(([\w -]+):\s*\d+%\|.*?\|\s*(\d+)\s*/\s*(\d+)\s*\[)");
  return re;
}
const rx::Regex& saved_line() {
  static const rx::Regex re(R"(MinerU pages saved (\d+)$)");
  return re;
}

}  // namespace

MineruProgress::MineruProgress(std::int64_t start_page, std::int64_t end_page)
    : start(start_page), end(end_page), first(start_page), last(end_page) {}

void MineruProgress::feed(std::string_view chunk) {
  std::string data = pending;
  data.append(chunk);
  std::size_t from = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' || data[i] == '\n') {
      line(std::string_view(data).substr(from, i - from));
      from = i + 1;
    }
  }
  std::string_view rest = std::string_view(data).substr(from);
  // The end of an overlong line is kept, not its start, because the newest counters or the final
  // line stand there.
  if (rest.size() > kPendingBytes) rest = rest.substr(rest.size() - kPendingBytes);
  pending.assign(rest);
  // A bar redrawn with carriage returns is read as soon as its counters are complete.
  if (pending.find(" [") != std::string::npos) line(pending);
}

void MineruProgress::line(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (char c : raw) {
    if (c != '\0') bytes.push_back(c);
  }
  const std::string text = text::strip(bytes);  // decodes with U+FFFD for bad bytes
  if (text.empty()) return;

  if (text == "ROVU_CUDA_ACTIVE") {
    cuda_overlay = true;
    return;
  }
  constexpr std::string_view kDevice = "ROVU_DEVICE ";
  if (text::starts_with(text, kDevice)) {
    device = text::head(std::string_view(text).substr(kDevice.size()), kDeviceChars);
    return;
  }
  if (auto m = model_device().fullmatch(text)) {
    devices[std::string(m->group(1))] = std::string(m->group(2));
    return;
  }
  // The child's last line: its pages file is complete. It may end an unfinished bar of the other
  // stream, so it is looked for at the end of any line, and the rules go on.
  if (auto m = saved_line().search(text)) pages_saved = py::parse_int(m->group(1));
  // Both patterns must match the same line, so a plain mention of CUDA or a memory error unrelated
  // to the GPU does not ask for a retry.
  if (gpu_word().search(text) && gpu_failure().search(text)) gpu_error = true;
  if (auto m = session_ready().search(text)) {
    devices[std::string(m->group(1))] = provider_label(m->group(2));
    return;
  }
  if (auto m = window().search(text)) {
    auto a = py::parse_int(m->group(1)), b = py::parse_int(m->group(2)), count = py::parse_int(m->group(3));
    // The child counts pages within the range, from 1. For start 11 and end 20, "pages 4-6/10"
    // gives first 14 and last 16; a total other than 10 is ignored.
    if (a && b && count && *count == end - start + 1 && 1 <= *a && *a <= *b && *b <= *count) {
      first = start + *a - 1;
      last = start + *b - 1;
      label = "准备识别";
      unit.clear();
      kind.clear();
      done = total = 0;
      return;
    }
  }
  if (auto m = bar().match(text)) {
    const Stage* stage = stage_for(text::strip(m->group(1)));
    auto got = py::parse_int(m->group(2)), all = py::parse_int(m->group(3));
    // Counters that make no sense, or a bar of an unknown name, leave the last good stage on show.
    if (stage != nullptr && got && all && *all != 0 && 0 <= *got && *got <= *all) {
      label = stage->label;
      unit = stage->unit;
      kind = stage->kind;
      done = *got;
      total = *all;
    }
    return;
  }
}

MineruProgress::Snapshot MineruProgress::snapshot() const {
  std::string shown = device;
  // The device of the model now at work goes before the attempt's summary, since models may run on
  // different devices.
  if (auto it = devices.find(kind); it != devices.end() && !it->second.empty()) shown = it->second;
  std::string message = "第 " + std::to_string(first) + "–" + std::to_string(last) + " 页" + std::string(kDot) + label;
  // With start 11 and first 14, the message says that 3 pages are already recognized.
  if (first > start) message += "（前 " + std::to_string(first - start) + " 页已识别）";
  if (!shown.empty()) message += std::string(kDot) + shown;
  if (!retry_reason.empty()) message += std::string(kDot) + retry_reason;
  Json payload = {{"label", label}, {"completed", done}, {"total", total}, {"unit", unit}};
  return {std::move(message), std::move(payload)};
}

}  // namespace rovuqx::parser_bridge
