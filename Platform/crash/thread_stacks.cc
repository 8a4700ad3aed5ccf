/*
 * Gathers the other threads' stacks for a crash report, gives the running threads alternate signal
 * stacks, and symbolicates return addresses. CaptureOtherThreads fills an OtherThreads with thread
 * ids, names and one capture request per thread, then hands the requests to the platform capture.
 * ReleaseOtherThreads must follow with the same structure, since it releases by the count recorded
 * there. GiveThreadsAlternateStacks sends the same kind of request carrying a stack instead of a
 * frame buffer. StackCursor resolves each address through the loader.
 */
#include "Platform/crash/thread_stacks.h"

#include <sys/mman.h>

#include "Platform/loader/loader.h"
#include "Platform/system/threads.h"

namespace plat::crash {

size_t CaptureOtherThreads(OtherThreads* others, int64_t wait_nanos) {
  const pid_t self = plat::threads::CurrentThreadId();
  // The listing has room for kMaxThreads + 1 ids, so after the caller is skipped up to kMaxThreads
  // others still fit.
  const size_t listed = plat::ListThreadIds(others->ids, kMaxThreads + 1, others->scratch, sizeof others->scratch);
  size_t count = 0;
  // Threads listed beyond kMaxThreads are left out of the report.
  for (size_t i = 0; i < listed && count < static_cast<size_t>(kMaxThreads); ++i) {
    if (others->ids[i] == self) continue;
    OtherThreads::Thread& thread = others->threads[count];
    thread.tid = static_cast<pid_t>(others->ids[i]);
    plat::ReadThreadName(thread.tid, thread.name, sizeof thread.name);
    plat::threads::ThreadRequest& request = others->requests[count];
    request = plat::threads::ThreadRequest{};
    request.tid = thread.tid;
    // The answering thread writes its frames straight into threads[count], so requests[i] and
    // threads[i] describe the same thread.
    request.frames = thread.frames;
    request.max_frames = kMaxFrames;
    ++count;
  }
  // ReleaseOtherThreads releases exactly this many requests.
  others->count = count;
  return plat::threads::CaptureThreads(others->requests, count, wait_nanos);
}

void ReleaseOtherThreads(OtherThreads* others) { plat::threads::ReleaseThreads(others->requests, others->count); }

int GiveThreadsAlternateStacks(size_t stack_size, int64_t wait_nanos) {
  static OtherThreads listing;  // install runs once; large for a stack
  const pid_t self = plat::threads::CurrentThreadId();
  const size_t listed = plat::ListThreadIds(listing.ids, kMaxThreads + 1, listing.scratch, sizeof listing.scratch);
  // A listing of one holds only the caller, so there is nothing to hand out.
  if (listed <= 1) return 0;
  // One mapping for all: the threads keep their part until they end.
  void* pool = mmap(nullptr, stack_size * listed, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pool == MAP_FAILED) return 0;
  size_t count = 0;
  for (size_t i = 0; i < listed; ++i) {
    if (listing.ids[i] == self) continue;
    plat::threads::ThreadRequest& request = listing.requests[count++];
    request = plat::threads::ThreadRequest{};
    request.tid = static_cast<pid_t>(listing.ids[i]);
    // Slots are indexed by listing position, not by request. With listed = 3 and the caller at
    // index 1, the others get pool + 0 and pool + 2 * stack_size.
    request.alt_stack = static_cast<char*>(pool) + i * stack_size;
    request.alt_stack_size = stack_size;
  }
  plat::threads::CaptureThreads(listing.requests, count, wait_nanos);
  // Released at once, because here no stack has to hold still.
  plat::threads::ReleaseThreads(listing.requests, count);
  int taken = 0;
  for (size_t i = 0; i < count; ++i)
    if (listing.requests[i].answered && listing.requests[i].count == 1) ++taken;
  return taken;
}

bool StackCursor::Next(Frame* out) {
  if (position_ >= addresses_.size()) return false;
  const uintptr_t address = addresses_[position_++];
  *out = Frame{};
  out->address = address;
  plat::loader::SymbolInfo info;
  // Return addresses point after the call; look up the call itself.
  const uintptr_t probe = address > 0 ? address - 1 : address;
  if (plat::loader::LookupSymbol(reinterpret_cast<const void*>(probe), &info)) {
    if (info.image_path) out->image_path = info.image_path;
    out->image_base = reinterpret_cast<uintptr_t>(info.image_base);
    if (info.symbol_name) out->symbol_name = std::string(info.symbol_name);
    out->symbol_address = reinterpret_cast<uintptr_t>(info.symbol_address);
  }
  return true;
}

}  // namespace plat::crash
