// The summary report: the live allocations of a run as a JSON document.
// Allocations are grouped into categories (by object type, by heap size
// rounded to 16 bytes, or by kind of virtual memory), ordered by size, and
// the heaviest categories list their heaviest call stacks, each frame named
// by image UUID and offset, with one "caller" frame picked as the most
// telling. Written with RapidJSON's PrettyWriter (no indentation, arrays on
// one line).
//
// Categories are visited in the order in which they were first seen while
// the live set is enumerated (small heap blocks first, then the others by
// address); of two categories that share a single stack, the one seen
// first absorbs the other.
//
// Thread safety: none; the live report runs on the engine's writer thread
// over its open databases, the report over an earlier run's folder on the
// caller's thread over databases it opens itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

struct tvk_zarn_allocation_event_db;
struct tvk_zarn_stack_frames_db;
struct tvk_zarn_dyld_image_info_db;
struct tvk_zarn_object_type_db;

struct tvk_zarn_summary_report_param {
  std::string phone;
  std::string os_ver;
  uint64_t launch_time = 0;  // milliseconds
  uint64_t report_time = 0;  // milliseconds
  std::string app_uuid;
  std::string user_scene;
  std::map<std::string, std::string> custom_info;
};

using tvk_zarn_summary_report = std::shared_ptr<const std::string>;

// Opens the folder's four databases (creating missing files), builds the
// report and closes them. nullptr when the allocation, image or object-type
// database cannot be opened; without a stack database no stacks are written.
tvk_zarn_summary_report generate_summary_report(const char* folder, const tvk_zarn_summary_report_param& param);
// The report over open databases (`stacks` may be null).
tvk_zarn_summary_report generate_summary_report_i(tvk_zarn_allocation_event_db* allocations,
                                                  tvk_zarn_stack_frames_db* stacks,
                                                  const tvk_zarn_dyld_image_info_db* images,
                                                  tvk_zarn_object_type_db* types,
                                                  const tvk_zarn_summary_report_param& param);
