#include "Platform/threads/cached_unwinder.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

namespace tarvo::plat::threads {

#if defined(__x86_64__) && defined(__GLIBC__) && __GLIBC_PREREQ(2, 35)

// CallerRegisters(FrameRegisters*), written out so that no frame of its
// own comes between: the return address on top of the stack, the stack
// pointer once that returns, rbp as the caller has it. Hidden like the
// rest of the layer. The address and the stack pointer go out in one
// 16-byte store: the walk reads them together right after, and a read that
// spans two separate stores waits until both have reached the cache.
#define TARVO_CALLER_REGISTERS "_ZN5tarvo4plat7threads15CallerRegistersEPNS1_14FrameRegistersE"
asm(R"(
  .text
  .p2align 4
  .globl )" TARVO_CALLER_REGISTERS R"(
  .hidden )" TARVO_CALLER_REGISTERS R"(
  .type )" TARVO_CALLER_REGISTERS R"(, @function
)" TARVO_CALLER_REGISTERS R"(:
  .cfi_startproc
  movq (%rsp), %xmm0
  leaq 8(%rsp), %rax
  movq %rax, %xmm1
  punpcklqdq %xmm1, %xmm0
  movdqu %xmm0, 0(%rdi)
  movq %rbp, 16(%rdi)
  ret
  .cfi_endproc
  .size )" TARVO_CALLER_REGISTERS R"(, .-)" TARVO_CALLER_REGISTERS R"(
)");
#undef TARVO_CALLER_REGISTERS
static_assert(sizeof(FrameRegisters) == 24 && offsetof(FrameRegisters, sp) == 8 && offsetof(FrameRegisters, fp) == 16);

namespace {

// DWARF register numbers of x86-64.
constexpr unsigned kRbp = 6;
constexpr unsigned kRsp = 7;
constexpr unsigned kReturnAddress = 16;

// What a frame's rule says.
enum class Kind : uint8_t {
  kStep,         // step to the caller
  kOutermost,    // the return address is undefined: the stack ends here
  kUnsupported,  // not a rule this walk takes
};

struct Rule {
  Kind kind = Kind::kUnsupported;
  bool base_is_fp = false;  // the frame's base (CFA) is rbp + offset, else rsp + offset
  int64_t base_offset = 0;
  int64_t return_offset = 0;  // the return address is at base + this
  bool fp_saved = false;      // rbp of the caller is at base + fp_offset, else rbp is unchanged
  int64_t fp_offset = 0;
};

// ---------------------------------------------------------------------------
// Reading .eh_frame_hdr and .eh_frame.

constexpr uint8_t kPeOmit = 0xff;

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool ok = true;

  bool Has(size_t n) {
    if (!ok || static_cast<size_t>(end - p) < n) ok = false;
    return ok;
  }
  template <typename T>
  T Fixed() {
    T value{};
    if (!Has(sizeof(T))) return value;
    memcpy(&value, p, sizeof(T));
    p += sizeof(T);
    return value;
  }
  uint64_t Uleb() {
    uint64_t value = 0;
    unsigned shift = 0;
    while (Has(1)) {
      const uint8_t byte = *p++;
      if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) return value;
    }
    return 0;
  }
  int64_t Sleb() {
    int64_t value = 0;
    unsigned shift = 0;
    while (Has(1)) {
      const uint8_t byte = *p++;
      if (shift < 64) value |= static_cast<int64_t>(static_cast<uint64_t>(byte & 0x7f) << shift);
      shift += 7;
      if ((byte & 0x80) == 0) {
        if (shift < 64 && (byte & 0x40) != 0) value |= static_cast<int64_t>(~uint64_t{0} << shift);
        return value;
      }
    }
    return 0;
  }
  // A pointer in `encoding` (DW_EH_PE_*); `data_base` serves datarel. An
  // indirect one is answered as the address it points through (the caller
  // decides); aligned forms are not taken.
  uintptr_t Pointer(uint8_t encoding, uintptr_t data_base) {
    if (encoding == kPeOmit) return 0;
    const uintptr_t here = reinterpret_cast<uintptr_t>(p);
    uint64_t value = 0;
    switch (encoding & 0x0f) {
      case 0x00: value = Fixed<uint64_t>(); break;
      case 0x01: value = Uleb(); break;
      case 0x02: value = Fixed<uint16_t>(); break;
      case 0x03: value = Fixed<uint32_t>(); break;
      case 0x04: value = Fixed<uint64_t>(); break;
      case 0x09: value = static_cast<uint64_t>(Sleb()); break;
      case 0x0a: value = static_cast<uint64_t>(static_cast<int64_t>(Fixed<int16_t>())); break;
      case 0x0b: value = static_cast<uint64_t>(static_cast<int64_t>(Fixed<int32_t>())); break;
      case 0x0c: value = Fixed<uint64_t>(); break;
      default: ok = false; return 0;
    }
    switch (encoding & 0x70) {
      case 0x00: break;
      case 0x10: value += here; break;
      case 0x30: value += data_base; break;
      default: ok = false; return 0;
    }
    return static_cast<uintptr_t>(value);
  }
};

