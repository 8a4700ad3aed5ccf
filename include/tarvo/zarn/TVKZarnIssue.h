// TVKZarnIssue is one report handed from a performance-monitor plugin to
// the host: the plugin that owns it (issueTag), the report's identifier,
// and the payload, either bytes (dataType 1) or a file (dataType 2).
// The host uploads it and answers the outcome through
// TVKZarn::reportIssueComplete() (or the plugin's
// reportIssueCompleteWithIssue()).
//
// Thread safety: a plain record; the plugin fills it before handing it out,
// readers only read it afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarvo/export.h"
#include "tarvo/value.h"

class TARVO_EXPORT TVKZarnIssue {
 public:
  static constexpr uint64_t kDataTypeBytes = 1;  // the payload is issueData
  static constexpr uint64_t kDataTypeFile = 2;   // the payload is the file at filePath
  static constexpr int32_t kReportTypeCrash = 1;
  static constexpr int32_t kReportTypeLag = 2;

  std::string issueTag;    // the tag of the plugin that owns the issue
  std::string issueID;     // the report's identifier (a lag group: its first report ID)
  uint64_t dataType = 0;
  std::string filePath;
  std::vector<uint8_t> issueData;
  int32_t reportType = 0;  // 0 when the plugin does not set it
  tarvo::plat::Value customInfo;  // plugin-specific keys (an object), null when none

  // "[issueTag : T] [issueID : I] [dataType : D] [reportType : R]"
  std::string description() const;
};
