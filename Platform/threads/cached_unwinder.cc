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

using MemoRun = WalkMemo::Run;

// Steps from run slot *k by the run's rules while each return address read
// is the run's next frame, up to slot `end`; `delta` turns the run's held
// positions into this stack's. *ret: the last return address read. With
// kWrite, each matching one also goes to `to`. Answers whether a return
// address differed (the frame it leads to, *k, is not the run's).
template <bool kWrite>
__attribute__((always_inline)) inline bool StepByMemo(const MemoRun& run, int end, uintptr_t delta, int* k,
                                                      uintptr_t* ret, uintptr_t* to) {
  ptrdiff_t at = *k;  // as wide as an address: no widening in the loop
  const ptrdiff_t stop = end;
  uintptr_t read = *ret;
  bool diverged = false;
  // Four frames a turn, each read only once the one before has matched
  // (a slot past a frame that differs may lie past this stack's end).
  for (ptrdiff_t turns = (stop - at) / 4; turns > 0; --turns) {
    const uintptr_t* pos = run.ret_pos + at;
    const uintptr_t* next_ip = run.ip + at + 1;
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
    read = Load(run.ret_pos[at] + delta);
    ++at;
    if (read != run.ip[at]) {
      diverged = true;
      break;
    }
    if constexpr (kWrite) *to++ = read;
  }
  *k = static_cast<int>(at);
  *ret = read;
  return diverged;
}

enum class Served {
  kOn,    // `frame` is the next frame, not the run's and not yet in the output
  kEnds,  // the stack ends at the run's last frame
  kFull,  // the output is full
};

// This walk's frame `*index` (`frame`, already in the output) is run slot
// j, at stack pointers `delta` from the held ones: takes the run's frames
// after it while they are this stack's, then steps once more from the last
// one taken by its rule (no table look-up) unless the stack ends there or
// the output is full.
__attribute__((always_inline)) inline Served ServeRun(const MemoRun& run, int j, uintptr_t delta, Output* out,
                                                      FrameRegisters* frame, int* index) {
  int end = run.count - 1;
  const size_t room = out->Room();
  if (static_cast<size_t>(end - j) > room) end = j + static_cast<int>(room);
  uintptr_t ret = 0;
  int k = j;
  bool diverged = false;
  // The frames that match go straight to the output when nothing is left
  // to skip (the usual case: the skip ends at the walk's first frames),
  // else they are added from the run afterwards.
  uintptr_t* to = out->skip == 0 ? out->frames + out->count : nullptr;
  if (to != nullptr) {
    diverged = StepByMemo<true>(run, end, delta, &k, &ret, to);
  } else {
    diverged = StepByMemo<false>(run, end, delta, &k, &ret, nullptr);
  }
  const int taken = diverged ? k - j - 1 : k - j;  // the run's frames after j
  if (to != nullptr) {
    out->count += static_cast<size_t>(taken);
  } else {
    out->AddRun(run.ip + j + 1, static_cast<size_t>(taken));
  }
  *index += taken;
  if (!diverged) {
    // Frame *index is run slot k.
    if (k == run.count - 1 && run.complete) return Served::kEnds;
    if (out->Room() == 0) return Served::kFull;
    ret = Load(run.ret_pos[k] + delta);
    ++k;
  }
  // The next frame: stepped from slots j .. k - 1, rbp read by the last of
  // them that restores it.
  const int fp_last = run.fp_last[k - 1];
  if (fp_last >= j) frame->fp = Load(run.sp[fp_last] + delta + run.fp_at[fp_last]);
  frame->ip = ret;
  frame->sp = run.sp[k] + delta;
  ++*index;
  return Served::kOn;
}

