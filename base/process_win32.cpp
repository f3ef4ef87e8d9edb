// The Windows side of base/process.h: CreateProcessW with CREATE_NO_WINDOW, the child's standard
// streams as the only handles it inherits, pipes as descriptors of the C runtime, a job object
// named after the child standing for its process group, and the stop event of base/interrupts.h
// standing for SIGTERM. A process handle is held until the Process goes, so its id cannot pass to
// another process meanwhile; Windows keeps no zombies, so nothing needs reaping.
#include "base/process.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "base/errors.h"
#include "base/interrupts_internal.h"
#include "base/process_internal.h"
#include "base/win32_internal.h"

namespace rovuqx::process {

using detail::has_nul;
using detail::wait_ms;
using win32::Handle;
using win32::system_text;
using win32::utf8;
using win32::wide;

namespace {

// The signal numbers a job record names for an ending this process caused (Linux's numbers).
constexpr int kSigKill = 9;
constexpr int kSigTerm = 15;

// The descriptor stays the owner: the handle is only borrowed here and goes when the descriptor is
// closed.
HANDLE os_handle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// A descriptor of the C runtime that owns `handle` (closed with it).
int descriptor(HANDLE handle, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags | _O_BINARY);
  // On failure the runtime has not taken the handle, and callers have already released it from
  // their Handle, so it must be closed here or it would leak.
  if (fd < 0) {
    ::CloseHandle(handle);
    throw OSError("无法创建管道（打开的文件过多）");
  }
  return fd;
}

std::wstring group_name(int pid) { return L"Local\\rovuqx-group-" + std::to_wstring(pid); }

// One argument quoted as CommandLineToArgvW and the C runtime split a command line.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument must be quoted or it would vanish from the line. Without blanks or quotes
  // the text goes in as it is, since backslashes mean themselves unless a quote follows them.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Each round takes a run of backslashes and the one character after it, because what follows the
  // run decides how the run is written.
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      // A run at the end stands before the closing quote, so it is doubled; otherwise the last
      // backslash would escape that quote and the next argument would be drawn into this one.
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Twice the run gives the backslashes themselves and one more escapes the quote: one
      // backslash before a quote becomes three, none becomes one.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

// The caller owns the handle, which a child can inherit. Failure gives INVALID_HANDLE_VALUE, not
// null.
HANDLE open_null(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

// An inheritable copy of this process's standard handle `which`, or none.
HANDLE inherited_standard(DWORD which) {
  HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  // The own handle may not be inheritable, so the child gets a copy that is; closing the copy
  // after the start leaves this process's stream open.
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// A pipe whose child end is inheritable; `child_reads` for the child's stdin.
void make_pipe(Handle& child_end, Handle& parent_end, bool child_reads) {
  // CreatePipe takes one set of attributes for both ends, so both start inheritable and the
  // parent's end loses the flag below. A child that held the writing end of its own stdin would
  // never see that input end.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) {
    throw OSError("无法创建管道（" + system_text(::GetLastError()) + "）");
  }
  child_end.reset(child_reads ? read_end : write_end);
  parent_end.reset(child_reads ? write_end : read_end);
  ::SetHandleInformation(parent_end.get(), HANDLE_FLAG_INHERIT, 0);
}

// The processes of the job `job`, or none.
std::vector<DWORD> job_members(HANDLE job) {
  std::vector<unsigned char> buffer(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + 1024 * sizeof(ULONG_PTR));
  auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
  // With more processes than the buffer holds, the call fails with ERROR_MORE_DATA but still fills
  // in the ids that fit; NumberOfProcessIdsInList counts just those.
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, static_cast<DWORD>(buffer.size()), nullptr) &&
      ::GetLastError() != ERROR_MORE_DATA) {
    return {};
  }
  std::vector<DWORD> pids;
  for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) pids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
  return pids;
}

// A query that fails counts as no activity, so loops waiting for a job to empty come to an end.
bool job_active(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  return ::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) &&
         info.ActiveProcesses > 0;
}

bool terminate_process(DWORD pid) {
  Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  return process && ::TerminateProcess(process.get(), 1);
}

// SIGTERM's part: the stop event of a process that watches one, else the end at once.
void stop_process(DWORD pid) {
  if (!interrupts::detail::request_stop(static_cast<int>(pid))) terminate_process(pid);
}

void stop_group(HANDLE job) {
  for (DWORD pid : job_members(job)) stop_process(pid);
}

}  // namespace

