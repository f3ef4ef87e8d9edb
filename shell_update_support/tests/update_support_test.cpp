/*
 * Exercises the update helpers: hashing, command-line quoting, text conversion, marker files, path
 * comparison, process identity and error text. Tests that need files build them in a
 * ScratchFolder, so they share nothing on disk, and open_shared gives handles that leave the file
 * open to others. Refusals are compared by exact message through error_of, which catches only
 * RuntimeError; an exception of another type escapes it and fails the test. UpdateLocations also
 * writes to the current user's registry.
 */
#include "shell_update_support/shell_update_support.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "shell_update_support/testing/scratch.h"

namespace rovuqx::shell {
namespace {

using testing::ScratchFolder;
using testing::error_of;
using testing::read_bytes;
using testing::write_bytes;

// Digest of bytes in memory through the incremental calls, with a single update.
// ThreadsHashSideBySide uses it as the reference that HashOpenFile has to match.
std::string sha256_of(std::string_view bytes) {
  Sha256State state = Sha256Begin();
  Sha256Update(state, std::as_bytes(std::span(bytes.data(), bytes.size())));
  return Sha256HexDigest(state);
}

// All three share modes are granted so that a test can open a second, writing handle while the
// first is being hashed; without FILE_SHARE_WRITE that second open would fail.
HandleGuard open_shared(const std::filesystem::path& path, DWORD access, DWORD flags = 0) {
  HandleGuard file(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, flags, nullptr));
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
  EXPECT_TRUE(file.valid()) << path.string();
  return file;
}

// Bytes i mod 251: chunk boundaries of 256 KiB never fall on a period of the pattern.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // 262144 mod 251 is 100, so the second chunk starts with byte 100 and not 0. A chunk that is
  // skipped, repeated or swapped therefore changes the digest.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

TEST(Sha256, MatchesThePublishedVectors) {
  // The third input has 56 bytes: with the padding byte and the 8-byte length it needs 65, one
  // more than a 64-byte block, so the padding spills into a second block. The million letters
  // cover many blocks in one update.
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Only the first 16 characters go into the failure text, which keeps the input of a million
  // letters out of the log.
  for (const auto& c : cases) EXPECT_EQ(sha256_of(c.input), c.digest) << c.input.substr(0, 16);
}

TEST(HashOpenFile, HashesALargeFileInChunksOfAQuarterMebibyte) {
  ScratchFolder scratch;
  // 104857600 is exactly 400 chunks of 262144 bytes; the 7 extra bytes make a short 401st chunk,
  // so both full and partial reads are covered.
  const std::size_t size = 104857600 + 7;
  write_bytes(scratch / "big.bin", pattern(size));
  HandleGuard file = open_shared(scratch / "big.bin", GENERIC_READ);
  std::uint64_t total = 0, largest = 0, chunks = 0;
  // The callback gets the length of one chunk, not a running total: the lengths have to add up to
  // the file size.
  const std::string digest = HashOpenFile(file.get(), size, [&](std::uint64_t n) {
    total += n;
    largest = std::max(largest, n);
    ++chunks;
  });
  EXPECT_EQ(digest, "8d1c47b16865ad38d59bbf9019e6afda662e48b5c5cf5115b8bc04259a4e3509");
  EXPECT_EQ(total, size);
  EXPECT_EQ(largest, 262144u);
  // 104857607 / 262144 is 400 in integer division, plus one for the last 7 bytes. The formula
  // holds only because the size is not a multiple of the chunk.
  EXPECT_EQ(chunks, size / 262144 + 1);
  // The handle stays open and usable.
  EXPECT_EQ(HashOpenFile(file.get(), size), digest);
}

TEST(HashOpenFile, RefusesWhatChangesWhileHashedOrIsNotTheExpectedFile) {
  ScratchFolder scratch;
  // 262144 bytes and then 37856, which leaves one point between two reads where the callback can
  // change the file.
  const std::size_t size = 300000;  // two chunks
  const struct {
    const char* name;
    // The size handed to HashOpenFile, which is the true one in the first two rows and off by one
    // in the others.
    std::uint64_t expected;
    std::function<void(const std::filesystem::path&)> after_first_chunk;  // empty: no change
    const char* message;
    // Whether the progress callback should run at all. A wrong size has to be refused before the
    // first chunk is reported, while a change during hashing shows only after it.
    bool reads;
  } cases[] = {
      {"grows", size,
       [](const std::filesystem::path& path) {
         // With append access alone the write lands at the end of the file, so the 300000 expected
         // bytes stay intact and only the 10 extra ones can give the change away.
         HandleGuard writer = open_shared(path, FILE_APPEND_DATA);
         DWORD written = 0;
         ASSERT_TRUE(::WriteFile(writer.get(), "0123456789", 10, &written, nullptr));
       },
       "安装包大小校验失败", true},
      {"shrinks", size,
       [](const std::filesystem::path& path) {
         HandleGuard writer = open_shared(path, GENERIC_WRITE);
         LARGE_INTEGER end{};
         // Cuts the file 100 bytes into the second chunk: the next read finds 100 bytes where
         // 37856 are still expected.
         end.QuadPart = 262144 + 100;
         ASSERT_TRUE(::SetFilePointerEx(writer.get(), end, nullptr, FILE_BEGIN));
         ASSERT_TRUE(::SetEndOfFile(writer.get()));
       },
       "安装包不完整", true},
      {"one byte more than expected", size - 1, {}, "安装包大小或文件类型校验失败", false},
      {"one byte less than expected", size + 1, {}, "安装包大小或文件类型校验失败", false},
  };
  for (const auto& c : cases) {
    const std::filesystem::path path = scratch / (std::string(c.name) + ".bin");
    write_bytes(path, pattern(size));
    HandleGuard file = open_shared(path, GENERIC_READ);
    int calls = 0;
    EXPECT_EQ(error_of([&] {
                HashOpenFile(file.get(), c.expected, [&](std::uint64_t) {
                  // The change is made once, after the first chunk. The test for an empty function
                  // matters for the rows without a change, since calling an empty std::function
                  // throws.
                  if (calls++ == 0 && c.after_first_chunk) c.after_first_chunk(path);
                });
              }),
              c.message)
        << c.name;
    EXPECT_EQ(calls > 0, c.reads) << c.name;
  }
}

TEST(HashOpenFile, RefusesAFolderAndHashesAnEmptyFile) {
  ScratchFolder scratch;
  // Windows opens a handle to a folder only with FILE_FLAG_BACKUP_SEMANTICS.
  HandleGuard folder = open_shared(scratch.path(), GENERIC_READ, FILE_FLAG_BACKUP_SEMANTICS);
  EXPECT_EQ(error_of([&] { HashOpenFile(folder.get(), 0); }), "安装包大小或文件类型校验失败");
  write_bytes(scratch / "empty", "");
  HandleGuard empty = open_shared(scratch / "empty", GENERIC_READ);
  // Zero is a valid expected size; the digest is the one of the empty input in the published
  // vectors.
  EXPECT_EQ(HashOpenFile(empty.get(), 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashOpenFile, ThreadsHashSideBySide) {
  ScratchFolder scratch;
  const std::string bytes = pattern(1000003);
  write_bytes(scratch / "shared.bin", bytes);
  const std::string expected = sha256_of(bytes);
  // Sized before the threads start and not resized afterwards, so each thread can keep a reference
  // to its own element and no lock is needed.
  std::vector<std::string> digests(4);
  std::vector<std::thread> threads;
  for (std::string& digest : digests) {
    threads.emplace_back([&] {
      // A handle for each thread, because the file position belongs to the handle and a shared one
      // would mix up the reads.
      HandleGuard file = open_shared(scratch / "shared.bin", GENERIC_READ);
      // The repeats use the same handle, so each call has to begin at the start of the file again,
      // wherever the previous one stopped.
      for (int i = 0; i < 3; ++i) digest = HashOpenFile(file.get(), bytes.size());
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& digest : digests) EXPECT_EQ(digest, expected);
}

TEST(IsHex, TakesEitherLetterCaseAndExactlyTheLength) {
  EXPECT_TRUE(IsHex(L"09afAF", 6));
  EXPECT_FALSE(IsHex(L"09afA", 6));
  EXPECT_FALSE(IsHex(L"09afAF0", 6));
  EXPECT_FALSE(IsHex(L"09afAg", 6));
  // An empty text is valid when the length asked for is zero.
  EXPECT_TRUE(IsHex(L"", 0));
}

// What CommandLineToArgvW gives for a program name followed by `arguments`.
std::vector<std::wstring> split(const std::wstring& arguments) {
  int count = 0;
  // CommandLineToArgvW reads the first word by other rules than the rest, so a plain program name
  // takes that place and is dropped from the result.
  const std::wstring line = L"prog.exe " + arguments;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &count);
  EXPECT_NE(argv, nullptr);
  // Copies the strings out before LocalFree releases the single block that holds both the pointers
  // and the texts.
  std::vector<std::wstring> result(argv + 1, argv + count);
  ::LocalFree(argv);
  return result;
}

TEST(QuoteArg, QuotesAsTheStandardSplittingReadsBack) {
  // Backslashes are doubled only in front of a quote, the closing one included. So a\b keeps its
  // one backslash, a folder ending in one gets two before the closing quote, and a\"b gets three:
  // two for the backslash and one that escapes the quote.
  const struct {
    std::wstring argument;
    std::wstring quoted;
  } cases[] = {
      {L"", L"\"\""},
      {L"plain", L"\"plain\""},
      {L"C:\\Program Files\\RovuQX\\", L"\"C:\\Program Files\\RovuQX\\\\\""},
      {L"a\"b", L"\"a\\\"b\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      {L"a\\b", L"\"a\\b\""},
      {L"tab\there", L"\"tab\there\""},
      {L"\\\\server\\share\\\\", L"\"\\\\server\\share\\\\\\\\\""},
      {L"\"", L"\"\\\"\""},
      {L"  ", L"\"  \""},
      {L"/DIR=C:\\Users\\李 雷\\RovuQX", L"\"/DIR=C:\\Users\\李 雷\\RovuQX\""},
      {L"ends in a quote\"", L"\"ends in a quote\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteArg(c.argument), c.quoted) << WideToUtf8(c.argument);
    EXPECT_EQ(split(QuoteArg(c.argument)), std::vector<std::wstring>{c.argument}) << WideToUtf8(c.argument);
  }
  // Several arguments on one line come back one by one.
  std::wstring line;
  std::vector<std::wstring> arguments;
  for (const auto& c : cases) {
    // The space after the last argument must not produce an additional empty argument when the
    // line is split.
    line += QuoteArg(c.argument) + L" ";
    arguments.push_back(c.argument);
  }
  EXPECT_EQ(split(line), arguments);
}

TEST(WideToUtf8, ConvertsValidTextAndRefusesUnpairedSurrogates) {
  EXPECT_EQ(WideToUtf8(L""), "");
  // The emoji is a surrogate pair in UTF-16 and has to become one four-byte sequence, not two
  // three-byte ones.
  EXPECT_EQ(WideToUtf8(L"启翔 \U0001F600"), "启翔 \xF0\x9F\x98\x80");
  // A high surrogate at the end, a low one at the start, and a high one followed by a complete
  // pair, where only the first unit is unpaired.
  for (const std::wstring& bad : {std::wstring{L'a', wchar_t(0xD800)}, std::wstring{wchar_t(0xDC00), L'b'},
                                  std::wstring{wchar_t(0xDBFF), wchar_t(0xDBFF), wchar_t(0xDC00)}}) {
    EXPECT_EQ(error_of([&] { WideToUtf8(bad); }), "文本编码无效");
  }
}

TEST(WriteNewFile, CreatesOnlyANewFile) {
  ScratchFolder scratch;
  const std::wstring path = (scratch / "ready-1").wstring();
  // The explicit length of 8 carries the NUL in the middle into the file; a plain literal would
  // end before it.
  WriteNewFile(path, std::string_view("task\n\0id", 8));
  EXPECT_EQ(read_bytes(path), std::string("task\n\0id", 8));
  EXPECT_EQ(error_of([&] { WriteNewFile(path, "other"); }), "无法保存更新交接文件");
  // The refused second write must leave the first content untouched, neither truncated nor
  // replaced.
  EXPECT_EQ(read_bytes(path), std::string("task\n\0id", 8));
  // A missing parent folder is an error; it is not created on the way.
  EXPECT_EQ(error_of([&] { WriteNewFile((scratch / "missing" / "x").wstring(), "x"); }), "无法保存更新交接文件");
}

TEST(UpdateLocations, NameTheCacheTheProgramAndTheRegisteredInstall) {
  const std::filesystem::path cache = UpdateCacheDir();
  EXPECT_EQ(cache.filename(), L"RovuQXUpdateCache");
  EXPECT_TRUE(std::filesystem::is_directory(cache.parent_path())) << cache.string();
  EXPECT_EQ(std::filesystem::path(OwnExePath()).filename(), L"shell_update_support_tests.exe");

  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\RovuQX.CPU.Offline_is1";
  ::RegDeleteKeyW(HKEY_CURRENT_USER, key);
  // With the key gone, a missing registration reads as an empty text and not as an exception.
  EXPECT_EQ(ReadInstallLocation(), L"");
  HKEY opened = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and includes the terminating NUL, as the registry expects for string
  // values.
  const auto set = [&](DWORD type, const std::wstring& text) {
    ::RegSetValueExW(opened, L"InstallLocation", 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  };
  set(REG_SZ, L"C:\\Users\\李雷\\AppData\\Local\\Programs\\RovuQX");
  EXPECT_EQ(ReadInstallLocation(), L"C:\\Users\\李雷\\AppData\\Local\\Programs\\RovuQX");
  set(REG_EXPAND_SZ, L"%LOCALAPPDATA%\\Programs\\RovuQX");
  // A value of the expandable type is refused, not expanded. The previous good value has been
  // overwritten, so the empty result cannot be a leftover.
  EXPECT_EQ(ReadInstallLocation(), L"");
  set(REG_SZ, std::wstring(40000, L'x'));
  EXPECT_EQ(ReadInstallLocation(), L"");
  ::RegCloseKey(opened);
  ::RegDeleteKeyW(HKEY_CURRENT_USER, key);
}

TEST(OwnExePath, TakesAPathThatFillsTheBufferButNotACutOne) {
  // GetModuleFileNameW writes what fits (with its NUL when there is room) and returns the
  // characters written: the whole capacity means the path was cut.
  const auto module_path = [](std::size_t length) {
    // Stands in for GetModuleFileNameW with a path of the chosen length, so that lengths no real
    // test program has can be tried.
    return [length](wchar_t* buffer, DWORD capacity) -> DWORD {
      const DWORD written = static_cast<DWORD>(std::min<std::size_t>(length, capacity));
      std::fill(buffer, buffer + written, L'x');
      if (written < capacity) buffer[written] = L'\0';
      return written;
    };
  };
  // 32767 characters plus the NUL fit a capacity of 32768, while 32768 characters fill it
  // completely and count as cut. The two cases together pin the limit; zero is the API's failure
  // result.
  EXPECT_EQ(detail::ModulePathFrom(module_path(32767)), std::wstring(32767, L'x'));
  EXPECT_EQ(error_of([&] { detail::ModulePathFrom(module_path(32768)); }), "无法确定程序位置");
  EXPECT_EQ(error_of([&] { detail::ModulePathFrom(module_path(40000)); }), "无法确定程序位置");
  EXPECT_EQ(error_of([&] { detail::ModulePathFrom(module_path(0)); }), "无法确定程序位置");
}

TEST(ProcessCreationTime, IdentifiesOneProcessInstance) {
  // A process id can be given out again after its process ends; together with the creation time it
  // names one instance, which is how the update helper recognises the desktop program.
  const std::uint64_t own = ProcessCreationTime(::GetCurrentProcess());
  EXPECT_NE(own, 0u);
  EXPECT_EQ(ProcessCreationTime(::GetCurrentProcess()), own);
  EXPECT_EQ(error_of([] { ProcessCreationTime(nullptr); }), "无法读取进程标识");
}

TEST(CanonicalPath, OneFormForEverySpellingOfAPath) {
  ScratchFolder scratch;
  const std::filesystem::path folder = scratch / L"Ünter Ordner";
  write_bytes(folder / L"Datei.TXT", "x");
  const std::wstring canonical = CanonicalPath((folder / L"Datei.TXT").wstring());
  ASSERT_FALSE(canonical.empty());
  // Covers the whole path, including the temporary folder's own part, not just the names made
  // here.
  EXPECT_EQ(canonical.find_first_of(L"ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::wstring::npos) << canonical.size();
  // The capital Ü survives while the O of Ordner is folded.
  EXPECT_NE(canonical.find(L"\\Ünter ordner\\datei.txt"), std::wstring::npos);
  EXPECT_EQ(CanonicalPath((folder / L".." / L"Ünter ORDNER" / L"DATEI.txt").wstring()), canonical);
  // Only A-Z are folded: the Kelvin sign is not the letter k.
  write_bytes(scratch / L"\u212A", "x");
  EXPECT_EQ(CanonicalPath((scratch / L"\u212A").wstring()).back(), L'\u212A');
  EXPECT_FALSE(CanonicalPath(folder.wstring()).empty());  // folders too
  // Callers have to treat the empty result as no match: two missing paths would otherwise compare
  // equal.
  EXPECT_EQ(CanonicalPath((folder / L"missing").wstring()), L"");
}

TEST(MarkerFileHolds, OnlyTheExactBytesOfTheId) {
  ScratchFolder scratch;
  const std::wstring id = L"0123456789abcdef0123456789abcdef";
  // The near misses are a trailing line feed, a byte order mark, a missing digit, the other letter
  // case and an empty file. The comparison neither trims nor folds.
  const struct {
    const char* bytes;  // null: no file
    bool holds;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", true},   {"0123456789abcdef0123456789abcdef\n", false},
      {"\xEF\xBB\xBF" "0123456789abcdef0123456789abcdef", false}, {"0123456789abcdef0123456789abcde", false},
      {"0123456789ABCDEF0123456789ABCDEF", false},  {"", false},
      {nullptr, false},
  };
  int serial = 0;
  for (const auto& c : cases) {
    // Each case has its own name, so the row without a file cannot find one left by an earlier
    // row.
    const std::wstring name = L"ready-" + std::to_wstring(serial++);
    if (c.bytes != nullptr) write_bytes(scratch / name, c.bytes);
    EXPECT_EQ(MarkerFileHolds(scratch.path().wstring(), name, id), c.holds) << (c.bytes ? c.bytes : "(none)");
  }
}

TEST(NewTaskId, ThirtyTwoLowerCaseHexDigitsEachTime) {
  // Lower case matters: the update helper accepts only 0-9 and a-f in the ids within its file
  // names.
  const std::wstring first = NewTaskId();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of(L"0123456789abcdef"), std::wstring::npos);
  EXPECT_NE(NewTaskId(), first);
}

TEST(Utf8ToWide, RefusesWhatIsNotUtf8) {
  // The empty text is a value, distinct from the empty optional that reports bad input.
  EXPECT_EQ(Utf8ToWide("").value(), L"");
  EXPECT_EQ(Utf8ToWide("a\xE4\xB8\xAD\xF0\x9F\x98\x80").value(), L"a中\U0001F600");
  // In order: a byte that UTF-8 does not use, an overlong slash, an encoded surrogate, a
  // three-byte sequence cut after two bytes, and a continuation byte with no start.
  for (const char* bad : {"\xff", "\xC0\xAF", "\xED\xA0\x80", "\xE4\xB8", "a\x80"}) {
    EXPECT_FALSE(Utf8ToWide(bad).has_value()) << bad;
  }
}

TEST(ExceptionText, IsTheMessageOrOneSentenceForWhatIsNotUtf8) {
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(RuntimeError("更新已取消"))), L"更新已取消");
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(std::runtime_error("bad \xff"))), L"更新操作失败");
  // C3 announces a two-byte sequence, and the parenthesis is no continuation byte.
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(RuntimeError("bad \xC3("))), L"更新操作失败");
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(std::runtime_error(""))), L"更新操作失败");
  // Something thrown that is no std::exception has no message and gets the fallback sentence too.
  EXPECT_EQ(ExceptionText(std::make_exception_ptr(42)), L"更新操作失败");
}

