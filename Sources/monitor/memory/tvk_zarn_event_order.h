// The order of the events about each address within one pass of the
// allocation logger's writer.
//
// The writer reads the buffers of a pass one after another, that is thread
// by thread, not in the order the events happened; events about one
// address come from several threads when a block is allocated on one
// thread and released on another. Every event carries its number among the
// events about its address (memory_logging_event_sequence), and with it
// this class, over the buffers of one pass:
//
//  * cancels an allocation and its release when nothing else happened to
//    the address between the two, whatever buffers they are in: neither
//    reaches the databases (an allocation that carried frames becomes stack
//    only, its frames still count); an annotation of a heap block goes into
//    its allocation the same way. An address that only one thread touched
//    in the pass has its events in the order of that thread's buffers, so
//    any allocation followed by its release cancels; an address touched by
//    several threads cancels only an allocation and the release numbered
//    right after it;
//  * then, while the writer applies the events in list order, admits an
//    event only when no event about its address numbered after it was
//    applied before it in the pass: that one is the newer fact.
//
// Events of different passes need no check: a pass begins by advancing the
// writer's pass number and then takes the list, and it reads only events
// written under earlier numbers (a buffer knows where its events of the
// newest number begin; those wait in it for the next pass). So an event a
// pass reads never happened after one that a later pass reads.
//
// Thread safety: one thread at a time (the writer). Memory comes from the
// private allocator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "monitor/memory/tvk_zarn_event_buffer.h"

class tvk_zarn_event_order {
 public:
  tvk_zarn_event_order() = default;
  ~tvk_zarn_event_order();
  tvk_zarn_event_order(const tvk_zarn_event_order&) = delete;
  tvk_zarn_event_order& operator=(const tvk_zarn_event_order&) = delete;

  // Starts the pass that advanced the pass number from `pass`, reading at
  // most `events` events (what was said before is forgotten). False when
  // memory is short: the pass cannot be ordered.
  bool begin_pass(size_t events, uint32_t pass);
  // Where this pass's reading of `buffer` (from its read_from) ends: before
  // the events written under a later pass number, or at its end.
  int end_of_pass(const tvk_zarn_memory_logging_event_buffer* buffer) const;

  // The three walks of a pass, each over every buffer of the pass in list
  // order before the next walk begins; the buffers stay unchanged in
  // between but for what these walks write into them.
  //
  // 1. Notes which thread (`owner`) wrote the events of `buffer` this pass
  //    reads. False when a length in the buffer is malformed (the buffer
  //    must not go on to the next walks).
  bool note(tvk_zarn_memory_logging_event_buffer* buffer, uint32_t owner);
  // 2. Cancels pairs among the events of `buffer` that this pass reads.
  void cancel(tvk_zarn_memory_logging_event_buffer* buffer);
  // 3. For an allocation, release or annotation this pass reads, in list
  //    order: what to do with it.
  enum class admission {
    apply,
    // An allocation at an address that holds a block allocated earlier in
    // the pass whose release is read later: the caller removes that record
    // first.
    apply_replacing,
    skip,  // an event about the address numbered after this one was applied
  };
  admission admit(const tvk_zarn_memory_logging_event* event);

 private:
  // Which thread wrote about an address in this pass, by a hash of the
  // address: the thread's kernel id, or kSeveralThreads (also when two
  // addresses of different threads share an entry: that only costs
  // cancellations, never order). Entries carry the pass's low bits.
  uint32_t* owners_ = nullptr;
  size_t owners_mask_ = 0;
  // Allocations read and not yet cancelled, by address (open addressing,
  // entries removed when cancelled; a full table cancels no more).
  struct pending {
    uint64_t address;
    tvk_zarn_memory_logging_event* allocation;
  };
  pending* pending_ = nullptr;
  size_t pending_count_ = 0;
  // The last event applied about each address written by several threads.
  struct applied {
    uint64_t address;
    uint32_t sequence;
    uint32_t mark;  // pass << 2 | 2 (an event was applied) | 1 (it was an allocation)
  };
  applied* applied_ = nullptr;
  size_t applied_capacity_ = 0;
  size_t applied_mask_ = 0;
  uint32_t pass_ = 0;  // 30 bits, counts this object's passes
  uint32_t engine_pass_ = 0;  // the writer's pass number before this pass

  uint32_t* OwnerEntry(uint64_t address) const;
  bool WrittenBySeveral(uint64_t address) const;
  int64_t FindPending(uint64_t address) const;
  void RemovePending(size_t at);
};