// The outer slot that is `frame` (the same address and stack pointer), or
// -1: the one the last look found, else by the stack pointers, which rise
// from slot 0.
int FindOuter(WalkMemo* memo, const FrameRegisters& frame) {
  const MemoRun& run = memo->outer;
  const int hint = memo->hint;
  if (hint < run.count && run.sp[hint] == frame.sp && run.ip[hint] == frame.ip) return hint;
  if (run.count == 0 || frame.sp < run.sp[0] || frame.sp > run.sp[run.count - 1]) return -1;
  int low = 0;
  int high = run.count - 1;
  while (low < high) {
    const int mid = (low + high) / 2;
    if (run.sp[mid] < frame.sp) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (run.sp[low] != frame.sp || run.ip[low] != frame.ip) return -1;
  memo->hint = low;
  return low;
}

// Writes `frame` and the rule that steps from it into inner slot `index`,
// held less `base`, and cuts the run after it: the slots after it were the
// frames after another one.
void KeepInner(MemoRun* run, uintptr_t base, int index, const FrameRegisters& frame, uintptr_t cfa_at, uintptr_t ret_at,
               uint32_t fp_at, bool ends) {
  run->ip[index] = frame.ip;
  run->sp[index] = frame.sp - base;
  run->sp[index + 1] = frame.sp - base + cfa_at;
  run->ret_pos[index] = frame.sp - base + ret_at;
  run->fp_at[index] = fp_at;
  run->fp_last[index] =
      static_cast<int8_t>(fp_at != WalkMemo::kKeepsFp ? index : index > 0 ? run->fp_last[index - 1] : -1);
  run->count = index + 1;
  run->complete = ends;
}

// Outer slots [0, n) become the inner run's [0, n), at this walk's stack
// pointers (`base` is its first one).
void CopyInnerToOuter(WalkMemo* memo, uintptr_t base, int n) {
  const MemoRun& in = memo->inner;
  MemoRun& out = memo->outer;
  for (int i = 0; i < n; ++i) {
    out.ip[i] = in.ip[i];
    out.sp[i] = in.sp[i] + base;
    out.ret_pos[i] = in.ret_pos[i] + base;
    out.fp_at[i] = in.fp_at[i];
    out.fp_last[i] = in.fp_last[i];
  }
}

// The outer run becomes the inner one at this walk's stack pointers.
void MakeOuter(WalkMemo* memo, uintptr_t base) {
  const MemoRun& in = memo->inner;
  MemoRun& out = memo->outer;
  const int n = in.count;
  CopyInnerToOuter(memo, base, n);
  out.sp[n] = in.sp[n] + base;
  out.count = n;
  out.complete = in.complete;
  memo->hint = 0;
}

// A walk whose frames so far, [0, index), are the inner run's first ones,
// written in part by this walk, meets outer slot j: the outer run becomes
// those frames at this walk's stack pointers, then slot j and the ones after
// it (the last inner frame steps to slot j's stack pointer). Answers where
// slot j went, or -1 (no room: the outer run is left as it was).
int Reanchor(WalkMemo* memo, uintptr_t base, int index, int j) {
  MemoRun& out = memo->outer;
  const int moved = out.count - j;
  if (index + moved > WalkMemo::kFrames) return -1;
  if (index != j) {
    memmove(out.ip + index, out.ip + j, static_cast<size_t>(moved) * sizeof(uintptr_t));
    memmove(out.sp + index, out.sp + j, static_cast<size_t>(moved + 1) * sizeof(uintptr_t));
    memmove(out.ret_pos + index, out.ret_pos + j, static_cast<size_t>(moved) * sizeof(uintptr_t));
    memmove(out.fp_at + index, out.fp_at + j, static_cast<size_t>(moved) * sizeof(uint32_t));
    memmove(out.fp_last + index, out.fp_last + j, static_cast<size_t>(moved));
  }
  CopyInnerToOuter(memo, base, index);
  // The last restoring frame up to each moved one, now after these.
  for (int t = index; t < index + moved; ++t) {
    out.fp_last[t] = static_cast<int8_t>(out.fp_at[t] != WalkMemo::kKeepsFp ? t : out.fp_last[t - 1]);
  }
  out.count = index + moved;
  memo->hint = index;
  return index;
}

}  // namespace

