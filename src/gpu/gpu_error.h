// GpuError: the error value of every engine run and of the GPU engines.
//
// Six kinds, in this order: NoAdapter (no message), DeviceCreation, Shader,
// Buffer, Unsupported and Other (each with one message text). A GpuError is
// a plain value that owns its message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo_gpu {

class GpuError {
 public:
  enum class Kind : uint8_t { NoAdapter, DeviceCreation, Shader, Buffer, Unsupported, Other };

  static GpuError NoAdapter() { return GpuError(Kind::NoAdapter, {}); }
  static GpuError DeviceCreation(std::string message) { return {Kind::DeviceCreation, std::move(message)}; }
  static GpuError Shader(std::string message) { return {Kind::Shader, std::move(message)}; }
  static GpuError Buffer(std::string message) { return {Kind::Buffer, std::move(message)}; }
  static GpuError Unsupported(std::string message) { return {Kind::Unsupported, std::move(message)}; }
  static GpuError Other(std::string message) { return {Kind::Other, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The carried message; empty for NoAdapter.
  const std::string& message() const { return message_; }

  // User-facing text: the kind's fixed prefix followed by the message
  // ("지원되지 않음: ...", "GPU error: ..."), or the fixed NoAdapter sentence.
  std::string display() const;
  // Diagnostic text: "NoAdapter", or the kind name with the message as a
  // quoted, escaped string in parentheses: Unsupported("a \"b\"").
  std::string debug() const;

  bool operator==(const GpuError&) const = default;

 private:
  GpuError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// "NoAdapter", "DeviceCreation", ... as in the kind list.
std::string_view gpu_error_kind_name(GpuError::Kind kind);

}  // namespace kivo_gpu
