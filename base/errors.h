// Error types of the whole system.
//
// Every failure that reaches a user is one of these exceptions; what() is the complete Simplified
// Chinese sentence shown to the user. ValueError: rejected input or output. RuntimeError: a failed
// operation. OSError: a failed file or system operation; FileNotFoundError: a missing model folder
// or file. An error may carry an HTTP status for the local server and a JSON record of details,
// and the message of the failure that caused it.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

#include "base/json.h"

namespace rovuqx {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, int http_status = 0, Json details = nullptr)
      : std::runtime_error(message), http_status_(http_status), details_(std::move(details)) {}

  // The HTTP status the local server answers this refusal with (0: none given, 500 applies).
  int http_status() const { return http_status_; }
  const Json& details() const { return details_; }
  // Text of the underlying failure this error was raised from, empty when none.
  const std::string& cause() const { return cause_; }
  Error& with_cause(std::string cause) {
    cause_ = std::move(cause);
    return *this;
  }
  // Python-style name of the kind, for logs and status files ("ValueError", ...).
  virtual const char* kind() const { return "Error"; }

 private:
  int http_status_;
  Json details_;
  std::string cause_;
};

#define ROVUQX_ERROR_KIND(Name, Base)                                   \
  class Name : public Base {                                            \
   public:                                                              \
    using Base::Base;                                                   \
    const char* kind() const override { return #Name; }                 \
  };

ROVUQX_ERROR_KIND(ValueError, Error)
ROVUQX_ERROR_KIND(RuntimeError, Error)
ROVUQX_ERROR_KIND(OSError, Error)
ROVUQX_ERROR_KIND(FileNotFoundError, OSError)

// "Kind: message", the last line of a Python traceback, for logs; an exception that is none of
// ours counts as "Error".
inline std::string describe(const std::exception& error) {
  const auto* ours = dynamic_cast<const Error*>(&error);
  return std::string(ours != nullptr ? ours->kind() : "Error") + ": " + error.what();
}

// The reason of a failed system call for the parenthesised cause of an OSError: a Chinese text
// for the values a user meets ("文件或文件夹不存在"), else the system's own text with the errno
// name's number, so that every message stays one Chinese sentence. Thread-safe, unlike strerror.
inline std::string errno_text(int error) {
  switch (static_cast<std::errc>(error)) {
    case std::errc::no_such_file_or_directory: return "文件或文件夹不存在";
    case std::errc::permission_denied: return "没有访问权限";
    case std::errc::operation_not_permitted: return "不允许此操作";
    case std::errc::file_exists: return "同名文件已存在";
    case std::errc::not_a_directory: return "路径中有一段不是文件夹";
    case std::errc::is_a_directory: return "这是一个文件夹";
    case std::errc::directory_not_empty: return "文件夹不是空的";
    case std::errc::no_space_on_device: return "磁盘空间不足";
    case std::errc::read_only_file_system: return "文件系统为只读";
    case std::errc::device_or_resource_busy: return "文件或设备正被占用";
    case std::errc::text_file_busy: return "文件正被运行的程序占用";
    case std::errc::too_many_symbolic_link_levels: return "路径是链接或链接层数过多";
    case std::errc::filename_too_long: return "路径过长";
    case std::errc::too_many_files_open: return "打开的文件过多";
    case std::errc::too_many_files_open_in_system: return "系统打开的文件过多";
    case std::errc::io_error: return "读写设备出错";
    case std::errc::cross_device_link: return "不能跨磁盘移动";
    case std::errc::invalid_argument: return "参数无效";
    case std::errc::file_too_large: return "文件过大";
    case std::errc::not_enough_memory: return "内存不足";
    case std::errc::resource_unavailable_try_again: return "资源暂时不可用";
    case std::errc::interrupted: return "操作被中断";
    case std::errc::bad_file_descriptor: return "文件句柄无效";
    case std::errc::no_such_device_or_address: return "设备或地址不存在";
    case std::errc::timed_out: return "操作超时";
    case std::errc::connection_refused: return "连接被拒绝";
    default: return "系统错误 " + std::to_string(error) + "：" + std::generic_category().message(error);
  }
}

// errno_text() for a std::error_code (std::filesystem's failures): its portable errno value when
// it has one, else the system's own text.
inline std::string error_text(const std::error_code& error) {
  const std::error_condition condition = error.default_error_condition();
  if (condition.category() == std::generic_category()) return errno_text(condition.value());
  return "系统错误 " + std::to_string(error.value()) + "：" + error.message();
}

}  // namespace rovuqx
