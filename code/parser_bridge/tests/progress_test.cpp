// MineruProgress: the line table on real-looking log lines, the snapshot's message, and feeding
// in any cut (byte by byte, random pieces, UTF-8 split) giving the same state.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "code/parser_bridge/parser_bridge.h"

namespace rovuqx::parser_bridge {
namespace {

// The parsed fields of a reader as one value, so that a whole outcome is compared at once and an
// unexpected change to another field fails too. The unfinished text in pending is left out because
// it depends on where the input was cut.
struct State {
  std::int64_t first, last;
  std::string label, unit;
  std::int64_t done, total;
  std::string device, kind;
  std::map<std::string, std::string> devices;
  bool gpu_error, cuda_overlay;
  std::optional<std::int64_t> pages_saved;
  // The defaulted comparison covers every field, so a field added here takes part in all the
  // tests, provided state() fills it as well.
  bool operator==(const State&) const = default;
};

// The braces fill State by position. Neighbours of the same type, such as label and unit or done
// and total, would be swapped without a compile error if the two orders drifted apart.
State state(const MineruProgress& p) {
  return {p.first, p.last, p.label, p.unit, p.done, p.total, p.device, p.kind, p.devices, p.gpu_error, p.cuda_overlay,
          p.pages_saved};
}

// GoogleTest prints a failed comparison through this operator. It finds it by argument-dependent
// lookup, so it has to stay in the namespace of State.
std::ostream& operator<<(std::ostream& os, const State& s) {
  os << s.first << "-" << s.last << " " << s.label << "/" << s.unit << " " << s.done << "/" << s.total << " device="
     << s.device << " kind=" << s.kind << " gpu_error=" << s.gpu_error << " overlay=" << s.cuda_overlay << " devices={";
  for (const auto& [k, v] : s.devices) os << k << ":" << v << ",";
  return os << "}";
}

// Each case names only what its lines change from a fresh reader of pages 1 to 20. An expectation
// with an empty body therefore states that the line has to be ignored.
TEST(MineruProgress, LineRules) {
  const std::string long_label(81, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> lines;  // fed one after the other, each ended by "\n"
    std::function<void(State&)> expect;  // changes from a fresh reader's state
  };
  const std::vector<Case> cases = {
      {"overlay marker with blanks", {"  ROVU_CUDA_ACTIVE \t"}, [](State& s) { s.cuda_overlay = true; }},
      {"overlay marker with more text", {"ROVU_CUDA_ACTIVE now"}, [](State&) {}},
      {"device summary cut to 120 characters",
       {"ROVU_DEVICE " + std::string(60, 'a') + std::string(70, 'b')},
       [](State& s) { s.device = std::string(60, 'a') + std::string(60, 'b'); }},
      {"device summary never a gpu error", {"ROVU_DEVICE CUDA out of memory"},
       [](State& s) { s.device = "CUDA out of memory"; }},
      {"model device", {"ROVU_MODEL_DEVICE mfr GPU（CUDA）"}, [](State& s) { s.devices["mfr"] = "GPU（CUDA）"; }},
      {"model device label over 80 characters goes on to the gpu rule",
       {"ROVU_MODEL_DEVICE mfr cuda failure " + long_label}, [](State& s) { s.gpu_error = true; }},
      {"gpu word and failure in any case", {"[ONNXRuntimeError] : 6 : RUNTIME_EXCEPTION : CUDA Out Of Memory"},
       [](State& s) { s.gpu_error = true; }},
      {"DirectML device removed", {"DirectML: 0x887A0005 device removed"},
       [](State& s) { s.gpu_error = true; }},
      {"failure without a gpu word", {"RuntimeError: out of memory"}, [](State&) {}},
      {"gpu word without a failure", {"Using CUDA execution provider"}, [](State&) {}},
      {"session ready on DirectML",
       {"2025-01-01 | INFO | ONNX session ready: kind=layout, providers=['DmlExecutionProvider', 'CPUExecutionProvider']"},
       [](State& s) { s.devices["layout"] = "GPU · DirectML"; }},
      {"session ready on another provider", {"ONNX session ready: kind=ocr_det, providers=[\"WebGpuExecutionProvider\"]"},
       [](State& s) { s.devices["ocr_det"] = "WebGpuExecutionProvider"; }},
      {"session ready after a gpu error in the same line",
       {"ONNX session ready: kind=mfr, providers=['CPUExecutionProvider'] after CUDA failure"},
       [](State& s) {
         // One line can satisfy two rules. The failure words set the flag and the session part
         // still files the device for its kind, so neither rule may end the reading of the line
         // before the other has run.
         s.gpu_error = true;
         s.devices["mfr"] = "CPU";
       }},
      {"window moves and resets the stage",
       {"Layout Predict: 50%|█████     | 4/8 [00:02<00:02,  2.00it/s]",
        "INFO | Hybrid processing window 2/3: pages 9-16/20"},
       [](State& s) {
         // The total of 20 equals the size of the reader's range 1 to 20, so the window is
         // accepted; the next case has 21 and is refused. Label, unit, kind and counters set by
         // the bar before it are back at their fresh values, which is why only the pages differ
         // here.
         s.first = 9;
         s.last = 16;
       }},
      {"window of another range size", {"Hybrid processing window 2/3: pages 9-16/21"}, [](State&) {}},
      {"window with pages out of order", {"Hybrid processing window 2/3: pages 9-8/20"}, [](State&) {}},
      {"layout bar", {"Layout Predict: 50%|█████     | 4/8 [00:02<00:02,  2.00it/s]"},
       [](State& s) {
         // Progress comes from the counters "4/8", not from the percentage. The kind "layout" is
         // also the key under which a session line files its device, which lets the snapshot show
         // the device of the running stage.
         s.label = "版面识别";
         s.unit = "页";
         s.kind = "layout";
         s.done = 4;
         s.total = 8;
       }},
      {"OCR-rec Predict bar", {"OCR-rec Predict: 10%|█         | 12/120 [00:01<00:09, 12.0it/s]"},
       [](State& s) {
         s.label = "文字识别";
         s.unit = "个区域";
         s.kind = "ocr_rec";
         s.done = 12;
         s.total = 120;
       }},
      {"table bar", {"Table Predict: 100%|██████████| 3/3 [00:03<00:00,  1.00it/s]"},
       [](State& s) {
         // No kind is expected for this stage, unlike the layout and OCR bars, so the snapshot has
         // no device entry to look up for it.
         s.label = "表格识别";
         s.unit = "个区域";
         s.done = 3;
         s.total = 3;
       }},
      {"bar with total 0", {"MFR Predict: 0%|          | 0/0 [00:00<?, ?it/s]"}, [](State&) {}},
      {"bar with done above total", {"MFR Predict: 100%|██████████| 9/8 [00:00<?, ?it/s]"}, [](State&) {}},
      {"bar outside the table", {"Reading Order: 100%|██████████| 8/8 [00:00<?, ?it/s]"}, [](State&) {}},
      {"pages saved", {"MinerU pages saved 12"}, [](State& s) { s.pages_saved = 12; }},
      {"pages saved after an unfinished bar of the other stream", {"Reading Order: 100%|█| 1/1 MinerU pages saved 3"},
       [](State& s) { s.pages_saved = 3; }},
      {"pages saved is the end of a line", {"MinerU pages saved 3 of 4"}, [](State&) {}},
      {"NUL bytes and bad UTF-8", {std::string("ROVU_DEVICE GPU\0 \xff", 18)}, [](State& s) { s.device = "GPU \uFFFD"; }},
      {"an empty line", {"   "}, [](State&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MineruProgress progress(1, 20);
    // Taken before anything is fed, so the cases need not repeat the defaults of the reader.
    State expected = state(progress);
    c.expect(expected);
    for (const auto& line : c.lines) progress.feed(line + "\n");
    EXPECT_EQ(state(progress), expected);
  }
}

// One reader follows a growing log, and the message is checked as a whole: pages, stage with the
// pages already done, device, then the reason for a retry. Parts that have no value yet are left
// out, as the fresh reader shows.
TEST(MineruProgress, SnapshotMessage) {
  MineruProgress fresh(1, 12);
  EXPECT_EQ(fresh.snapshot().message, "第 1–12 页 · 准备识别");
  EXPECT_EQ(fresh.snapshot().payload, (Json{{"label", "准备识别"}, {"completed", 0}, {"total", 0}, {"unit", ""}}));

  MineruProgress progress(1, 20);
  progress.feed("ROVU_DEVICE GPU（CUDA） + CPU\n");
  // Files "GPU · CUDA" for the kind "layout". While that stage runs, this entry is shown in place
  // of the general summary from the line before.
  progress.feed("ONNX session ready: kind=layout, providers=['CUDAExecutionProvider', 'CPUExecutionProvider']\n");
  // Moves the first page from 1 to 9, so 9 - 1 = 8 pages count as already recognised in the
  // message.
  progress.feed("Hybrid processing window 2/3: pages 9-16/20\n");
  // This bar has no line end on purpose: the snapshot has to show 3 of 8 while the line is still
  // open.
  progress.feed("Layout Predict:  38%|███▊      | 3/8 [00:01<00:02,  2.40it/s]");
  EXPECT_EQ(progress.snapshot().message, "第 9–16 页 · 版面识别（前 8 页已识别） · GPU · CUDA");
  EXPECT_EQ(progress.snapshot().payload, (Json{{"label", "版面识别"}, {"completed", 3}, {"total", 8}, {"unit", "页"}}));

  // The table stage has no kind of its own: the attempt's device summary shows, then the reason.
  progress.feed("\rTable Predict: 100%|██████████| 2/2 [00:00<00:00]\n");
  progress.retry_reason = "显卡推理失败，已改用 CPU 重试";
  EXPECT_EQ(progress.snapshot().message, "第 9–16 页 · 表格识别（前 8 页已识别） · GPU（CUDA） + CPU · 显卡推理失败，已改用 CPU 重试");
}

// A progress bar redraws itself with a carriage return in front, so its newest state sits in an
// unfinished line. If only finished lines were read, the display would lag one redraw behind.
TEST(MineruProgress, RedrawnBarIsReadBeforeItsLineEnds) {
  MineruProgress progress(1, 8);
  progress.feed("Layout Predict:  12%|█▎        | 1/8 [00:00<00:03]");
  EXPECT_EQ(progress.done, 1);
  progress.feed("\rLayout Predict:  25%|██▌       | 2/8 [00:01<00:03]");
  EXPECT_EQ(progress.done, 2);
  // Counters cut short can mislead: "12/120" broken after "12/12" would look like a finished
  // stage. The count therefore stays at 2 here.
  progress.feed("\rLayout Predict:  38%|███▊      | 3/8 ");
  EXPECT_EQ(progress.done, 2);  // the counters are not complete before " ["
  // An endless line keeps only its last 4096 bytes.
  progress.feed(std::string(10000, 'x'));
  EXPECT_EQ(progress.pending.size(), 4096u);
}

// A log of every kind of line, with CR redraws, CR LF, UTF-8 and a line without its end.
std::string sample_log() {
  std::string log;
  log += "ROVU_DEVICE 正在初始化 GPU\n";
  // The line ends in CR LF. Both bytes count as line ends in the test below, so the LF closes an
  // empty line that must change nothing.
  log += "2025-05-01 10:00:00.123 | INFO | mineru.model.runtime.onnx - ONNX session ready: kind=layout, providers=['CUDAExecutionProvider', 'CPUExecutionProvider']\r\n";
  log += "ROVU_DEVICE GPU（CUDA）\n";
  log += "INFO | Hybrid processing window 1/2: pages 1-8/12\n";
  // Each redraw starts with the carriage return that closes the one before it, so the eight bars
  // give eight cut points to compare. The percentage is only filler: at 8/8 it reads 96.
  for (int i = 1; i <= 8; ++i) {
    log += "\rLayout Predict: " + std::to_string(i * 12) + "%|██▌       | " + std::to_string(i) + "/8 [00:0" +
           std::to_string(i) + "<00:03,  2.40it/s]";
  }
  log += "\n\nROVU_MODEL_DEVICE mfr GPU（CUDA）\n";
  log += "MFR Predict: 100%|██████████| 23/23 [00:04<00:00,  5.1it/s]\n";
  // Sets the error flag early in the log. The window line that follows resets the stage but must
  // keep the flag, which the final state confirms.
  log += "WARNING: CUDA error: out of memory while allocating 2 GiB\n";
  log += "INFO | Hybrid processing window 2/2: pages 9-12/12\n";
  log += "OCR-det Predict: 100%|██████████| 40/40 [00:02<00:00]\n";
  log += "ROVU_DEVICE GPU（CUDA） + CPU\n";
  log += "MinerU pages saved 12\n";
  // The log stops inside the bar, but "20/40 [" is complete, so the stage has to be read from text
  // that never gets its line end.
  log += "OCR-rec: 50%|█████     | 20/40 [00:01";
  return log;
}

TEST(MineruProgress, AnyCutGivesTheSameState) {
  const std::string log = sample_log();
  // The reference: the whole log at once, and the state at every line end.
  std::map<std::size_t, std::pair<State, MineruProgress::Snapshot>> at_line_end;
  MineruProgress reference(1, 12);
  std::size_t from = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    // Both bytes end a line, so they are the places where the state may not depend on how the
    // bytes before them were cut.
    if (log[i] == '\n' || log[i] == '\r') {
      reference.feed(std::string_view(log).substr(from, i + 1 - from));
      from = i + 1;
      // The key is the number of bytes fed so far, not the index of the line end. The first line
      // takes 12 + 15 + 4 bytes and its newline, so its state is stored under 32.
      at_line_end[i + 1] = {state(reference), reference.snapshot()};
    }
  }
  reference.feed(std::string_view(log).substr(from));
  const State final_state = state(reference);
  const MineruProgress::Snapshot final_snapshot = reference.snapshot();
  EXPECT_TRUE(final_state.gpu_error);
  EXPECT_EQ(final_state.pages_saved, 12);
  // The device is the general summary because the log files devices for layout and mfr only, not
  // for the text recognition stage.
  EXPECT_EQ(final_snapshot.message, "第 9–12 页 · 文字识别（前 8 页已识别） · GPU（CUDA） + CPU");

  // The fixed seed makes a failing round repeat with the same standard library.
  std::mt19937 random(20250501);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    MineruProgress progress(1, 12);
    std::size_t fed = 0;
    while (fed < log.size()) {
      // Round 0 goes byte by byte; the others in random pieces of 1 to 40 bytes.
      const std::size_t piece = round == 0 ? 1 : std::uniform_int_distribution<std::size_t>(1, 40)(random);
      const std::size_t n = std::min(piece, log.size() - fed);
      progress.feed(std::string_view(log).substr(fed, n));
      fed += n;
      // A random piece may run past a line end, and then there is nothing to compare at that
      // point. Round 0 stops at every byte and so meets all of them.
      if (auto it = at_line_end.find(fed); it != at_line_end.end()) {
        ASSERT_EQ(state(progress), it->second.first) << "after " << fed << " bytes";
        ASSERT_EQ(progress.snapshot(), it->second.second) << "after " << fed << " bytes";
      }
    }
    // Checks the open tail as well, which has no entry in the map because no line end follows it.
    EXPECT_EQ(state(progress), final_state);
    EXPECT_EQ(progress.snapshot(), final_snapshot);
  }
}

}  // namespace
}  // namespace rovuqx::parser_bridge
