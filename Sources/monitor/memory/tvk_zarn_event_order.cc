/*
 * Orders the events of one writer pass using three hash tables that begin_pass sizes from the
 * pass's event count. note records in the owner table which thread wrote about each address.
 * cancel then pairs allocations with their releases or annotations through the pending table and
 * rewrites the paired events inside the buffers. admit keeps, in the applied table, the last
 * number applied for each address that several threads wrote. The tables persist between passes:
 * the pending table is cleared, while owner and applied entries carry pass bits, so entries from
 * other passes read as stale without being erased.
 */
#include "monitor/memory/tvk_zarn_event_order.h"

#include <cstring>

#include "monitor/memory/tvk_zarn_logger_internal.h"

namespace {

// Owner entries: the pass's low 10 bits above a 22-bit kernel id (Linux
// thread ids stay below 2^22); id 0 stands for several threads.
constexpr uint32_t kOwnerBits = 22;
constexpr uint32_t kOwnerMask = (1u << kOwnerBits) - 1;
constexpr uint32_t kSeveralThreads = 0;
constexpr size_t kMinOwners = size_t{1} << 14;
// Pending allocations: at most half of the slots are used.
constexpr size_t kPendingSlots = size_t{1} << 14;
constexpr size_t kPendingMask = kPendingSlots - 1;
// Applied marks.
constexpr uint32_t kAllocationApplied = 1;
constexpr uint32_t kApplied = 2;
// An applied mark stores pass_ shifted left by 2, so pass_ must fit in 30 bits; past this value
// begin_pass clears the table and counts from 1 again.
constexpr uint32_t kMaxPass = (1u << 30) - 1;

bool AboutAnAddress(const tvk_zarn_memory_logging_event* event) {
  return event->event_type == EventType_Alloc || event->event_type == EventType_Free ||
         event->event_type == EventType_Update;
}

uint64_t Hash(uint64_t address) { return (address * 0x9E3779B97F4A7C15ull) >> 20; }

// Doubles `minimum` until it reaches n: n 20000 with minimum 16384 gives 32768, and any n at or
// below minimum gives minimum.
size_t PowerOfTwoAtLeast(size_t n, size_t minimum) {
  size_t p = minimum;
  while (p < n) p *= 2;
  return p;
}

}  // namespace

tvk_zarn_event_order::~tvk_zarn_event_order() {
  inter_free(owners_);
  inter_free(pending_);
  inter_free(applied_);
}

bool tvk_zarn_event_order::begin_pass(size_t events, uint32_t pass) {
  engine_pass_ = pass;
  if (pending_ == nullptr) {
    pending_ = static_cast<pending*>(inter_calloc(kPendingSlots, sizeof(pending)));
    if (pending_ == nullptr) return false;
  } else if (pending_count_ != 0) {
    memset(pending_, 0, kPendingSlots * sizeof(pending));  // pointers into the last pass's buffers
  }
  pending_count_ = 0;

  // Four owner entries per event, at least 2^14: 5000 events ask for 20000 and get 32768. The
  // table is replaced only when a larger one is needed, and its fresh zeroed entries carry pass
  // bits 0.
  const size_t owners = PowerOfTwoAtLeast(4 * events, kMinOwners);
  if (owners - 1 > owners_mask_) {
    inter_free(owners_);
    owners_ = static_cast<uint32_t*>(inter_calloc(owners, sizeof(uint32_t)));
    owners_mask_ = owners_ != nullptr ? owners - 1 : 0;
    if (owners_ == nullptr) return false;
  }
  // Two applied slots per event mean the distinct addresses fill at most half of them, so admit's
  // probing always meets a free or matching slot.
  const size_t applied_slots = PowerOfTwoAtLeast(2 * events, 1024);
  if (applied_slots > applied_capacity_) {
    inter_free(applied_);
    applied_ = static_cast<applied*>(inter_calloc(applied_slots, sizeof(applied)));
    applied_capacity_ = applied_ != nullptr ? applied_slots : 0;
    pass_ = 0;
    if (applied_ == nullptr) return false;
  }
  // A smaller pass uses the front of the table only.
  applied_mask_ = applied_slots - 1;
  if (++pass_ > kMaxPass) {
    memset(applied_, 0, applied_capacity_ * sizeof(applied));
    pass_ = 1;
  }
  return true;
}