// The state the instructions build: only the columns the walk uses.
struct Columns {
  unsigned base_register = kRsp;
  int64_t base_offset = 8;
  enum class Where : uint8_t { kSame, kAt, kUndefined, kOther } fp = Where::kSame, ret = Where::kOther;
  int64_t fp_offset = 0;
  int64_t ret_offset = 0;
  bool unsupported = false;
};

struct Cie {
  uint64_t code_align = 1;
  int64_t data_align = 1;
  uint64_t return_register = kReturnAddress;
  uint8_t fde_encoding = 0;
  bool has_augmentation_data = false;
  const uint8_t* instructions = nullptr;
  const uint8_t* end = nullptr;
};

// An entry's length field; answers the end of the entry, or null.
const uint8_t* EntryEnd(Reader& r) {
  uint64_t length = r.Fixed<uint32_t>();
  if (length == 0xffffffffu) length = r.Fixed<uint64_t>();
  if (!r.ok || length == 0 || length > static_cast<uint64_t>(r.end - r.p)) return nullptr;
  return r.p + length;
}

bool ReadCie(const uint8_t* at, const uint8_t* limit, uintptr_t data_base, Cie* cie) {
  Reader r{at, limit};
  const uint8_t* end = EntryEnd(r);
  if (end == nullptr) return false;
  r.end = end;
  if (r.Fixed<uint32_t>() != 0) return false;  // not a CIE
  const uint8_t version = r.Fixed<uint8_t>();
  if (version != 1 && version != 3 && version != 4) return false;
  const char* augmentation = reinterpret_cast<const char*>(r.p);
  const size_t length = strnlen(augmentation, static_cast<size_t>(r.end - r.p));
  if (!r.Has(length + 1)) return false;
  r.p += length + 1;
  if (version == 4) {
    if (r.Fixed<uint8_t>() != 8 || r.Fixed<uint8_t>() != 0) return false;  // address and segment sizes
  }
  cie->code_align = r.Uleb();
  cie->data_align = r.Sleb();
  cie->return_register = version == 1 ? r.Fixed<uint8_t>() : r.Uleb();
  const uint8_t* data_end = nullptr;
  for (size_t i = 0; i < length && r.ok; ++i) {
    const char c = augmentation[i];
    if (i == 0 && c == 'z') {
      cie->has_augmentation_data = true;
      const uint64_t size = r.Uleb();
      if (!r.Has(size)) return false;
      data_end = r.p + size;
    } else if (c == 'R' && data_end != nullptr) {
      cie->fde_encoding = r.Fixed<uint8_t>();
    } else if (c == 'P' && data_end != nullptr) {
      (void)r.Pointer(r.Fixed<uint8_t>(), data_base);  // the personality routine: not needed
    } else if (c == 'L' && data_end != nullptr) {
      (void)r.Fixed<uint8_t>();  // the LSDA's encoding: not needed
    } else {
      return false;  // 'S' (a signal frame) and anything unknown
    }
  }
  if (data_end != nullptr) r.p = data_end;
  if (!r.ok || cie->return_register != kReturnAddress) return false;
  cie->instructions = r.p;
  cie->end = r.end;
  return true;
}