namespace detail {

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return env;
  // The block is a row of NUL-terminated strings closed by an empty one; the added 1 steps over
  // each terminator.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::string text = utf8(std::wstring_view(entry));
    const std::size_t eq = text.find('=', 1);  // "=C:=C:\..." entries are the shell's, not variables
    if (text.front() == '=' || eq == std::string::npos) continue;
    // The first entry of a name wins; a later duplicate is ignored.
    env.try_emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

// Appends at most one chunk to out, bounded by max_bytes and 64 KiB, and tells data, the end of
// the stream and an elapsed wait apart; out is left alone in the last two cases.
Ready read_some(int fd, int wait, std::size_t max_bytes, std::string& out, const std::string& source) {
  auto failed = [&](DWORD error) { return OSError("无法读取 " + source + " 的输出（" + system_text(error) + "）"); };
  HANDLE handle = os_handle(fd);
  if (handle == INVALID_HANDLE_VALUE) throw failed(ERROR_INVALID_HANDLE);
  char chunk[64 * 1024];
  const DWORD want = static_cast<DWORD>(std::min(sizeof chunk, max_bytes));
  DWORD got = 0;
  if (::GetFileType(handle) != FILE_TYPE_PIPE) {
    // A file or the null device (end_stdout): a read never blocks.
    if (!::ReadFile(handle, chunk, want, &got, nullptr)) throw failed(::GetLastError());
    if (got == 0) return Ready::Ended;
    out.append(chunk, got);
    return Ready::Data;
  }
  // Anonymous pipes cannot be waited on: their content is looked at in short steps.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
  for (;;) {
    DWORD available = 0;
    // A pipe whose writers have all gone still gives up what it holds; the broken-pipe error comes
    // once it is empty, so no output is lost by taking it as the end.
    if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return Ready::Ended;
      throw failed(error);
    }
    if (available > 0) {
      // Asking for no more than was seen keeps the read from blocking: with 65536 wanted and 100
      // available, 100 are read.
      if (!::ReadFile(handle, chunk, std::min(want, available), &got, nullptr)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_BROKEN_PIPE) return Ready::Ended;
        throw failed(error);
      }
      out.append(chunk, got);
      return Ready::Data;
    }
    // The time is checked after the look, so a wait of 0 still looks at the pipe once.
    if (std::chrono::steady_clock::now() >= until) return Ready::None;
    ::Sleep(1);
  }
}

}  // namespace detail

// Windows reports the exit code itself: nothing to decode.
std::int64_t status_from_wait(int wait_status) { return static_cast<std::uint32_t>(wait_status); }

bool alive(int pid) {
  if (pid <= 0) return false;
  Handle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;  // another user's
  // A process that has ended can still be opened while someone holds a handle to it, so opening
  // proves nothing; a wait of zero times out only while it runs.
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// The job may still exist with no process left in it while a Process holds its handle, hence the
// count. It also covers members other than the leader, so the answer can be true after pgid itself
// has ended.
bool group_alive(int pgid) {
  if (pgid <= 0) return false;
  Handle job(::OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, group_name(pgid).c_str()));
  return job && job_active(job.get());
}

namespace {

// The system's counted string: length is in bytes and the text need not end in NUL, so a length of
// 10 means 5 characters.
struct CountedText {
  USHORT length;  // bytes
  USHORT capacity;
  PWSTR text;
};

using QueryProcess = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);

// Looked up in ntdll.dll once, at the first call. The result can be null; arguments_of checks that
// before it calls either of the readers below.
QueryProcess query_process() {
  static const auto query = reinterpret_cast<QueryProcess>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return query;
}

// The command line of `process` as the system keeps it for the process (Windows 8.1 and later).
std::optional<std::wstring> asked_command_line(HANDLE process) {
  constexpr int kProcessCommandLineInformation = 60;
  ULONG size = 0;
  // The first call has no buffer and serves only to learn the size, so its result is not looked
  // at. A size too small for the header means the question was not answered.
  query_process()(process, kProcessCommandLineInformation, nullptr, 0, &size);
  if (size < sizeof(CountedText)) return std::nullopt;
  std::vector<unsigned char> buffer(size);
  if (query_process()(process, kProcessCommandLineInformation, buffer.data(), size, &size) < 0) return std::nullopt;
  const auto* line = reinterpret_cast<const CountedText*>(buffer.data());
  // The text is copied by its counted length, as the pointer leads into buffer, which goes when
  // this function returns.
  return std::wstring(line->text, line->length / sizeof(wchar_t));
}