int tvk_zarn_event_order::end_of_pass(const tvk_zarn_memory_logging_event_buffer* buffer) const {
  // With engine_pass_ 7 and buffer->pass 8, the owner began writing under the new number at
  // pass_start, so reading stops there; a buffer last written under 7 or earlier is read up to
  // write_index.
  return memory_logging_event_sequence_after(buffer->pass, engine_pass_) ? buffer->pass_start : buffer->write_index;
}

uint32_t* tvk_zarn_event_order::OwnerEntry(uint64_t address) const { return &owners_[Hash(address) & owners_mask_]; }

bool tvk_zarn_event_order::WrittenBySeveral(uint64_t address) const {
  return (*OwnerEntry(address) & kOwnerMask) == kSeveralThreads;
}

int64_t tvk_zarn_event_order::FindPending(uint64_t address) const {
  for (size_t i = Hash(address) & kPendingMask;; i = (i + 1) & kPendingMask) {
    if (pending_[i].allocation == nullptr) return -1;
    if (pending_[i].address == address) return static_cast<int64_t>(i);
  }
}

void tvk_zarn_event_order::RemovePending(size_t at) {
  // Linear probing without tombstones: later entries of the run move back.
  pending_[at].allocation = nullptr;
  --pending_count_;
  for (size_t j = (at + 1) & kPendingMask; pending_[j].allocation != nullptr; j = (j + 1) & kPendingMask) {
    const size_t home = Hash(pending_[j].address) & kPendingMask;
    // The entry at j moves into the hole only if that does not put it before its home slot. With
    // at 5, j 7 and home 4, the distance 3 is at least 2, so it moves and j becomes the new hole.
    // With home 6, 1 is less than 2, so it stays and the scan goes on.
    if (((j - home) & kPendingMask) >= ((j - at) & kPendingMask)) {
      pending_[at] = pending_[j];
      pending_[j].allocation = nullptr;
      at = j;
    }
  }
}

bool tvk_zarn_event_order::note(tvk_zarn_memory_logging_event_buffer* buffer, uint32_t owner) {
  struct Context {
    tvk_zarn_event_order* self;
    uint32_t entry;  // this pass's bits and the owner
  } context{this, ((pass_ & 1023) << kOwnerBits) | (owner & kOwnerMask)};
  return memory_logging_event_buffer_visit(
             buffer, buffer->read_from, end_of_pass(buffer),
             [](tvk_zarn_memory_logging_event* event, void* raw) {
               auto* c = static_cast<Context*>(raw);
               if (!AboutAnAddress(event)) return true;
               uint32_t* entry = c->self->OwnerEntry(event->address);
               // An entry left from another pass is taken over by this owner. One from this pass
               // that names a different thread becomes several-threads and stays that way for the
               // rest of the pass.
               if ((*entry >> kOwnerBits) != (c->entry >> kOwnerBits)) {
                 *entry = c->entry;
               } else if (*entry != c->entry) {
                 *entry = (c->entry & ~kOwnerMask) | kSeveralThreads;
               }
               return true;
             },
             &context) >= 0;
}