// Runs `instructions` up to the row that holds `target` (from `location`).
// `initial` is the state after the CIE's instructions (for DW_CFA_restore).
void Run(const Cie& cie, const uint8_t* instructions, const uint8_t* end, uintptr_t location, uintptr_t target,
         uintptr_t data_base, const Columns* initial, Columns* state) {
  constexpr int kMaxRemembered = 8;
  Columns remembered[kMaxRemembered];
  int depth = 0;
  Reader r{instructions, end};
  auto set_offset = [&](uint64_t reg, int64_t offset) {
    if (reg == kRbp) {
      state->fp = Columns::Where::kAt;
      state->fp_offset = offset;
    } else if (reg == kReturnAddress) {
      state->ret = Columns::Where::kAt;
      state->ret_offset = offset;
    }
  };
  auto set_other = [&](uint64_t reg, Columns::Where where) {
    if (reg == kRbp) state->fp = where;
    if (reg == kReturnAddress) state->ret = where;
  };
  auto restore = [&](uint64_t reg) {
    if (initial == nullptr) {
      state->unsupported = true;
      return;
    }
    if (reg == kRbp) {
      state->fp = initial->fp;
      state->fp_offset = initial->fp_offset;
    } else if (reg == kReturnAddress) {
      state->ret = initial->ret;
      state->ret_offset = initial->ret_offset;
    }
  };
  auto advance = [&](uint64_t delta) {
    location += delta * cie.code_align;
    return location <= target;
  };
  while (r.p < r.end && r.ok && !state->unsupported) {
    const uint8_t op = r.Fixed<uint8_t>();
    const uint8_t low = op & 0x3f;
    switch (op & 0xc0) {
      case 0x40:
        if (!advance(low)) return;
        continue;
      case 0x80:
        set_offset(low, static_cast<int64_t>(r.Uleb()) * cie.data_align);
        continue;
      case 0xc0:
        restore(low);
        continue;
      default:
        break;
    }
    switch (op) {
      case 0x00:  // nop
        break;
      case 0x01: {  // set_loc
        const uintptr_t to = r.Pointer(cie.fde_encoding, data_base);
        if (to > target) return;
        location = to;
        break;
      }
      case 0x02:
        if (!advance(r.Fixed<uint8_t>())) return;
        break;
      case 0x03:
        if (!advance(r.Fixed<uint16_t>())) return;
        break;
      case 0x04:
        if (!advance(r.Fixed<uint32_t>())) return;
        break;
      case 0x05: {  // offset_extended
        const uint64_t reg = r.Uleb();
        set_offset(reg, static_cast<int64_t>(r.Uleb()) * cie.data_align);
        break;
      }
      case 0x06:  // restore_extended
        restore(r.Uleb());
        break;
      case 0x07:  // undefined
        set_other(r.Uleb(), Columns::Where::kUndefined);
        break;
      case 0x08:  // same_value
        set_other(r.Uleb(), Columns::Where::kSame);
        break;
      case 0x09: {  // register
        const uint64_t reg = r.Uleb();
        (void)r.Uleb();
        set_other(reg, Columns::Where::kOther);
        break;
      }
      case 0x0a:  // remember_state
        if (depth == kMaxRemembered) {
          state->unsupported = true;
          break;
        }
        remembered[depth++] = *state;
        break;
      case 0x0b:  // restore_state
        if (depth == 0) {
          state->unsupported = true;
          break;
        }
        *state = remembered[--depth];
        break;
      case 0x0c: {  // def_cfa
        state->base_register = static_cast<unsigned>(r.Uleb());
        state->base_offset = static_cast<int64_t>(r.Uleb());
        break;
      }
      case 0x0d:  // def_cfa_register
        state->base_register = static_cast<unsigned>(r.Uleb());
        break;
      case 0x0e:  // def_cfa_offset
        state->base_offset = static_cast<int64_t>(r.Uleb());
        break;
      case 0x0f:  // def_cfa_expression
        state->unsupported = true;
        break;
      case 0x10:    // expression
      case 0x16: {  // val_expression
        const uint64_t reg = r.Uleb();
        const uint64_t size = r.Uleb();
        if (r.Has(size)) r.p += size;
        set_other(reg, Columns::Where::kOther);
        break;
      }
      case 0x11: {  // offset_extended_sf
        const uint64_t reg = r.Uleb();
        set_offset(reg, r.Sleb() * cie.data_align);
        break;
      }
      case 0x12: {  // def_cfa_sf
        state->base_register = static_cast<unsigned>(r.Uleb());
        state->base_offset = r.Sleb() * cie.data_align;
        break;
      }
      case 0x13:  // def_cfa_offset_sf
        state->base_offset = r.Sleb() * cie.data_align;
        break;
      case 0x14:    // val_offset
      case 0x15: {  // val_offset_sf
        const uint64_t reg = r.Uleb();
        if (op == 0x14) {
          (void)r.Uleb();
        } else {
          (void)r.Sleb();
        }
        set_other(reg, Columns::Where::kOther);
        break;
      }
      case 0x2e:  // GNU_args_size
        (void)r.Uleb();
        break;
      case 0x2f: {  // GNU_negative_offset_extended
        const uint64_t reg = r.Uleb();
        set_offset(reg, -static_cast<int64_t>(r.Uleb()) * cie.data_align);
        break;
      }
      default:
        state->unsupported = true;
        break;
    }
  }
  if (!r.ok) state->unsupported = true;
}