TEST(IsPlainEntry, TellsFilesFromFoldersAndRefusesLinksAndWhatIsMissing) {
  ScratchFolder scratch;
  write_bytes(scratch / L"Sub" / L"File.TXT", "x");
  const std::wstring folder = (scratch / L"Sub").wstring();
  const std::wstring file = (scratch / L"Sub" / L"File.TXT").wstring();
  EXPECT_TRUE(IsPlainEntry(folder, true));
  EXPECT_FALSE(IsPlainEntry(folder, false));
  EXPECT_TRUE(IsPlainEntry(file, false));
  EXPECT_FALSE(IsPlainEntry(file, true));
  EXPECT_FALSE(IsPlainEntry((scratch / L"missing").wstring(), false));
  EXPECT_FALSE(IsPlainEntry((scratch / L"missing").wstring(), true));
  HandleGuard open_file(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(open_file.valid());
  EXPECT_TRUE(IsPlainEntryOf(open_file.get(), false));
  EXPECT_FALSE(IsPlainEntryOf(open_file.get(), true));
  HandleGuard open_folder(::CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(open_folder.valid());
  EXPECT_TRUE(IsPlainEntryOf(open_folder.get(), true));
  EXPECT_FALSE(IsPlainEntryOf(open_folder.get(), false));
  const std::wstring link = (scratch / L"link").wstring();
  // Creating a link can need a privilege the user lacks, and a system may not report the link as a
  // reparse point; the test is skipped in both cases.
  if (!::CreateSymbolicLinkW(link.c_str(), folder.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      (::GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system shows no directory link as a reparse point";
  }
  // The target is an ordinary folder, so the refusal shows that the link itself is examined and
  // not what it leads to.
  EXPECT_FALSE(IsPlainEntry(link, true));
}

TEST(JsonText, WritesOneLineOfBasesJsonInUtf16) {
  Json value = Json::object();
  // The text ends in an unpaired high surrogate, which the lossy conversion replaces with U+FFFD
  // where WideToUtf8 would throw.
  value["text"] = WideToUtf8Lossy(L"论文\t\"\x01\xd800");
  value["size"] = 34359738368ULL;
  value["ok"] = true;
  // The members keep the order of insertion; sorted by name, ok would come first. The size is
  // 2^35, beyond 32 bits, and must appear as a plain integer.
  EXPECT_EQ(JsonText(value), L"{\"text\":\"论文\\t\\\"\\u0001\xfffd\",\"size\":34359738368,\"ok\":true}");
  EXPECT_EQ(WideToUtf8Lossy(L"x\xdc00y"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(WideToUtf8Lossy(L""), "");
}

}  // namespace
}  // namespace rovuqx::shell
