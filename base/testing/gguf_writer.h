// Builds GGUF files byte by byte for the tests and benchmarks, in either byte order, including
// deliberately broken ones (wrong counts, over-long lengths, odd type codes).
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace rovuqx::gguf_test {

class Gguf {
 public:
  enum Type : std::uint32_t {
    U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, BOOL = 7,
    STRING = 8, ARRAY = 9, U64 = 10, I64 = 11, F64 = 12,
  };

  Gguf& big_endian(bool big = true) { big_ = big; return *this; }
  Gguf& version(std::uint32_t v) { version_ = v; return *this; }
  // Header counts written instead of the real ones.
  Gguf& tensor_count(std::uint64_t n) { tensor_count_ = n; return *this; }
  Gguf& kv_count(std::uint64_t n) { kv_count_ = n; return *this; }
  Gguf& alignment(std::uint64_t a) { alignment_ = a; return *this; }

  // A key with a string value.
  Gguf& str(const std::string& key, const std::string& value) {
    begin(key, STRING);
    put_string(kv_, value);
    return count_kv();
  }
  // A key with a string value whose declared length is `length` (the bytes are not written).
  Gguf& str_length(const std::string& key, std::uint64_t length) {
    begin(key, STRING);
    put(kv_, length, 8);
    return count_kv();
  }
  // A key with a scalar of `type` holding the low bytes of `bits`.
  Gguf& scalar(const std::string& key, std::uint32_t type, std::uint64_t bits) {
    begin(key, type);
    put(kv_, bits, width(type));
    return count_kv();
  }
  Gguf& u32(const std::string& key, std::uint32_t v) { return scalar(key, U32, v); }
  Gguf& f32(const std::string& key, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return scalar(key, F32, bits);
  }
  Gguf& f64(const std::string& key, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return scalar(key, F64, bits);
  }
  // An array of `count` scalars of `element`, all zero; `written` elements are actually written
  // (all of them when not given).
  Gguf& array(const std::string& key, std::uint32_t element, std::uint64_t count,
              std::optional<std::uint64_t> written = {}) {
    begin(key, ARRAY);
    put(kv_, element, 4);
    put(kv_, count, 8);
    kv_.append(static_cast<std::size_t>(written.value_or(count) * width(element)), '\0');
    return count_kv();
  }
  Gguf& strings(const std::string& key, const std::vector<std::string>& values,
                std::optional<std::uint64_t> declared = {}) {
    begin(key, ARRAY);
    put(kv_, STRING, 4);
    put(kv_, declared.value_or(values.size()), 8);
    for (const auto& v : values) put_string(kv_, v);
    return count_kv();
  }
  // A key whose value type code is `type` followed by `payload` bytes as they are.
  Gguf& raw(const std::string& key, std::uint32_t type, const std::string& payload) {
    begin(key, type);
    kv_ += payload;
    return count_kv();
  }

  Gguf& tensor(const std::string& name, const std::vector<std::uint64_t>& dims, std::uint32_t type,
               std::uint64_t offset) {
    put_string(tensors_, name);
    put(tensors_, dims.size(), 4);
    for (auto d : dims) put(tensors_, d, 8);
    put(tensors_, type, 4);
    put(tensors_, offset, 8);
    ++tensors_written_;
    return *this;
  }

  // Magic, counts, key-values and tensor infos, padded with zeros to the alignment.
  std::string header() const {
    std::string out = "GGUF";
    put(out, version_, 4);
    put(out, tensor_count_.value_or(tensors_written_), 8);
    put(out, kv_count_.value_or(kvs_written_), 8);
    out += kv_;
    out += tensors_;
    while (out.size() % alignment_ != 0) out.push_back('\0');
    return out;
  }

  // Writes the header and `data_bytes` of tensor data.
  void write(const std::filesystem::path& path, std::uint64_t data_bytes) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const std::string head = header();
    file.write(head.data(), static_cast<std::streamsize>(head.size()));
    const std::string zeros(static_cast<std::size_t>(data_bytes), '\0');
    file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }

  // The bytes of `v` in the file's byte order, for raw payloads.
  std::string bytes(std::uint64_t v, int n) const {
    std::string out;
    put(out, v, n);
    return out;
  }

 private:
  static int width(std::uint32_t type) {
    switch (type) {
      case U8: case I8: case BOOL: return 1;
      case U16: case I16: return 2;
      case U32: case I32: case F32: return 4;
      default: return 8;
    }
  }
  void put(std::string& out, std::uint64_t v, int n) const {
    for (int i = 0; i < n; ++i) {
      const int shift = big_ ? 8 * (n - 1 - i) : 8 * i;
      out.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
  }
  void put_string(std::string& out, const std::string& s) const {
    put(out, s.size(), 8);
    out += s;
  }
  void begin(const std::string& key, std::uint32_t type) {
    put_string(kv_, key);
    put(kv_, type, 4);
  }
  Gguf& count_kv() {
    ++kvs_written_;
    return *this;
  }

  bool big_ = false;
  std::uint32_t version_ = 3;
  std::optional<std::uint64_t> tensor_count_, kv_count_;
  std::uint64_t alignment_ = 32;
  std::string kv_, tensors_;
  std::uint64_t kvs_written_ = 0, tensors_written_ = 0;
};

}  // namespace rovuqx::gguf_test