// The rule for the instruction at `target` from the image's .eh_frame_hdr.
Rule ReadRule(uintptr_t target) {
  Rule rule;
  dl_find_object found;
  if (_dl_find_object(reinterpret_cast<void*>(target), &found) != 0 || found.dlfo_eh_frame == nullptr) return rule;
  const auto* hdr = static_cast<const uint8_t*>(found.dlfo_eh_frame);
  const uintptr_t data_base = reinterpret_cast<uintptr_t>(hdr);
  // The header does not say how long the frame data is: reads are bounded
  // by the entries' own lengths, under a generous limit.
  const uint8_t* limit = hdr + (uintptr_t{1} << 30);
  if (reinterpret_cast<uintptr_t>(limit) < data_base) limit = reinterpret_cast<const uint8_t*>(UINTPTR_MAX);
  Reader r{hdr, limit};
  if (r.Fixed<uint8_t>() != 1) return rule;
  const uint8_t frame_encoding = r.Fixed<uint8_t>();
  const uint8_t count_encoding = r.Fixed<uint8_t>();
  const uint8_t table_encoding = r.Fixed<uint8_t>();
  (void)r.Pointer(frame_encoding, data_base);
  const uint64_t count = r.Pointer(count_encoding, data_base);
  // A table of 4-byte offsets from the header, sorted: searched by halves.
  if (!r.ok || table_encoding != 0x3b || count == 0) return rule;
  const uint8_t* table = r.p;
  auto entry_start = [&](uint64_t i) {
    int32_t v;
    memcpy(&v, table + i * 8, 4);
    return data_base + static_cast<intptr_t>(v);
  };
  uint64_t low = 0;
  uint64_t high = count;
  while (high - low > 1) {
    const uint64_t mid = low + (high - low) / 2;
    if (entry_start(mid) <= target) {
      low = mid;
    } else {
      high = mid;
    }
  }
  if (entry_start(low) > target) return rule;
  int32_t fde_offset;
  memcpy(&fde_offset, table + low * 8 + 4, 4);
  const uint8_t* fde = hdr + fde_offset;

  Reader f{fde, limit};
  const uint8_t* fde_end = EntryEnd(f);
  if (fde_end == nullptr) return rule;
  f.end = fde_end;
  const uint8_t* cie_pointer_at = f.p;
  const uint32_t cie_pointer = f.Fixed<uint32_t>();
  if (!f.ok || cie_pointer == 0) return rule;
  Cie cie;
  if (!ReadCie(cie_pointer_at - cie_pointer, limit, data_base, &cie) || (cie.fde_encoding & 0x80) != 0) return rule;
  const uintptr_t pc_begin = f.Pointer(cie.fde_encoding, data_base);
  const uintptr_t pc_range = f.Pointer(cie.fde_encoding & 0x0f, data_base);
  if (!f.ok || target < pc_begin || target - pc_begin >= pc_range) return rule;
  if (cie.has_augmentation_data) {
    const uint64_t size = f.Uleb();
    if (!f.Has(size)) return rule;
    f.p += size;
  }
  Columns state;
  Run(cie, cie.instructions, cie.end, 0, UINTPTR_MAX, data_base, nullptr, &state);
  if (state.unsupported) return rule;
  const Columns initial = state;
  Run(cie, f.p, f.end, pc_begin, target, data_base, &initial, &state);
  if (state.unsupported) return rule;
  if (state.ret == Columns::Where::kUndefined) {
    rule.kind = Kind::kOutermost;
    return rule;
  }
  if (state.ret != Columns::Where::kAt || (state.base_register != kRsp && state.base_register != kRbp) ||
      (state.fp != Columns::Where::kSame && state.fp != Columns::Where::kAt)) {
    return rule;
  }
  rule.kind = Kind::kStep;
  rule.base_is_fp = state.base_register == kRbp;
  rule.base_offset = state.base_offset;
  rule.return_offset = state.ret_offset;
  rule.fp_saved = state.fp == Columns::Where::kAt;
  rule.fp_offset = state.fp_offset;
  return rule;
}