// The command line of `process` read from its process parameters, where the systems that do not
// answer the question above keep it.
std::optional<std::wstring> read_command_line(HANDLE process) {
  // The layout the query fills in; the order and widths of the fields must stay as they are,
  // though only peb is used.
  struct BasicInformation {
    LONG exit_status;
    void* peb;
    ULONG_PTR affinity;
    LONG priority;
    ULONG_PTR pid;
    ULONG_PTR parent;
  } basic{};
  if (query_process()(process, 0, &basic, sizeof basic, nullptr) < 0 || basic.peb == nullptr) return std::nullopt;
  // The 64-bit layouts: the parameters' pointer in the block, the command line in the parameters.
  constexpr std::size_t kParametersOffset = 0x20, kCommandLineOffset = 0x70;
  void* parameters = nullptr;
  CountedText line{};
  SIZE_T got = 0;
  // These addresses belong to the other process and cannot be followed directly: the first read
  // fetches the pointer to the parameters, the second the counted string inside them, and the text
  // itself is read last.
  if (!::ReadProcessMemory(process, static_cast<char*>(basic.peb) + kParametersOffset, &parameters, sizeof parameters, &got) ||
      !::ReadProcessMemory(process, static_cast<char*>(parameters) + kCommandLineOffset, &line, sizeof line, &got)) {
    return std::nullopt;
  }
  // The length is in bytes and the string in characters; an empty text skips the read below.
  std::wstring text(line.length / sizeof(wchar_t), L'\0');
  if (!text.empty() && !::ReadProcessMemory(process, line.text, text.data(), line.length, &got)) return std::nullopt;
  return text;
}

// The argument vector of the process `pid`, from its command line; none when it cannot be read.
std::optional<std::vector<std::string>> arguments_of(DWORD pid) {
  if (query_process() == nullptr) return std::nullopt;
  // The limited right is granted for more processes than the full one, so it is tried first. Only
  // the fallback opens the process again with the right to read its memory.
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  std::optional<std::wstring> text = asked_command_line(process.get());
  if (!text) {
    process.reset(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (process) text = read_command_line(process.get());
  }
  if (!text) return std::nullopt;
  std::vector<std::string> argv;
  // CommandLineToArgvW answers an empty line with the path of the current executable, which would
  // be this program's and not the other's.
  if (text->empty()) return argv;
  int count = 0;
  LPWSTR* parts = ::CommandLineToArgvW(text->c_str(), &count);
  if (parts == nullptr) return std::nullopt;
  for (int i = 0; i < count; ++i) argv.push_back(utf8(std::wstring_view(parts[i])));
  ::LocalFree(parts);
  return argv;
}

}  // namespace

std::vector<Listed> process_table() {
  std::vector<Listed> table;
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return table;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    // Id 0 is the system's idle entry, not a process that can be opened.
    if (entry.th32ProcessID == 0) continue;
    std::optional<std::vector<std::string>> argv = arguments_of(entry.th32ProcessID);
    // A process that may not be read, or that ended after the snapshot was taken, is left out
    // rather than listed without arguments.
    if (!argv) continue;
    table.push_back({static_cast<int>(entry.th32ProcessID), std::move(*argv)});
  }
  std::sort(table.begin(), table.end(), [](const Listed& a, const Listed& b) { return a.pid < b.pid; });
  return table;
}

