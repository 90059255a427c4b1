/*
 * Turns a GpuError into text. display puts a fixed prefix for the kind before the message; for
 * NoAdapter the fixed sentence is the whole text. debug writes the kind name, then the message
 * escaped by debug_str inside parentheses. Both switches cover all six kinds, and any other value
 * reaches unreachable.
 */
#include "gpu/gpu_error.h"

#include "common/error.h"
#include "common/fmt.h"

namespace kivo_gpu {

namespace {

// The prefix for display; NoAdapter's entry is its complete text because that kind carries no
// message.
std::string_view display_prefix(GpuError::Kind kind) {
  switch (kind) {
    case GpuError::Kind::NoAdapter:
      return "no GPU adapter found (Vulkan / Metal / DX12 ICD 부재 — mesa-vulkan-drivers 같은 "
             "software adapter 설치 필요할 수 있음)";
    case GpuError::Kind::DeviceCreation: return "wgpu device 생성 실패: ";
    case GpuError::Kind::Shader: return "shader compile / pipeline 실패: ";
    case GpuError::Kind::Buffer: return "buffer IO 실패: ";
    case GpuError::Kind::Unsupported: return "지원되지 않음: ";
    case GpuError::Kind::Other: return "GPU error: ";
  }
  kivo_common::unreachable("GpuError kind out of range");
}

}  // namespace

std::string_view gpu_error_kind_name(GpuError::Kind kind) {
  switch (kind) {
    case GpuError::Kind::NoAdapter: return "NoAdapter";
    case GpuError::Kind::DeviceCreation: return "DeviceCreation";
    case GpuError::Kind::Shader: return "Shader";
    case GpuError::Kind::Buffer: return "Buffer";
    case GpuError::Kind::Unsupported: return "Unsupported";
    case GpuError::Kind::Other: return "Other";
  }
  kivo_common::unreachable("GpuError kind out of range");
}

std::string GpuError::display() const {
  std::string out(display_prefix(kind_));
  // NoAdapter's message is empty and its prefix already complete, so nothing is appended to it.
  if (kind_ != Kind::NoAdapter) out += message_;
  return out;
}

std::string GpuError::debug() const {
  std::string out(gpu_error_kind_name(kind_));
  // NoAdapter gives its bare name with no parentheses, while an empty message of another kind
  // still gives them: Shader("") becomes Shader("").
  if (kind_ == Kind::NoAdapter) return out;
  out += '(';
  out += kivo_common::debug_str(message_);
  out += ')';
  return out;
}

}  // namespace kivo_gpu