void tvk_zarn_event_order::cancel(tvk_zarn_memory_logging_event_buffer* buffer) {
  (void)memory_logging_event_buffer_visit(  // note() checked the lengths
      buffer, buffer->read_from, end_of_pass(buffer),
      [](tvk_zarn_memory_logging_event* event, void* raw) {
        auto* self = static_cast<tvk_zarn_event_order*>(raw);
        if (!AboutAnAddress(event)) return true;
        const int64_t at = self->FindPending(event->address);
        // A later allocation at the same address replaces the tracked one, which then stays
        // uncancelled. Once the table is half full, a new address is not tracked, and its pair is
        // not cancelled.
        if (event->event_type == EventType_Alloc) {
          if (at >= 0) {
            self->pending_[at].allocation = event;  // the newest allocation at the address
          } else if (self->pending_count_ < kPendingSlots / 2) {
            size_t i = Hash(event->address) & kPendingMask;
            while (self->pending_[i].allocation != nullptr) i = (i + 1) & kPendingMask;
            self->pending_[i] = pending{event->address, event};
            ++self->pending_count_;
          }
          return true;
        }
        if (at < 0) return true;
        tvk_zarn_memory_logging_event* allocation = self->pending_[at].allocation;
        // One thread's events are read in the order they happened; events
        // of several threads only where their numbers say nothing came
        // between.
        if (self->WrittenBySeveral(event->address) &&
            !memory_logging_event_sequence_follows(allocation->sequence, event->sequence)) {
          return true;
        }
        if (event->event_type == EventType_Free) {
          // The pending entry is removed even when the flags do not match, so no later release
          // pairs with this allocation.
          self->RemovePending(static_cast<size_t>(at));
          if (!memory_logging_event_undoes(allocation->type_flags, event->type_flags)) return true;
          // A cancelled allocation that carries frames becomes stack only, so its frames still
          // count; one without frames is dropped.
          allocation->event_type = allocation->stack_size > 0 ? EventType_Stack : EventType_Invalid;
          event->event_type = EventType_Invalid;
        } else if ((allocation->type_flags & kMemoryLoggingHeapAllocation) != 0) {
          // The allocation stands for both events now, so a release right
          // after the annotation still meets it.
          allocation->object_type = event->object_type;
          // With allocation 10 and annotation 11, the allocation now carries 11, so a release
          // numbered 12 follows it and cancels. An annotation of a non-heap allocation changes
          // nothing and leaves it pending.
          allocation->sequence = event->sequence;
          event->event_type = EventType_Invalid;
        }
        return true;
      },
      this);
}

tvk_zarn_event_order::admission tvk_zarn_event_order::admit(const tvk_zarn_memory_logging_event* event) {
  // One thread's events about an address are read in their order.
  if (!WrittenBySeveral(event->address)) return admission::apply;
  applied* s = nullptr;
  for (size_t i = Hash(event->address) & applied_mask_;; i = (i + 1) & applied_mask_) {
    s = &applied_[i];
    // A slot whose mark names another pass is free in this pass and is claimed without the applied
    // bit; probing ends there or at this address's own slot.
    if ((s->mark >> 2) != pass_) {
      *s = applied{event->address, 0, pass_ << 2};
      break;
    }
    if (s->address == event->address) break;
  }
  const bool was_applied = (s->mark & kApplied) != 0;
  // Numbers compare modulo 2^32: applied 5 against event 3 gives 2 > 0, so the older event is
  // skipped, and applied 1 against 0xffffffff also gives 2.
  if (was_applied && memory_logging_event_sequence_after(s->sequence, event->sequence)) return admission::skip;
  switch (event->event_type) {
    case EventType_Alloc: {
      // Replacing means the last applied event was an allocation with no release applied after it,
      // so the caller's record of that block is still present.
      const bool replacing = was_applied && (s->mark & kAllocationApplied) != 0;
      s->sequence = event->sequence;
      s->mark = (pass_ << 2) | kApplied | kAllocationApplied;
      return replacing ? admission::apply_replacing : admission::apply;
    }
    case EventType_Free:
      s->sequence = event->sequence;
      s->mark = (pass_ << 2) | kApplied;
      return admission::apply;
    default:
      return admission::apply;  // an annotation changes the block, not the address's history
  }
}