// Checks what can be checked first (options, environment, program, folder), then opens the
// streams, builds the command line and environment, and starts the child; a group's leader is put
// in its job before it runs. A failure before the start leaves no child behind, and the local
// handles close themselves.
Process spawn(const SpawnOptions& options) {
  detail::check_spawn(options);
  const std::string& program = options.argv[0];
  const bool wants_file = options.stdout_mode == Stream::File || options.stderr_mode == Stream::File;
  auto failed = [&](const std::string& reason) { return OSError("无法启动进程：" + program + "（" + reason + "）"); };

  std::vector<std::string> env_strings;
  // Left empty when neither env nor env_changes is given: the child then inherits this process's
  // environment as it is.
  if (options.env || !options.env_changes.empty()) env_strings = detail::child_environment(options);

  std::optional<fs::path> file = find_program(program);
  if (!file) throw failed(errno_text(ENOENT));
  std::optional<std::wstring> cwd;
  if (options.cwd) {
    // Looked at up front so that the error can name the folder; CreateProcessW would give only a
    // code for the whole start.
    const DWORD attrs = ::GetFileAttributesW(options.cwd->c_str());
    auto bad_folder = [&](const std::string& reason) {
      return failed("工作目录 " + utf8(*options.cwd) + "：" + reason);
    };
    if (attrs == INVALID_FILE_ATTRIBUTES) throw bad_folder(system_text(::GetLastError()));
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) throw bad_folder(errno_text(ENOTDIR));
    cwd = options.cwd->native();
  }

  // The child's ends stay in these handles and close on return. That matters for pipes: while this
  // process held a writing end of the child's stdout, reading it would never come to an end.
  Handle in_child, in_parent, out_child, out_parent, err_child, err_parent, output;
  if (wants_file) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Append access without plain write access puts each write at the end of the file, so stdout
    // and stderr can share it without overwriting each other. OPEN_ALWAYS keeps what the file
    // already holds.
    output.reset(::CreateFileW(options.output_file->c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output) {
      throw failed("无法打开输出文件：" + utf8(*options.output_file) + "，" + system_text(::GetLastError()));
    }
  }
  switch (options.stdin_mode) {
    case Stream::Null: in_child.reset(open_null(GENERIC_READ)); break;
    case Stream::Pipe: make_pipe(in_child, in_parent, true); break;
    default: in_child.reset(inherited_standard(STD_INPUT_HANDLE)); break;
  }
  auto output_end = [&](Stream mode, DWORD which, Handle& child, Handle& parent) {
    switch (mode) {
      case Stream::Null: child.reset(open_null(GENERIC_WRITE)); break;
      case Stream::File: {
        // Each stream gets its own copy, as stdout and stderr may both go to the file and each
        // Handle closes what it holds.
        HANDLE copy = nullptr;
        ::DuplicateHandle(::GetCurrentProcess(), output.get(), ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
        child.reset(copy);
        break;
      }
      case Stream::Pipe: make_pipe(child, parent, false); break;
      default: child.reset(inherited_standard(which)); break;
    }
  };
  output_end(options.stdout_mode, STD_OUTPUT_HANDLE, out_child, out_parent);
  // stderr follows wherever stdout went, be it pipe, file or null device, so stdout must be set up
  // first. With a pipe, both arrive through stdout's descriptor and err_parent stays empty.
  if (options.stderr_mode == Stream::Stdout) {
    HANDLE copy = nullptr;
    if (out_child) {
      ::DuplicateHandle(::GetCurrentProcess(), out_child.get(), ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
    }
    err_child.reset(copy);
  } else {
    output_end(options.stderr_mode, STD_ERROR_HANDLE, err_child, err_parent);
  }

  // Only the three standard handles reach the child.
  std::vector<HANDLE> inherited;
  // Missing streams and repeats are left out: the attribute below wants real handles, each named
  // once.
  for (const Handle* handle : {&in_child, &out_child, &err_child}) {
    if (*handle && std::find(inherited.begin(), inherited.end(), handle->get()) == inherited.end()) {
      inherited.push_back(handle->get());
    }
  }
  // The first call, without a list, is expected to fail; it only tells how large the buffer has to
  // be.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attribute_buffer(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) throw failed(system_text(::GetLastError()));
  // Declared after the buffer and the handle list, so it is destroyed before them on return and on
  // each throw below; the list must not outlive the memory it points into.
  struct AttributesEnd {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributesEnd() { ::DeleteProcThreadAttributeList(list); }
  } attributes_end{attributes};
  // The attribute keeps a pointer to the array, not a copy, so inherited must stay unchanged until
  // the child is started. With no handles the attribute is not set, and CreateProcessW is told to
  // inherit nothing.
  if (!inherited.empty() &&
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    throw failed(system_text(::GetLastError()));
  }
  STARTUPINFOEXW startup{};
  // The size is that of the extended structure; with EXTENDED_STARTUPINFO_PRESENT it makes the
  // system look at the attribute list behind the ordinary fields.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_child.get();
  startup.StartupInfo.hStdOutput = out_child.get();
  startup.StartupInfo.hStdError = err_child.get();
  startup.lpAttributeList = attributes;

  std::wstring line;
  for (const auto& arg : options.argv) {
    // An empty line reliably means the first argument, since even an empty argument adds two
    // quotes. The arguments a b, nothing and c give "a b" "" c.
    if (!line.empty()) line += L' ';
    append_quoted(line, wide(arg));
  }
  std::wstring environment;
  // An env that is given but leaves no entries still produces a block, so that the child starts
  // with an empty environment instead of inheriting this one.
  if (!env_strings.empty() || options.env) {
    for (const std::string& entry : env_strings) {
      environment += wide(entry);
      environment += L'\0';
    }
    // Each entry ends in NUL and one more NUL ends the block. With no entries, that one alone is
    // too short, hence the second below.
    environment += L'\0';
    if (env_strings.empty()) environment += L'\0';
  }

  // The block is wide text, and without CREATE_UNICODE_ENVIRONMENT it would be read as ANSI.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  // A group's leader joins its job before it runs, so that everything it starts is in the job.
  if (options.new_process_group) flags |= CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION started{};
  // Under wine on a loaded machine a new process now and then dies in wine's own start-up, before
  // any of its code, and CreateProcessW answers ERROR_INTERNAL_ERROR: starting it again is safe.
  for (int attempt = 1;; ++attempt) {
    // The path found goes in separately, so argv[0] reaches the child as the caller wrote it. The
    // command line must be a writable buffer, as CreateProcessW may change it. Inheritance has to
    // be on for the handle list to count.
    if (::CreateProcessW(file->c_str(), line.data(), nullptr, nullptr, !inherited.empty(), flags,
                         environment.empty() ? nullptr : environment.data(), cwd ? cwd->c_str() : nullptr,
                         &startup.StartupInfo, &started))
      break;
    const DWORD error = ::GetLastError();
    // Three attempts at most, with pauses of 20 and 40 ms between them; other errors are thrown at
    // once.
    if (error != ERROR_INTERNAL_ERROR || attempt == 3) throw failed(system_text(error));
    ::Sleep(20 * attempt);
  }
  Handle process_handle(started.hProcess);
  Handle thread(started.hThread);
  Handle job;
  if (options.new_process_group) {
    // The job can only be made now, as its name contains the new process's id.
    job.reset(::CreateJobObjectW(nullptr, group_name(static_cast<int>(started.dwProcessId)).c_str()));
    if (!job || !::AssignProcessToJobObject(job.get(), process_handle.get())) {
      // Read before TerminateProcess, which could replace it. The child is still suspended here
      // and ends without having run any of its code.
      const DWORD error = ::GetLastError();
      ::TerminateProcess(process_handle.get(), 1);
      throw failed(system_text(error));
    }
    ::ResumeThread(thread.get());
  }

  Process process;
  process.pid_ = static_cast<int>(started.dwProcessId);
  process.program_ = program;
  process.group_ = options.new_process_group;
  process.process_handle_ = process_handle.release();
  process.job_handle_ = job.release();
  // descriptor takes the handle over even when it throws; the destructor of process then closes
  // whatever it was already given, while the child runs on.
  if (in_parent) process.stdin_fd_ = descriptor(in_parent.release(), _O_WRONLY);
  if (out_parent) process.stdout_fd_ = descriptor(out_parent.release(), _O_RDONLY);
  if (err_parent) process.stderr_fd_ = descriptor(err_parent.release(), _O_RDONLY);
  return process;
}

// The source is left with no pid, null handles and descriptors of -1, so its destructor closes
// nothing that now belongs to this object.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      program_(std::move(other.program_)),
      stdout_lines_(std::move(other.stdout_lines_)),
      status_(std::exchange(other.status_, std::nullopt)),
      signal_(other.signal_),
      group_(other.group_),
      process_handle_(std::exchange(other.process_handle_, nullptr)),
      job_handle_(std::exchange(other.job_handle_, nullptr)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)) {
  // A holder that was moved from may still count as filled; reset leaves it empty.
  other.stdout_lines_.reset();
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // What this object held is closed first or it would leak. The test above keeps an assignment
    // to itself from closing its own handles.
    drop();
    pid_ = std::exchange(other.pid_, -1);
    program_ = std::move(other.program_);
    stdout_lines_ = std::move(other.stdout_lines_);
    other.stdout_lines_.reset();
    status_ = std::exchange(other.status_, std::nullopt);
    signal_ = other.signal_;
    group_ = other.group_;
    process_handle_ = std::exchange(other.process_handle_, nullptr);
    job_handle_ = std::exchange(other.job_handle_, nullptr);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  }
  return *this;
}