// ---------------------------------------------------------------------------
// The table: one 64-bit word per slot, address and rule packed, so a slot
// is read and written whole. A slot holds address >> kLowBits (33 bits:
// user-space addresses are below 2^47) and the rule (31 bits); the slot's
// index is the low bits of the address mixed with the high ones, so the
// address comes back from both. Rules that do not fit are not kept.

constexpr int kTableBits = 14;
constexpr int kLowBits = kTableBits;
constexpr uint64_t kTableMask = (uint64_t{1} << kTableBits) - 1;
constexpr int kAddressBits = 47 - kLowBits;  // 33
constexpr int kRuleBits = 64 - kAddressBits;  // 31

std::atomic<uint64_t> g_rules[uint64_t{1} << kTableBits];

uint64_t SlotOf(uintptr_t address) { return (address ^ (address >> kLowBits)) & kTableMask; }

// Rule bits: kind (2), base is fp (1), fp saved (1), fp offset / -8 (6),
// return offset / -8 (3), base offset / 8 (18: frames below 2 MiB).
constexpr int kFpOffsetShift = 4;
constexpr int kReturnShift = 10;
constexpr int kBaseShift = 13;
constexpr int kBaseBits = kRuleBits - kBaseShift;  // 18
static_assert(kBaseShift + kBaseBits == kRuleBits);

bool Pack(const Rule& rule, uint64_t* bits) {
  uint64_t value = static_cast<uint64_t>(rule.kind);
  if (rule.kind == Kind::kStep) {
    const int64_t fp = rule.fp_saved ? -rule.fp_offset / 8 : 0;
    const int64_t ret = -rule.return_offset / 8;
    const int64_t base = rule.base_offset / 8;
    if ((rule.fp_saved && (rule.fp_offset % 8 != 0 || fp < 1 || fp > 63)) || rule.return_offset % 8 != 0 || ret < 1 ||
        ret > 7 || rule.base_offset % 8 != 0 || base < 0 || base >= (int64_t{1} << kBaseBits)) {
      return false;
    }
    value |= (rule.base_is_fp ? 1u : 0u) << 2 | (rule.fp_saved ? 1u : 0u) << 3;
    value |= static_cast<uint64_t>(fp) << kFpOffsetShift | static_cast<uint64_t>(ret) << kReturnShift |
             static_cast<uint64_t>(base) << kBaseShift;
  }
  *bits = value;
  return true;
}

Rule Unpack(uint64_t bits) {
  Rule rule;
  rule.kind = static_cast<Kind>(bits & 3);
  rule.base_is_fp = (bits >> 2 & 1) != 0;
  rule.fp_saved = (bits >> 3 & 1) != 0;
  rule.fp_offset = -static_cast<int64_t>(bits >> kFpOffsetShift & 63) * 8;
  rule.return_offset = -static_cast<int64_t>(bits >> kReturnShift & 7) * 8;
  rule.base_offset = static_cast<int64_t>(bits >> kBaseShift) * 8;
  return rule;
}

Rule RuleFor(uintptr_t address) {
  const uint64_t slot = SlotOf(address);
  const uint64_t word = g_rules[slot].load(std::memory_order_relaxed);
  if (word != 0 && (word & ((uint64_t{1} << kAddressBits) - 1)) == (address >> kLowBits)) {
    return Unpack(word >> kAddressBits);
  }
  const Rule rule = ReadRule(address);
  uint64_t bits = 0;
  if (address < (uint64_t{1} << 47) && Pack(rule, &bits)) {
    g_rules[slot].store((address >> kLowBits) | bits << kAddressBits, std::memory_order_relaxed);
  }
  return rule;
}

