// The portable side of base/files.h: JSON and text on top of the OS primitives in
// files_posix.cpp, the temporary-file naming and its sweep, and the test fault hook.
#include "base/files.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files_internal.h"
#include "base/text.h"
#include "base/thread_slot.h"

namespace rovuqx::files {

namespace {

using FaultHook = std::function<void(std::string_view, const fs::path&)>;

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

FaultHook& hook_slot() {
  static FaultHook hook;
  return hook;
}

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryHexDigits = 16;

}  // namespace

// <name>.<16 lowercase hex>.tmp with a non-empty name: what temporary_path() makes.
bool is_temporary_name(std::string_view name) {
  if (!name.ends_with(kTemporarySuffix)) return false;
  name.remove_suffix(kTemporarySuffix.size());
  if (name.size() < kTemporaryHexDigits + 2) return false;
  const std::string_view hex = name.substr(name.size() - kTemporaryHexDigits);
  return name[name.size() - kTemporaryHexDigits - 1] == '.' &&
         std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace detail {

void step(std::string_view name, const fs::path& target) {
  FaultHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (!hook) return;
  try {
    hook(name, target);
  } catch (const std::exception& e) {
    throw StepFailure{e.what()};
  }
}

std::string unique_hex(std::size_t nbytes) {
  static constexpr char digits[] = "0123456789abcdef";
  // One per thread: making one probes the processor (cpuid, costly in a virtual machine), which a
  // folder of crops paid once per file.
  static ThreadSlot<std::random_device>* const sources = new ThreadSlot<std::random_device>;
  std::random_device& source = sources->get();
  std::string out;
  out.reserve(2 * nbytes);
  while (out.size() < 2 * nbytes) {
    for (unsigned word = source(), k = 0; k < 8 && out.size() < 2 * nbytes; ++k, word >>= 4) out += digits[word & 0xF];
  }
  return out;
}

}  // namespace detail

fs::path temporary_path(const fs::path& target) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  return folder / path_from_utf8(utf8(target.filename()) + "." + detail::unique_hex(kTemporaryHexDigits / 2) +
                                  std::string(kTemporarySuffix));
}

std::string json_text(const Json& data) {
  json::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  return json::dumps(data, options) + "\n";
}

void atomic_json(const fs::path& path, const Json& data, std::optional<fs::perms> mode) {
  atomic_text(path, json_text(data), mode);
}

std::string read_text(const fs::path& path, json::Bom bom, Links links) {
  std::string bytes = read_bytes(path, links);
  if (bom == json::Bom::Optional && bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  if (!text::valid_utf8(bytes)) throw ValueError("文件不是有效的 UTF-8 文本：" + utf8(path));
  return bytes;
}

Json read_json(const fs::path& path, json::Bom bom, Links links) {
  return json::parse_text(read_text(path, bom, links), bom);
}

bool is_within(const fs::path& path, const fs::path& base) {
  fs::path p = resolve(path);
  fs::path b = resolve(base);
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

std::optional<fs::path> hub_blob_store(const fs::path& path) {
  // A path's own last name, trailing separators and "." ignored.
  auto name_of = [](const fs::path& p) {
    std::string last;
    for (const auto& part : p) {
      std::string s = utf8(part);
      if (s.empty() || s == ".") continue;
      last = std::move(s);
    }
    return last == "/" ? std::string() : last;
  };
  std::vector<fs::path> chain;  // `path` and its ancestors, innermost first
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    chain.push_back(p);
    if (p == p.parent_path()) break;
  }
  // chain[i] is a revision folder when its parent is "snapshots" inside a "models--" folder.
  for (std::size_t i = 0; i + 2 < chain.size(); ++i) {
    if (name_of(chain[i + 1]) == "snapshots" && text::starts_with(name_of(chain[i + 2]), "models--")) {
      return chain[i + 2] / "blobs";
    }
  }
  return std::nullopt;
}

std::vector<fs::path> sweep_temporaries(const fs::path& folder, std::chrono::seconds older_than,
                                        const std::function<bool(std::string_view)>& at_once) {
  auto failed = [](const fs::path& at, const std::error_code& ec) {
    return OSError("无法清理临时文件：" + utf8(at) + "（" + error_text(ec) + "）");
  };
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return removed;
  if (ec) throw failed(folder, ec);
  const auto cutoff = fs::file_time_type::clock::from_sys(clock::current().wall_now() - older_than);
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw failed(folder, ec);
    const fs::path& path = it->path();
    if (!is_temporary_name(utf8(path.filename()))) continue;
    // A link is no file of ours, whatever its name; one that vanished meanwhile needs no sweep.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::is_regular_file(status)) continue;
    const fs::file_time_type written = fs::last_write_time(path, ec);
    if (ec) continue;
    const std::string name = utf8(path.filename());
    const std::string_view target =
        std::string_view(name).substr(0, name.size() - kTemporarySuffix.size() - kTemporaryHexDigits - 1);
    if (written >= cutoff && !(at_once && at_once(target))) continue;
    if (!fs::remove(path, ec)) {
      if (ec) throw failed(path, ec);
      continue;
    }
    removed.push_back(path);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

namespace testing {
void set_fault_hook(std::function<void(std::string_view step, const fs::path& target)> hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}
}  // namespace testing

}  // namespace rovuqx::files
