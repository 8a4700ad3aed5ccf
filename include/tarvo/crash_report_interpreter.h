// Re-symbolication of plain-text crash reports inside the running program.
//
// A host hands in the text of a crash report (or a bare list of stack
// lines); each frame whose image is loaded in this process is looked up
// again at the image's current load address plus the frame's offset, and
// the symbol the dynamic linker knows is written into the line. Frames of
// images whose build differs from the report's "Binary Images" entry are
// marked "Images Not Matched" instead. Only exported symbols have names:
// link a program with -rdynamic to see its own functions.
//
// Stack lines of a report look like
//   <index> <image> <address> <load address> + <decimal offset>
//   <index> <address> (<image> + <decimal offset>) [...]
// and the image table lines like
//   <start> - <end> <image> <architecture> <<uuid>> <path>
//
// Thread safety: class functions without state; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tarvo/export.h"

namespace tarvo {

class TARVO_EXPORT TVKZarnCrashReportInterpreter {
 public:
  // The report with its stack lines symbolicated, every line followed by a
  // line feed; nullopt when the bytes are not UTF-8.
  static std::optional<std::string> interpretReport(const std::string& report);
  // Numbered symbolicated frames of a text of stack lines ("" for none).
  static std::string interpretText(const std::string& text);
  // The load address of the first loaded image of that file name (ignoring
  // case), 0 when none is loaded.
  static uint64_t getImageStartAddr(const std::string& imageName);
  // That image's id: its whole GNU build id as lower-case hexadecimal
  // digits, the form crash reports list images by ("" when none).
  static std::string getImageUUID(const std::string& imageName);
};

}  // namespace tarvo