int WalkWithCachedRules(const FrameRegisters& start, uintptr_t* frames, size_t max_frames, size_t skip,
                        WalkMemo* memo) {
  Output out{frames, max_frames, skip};
  // No frame of this walk is known to be the inner run's, nor one of the
  // last walk's.
  const auto forget = [memo] {
    if (memo != nullptr) {
      memo->leading = 0;
      memo->prefix = 0;
    }
  };
  if (max_frames == 0 || start.ip == 0) {
    forget();
    return 0;
  }
  if (memo != nullptr) memo->leading = 0;
  // A frame this walk does not step: the caller's fallback answers.
  const auto give_up = [&forget] {
    forget();
    return -1;
  };
  // The inner run is held less this walk's first stack pointer.
  const uintptr_t base = start.sp;
  FrameRegisters frame = start;
  int index = 0;  // of `frame` in this walk
  // This walk's frames [0, prefix) are the inner run's first ones; while
  // prefix == index it writes the frames it steps from by the rules there.
  int prefix = 0;
  out.Add(frame.ip);  // room for one at least
  bool in_output = true;  // `frame` is in the output
  bool wrote = false;     // this walk wrote inner slots
  if (memo != nullptr && memo->inner.count > 0 && memo->inner.ip[0] == start.ip) {
    const Served served = ServeRun(memo->inner, 0, base, &out, &frame, &index);
    prefix = served == Served::kOn ? index : index + 1;
    // The last walk's first frames [0, memo->prefix) were the run's too.
    memo->leading = prefix < memo->prefix ? prefix : memo->prefix;
    if (served != Served::kOn) {
      memo->prefix = prefix;
      return static_cast<int>(out.count);
    }
    in_output = false;
  }
  while (true) {
    if (!in_output && (frame.ip == 0 || !out.Add(frame.ip))) break;
    in_output = false;
    if (memo != nullptr && memo->outer.count > 0) {
      int j = FindOuter(memo, frame);
      // Frames this walk stepped by the rules and wrote into the inner run
      // up to an outer frame: the outer run's frames before it are not
      // these, which the next walks would step by the rules again.
      if (j >= 0 && wrote && prefix == index) j = Reanchor(memo, base, index, j);
      if (j >= 0) {
        const Served served = ServeRun(memo->outer, j, 0, &out, &frame, &index);
        if (served != Served::kOn) break;
        continue;
      }
    }
    const Rule rule = RuleFor(frame.ip - 1);
    if (rule.kind == Kind::kOutermost) {
      if (memo != nullptr && prefix == index && index < WalkMemo::kFrames) {
        // Every frame of this walk is the inner run's: the next walks find
        // its outer frames at these stack pointers.
        KeepInner(&memo->inner, base, index, frame, 0, 0, WalkMemo::kKeepsFp, true);
        prefix = index + 1;
        MakeOuter(memo, base);
      }
      break;
    }
    if (rule.kind != Kind::kStep) return give_up();
    const uintptr_t cfa = (rule.base_is_fp ? frame.fp : frame.sp) + static_cast<uintptr_t>(rule.base_offset);
    if (cfa <= frame.sp || cfa - frame.sp > kMaxFrameSize || cfa % 8 != 0) return give_up();
    const uintptr_t ret_at = cfa - frame.sp + static_cast<uintptr_t>(rule.return_offset);
    const uintptr_t fp_at = cfa - frame.sp + static_cast<uintptr_t>(rule.fp_offset);
    if (memo != nullptr && prefix == index && index + 1 < WalkMemo::kFrames && !rule.base_is_fp &&
        ret_at < kMaxFrameSize && (!rule.fp_saved || fp_at < kMaxFrameSize)) {
      KeepInner(&memo->inner, base, index, frame, cfa - frame.sp, ret_at,
                rule.fp_saved ? static_cast<uint32_t>(fp_at) : WalkMemo::kKeepsFp, false);
      prefix = index + 1;
      wrote = true;
    }
    const auto* slot = reinterpret_cast<const uintptr_t*>(cfa);
    frame.ip = slot[rule.return_offset / 8];
    if (rule.fp_saved) frame.fp = slot[rule.fp_offset / 8];
    frame.sp = cfa;
    ++index;
  }
  if (memo != nullptr) memo->prefix = prefix;
  return static_cast<int>(out.count);
}

#else

int WalkWithCachedRules(const FrameRegisters&, uintptr_t*, size_t, size_t, WalkMemo*) { return -1; }

void CallerRegisters(FrameRegisters* out) { *out = FrameRegisters{}; }

#endif

}  // namespace tarvo::plat::threads