// A frame's base lies above its stack pointer, within this of it.
constexpr uintptr_t kMaxFrameSize = uintptr_t{1} << 24;

}  // namespace

namespace {

// Where the frames go: `skip` left out, at most `max` kept.
struct Output {
  uintptr_t* frames;
  size_t max;
  size_t skip;
  size_t count = 0;

  // False once the output is full.
  bool Add(uintptr_t ip) {
    if (skip > 0) {
      --skip;
      return true;
    }
    if (count == max) return false;
    frames[count++] = ip;
    return true;
  }
  // How many more Add()s succeed.
  size_t Room() const { return max - count + skip; }
  // Adds `n` addresses, at most Room().
  void AddRun(const uintptr_t* ips, size_t n) {
    const size_t skipped = n < skip ? n : skip;
    skip -= skipped;
    n -= skipped;
    memcpy(frames + count, ips + skipped, n * sizeof(uintptr_t));
    count += n;
  }
};

uintptr_t Load(uintptr_t address) { return *reinterpret_cast<const uintptr_t*>(address); }

// The memo frame in slots [from, count) that is `frame`: frame 0 at the
// start (the same address: the stack may have moved), else one at the same
// stack pointer (the part of the stack that stayed put). -1 when there is
// none. Slots [from, count) are the last walk's, by rising stack pointer,
// held less `base`. `*cursor` is where the walk's last search stopped: the
// frames of a walk come by rising stack pointer too, and the slots before
// `from` are not looked at, so the search goes on from there and never
// looks at a slot twice.
int FindInMemo(const WalkMemo& memo, uintptr_t base, int from, int count, int index, const FrameRegisters& frame,
               int* cursor) {
  if (from >= count) return -1;
  if (index == 0) return memo.ip[0] == frame.ip ? 0 : -1;
  const uintptr_t held = frame.sp - base;  // as the memo holds it
  int at = *cursor > from ? *cursor : from;
  // Compared by their difference: one stack's pointers are far closer than
  // 2^63, whatever the base made of them.
  while (at < count && static_cast<intptr_t>(memo.sp[at] - held) < 0) ++at;
  *cursor = at;
  return at < count && memo.sp[at] == held && memo.ip[at] == frame.ip ? at : -1;
}

// Steps from memo frame *k by the memo's rules while each return address
// read is the memo's next frame, up to frame `end`; `delta` turns the memo's
// held positions into this stack's. *ret: the last return address read.
// With kWrite, each matching one also goes to `to`. Answers whether a
// return address differed (the frame it leads to is not the memo's).
template <bool kWrite>
bool StepByMemo(const WalkMemo& memo, int end, uintptr_t delta, int* k, uintptr_t* ret, uintptr_t* to) {
  ptrdiff_t at = *k;  // as wide as an address: no widening in the loop
  const ptrdiff_t stop = end;
  uintptr_t read = *ret;
  bool diverged = false;
  // Four frames a turn, each read only once the one before has matched
  // (a slot past a frame that differs may lie past this stack's end).
  for (ptrdiff_t turns = (stop - at) / 4; turns > 0; --turns) {
    const uintptr_t* pos = memo.ret_pos + at;
    const uintptr_t* next_ip = memo.ip + at + 1;
    int m = 0;
    for (; m < 4; ++m) {
      read = Load(pos[m] + delta);
      if (read != next_ip[m]) break;
      if constexpr (kWrite) to[m] = read;
    }
    if (m < 4) {
      *k = static_cast<int>(at + m + 1);
      *ret = read;
      return true;
    }
    at += 4;
    if constexpr (kWrite) to += 4;
  }
  while (at < stop) {
    read = Load(memo.ret_pos[at] + delta);
    ++at;
    if (read != memo.ip[at]) {
      diverged = true;
      break;
    }
    if constexpr (kWrite) *to++ = read;
  }
  *k = static_cast<int>(at);
  *ret = read;
  return diverged;
}

// Writes `frame` and the rule that steps from it into slot `index`: its
// stack pointer and where its return address lies less `base`.
void Keep(WalkMemo* memo, uintptr_t base, int index, const FrameRegisters& frame, uintptr_t ret_at, uint32_t fp_at) {
  memo->ip[index] = frame.ip;
  memo->sp[index] = frame.sp - base;
  memo->ret_pos[index] = frame.sp - base + ret_at;
  memo->fp_at[index] = fp_at;
  memo->fp_last[index] = static_cast<int8_t>(fp_at != WalkMemo::kKeepsFp ? index : index > 0 ? memo->fp_last[index - 1] : -1);
}

}  // namespace

