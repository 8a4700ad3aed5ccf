// TVKZarnCrashReportInterpreter re-symbolicates the stack lines of a
// plain-text crash report inside the running process: each frame's image is
// found by name among the images loaded now (TVKZarnCrashReportInfoUtil),
// its absolute address rebuilt from the image's current load address plus
// the frame's decimal offset, and the nearest symbol the dynamic linker
// knows is written into the line. Only images loaded in this process (of the
// same build) can be symbolicated.
//
// Stack lines (split on spaces, empty pieces dropped; one token is "+"):
//   first shape:  <index> <image> <address> <load address> + <offset>
//   second shape: <index> <address> (<image> + <offset>) [<anything>]
// A symbolicated line of the first shape gets " <symbol>" appended; the
// second becomes "<index>  <symbol> (<image> + <offset>) [...]" (the address
// is dropped). When the report's "Binary Images" table gives the image
// another UUID than the running image's id, "Images Not Matched" stands in
// place of the symbol. Reports and the running images use one form of
// image id (the whole build id in lower-case hexadecimal,
// Platform/crash/report_layout.h); a table written by another tool may
// group or upper-case it, so both sides are compared as lower-case
// hexadecimal digits only, and an image whose UUID is unknown on either
// side never matches.
//
// Frame records (p_getAddressFromArray, p_getTextStackArray) are objects
// {"imageName", "biaAddress" (decimal offset text), "originLine"};
// symbolicated frames are {"imageName", "imageAddress", "symbolName",
// "symbolAddress", "instructionAddress", "originLine"} (numbers are the
// unsigned addresses).
//
// Thread safety: class methods without state; callable from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/foundation/value.h"

class TVKZarnCrashReportInterpreter {
 public:
  // The report with its stack lines symbolicated, every line followed by a
  // line feed; nullopt when the bytes are not UTF-8.
  static std::optional<std::string> interpretReport(const std::string& report);
  // Numbered symbolicated frames of a text of stack lines ("" for none).
  static std::string interpretText(const std::string& text);
  // Load address of the first loaded image named `imageName` (ignoring
  // case); 0 when none is.
  static uint64_t getImageStartAddr(const std::string& imageName);
  // That image's UUID text ("" when none matches or it has none).
  static std::string getImageUUID(const std::string& imageName);

  // --- the steps ---
  static std::vector<plat::Value> p_getAddressFromArray(const std::vector<std::string>& lines);
  static std::vector<plat::Value> p_getTextStackArray(const std::vector<std::string>& lines);
  static std::vector<std::string> p_cleanEmptyString(const std::vector<std::string>& texts);
  static std::vector<plat::Value> p_cleanAddressArray(const std::vector<plat::Value>& records);
  static std::vector<plat::Value> p_getSymbolicatedStack(const std::vector<plat::Value>& records);
  // Image name → UUID (lower case, no hyphens) of the report's image table.
  static std::map<std::string, std::string> p_getBinaryImageUUID(const std::vector<std::string>& lines);
  static std::string p_getReportWithReportLineArray(const std::vector<std::string>& lines,
                                                    const std::vector<plat::Value>& frames,
                                                    const std::map<std::string, std::string>& uuids);
  static std::string p_getSymbolicatedLine(const std::string& line, const std::vector<plat::Value>& frames,
                                           const std::map<std::string, std::string>& uuids);
  // The first frame of `imageName` at `offset` from its image, or null.
  static const plat::Value* p_getSymblicatedAddressInfo(const std::string& imageName, int64_t offset,
                                                        const std::vector<plat::Value>& frames);
  static std::string p_getNewCrashTextString(const std::vector<plat::Value>& frames);
  static bool p_validStackFormat(const std::string& line);
  static bool p_validFirstStackFormat(const std::vector<std::string>& tokens);
  static bool p_validSecondStackFormat(const std::vector<std::string>& tokens);
  static plat::Value p_getAddressInfoFromFirstStackFormat(const std::vector<std::string>& tokens);
  static plat::Value p_getAddressInfoFromSecondStackFormat(const std::vector<std::string>& tokens);
  static bool p_hasPlusPartInArray(const std::vector<std::string>& tokens);

  // Helpers of the steps, open for their tests.
  // The line split on single spaces with empty pieces dropped.
  static std::vector<std::string> Tokens(const std::string& line);
  // The leading signed decimal of `text` (after blanks), saturating; 0 when
  // there is none.
  static int64_t LeadingInt64(const std::string& text);
  // A UUID text reduced to lower-case hexadecimal digits.
  static std::string NormalizedUUID(const std::string& uuid);
};
