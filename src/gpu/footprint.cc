/*
 * Builds footprints as saturating sums of buffer contents, upload copies, fixed per-object costs
 * and host bytes. From those it derives address space (buffers counted twice) and memory (counted
 * once). A process-wide, mutex-guarded total holds what live reservations have taken: check_memory
 * reads it, reserve_memory checks and adds under one lock, and a MemoryReservation subtracts its
 * share when released. A refusal compares memory against physical memory first, then address space
 * against the limit's room less kUncountedReserve.
 */
#include "gpu/footprint.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "common/fmt.h"
#include "common/memory.h"

namespace kivo_gpu {

using kivo_common::saturating_mul;

namespace {

// Per object, as listed in the header.
constexpr uint64_t kBufferObject = 1632;
constexpr uint64_t kContentsBufferObject = 3840;
constexpr uint64_t kWriteObject = 2176;
constexpr uint64_t kCopyObject = 1376;
constexpr uint64_t kPassObject = 20096;

// Clamps at the largest Bytes128 instead of wrapping; a > max − b tests for overflow without
// computing the sum.
Bytes128 sat_add(Bytes128 a, Bytes128 b) { return a > ~Bytes128{0} - b ? ~Bytes128{0} : a + b; }

// What the operations in flight hold, process-wide.
struct InFlight {
  std::mutex mutex;
  Bytes128 address_space = 0, memory = 0;
};

InFlight& in_flight() {
  static auto* s = new InFlight();  // never destroyed: reservations may end during exit
  return *s;
}

std::string text(Bytes128 v) { return kivo_common::u128_text(v); }

// The refusal of `f` when `held_*` are already held by other operations.
GpuStatus refusal(std::string_view what, const Footprint& f, Bytes128 held_as, Bytes128 held_memory) {
  auto held = [](Bytes128 bytes) {
    // The suffix is empty when nothing else is held.
    return bytes == 0 ? std::string() : kivo_common::fill(" (진행 중인 다른 GPU 작업이 {} bytes 사용 중)", {text(bytes)});
  };
  const Bytes128 memory = f.memory();
  const uint64_t physical = kivo_common::physical_memory_bytes();
  // A physical size of 0 is treated as unknown, and that test is skipped.
  if (physical != 0 && sat_add(memory, held_memory) > physical) {
    return GpuError::Unsupported(
        kivo_common::fill("{} 에 메모리 {} bytes 가 필요하지만 이 머신의 물리 메모리는 {} bytes 입니다{}",
                          {what, text(memory), std::to_string(physical), held(held_memory)}));
  }
  const auto room = kivo_common::limit_room();
  // With no limit reported, only the physical-memory test applies.
  if (!room) return std::nullopt;
  const Bytes128 need = f.address_space();
  // The room less the reserve, floored at 0; e.g. 100 MiB of room leaves 36 MiB usable.
  const uint64_t usable = room->bytes > kUncountedReserve ? room->bytes - kUncountedReserve : 0;
  if (sat_add(need, held_as) <= usable) return std::nullopt;
  return GpuError::Unsupported(kivo_common::fill(
      "{} 에 주소 공간 {} bytes 가 필요하지만 이 프로세스의 {} 한계까지 쓸 수 있는 공간은 {} bytes 입니다{}",
      {what, text(need), room->limit, std::to_string(usable), held(held_as)}));
}

}  // namespace

Footprint& Footprint::buffer(Bytes128 bytes, uint64_t count) {
  buffers = sat_add(buffers, saturating_mul(bytes, count));
  objects = sat_add(objects, saturating_mul(kBufferObject, count));
  return *this;
}

// Contents count once as buffer and once more as the upload copy made when the buffer is created
// with them.
Footprint& Footprint::buffer_with_contents(Bytes128 bytes, uint64_t count) {
  const Bytes128 total = saturating_mul(bytes, count);
  buffers = sat_add(buffers, total);
  uploads = sat_add(uploads, total);
  objects = sat_add(objects, saturating_mul(kContentsBufferObject, count));
  return *this;
}

Footprint& Footprint::writes(Bytes128 bytes, uint64_t count) {
  uploads = sat_add(uploads, saturating_mul(bytes, count));
  objects = sat_add(objects, saturating_mul(kWriteObject, count));
  return *this;
}

Footprint& Footprint::copies(uint64_t count) {
  objects = sat_add(objects, saturating_mul(kCopyObject, count));
  return *this;
}

Footprint& Footprint::passes(uint64_t count) {
  objects = sat_add(objects, saturating_mul(kPassObject, count));
  return *this;
}

Footprint& Footprint::host_bytes(Bytes128 bytes) {
  host = sat_add(host, bytes);
  return *this;
}

Footprint& Footprint::operator+=(const Footprint& o) {
  host = sat_add(host, o.host);
  uploads = sat_add(uploads, o.uploads);
  buffers = sat_add(buffers, o.buffers);
  objects = sat_add(objects, o.objects);
  return *this;
}

Bytes128 Footprint::address_space() const {
  // host + uploads + 2·buffers + objects; e.g. one bare 128 MiB buffer needs 256 MiB + 1632 B.
  return sat_add(sat_add(host, uploads), sat_add(saturating_mul(buffers, 2), objects));
}

// Like address_space, but buffer contents count only once.
Bytes128 Footprint::memory() const { return sat_add(sat_add(host, uploads), sat_add(buffers, objects)); }

GpuStatus check_memory(std::string_view what, const Footprint& f) {
  InFlight& s = in_flight();
  Bytes128 held_as, held_memory;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    held_as = s.address_space;
    held_memory = s.memory;
  }
  // The totals are copied under the lock and judged after it is released; unlike reserve_memory,
  // nothing is taken.
  return refusal(what, f, held_as, held_memory);
}

kivo_common::Result<MemoryReservation, GpuError> reserve_memory(std::string_view what, const Footprint& f) {
  using Out = kivo_common::Result<MemoryReservation, GpuError>;
  InFlight& s = in_flight();
  // Checked and taken under the lock, so two threads cannot both take the
  // same room.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (GpuStatus e = refusal(what, f, s.address_space, s.memory)) return Out::err(std::move(*e));
  MemoryReservation r;
  // Stores exactly what is added below, so release subtracts the same amounts.
  r.address_space_ = f.address_space();
  r.memory_ = f.memory();
  s.address_space = sat_add(s.address_space, r.address_space_);
  s.memory = sat_add(s.memory, r.memory_);
  return Out(std::move(r));
}

MemoryReservation::MemoryReservation(MemoryReservation&& o) noexcept
    : address_space_(std::exchange(o.address_space_, 0)), memory_(std::exchange(o.memory_, 0)) {}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& o) noexcept {
  if (this != &o) {
    // Gives back whatever this object held before taking over the other's share.
    release();
    address_space_ = std::exchange(o.address_space_, 0);
    memory_ = std::exchange(o.memory_, 0);
  }
  return *this;
}

MemoryReservation::~MemoryReservation() { release(); }

void MemoryReservation::release() {
  // An empty or moved-from reservation skips the lock.
  if (address_space_ == 0 && memory_ == 0) return;
  InFlight& s = in_flight();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Subtracts at most the current total, so a total that saturated in sat_add cannot wrap below
  // zero.
  s.address_space -= std::min(s.address_space, address_space_);
  s.memory -= std::min(s.memory, memory_);
  address_space_ = memory_ = 0;
}

}  // namespace kivo_gpu