Process::~Process() { drop(); }

// A child that still runs runs on; its handles go (the job goes with its last process).
void Process::drop() {
  close_pipes();
  // The temporary Handle closes the old value at the end of the statement, while the exchange
  // leaves null behind, so a second drop finds nothing to close.
  Handle(static_cast<HANDLE>(std::exchange(process_handle_, nullptr)));
  Handle(static_cast<HANDLE>(std::exchange(job_handle_, nullptr)));
  pid_ = -1;
  status_.reset();
  signal_.reset();
}

// stdout_lines_ goes first, as it belongs to the stdout descriptor; read_stdout_all and end_stdout
// drop it too whenever that descriptor is closed or replaced. The -1 left behind makes a repeated
// call harmless.
void Process::close_pipes() {
  stdout_lines_.reset();
  for (int* fd : {&stdin_fd_, &stdout_fd_, &stderr_fd_}) {
    if (*fd >= 0) ::_close(*fd);
    *fd = -1;
  }
}

std::optional<std::int64_t> Process::poll() { return wait(std::chrono::milliseconds(0)); }

// The first wait that sees the end stores the exit code, and later calls answer from status_.
// Empty means still running, or no child at all.
std::optional<std::int64_t> Process::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (status_ || process_handle_ == nullptr) return status_;
  // Negative times become 0, and long ones stop one below INFINITE, since that value itself would
  // mean waiting forever.
  const DWORD ms = timeout ? static_cast<DWORD>(std::clamp<std::int64_t>(timeout->count(), 0, INFINITE - 1)) : INFINITE;
  if (::WaitForSingleObject(static_cast<HANDLE>(process_handle_), ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  ::GetExitCodeProcess(static_cast<HANDLE>(process_handle_), &code);
  // Widened from an unsigned value, so codes with the top bit set stay positive: 0xC0000005
  // becomes 3221225477.
  status_ = static_cast<std::int64_t>(code);
  return status_;
}

// Only looks: unlike poll, it leaves status_ unset.
bool Process::ended() {
  return status_ || process_handle_ == nullptr ||
         ::WaitForSingleObject(static_cast<HANDLE>(process_handle_), 0) == WAIT_OBJECT_0;
}

void Process::signal(int signo) {
  // A child that has already ended is left alone, so signal_ does not claim an ending this process
  // did not cause.
  if (status_ || process_handle_ == nullptr || ended()) return;
  if (signo == kSigKill) {
    signal_ = kSigKill;
    if (job_handle_ != nullptr) {
      ::TerminateJobObject(static_cast<HANDLE>(job_handle_), 1);
    } else {
      ::TerminateProcess(static_cast<HANDLE>(process_handle_), 1);
    }
    return;
  }
  // Every number other than kSigKill is handled as a request to stop, sent to each member of the
  // group or to the child alone.
  if (job_handle_ != nullptr) {
    stop_group(static_cast<HANDLE>(job_handle_));
  } else if (!interrupts::detail::request_stop(pid_)) {
    // A child that took the stop event picks its own ending and exit code; signal_ is set only
    // when that was not possible and the end is forced here.
    signal_ = kSigTerm;
    ::TerminateProcess(static_cast<HANDLE>(process_handle_), 1);
  }
}

// Asks the group, or the lone child, to stop, gives it the grace period, then forces the end and
// returns the child's exit code. Nothing is thrown: on an error the answer is the status already
// known, else 1.
std::int64_t Process::end_group(std::chrono::milliseconds grace, clock::Clock& clock) noexcept {
  try {
    if (process_handle_ == nullptr) return status_.value_or(0);
    HANDLE job = static_cast<HANDLE>(job_handle_);
    // For a group this means any member of the job, so descendants are waited for and ended even
    // when the leader has gone.
    auto left = [&] { return job != nullptr ? job_active(job) : !ended(); };
    if (left()) {
      if (job != nullptr) {
        stop_group(job);
      } else {
        signal(kSigTerm);
      }
      // The grace runs on the clock passed in and is polled in steps of 10 ms, or of the whole
      // grace when that is shorter.
      const auto deadline = clock.now() + grace;
      while (left() && clock.now() < deadline) clock.sleep_for(std::min<clock::Duration>(grace, std::chrono::milliseconds(10)));
      if (left()) {
        // When only descendants are left, the child ended by itself, and its own ending must not
        // be recorded as a kill.
        if (!ended()) signal_ = kSigKill;
        if (job != nullptr) {
          ::TerminateJobObject(job, 1);
        } else {
          ::TerminateProcess(static_cast<HANDLE>(process_handle_), 1);
        }
        // Termination is only begun by the calls above and takes real time whatever clock was
        // passed, hence steady_clock; the limit of 5 seconds keeps a process that will not go from
        // holding this loop.
        const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (left() && std::chrono::steady_clock::now() < settle) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return wait().value_or(0);
  } catch (...) {
    return status_.value_or(1);
  }
}

void Process::terminate() { signal(kSigTerm); }
void Process::kill() { signal(kSigKill); }

// Closing the writing end is how the child learns that its input is over; afterwards write_stdin
// returns false.
void Process::close_stdin() {
  if (stdin_fd_ >= 0) ::_close(stdin_fd_);
  stdin_fd_ = -1;
}

// False means that nobody reads any more or the pipe is closed here; other errors throw. The call
// blocks while the pipe is full, so a child that does not read holds the caller up.
bool Process::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) return false;
  HANDLE pipe = os_handle(stdin_fd_);
  while (!bytes.empty()) {
    DWORD written = 0;
    // At most 1 MiB is offered per call, which also keeps the size within a DWORD. Only what was
    // really written is removed below, so a short write continues where it stopped.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!::WriteFile(pipe, bytes.data(), chunk, &written, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) return false;
      throw OSError("无法写入子进程的输入（" + system_text(error) + "）");
    }
    bytes.remove_prefix(written);
  }
  return true;
}