int WalkWithCachedRules(const FrameRegisters& start, uintptr_t* frames, size_t max_frames, size_t skip,
                        WalkMemo* memo) {
  Output out{frames, max_frames, skip};
  if (memo != nullptr) memo->leading = 0;
  if (max_frames == 0 || start.ip == 0) return 0;
  // The last walk's frames are in slots [kept, last_count): this walk's
  // frames go into slots [0, kept) once it has stepped from them.
  const int last_count = memo != nullptr ? memo->count : 0;
  const bool last_complete = memo != nullptr && memo->complete;
  // The last walk's slots hold stack pointers less `last_base`; this walk's
  // less `base`, which moves with this walk's frames when it takes the
  // memo's from the start (only then: before it writes a slot).
  const uintptr_t last_base = memo != nullptr ? memo->sp_base : 0;
  uintptr_t base = last_base;
  int kept = 0;
  bool complete = false;
  FrameRegisters frame = start;
  int index = 0;  // of `frame` in this walk
  // Whether the memo holds this walk's frames below `frame` (kept ==
  // index): every frame below it steps from its stack pointer.
  bool fixed = memo != nullptr;
  int cursor = 0;  // FindInMemo()'s
  // Ends the walk: the memo holds the frames kept, and `frame` too when it
  // is the last of a complete stack.
  auto finish = [&](bool stack_ends) {
    if (memo == nullptr) return;
    if (fixed && stack_ends) {
      Keep(memo, base, index, frame, 0, WalkMemo::kKeepsFp);
      kept = index + 1;
      complete = true;
    }
    memo->count = kept;
    memo->complete = complete;
    memo->sp_base = base;
  };
  // Ends a walk that answers nothing.
  auto give_up = [&] {
    finish(false);
    if (memo != nullptr) memo->leading = 0;
  };
  while (true) {
    if (frame.ip == 0 || !out.Add(frame.ip)) break;
    const int j = fixed ? FindInMemo(*memo, last_base, kept, last_count, index, frame, &cursor) : -1;
    if (j >= 0) {
      // The last walk's frame j is this frame (the same address, so the same
      // rule). The frames after it are this stack's as long as each return
      // address is in its slot: the walk would read the same words there
      // and step by the same rules. The slots are known in advance, so the
      // reads do not wait for each other; the loop only steps, compares and
      // writes out what matched, and the memo's slots are brought up to date
      // afterwards. It stops at the memo's last frame, where the memo has no
      // room for more frames, and where the output is full.
      const size_t room = out.Room();
      int end = last_count - 1;
      if (end > j + (WalkMemo::kFrames - 1 - index)) end = j + (WalkMemo::kFrames - 1 - index);
      if (static_cast<size_t>(end - j) > room) end = j + static_cast<int>(room);
      // This stack's positions less the memo's (held) ones for these frames.
      const uintptr_t delta = frame.sp - memo->sp[j];
      uintptr_t ret = 0;
      int k = j;
      bool diverged = false;
      // The frames that match go straight to the output when nothing is
      // left to skip (the usual case: the skip ends at the walk's first
      // frames), else they are added from the memo afterwards.
      uintptr_t* to = out.skip == 0 ? out.frames + out.count : nullptr;
      if (to != nullptr) {
        diverged = StepByMemo<true>(*memo, end, delta, &k, &ret, to);
      } else {
        diverged = StepByMemo<false>(*memo, end, delta, &k, &ret, nullptr);
      }
      // Frame k's stack pointer here: the memo's frames are consecutive, each
      // one's stack pointer where the step from the one before put it.
      const uintptr_t sp = memo->sp[k] + delta;
      const int stepped = k - j;                          // by the memo's rules
      const int taken = diverged ? stepped - 1 : stepped;  // frames that are the memo's
      if (stepped > 0) {
        // This walk's frames index .. index + stepped - 1 are the memo's
        // j .. k - 1, at stack pointers `delta` away.
        if (to != nullptr) {
          out.count += static_cast<size_t>(taken);
        } else {
          out.AddRun(memo->ip + j + 1, static_cast<size_t>(taken));
        }
        // rbp after the steps: read by the last of them that restores it.
        const int fp_last = memo->fp_last[k - 1];
        if (fp_last >= j) frame.fp = Load(memo->sp[fp_last] + delta + memo->fp_at[fp_last]);
        // The memo's frames from the start: the base moves with them (j is 0
        // at index 0 only, before this walk has written a slot).
        if (j == 0) {
          base = delta;
          // Frame 0 has the memo's address and each one after it up to
          // `taken` was read where the memo's was.
          memo->leading = 1 + taken;
        }
        // What the frames' held stack pointers change by in this walk's
        // slots (0 where the base moved with them).
        const uintptr_t shift = delta - base;
        // The frames' last restoring frame, at its new slot, or this walk's
        // before them (the slots before `j` are this walk's now).
        const int before = index > 0 ? memo->fp_last[index - 1] : -1;
        if (j != index) {
          // Down to this walk's slots, in one pass (j > index: each slot is
          // read before it is written).
          for (int t = 0; t < stepped; ++t) {
            const int from = j + t;
            const int slot = index + t;
            memo->ip[slot] = memo->ip[from];
            memo->sp[slot] = memo->sp[from] + shift;
            memo->ret_pos[slot] = memo->ret_pos[from] + shift;
            memo->fp_at[slot] = memo->fp_at[from];
            const int last = memo->fp_last[from];
            memo->fp_last[slot] = static_cast<int8_t>(last >= j ? last - j + index : before);
          }
        } else {
          if (shift != 0) {
            for (int t = index; t < index + stepped; ++t) {
              memo->sp[t] += shift;
              memo->ret_pos[t] += shift;
            }
          }
          if (j > 0) {
            for (int t = j; t < j + stepped; ++t) {
              if (memo->fp_last[t] < j) memo->fp_last[t] = static_cast<int8_t>(before);
            }
          }
        }
        frame.sp = sp;
        frame.ip = ret;
        index += stepped;
        kept = index;
      }
      if (diverged) continue;  // frame `index` is not the memo's: on from there
      if (out.Room() == 0) break;
      if (k == last_count - 1 && last_complete) {
        finish(true);
        return static_cast<int>(out.count);
      }
      // Frame `index` is the memo's last or the memo has no room for more:
      // its rule is read below.
    }
    const Rule rule = RuleFor(frame.ip - 1);
    if (rule.kind == Kind::kOutermost) {
      finish(true);
      return static_cast<int>(out.count);
    }
    if (rule.kind != Kind::kStep) {
      give_up();
      return -1;
    }
    const uintptr_t cfa = (rule.base_is_fp ? frame.fp : frame.sp) + static_cast<uintptr_t>(rule.base_offset);
    if (cfa <= frame.sp || cfa - frame.sp > kMaxFrameSize || cfa % 8 != 0) {
      give_up();
      return -1;
    }
    const uintptr_t ret_at = cfa - frame.sp + static_cast<uintptr_t>(rule.return_offset);
    const uintptr_t fp_at = cfa - frame.sp + static_cast<uintptr_t>(rule.fp_offset);
    fixed = fixed && !rule.base_is_fp && index + 1 < WalkMemo::kFrames && ret_at < kMaxFrameSize &&
            (!rule.fp_saved || fp_at < kMaxFrameSize);
    if (fixed) {
      Keep(memo, base, index, frame, ret_at, rule.fp_saved ? static_cast<uint32_t>(fp_at) : WalkMemo::kKeepsFp);
      kept = index + 1;
    }
    const auto* slot = reinterpret_cast<const uintptr_t*>(cfa);
    frame.ip = slot[rule.return_offset / 8];
    if (rule.fp_saved) frame.fp = slot[rule.fp_offset / 8];
    frame.sp = cfa;
    ++index;
  }
  finish(false);
  return static_cast<int>(out.count);
}

#else

int WalkWithCachedRules(const FrameRegisters&, uintptr_t*, size_t, size_t, WalkMemo*) { return -1; }

void CallerRegisters(FrameRegisters* out) { *out = FrameRegisters{}; }

#endif

}  // namespace tarvo::plat::threads
