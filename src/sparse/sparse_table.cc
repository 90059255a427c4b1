/*
 * Implements how the amplitude table grows and how entries go in. reserve picks a power-of-two
 * slot count at no more than 7/8 load and refuses sizes beyond physical memory. It then builds a
 * fresh table, reinserts every entry in slot order and moves the result in. get_or_insert and
 * insert_new grow the table first if the next entry would pass the limit, then probe linearly from
 * the key's home slot.
 */
#include "sparse/sparse_table.h"

#include <bit>
#include <new>

#include "common/checked.h"
#include "common/error.h"
#include "common/memory.h"

namespace kivo_sparse {

namespace {

constexpr size_t kMinSlots = 16;

// Slots for `entries` at no more than 7/8 load.
size_t slots_for(size_t entries) {
  // Capping entries at size_t max / 64 keeps need and its power-of-two rounding within size_t;
  // anything larger is reported with the largest byte count.
  if (entries > (~size_t{0} >> 6)) kivo_common::allocation_failure("sparse 진폭 테이블", ~size_t{0});
  // Example: 14 entries need 14 + 2 + 1 = 17, rounded up to 32 slots, and reserve then sets the
  // growth limit to 32 − 4 = 28.
  const size_t need = entries + entries / 7 + 1;
  return std::bit_ceil(std::max(need, kMinSlots));
}

}  // namespace

void AmpTable::reserve(size_t entries) {
  // A count below the current growth limit already fits.
  if (entries < limit_) return;
  const size_t slots = slots_for(entries);
  if (slots <= ctrl_.size()) return;
  // A table larger than the machine is refused before it is allocated (a
  // large entry cap lets the state grow until then).
  const kivo_common::Bytes128 wide = kivo_common::saturating_mul(slots, sizeof(Slot) + 1);
  // The byte count saturates at the size_t maximum instead of wrapping.
  const size_t bytes = wide > ~size_t{0} ? ~size_t{0} : static_cast<size_t>(wide);
  const uint64_t physical = kivo_common::physical_memory_bytes();
  // A physical size of 0 skips this check, leaving only std::bad_alloc to refuse the table.
  if (physical != 0 && bytes > physical) kivo_common::allocation_failure("sparse 진폭 테이블", bytes);
  AmpTable next;
  try {
    next.ctrl_.assign(slots, 0);
    next.slots_.resize(slots);
  } catch (const std::bad_alloc&) {
    kivo_common::allocation_failure("sparse 진폭 테이블", bytes);
  }
  next.bits_ = static_cast<unsigned>(std::countr_zero(slots));
  // Growth happens once size would pass 7/8 of the slots, so at least one slot is always empty and
  // every probe loop ends.
  next.limit_ = slots - slots / 8;
  for_each([&](Key k, const C64& a) { next.insert_new(k, a); });
  *this = std::move(next);
}

// An empty table asks for 8 entries, which gives 16 slots; otherwise asking for as many entries as
// there are slots doubles the count, e.g. 16 slots need 19 and round to 32.
void AmpTable::grow() { reserve(ctrl_.empty() ? kMinSlots / 2 : ctrl_.size()); }

const C64* AmpTable::find(Key key) const {
  const size_t i = find_slot(key);
  return i == kNoSlot ? nullptr : &slots_[i].amp;
}

C64& AmpTable::get_or_insert(Key key) {
  // Growth must come before the probe because it rebuilds ctrl_ and slots_. The check also runs
  // when the key is already present.
  if (size_ + 1 > limit_) grow();
  const uint8_t tag = tag_of(key);
  const size_t mask = ctrl_.size() - 1;
  for (size_t i = home_slot(key);; i = (i + 1) & mask) {
    const uint8_t c = ctrl_[i];
    if (c == 0) {
      ctrl_[i] = tag;
      slots_[i] = Slot{key, C64(0.0, 0.0)};
      ++size_;
      return slots_[i].amp;
    }
    if (c == tag && slots_[i].key == key) return slots_[i].amp;
  }
}

void AmpTable::insert_new(Key key, C64 amp) {
  if (size_ + 1 > limit_) grow();
  const size_t mask = ctrl_.size() - 1;
  size_t i = home_slot(key);
  while (ctrl_[i] != 0) i = (i + 1) & mask;
  ctrl_[i] = tag_of(key);
  slots_[i] = Slot{key, amp};
  ++size_;
}

}  // namespace kivo_sparse