// Reads to the end, which comes when the last holder of the writing end has closed it; a
// descendant that inherited the child's stdout keeps this call waiting too.
std::string Process::read_stdout_all() {
  std::string out;
  if (stdout_fd_ < 0) return out;
  HANDLE pipe = os_handle(stdout_fd_);
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) {
      const DWORD error = ::GetLastError();
      // The usual end of a pipe, not a failure: the writers are gone and everything has been read.
      if (error == ERROR_BROKEN_PIPE) break;
      throw OSError("无法读取子进程的输出（" + system_text(error) + "）");
    }
    if (got == 0) break;
    out.append(buffer, got);
  }
  ::_close(stdout_fd_);
  // The stream is used up, so a second call returns an empty string.
  stdout_fd_ = -1;
  stdout_lines_.reset();
  return out;
}

void Process::end_stdout() {
  if (stdout_fd_ < 0) return;
  HANDLE null = open_null(GENERIC_READ);
  if (null == INVALID_HANDLE_VALUE) throw OSError("无法打开空设备（" + system_text(::GetLastError()) + "）");
  const int null_fd = descriptor(null, _O_RDONLY);
  // The null device takes the pipe's place under the same number, so whoever holds stdout_fd_
  // keeps a valid descriptor and reads an end at once. The reading end of the pipe closes with
  // this.
  const int replaced = ::_dup2(null_fd, stdout_fd_);
  ::_close(null_fd);
  // _dup2 answers 0 on success, not the descriptor as on POSIX systems.
  if (replaced != 0) throw OSError("无法关闭子进程的输出：" + program_ + "（" + errno_text(errno) + "）");
  stdout_lines_.reset();
}

