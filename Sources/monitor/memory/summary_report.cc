/*
 * Builds a JSON summary of the live allocations from the allocation, stack-frame, image and
 * object-type databases. One pass over the allocation database groups events into categories keyed
 * by object type, rounded heap size or kind, and totals them per stack within each category. A
 * category with a single stack that an earlier kept category already holds is folded into that
 * category; the remaining categories are sorted by size and written. The larger categories list
 * stacks whose frames become image UUIDs and offsets with one chosen caller frame.
 * generate_summary_report opens and closes the databases around generate_summary_report_i.
 */
#include "monitor/memory/summary_report.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "monitor/memory/allocation_event_db.h"
#include "monitor/memory/dyld_image_info_db.h"
#include "monitor/memory/object_type_db.h"
#include "monitor/memory/stack_frames_db.h"

namespace {

constexpr uint64_t kTwo32 = uint64_t{1} << 32;
constexpr uint64_t kMiB = 1024 * 1024;

// is_nsobject is taken from the first event seen with this stack and steers the caller-frame
// choice.
struct allocation_stack {
  uint64_t size = 0;
  uint32_t count = 0;
  uint32_t stack_identifier = 0;
  uint8_t is_nsobject = 0;
};

// stack_index maps a stack id to its position in stacks, so stacks can grow without breaking
// lookups.
struct allocation_category {
  std::string name;
  uint64_t size = 0;
  uint64_t count = 0;
  std::vector<allocation_stack> stacks;  // in order of first sight
  std::unordered_map<uint32_t, size_t> stack_index;
};

bool comparison_allocation_category(const allocation_category* a, const allocation_category* b) {
  return a->size > b->size;
}
bool comparison_allocation_stack(const allocation_stack& a, const allocation_stack& b) { return a.size > b.size; }

// The name comes from a category's first event. The object type name is used first, prefixed "VM:
// " for VM allocations. Otherwise the name is "Alloc Fail" for a zero address or the rounded heap
// size (112 → "Malloc 112 Bytes", 1536 → "Malloc 1.50 KiB"). Failing both, it is "All Anonymous
// VM" or "Unknow". Returning builds a std::string copy, so text may go out of scope.
std::string CategoryName(tvk_zarn_object_type_db* types, uint64_t address, const tvk_zarn_allocation_event& event,
                         uint64_t rounded) {
  char text[160];
  const char* type_name = object_type_db_get_object_name(types, event.object_type);
  if (type_name != nullptr) {
    if ((event.type_flags & kMemoryEventVmAlloc) != 0) {
      snprintf(text, 128, "VM: %s", type_name);  // at most 127 characters
      return text;
    }
    return type_name;
  }
  // This literal and "Unknow" are compared again when sizes are written, where both categories
  // report size 0, so the two places must keep the same text.
  if (address == 0) return "Alloc Fail";
  if ((event.type_flags & kMemoryEventHeapAlloc) != 0) {
    if (rounded < 1024) {
      snprintf(text, sizeof(text), "Malloc %u Bytes", static_cast<unsigned>(rounded));
    } else if (rounded <= 1048575) {
      snprintf(text, sizeof(text), "Malloc %0.02f KiB", static_cast<double>(rounded) / 1024.0);
    } else {
      snprintf(text, sizeof(text), "Malloc %0.02f MiB", static_cast<double>(rounded) / 1048576.0);
    }
    return text;
  }
  if ((event.type_flags & kMemoryEventVmAlloc) != 0) return "All Anonymous VM";
  return "Unknow";
}

// Keys keep the kinds apart. A nonzero object type is its own key, and failed allocations use
// 0xFFFFFFFF. Heap blocks use 2^32 plus the rounded size, so a 100-byte block gets 2^32 + 112. VM
// uses 2·2^32 and the rest 3·2^32. A type whose name lookup fails still has its own key and is
// named by CategoryName's fallbacks.
uint64_t CategoryKey(uint64_t address, const tvk_zarn_allocation_event& event, uint64_t rounded) {
  if (event.object_type != 0) return event.object_type;
  if (address == 0) return 0xFFFFFFFF;
  if ((event.type_flags & kMemoryEventHeapAlloc) != 0) return kTwo32 + rounded;
  if ((event.type_flags & kMemoryEventVmAlloc) != 0) return 2 * kTwo32;
  return 3 * kTwo32;
}

// Substring test, so any image name that contains one of these names counts as a listed library.
bool NamedLibrary(const char* name) {
  static const char* const kLibraries[] = {"CoreGraphics", "ImageIO", "AppleJPEG", "Foundation", "CoreFoundation"};
  for (const char* library : kLibraries) {
    if (strstr(name, library) != nullptr) return true;
  }
  return false;
}

// With one or two frames, the last frame is the caller. Otherwise it is the first app frame among
// all but the last two, skipping the first app frame for object allocations. Failing that, it is
// the first frame after 0 whose image differs from frame 0's and is not a listed library, and
// finally the last frame. Example: n = 5, is_app = {0,1,1,0,0} gives index 1, or 2 for an object.
size_t CallerFrame(size_t n, const char* const* uuids, const char* const* names, const uint8_t* is_app,
                   bool is_object) {
  if (n == 1) return 0;
  if (n == 2) return 1;
  bool passed_over = false;
  for (size_t i = 0; i + 2 < n; ++i) {
    if (is_app[i] == 0) continue;
    if (is_object && !passed_over) {
      passed_over = true;
      continue;
    }
    return i;
  }
  for (size_t i = 1; i + 1 < n; ++i) {
    if (strcmp(uuids[i], uuids[0]) != 0 && !NamedLibrary(names[i])) return i;
  }
  return n - 1;
}

using Writer = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

void WriteStack(Writer& writer, tvk_zarn_stack_frames_db* stacks, const tvk_zarn_dyld_image_info_db* images,
                const allocation_stack& entry) {
  uint64_t frames[kMaxStackFrames];
  uint32_t n = 0;
  stack_frames_db_unwind_stack(stacks, entry.stack_identifier, frames, &n, kMaxStackFrames);
  // A stack that unwinds to no frames writes nothing, so a stacks array can be shorter than the
  // number of stacks the rules pick.
  if (n == 0) return;
  const char* uuids[kMaxStackFrames];
  const char* names[kMaxStackFrames];
  uint8_t is_app[kMaxStackFrames];
  // The same array is passed as input and output, so from here on frames holds the transformed
  // values, which are written as offsets.
  dyld_image_info_db_transform_frames(images, frames, frames, uuids, names, is_app, n);
  size_t caller = CallerFrame(n, uuids, names, is_app, entry.is_nsobject != 0);
  char caller_text[64];
  // snprintf cuts the caller text to 63 characters, and the text shows the offset cut to 32 bits,
  // while the frames array below carries the full 64-bit values.
  snprintf(caller_text, sizeof(caller_text), "%s@%u", uuids[caller], static_cast<uint32_t>(frames[caller]));
  writer.StartObject();
  writer.Key("caller");
  writer.String(caller_text);
  writer.Key("size");
  writer.Uint64(entry.size);
  writer.Key("count");
  writer.Uint64(entry.count);
  writer.Key("frames");
  writer.StartArray();
  for (uint32_t i = 0; i < n; ++i) {
    writer.StartObject();
    writer.Key("uuid");
    writer.String(uuids[i]);
    writer.Key("offset");
    writer.Uint64(frames[i]);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
}

}  // namespace

tvk_zarn_summary_report generate_summary_report_i(tvk_zarn_allocation_event_db* allocations,
                                                  tvk_zarn_stack_frames_db* stacks,
                                                  const tvk_zarn_dyld_image_info_db* images,
                                                  tvk_zarn_object_type_db* types,
                                                  const tvk_zarn_summary_report_param& param) {
  // 1. Gather.
  std::vector<allocation_category> categories;
  std::unordered_map<uint64_t, size_t> category_index;
  allocation_event_db_enumerate(allocations, [&](uint64_t address, const tvk_zarn_allocation_event& event) {
    // Sizes are rounded up to 16 bytes before any total: 0 → 0, 1 → 16, 17 → 32.
    uint64_t rounded = (uint64_t{event.size} + 15) / 16 * 16;
    uint64_t key = CategoryKey(address, event, rounded);
    // try_emplace offers the next index, which is used only when the key is new. Indices rather
    // than pointers are stored because categories reallocates as it grows.
    auto [found, made] = category_index.try_emplace(key, categories.size());
    if (made) {
      categories.emplace_back();
      categories.back().name = CategoryName(types, address, event, rounded);
    }
    allocation_category& category = categories[found->second];
    category.size += rounded;
    category.count += 1;
    // Events with stack id 0 count toward the category totals but get no stack entry.
    if (event.stack_identifier != 0) {
      auto [entry, fresh] = category.stack_index.try_emplace(event.stack_identifier, category.stacks.size());
      if (fresh) {
        allocation_stack stack;
        stack.stack_identifier = event.stack_identifier;
        stack.is_nsobject = object_type_db_is_nsobject(types, event.object_type) ? 1 : 0;
        category.stacks.push_back(stack);
      }
      allocation_stack& stack = category.stacks[entry->second];
      stack.size += rounded;
      stack.count += 1;
    }
  });

  // 2. Merge categories of a single stack into the first kept category
  // that has that stack.
  std::vector<allocation_category*> kept;
  std::unordered_map<uint32_t, size_t> first_keeper;  // stack id -> index in `kept`
  // kept holds pointers into categories, so categories must not change size from here on.
  for (allocation_category& category : categories) {
    // Only a single-stack category whose stack is already in an earlier kept category is folded.
    // Its stack totals are added to the matching stack and to that category's totals, and it is
    // not written. The stack_index lookup always finds the id, because first_keeper records only
    // ids from the kept category's own stacks.
    if (category.stacks.size() == 1) {
      auto keeper = first_keeper.find(category.stacks[0].stack_identifier);
      if (keeper != first_keeper.end()) {
        allocation_category* into = kept[keeper->second];
        const allocation_stack& single = category.stacks[0];
        allocation_stack& match = into->stacks[into->stack_index[single.stack_identifier]];
        match.size += single.size;
        match.count += single.count;
        into->size += single.size;
        into->count += single.count;
        continue;
      }
    }
    // try_emplace keeps the earliest kept category for each stack id.
    for (const allocation_stack& stack : category.stacks) first_keeper.try_emplace(stack.stack_identifier, kept.size());
    kept.push_back(&category);
  }

  // 3. Sort by size, largest first.
  std::stable_sort(kept.begin(), kept.end(), comparison_allocation_category);

  // 4. Write.
  rapidjson::StringBuffer buffer;
  // An indent width of 0 with single-line arrays puts each member on its own line without leading
  // spaces and writes every array on one line.
  Writer writer(buffer);
  writer.SetIndent(' ', 0);
  writer.SetFormatOptions(rapidjson::kFormatSingleLineArray);
  writer.StartObject();
  writer.Key("head");
  writer.StartObject();
  writer.Key("protocol_ver");
  writer.Uint(1);
  writer.Key("phone");
  writer.String(param.phone.c_str());
  writer.Key("os_ver");
  writer.String(param.os_ver.c_str());
  writer.Key("launch_time");
  writer.Uint64(param.launch_time);
  writer.Key("report_time");
  writer.Uint64(param.report_time);
  writer.Key("app_uuid");
  writer.String(param.app_uuid.c_str());
  // custom_info entries follow the fixed members of head as extra string members, in the map's key
  // order.
  for (const auto& [key, value] : param.custom_info) {
    writer.Key(key.c_str());
    writer.String(value.c_str());
  }
  writer.EndObject();
  writer.Key("items");
  writer.StartArray();
  for (size_t i = 0; i < kept.size(); ++i) {
    allocation_category& category = *kept[i];
    writer.StartObject();
    writer.Key("tag");
    writer.String("iOS_MemStat");
    writer.Key("info");
    writer.String("");
    writer.Key("scene");
    // Only the first category, the largest after sorting, carries the user scene.
    writer.String(i == 0 ? param.user_scene.c_str() : "");
    writer.Key("name");
    writer.String(category.name.c_str());
    writer.Key("size");
    // The size is written as 0 for these two names, but the real count is still written.
    bool sizeless = category.name == "Unknow" || category.name == "Alloc Fail";
    writer.Uint64(sizeless ? 0 : category.size);
    writer.Key("count");
    writer.Uint64(category.count);
    if (stacks != nullptr && !category.stacks.empty()) {
      // Stacks are sorted largest first, with ties kept in first-seen order, before the rules
      // below pick them by rank.
      std::stable_sort(category.stacks.begin(), category.stacks.end(), comparison_allocation_stack);
      int rule = 0;
      // Rule 1 covers the 15 largest categories and any of at least 1 MiB, and lists the 10
      // largest stacks plus any of at least 128 KiB. Rule 2 covers names containing View, Image or
      // Layer and categories of at least 1,000 allocations, and lists the 5 largest plus any with
      // at least 50 allocations. Other categories get no stacks key.
      if (i < 15 || category.size >= kMiB) {
        rule = 1;
      } else if (category.name.find("View") != std::string::npos || category.name.find("Image") != std::string::npos ||
                 category.name.find("Layer") != std::string::npos || category.count >= 1000) {
        rule = 2;
      }
      if (rule != 0) {
        writer.Key("stacks");
        writer.StartArray();
        for (size_t rank = 0; rank < category.stacks.size(); ++rank) {
          const allocation_stack& entry = category.stacks[rank];
          bool listed = rule == 1 ? (rank < 10 || entry.size >= 131072) : (rank < 5 || entry.count >= 50);
          if (listed) WriteStack(writer, stacks, images, entry);
        }
        writer.EndArray();
      }
    }
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  // The result copies the buffer's bytes into a new shared string.
  return std::make_shared<const std::string>(buffer.GetString(), buffer.GetSize());
}

tvk_zarn_summary_report generate_summary_report(const char* folder, const tvk_zarn_summary_report_param& param) {
  tvk_zarn_allocation_event_db* allocations = allocation_event_db_open_or_create(folder);
  tvk_zarn_stack_frames_db* stacks = stack_frames_db_open_or_create(folder);
  tvk_zarn_dyld_image_info_db* images = dyld_image_info_db_open_or_create(folder);
  tvk_zarn_object_type_db* types = object_type_db_open_or_create(folder);
  tvk_zarn_summary_report report;
  // A missing stack database still yields a report, only without stacks; a missing allocation,
  // image or type database leaves report as nullptr.
  if (allocations != nullptr && images != nullptr && types != nullptr) {
    report = generate_summary_report_i(allocations, stacks, images, types, param);
  }
  stack_frames_db_close(stacks);
  allocation_event_db_close(allocations);
  dyld_image_info_db_close(images);
  object_type_db_close(types);
  return report;
}