int cpu_count() {
  DWORD_PTR own = 0, system = 0;
  // One bit per processor this process may use: a mask of 0x55 gives 4. A mask of 0 says nothing,
  // so the count of the C++ library is used then, with at least 1 in case it does not know.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &own, &system) && own != 0) {
    return std::max(__builtin_popcountll(static_cast<unsigned long long>(own)), 1);
  }
  return static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
}

bool release_free_heap() { return ::_heapmin() == 0; }

namespace detail {

// Anonymous pipes cannot be waited on: their content is looked at in short steps.
std::array<bool, 2> wait_readable(const std::array<int, 2>& fds, int wait, const std::string& program) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
  for (;;) {
    std::array<bool, 2> ready = {false, false};
    for (int i = 0; i < 2; ++i) {
      // A negative descriptor is never ready; with two of them the call simply waits out its time.
      if (fds[i] < 0) continue;
      HANDLE handle = os_handle(fds[i]);
      DWORD available = 0;
      if (::GetFileType(handle) != FILE_TYPE_PIPE || !::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
        const DWORD error = ::GetLastError();
        // The error code means something only when the peek was what failed, so the type is asked
        // again. A broken pipe counts as ready, so that the caller reads and finds the end.
        if (::GetFileType(handle) == FILE_TYPE_PIPE && error != ERROR_BROKEN_PIPE && error != ERROR_PIPE_NOT_CONNECTED) {
          throw OSError("等待子进程的输出失败：" + program + "（" + system_text(error) + "）");
        }
        available = 1;  // ended, or no pipe: a read answers at once
      }
      ready[i] = available > 0;
    }
    // Tested after both descriptors were looked at, so both can be reported together, and a wait
    // of 0 still looks once.
    if (ready[0] || ready[1] || std::chrono::steady_clock::now() >= until) return ready;
    ::Sleep(1);
  }
}

}  // namespace detail

namespace {

bool is_file(const fs::path& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// `file` itself, or with one of the extensions of PATHEXT when it has none.
std::optional<fs::path> runnable(const fs::path& file) {
  // A name with an extension is taken literally: tool.v2 is looked for under that name alone,
  // never as tool.v2.exe.
  if (file.has_extension()) return is_file(file) ? std::optional<fs::path>(file) : std::nullopt;
  const wchar_t* listed = ::_wgetenv(L"PATHEXT");
  std::wstring extensions = listed != nullptr ? listed : L".COM;.EXE;.BAT;.CMD";
  for (std::size_t start = 0; start <= extensions.size();) {
    // Without a further semicolon the piece runs to the end of the string, and start then passes
    // the size and ends the loop: .COM;.EXE has size 9 and gives starts 0, 5 and 10. Empty pieces
    // are skipped; the first match wins.
    const std::size_t end = std::min(extensions.find(L';', start), extensions.size());
    if (end > start) {
      fs::path candidate = file;
      candidate += extensions.substr(start, end - start);
      if (is_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_program(const std::string& name) {
  const fs::path named(wide(name));
  // A name with a separator is a path, relative to the current folder if not absolute; PATH is not
  // searched for it.
  if (name.find_first_of("/\\") != std::string::npos) return runnable(named);
  const wchar_t* path = ::_wgetenv(L"PATH");
  std::wstring_view rest = path ? path : L"";
  for (;;) {
    const std::size_t semicolon = rest.find(L';');
    const std::wstring_view dir = rest.substr(0, semicolon);
    // An empty entry stands for the current folder, and so does an unset or empty PATH, which
    // makes one round. The order of PATH decides which match wins.
    if (auto found = runnable(fs::path(dir.empty() ? std::wstring(L".") : std::wstring(dir)) / named)) return found;
    if (semicolon == std::wstring_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

int current_pid() { return static_cast<int>(::GetCurrentProcessId()); }

void terminate_pid(int pid, bool group) {
  if (pid <= 0) return;
  if (group) {
    // Listing the members needs only the right to query; each is then opened by itself. When no
    // such job can be opened, the process pid alone is stopped.
    if (Handle job(::OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, group_name(pid).c_str())); job) {
      stop_group(job.get());
      return;
    }
  }
  stop_process(static_cast<DWORD>(pid));
}

void kill_pid(int pid, bool group) {
  if (pid <= 0) return;
  if (group) {
    // The job is ended as a whole in one call, which needs the right to terminate; when it cannot
    // be opened, only the process pid is ended.
    if (Handle job(::OpenJobObjectW(JOB_OBJECT_TERMINATE, FALSE, group_name(pid).c_str())); job) {
      ::TerminateJobObject(job.get(), 1);
      return;
    }
  }
  terminate_process(static_cast<DWORD>(pid));
}

// Jobs are named after their leader, so a job that opens under this pid's name is the proof; the
// temporary Handle closes it again at once.
bool leads_group(int pid) {
  if (pid <= 0) return false;
  return static_cast<bool>(Handle(::OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, group_name(pid).c_str())));
}

std::string signal_name(int signo) {
  switch (signo) {
    case kSigKill: return "SIGKILL";
    case kSigTerm: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    // Numbers without a name here keep their digits: 99 gives SIG99.
    default: return "SIG" + std::to_string(signo);
  }
}

std::vector<std::string> arguments(int argc, char** argv) {
  int count = 0;
  // The wide command line keeps characters that the narrow argv cannot spell in the ANSI code
  // page; argv is only the fallback when the line cannot be split.
  LPWSTR* parts = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (parts == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(utf8(std::wstring_view(parts[i])));
  ::LocalFree(parts);
  return args;
}

std::optional<fs::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return std::nullopt;
    // A path that fits is reported without its NUL, so the size is below the buffer's. An equal
    // size means it was cut off, and the buffer doubles, from 260 to 520 and on.
    if (size < buffer.size()) {
      buffer.resize(size);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> environment(const std::string& name) {
  // The system's block: the C runtime makes its wide copy from the ANSI one, losing what that
  // cannot spell; set_environment (and the C runtime's own putenv) keep the block current.
  const std::wstring wide_name = wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // Zero stands for a missing variable and for an empty one alike; the error code tells them
    // apart, which is why it is cleared before the call.
    if (size == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // A value that fits is counted without its NUL, one that does not with it. For 300 characters
    // the first call answers 301, the buffer grows to that, and the second answers 300. The loop
    // also covers a value that grows between the calls.
    if (size < value.size()) {
      value.resize(size);
      return utf8(std::wstring_view(value));
    }
    value.resize(size);
  }
}

void set_environment(const std::string& name, const std::string& value) {
  const std::wstring wide_name = wide(name), wide_value = wide(value);
  // Both the system's block (children) and the C runtime's copy (getenv).
  if (!::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str()) ||
      ::_wputenv_s(wide_name.c_str(), wide_value.c_str()) != 0) {
    throw OSError("无法设置环境变量：" + name + "（" + system_text(::GetLastError()) + "）");
  }
}

bool stdout_is_terminal() {
  DWORD mode = 0;
  // Only a console has a mode, so the success of the call is the answer and the mode goes unused;
  // output redirected to a file or pipe gives false.
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::optional<std::size_t> stdout_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
  // The visible window is measured, not the wider screen buffer behind it. Both edges are
  // inclusive: 0 to 119 makes 120 columns.
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(columns)) : std::nullopt;
}

}  // namespace rovuqx::process
