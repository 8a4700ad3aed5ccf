// The crash-report interpreter against this very program: the test
// executable exports its symbols (-rdynamic), so the names of the probe
// functions below must come back from their offsets.
#include "monitor/report/TVKZarnCrashReportInterpreter.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/crash/crash_reporter.h"
#include "Platform/system/file.h"
#include "monitor/report/TVKZarnCrashReportInfoUtil.h"
#include "tests/support/child_entry.h"
#include "tests/support/crash_child_env.h"

// Probe functions with exported names (default visibility despite the
// build's hidden default); each is long enough that an offset a few bytes
// into it still lies inside it.
extern "C" __attribute__((noinline, used, visibility("default"))) int tvk_probe_checkout_step(int n) {
  // The volatile sum keeps the loop in the body, so the function spans more than the kIntoFunction
  // bytes the tests point into it.
  volatile int sum = 0;
  for (int i = 0; i < n; ++i) sum = sum + i * 3;
  return sum;
}

extern "C" __attribute__((noinline, used, visibility("default"))) int tvk_probe_render_frame(int n) {
  // Built like the checkout probe so that it has its own body of the same kind, at a different
  // address.
  volatile int product = 1;
  for (int i = 1; i < n; ++i) product = product * (i + 1);
  return product;
}

// A real crash in a named function of this program, called from another.
volatile int tvk_probe_after_crash = 0;
extern "C" __attribute__((noinline, used, visibility("default"))) void tvk_probe_crash_leaf() {
  // Writes through a null pointer; the crash test expects the child to end by SIGSEGV.
  tarvo_test::WriteThroughNull(5);
}
extern "C" __attribute__((noinline, used, visibility("default"))) void tvk_probe_crash_caller() {
  // The leaf crashes here, so the caller's frame holds a return address inside
  // tvk_probe_crash_caller, and the symbolicated report must name that function.
  tvk_probe_crash_leaf();
  tvk_probe_after_crash = 1;  // no tail call: the caller keeps its frame
}

namespace {

using Interpreter = TVKZarnCrashReportInterpreter;

// Frames point this many bytes past a function's entry, so a lookup must find the function that
// holds an address, not just its start. interpretText prints this as the offset within the symbol,
// "+ 3".
constexpr uint64_t kIntoFunction = 3;

struct MainImage {
  std::string name;
  uint64_t load = 0;
  std::string uuid;  // the image id: the whole build id, lower case
};

// Takes the first loaded image as this program. An empty list gives an empty MainImage, which
// SetUp rejects.
MainImage ThisProgram() {
  const std::vector<plat::Value> images = TVKZarnCrashReportInfoUtil::sharedInstance().getBinaryImages();
  if (images.empty()) return {};
  return {images[0]["name"].AsString(), static_cast<uint64_t>(images[0]["image_addr"].AsInt(0)),
          images[0]["uuid"].AsString()};
}

// The image-relative offset of a point kIntoFunction bytes into the function. For example, a
// function at load + 0x1200 gives 0x1203.
uint64_t OffsetOf(const void* function, const MainImage& image) {
  return reinterpret_cast<uintptr_t>(function) + kIntoFunction - image.load;
}

// Pads to sixteen hex digits, so 4096 becomes 0x0000000000001000, the same width as the literal
// frame lines below.
std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%016" PRIx64, value);
  return text;
}

// Builds the first stack-line shape, six tokens: index, image, address, load address, "+", offset.
// For example, (0, "app", 0x1000, 16) gives "0   app   0x0000000000001010 0x0000000000001000 +
// 16".
std::string FirstShapeLine(int index, const std::string& image, uint64_t load, uint64_t offset) {
  return std::to_string(index) + "   " + image + "   " + Hex(load + offset) + " " + Hex(load) + " + " +
         std::to_string(offset);
}

// The id as another tool may write it: upper case, in groups of eight.
std::string UpperGrouped(const std::string& uuid) {
  std::string out;
  for (size_t i = 0; i < uuid.size(); ++i) {
    // A dash goes before every eighth character after the first, so sixteen characters become two
    // groups of eight.
    if (i > 0 && i % 8 == 0) out.push_back('-');
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(uuid[i]))));
  }
  return out;
}

class CrashReportInterpreterTest : public ::testing::Test {
 protected:
  // All three image fields must be present, or the offsets and table lines built from them mean
  // nothing.
  void SetUp() override {
    image_ = ThisProgram();
    ASSERT_FALSE(image_.name.empty());
    ASSERT_NE(image_.load, 0u);
    // The UUID comparison needs a build id on this program (the default of
    // the toolchain's linker).
    ASSERT_FALSE(image_.uuid.empty());
    checkout_ = OffsetOf(reinterpret_cast<const void*>(&tvk_probe_checkout_step), image_);
    render_ = OffsetOf(reinterpret_cast<const void*>(&tvk_probe_render_frame), image_);
  }

  std::string Report(const std::string& table_line) const {
    std::string report;
    report += "Incident Identifier: 5A1E\n";
    report += "Thread 0 Crashed:\n";
    report += FirstShapeLine(0, image_.name, image_.load, checkout_) + "\n";
    report += "1   libnot_loaded_here.so   0x0000000000001000 0x0000000000000000 + 4096\n";
    report += "2   ???   0x0000000000000010 0x0000000000000000 + 16\n";
    report += "  3   " + Hex(image_.load + render_) + " (" + image_.name + " + " + std::to_string(render_) +
              ") [0x1]\n";
    report += FirstShapeLine(4, image_.name, image_.load, checkout_) + "\n";
    report += FirstShapeLine(5, Upper(image_.name), image_.load, checkout_) + "\n";
    report += "\n";
    report += "Binary Images:\n";
    if (!table_line.empty()) report += table_line + "\n";
    return report;
  }

  // A table line for this program that spans 0x1000 bytes from its load address, with the given id
  // between angle brackets.
  std::string TableLine(const std::string& uuid) const {
    return Hex(image_.load) + " - " + Hex(image_.load + 0x1000) + " " + image_.name + " x86_64  <" + uuid + "> /x/" +
           image_.name;
  }

  static std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }

  MainImage image_;
  uint64_t checkout_ = 0;
  uint64_t render_ = 0;
};

TEST_F(CrashReportInterpreterTest, FramesOfThisProgramGetTheirNamesAndOtherUuidsAreNotMatched) {
  struct Case {
    const char* name;
    std::string table_line;
    bool matched;
  };
  // Only the id decides a match. The same id in another case and grouping matches, while another
  // id, a missing line or an empty id leaves this program's frames unnamed.
  const std::vector<Case> cases = {
      {"the reports' form", TableLine(image_.uuid), true},
      {"another tool's form: upper case, grouped", TableLine(UpperGrouped(image_.uuid)), true},
      {"another build of the program", TableLine("00112233445566778899aabbccddeeff"), false},
      {"no line for the image in the table", "", false},
      {"an empty UUID in the table", TableLine(""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> out = Interpreter::interpretReport(Report(c.table_line));
    ASSERT_TRUE(out.has_value());
    std::vector<std::string> lines;
    size_t start = 0;
    // Splits the output on line feeds; any text after the last line feed is dropped.
    for (size_t end; (end = out->find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(out->substr(start, end - start));
    }
    // Without a table line there are ten lines, plus one empty line from the line feed the
    // interpreter adds after the report's last one: 11 in all, or 12 with the table line.
    ASSERT_EQ(lines.size(), 11u + (c.table_line.empty() ? 0u : 1u)) << *out;

    // An unmatched image gets the marker "Images Not Matched" where the symbol name would go.
    const std::string checkout = c.matched ? "tvk_probe_checkout_step" : "Images Not Matched";
    const std::string render = c.matched ? "tvk_probe_render_frame" : "Images Not Matched";
    EXPECT_EQ(lines[0], "Incident Identifier: 5A1E");
    EXPECT_EQ(lines[1], "Thread 0 Crashed:");
    EXPECT_EQ(lines[2], FirstShapeLine(0, image_.name, image_.load, checkout_) + " " + checkout);
    // An image that is not loaded: looked up at its bare offset, unchanged.
    EXPECT_EQ(lines[3], "1   libnot_loaded_here.so   0x0000000000001000 0x0000000000000000 + 4096");
    EXPECT_EQ(lines[4], "2   ???   0x0000000000000010 0x0000000000000000 + 16");
    // Second shape: indentation and index kept, the address dropped.
    EXPECT_EQ(lines[5], "  3  " + render + " (" + image_.name + " + " + std::to_string(render_) + ") [0x1]");
    // The same image and offset again take the same frame.
    EXPECT_EQ(lines[6], FirstShapeLine(4, image_.name, image_.load, checkout_) + " " + checkout);
    // The load address is found ignoring case, the frame only by the exact name.
    EXPECT_EQ(lines[7], FirstShapeLine(5, Upper(image_.name), image_.load, checkout_));
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(lines[9], "Binary Images:");
  }
}

TEST_F(CrashReportInterpreterTest, TextStacksBecomeNumberedFrames) {
  // Leading and trailing tabs are trimmed and blank lines are skipped. The address token is
  // ignored: the "x" in frame 1 still resolves from the image and the offset.
  const std::string text = "\t0 " + image_.name + " " + Hex(image_.load + checkout_) + " + " +
                           std::to_string(checkout_) + "\t\n\n" + "1 " + image_.name + " x + " +
                           std::to_string(render_) + "\n" + "2 ??? 0x10 + 16\n" + "3 libnot_loaded_here.so 0x1 + 4096\n" +
                           "4 " + image_.name + " without-plus\n" + "short line\n";
  // The load address without zero padding, the way interpretText prints it.
  const std::string load = "0x" + [&] {
    char hex[32];
    std::snprintf(hex, sizeof(hex), "%" PRIx64, image_.load);
    return std::string(hex);
  }();
  const std::string expected = "0  " + image_.name + " " + load + " tvk_probe_checkout_step + " +
                               std::to_string(kIntoFunction) + " \n\n" + "1  " + image_.name + " " + load +
                               " tvk_probe_render_frame + " + std::to_string(kIntoFunction) + " \n\n" +
                               "2  (null) 0x0 (null) + 4096 \n\n" + "3  (null) 0x0 (null) + 0 \n\n";
  EXPECT_EQ(Interpreter::interpretText(text), expected);
  // Text that yields no frame gives an empty result, not the input back.
  EXPECT_EQ(Interpreter::interpretText(""), "");
  EXPECT_EQ(Interpreter::interpretText("\n\nonly two\n"), "");
}

// Names the environment variable that passes the crash store folder to the child.
constexpr char kInterpreterStoreEnv[] = "TARVO_INTERPRETER_STORE";

// Child body: installs the crash reporter with the store folder taken from the environment, then
// crashes in tvk_probe_crash_caller. The return values 90 and 91 tell a failed install apart from
// a crash that did not end the child.
TARVO_CHILD_ENTRY(InterpreterCrashInNamedFunction) {
  auto& reporter = plat::crash::CrashReporter::Shared();
  reporter.SetStoreFolder(std::getenv(kInterpreterStoreEnv));
  reporter.SetBundleName("interp");
  if (!reporter.Install()) return 90;
  tvk_probe_crash_caller();
  return 91;
}

// A path without '/' comes back whole: rfind gives npos, and npos + 1 wraps around to 0.
std::string LastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The text form of a crash report of this agent: its threads' frames as
// lines of the first shape, its images as the "Binary Images" table.
std::string TextOfReport(const plat::Value& report) {
  // Each thread is one block ended by a blank line. Only frames with an object name are written,
  // each keeping its backtrace index, and the offset is the instruction address minus the object's
  // address.
  std::string text = "Incident Identifier: " + report["report"]["id"].AsString() + "\n";
  const plat::Value& threads = report["crash"]["threads"];
  for (size_t t = 0; t < threads.size(); ++t) {
    text += "Thread " + std::to_string(t) + (threads.At(t)["crashed"].AsBool() ? " Crashed:\n" : ":\n");
    const plat::Value& frames = threads.At(t)["backtrace"]["contents"];
    for (size_t i = 0; i < frames.size(); ++i) {
      const plat::Value& frame = frames.At(i);
      if (!frame.Contains("object_name")) continue;
      const uint64_t address = static_cast<uint64_t>(frame["instruction_addr"].AsInt());
      const uint64_t base = static_cast<uint64_t>(frame["object_addr"].AsInt());
      text += FirstShapeLine(static_cast<int>(i), LastComponent(frame["object_name"].AsString()), base,
                             address - base) +
              "\n";
    }
    text += "\n";
  }
  text += "Binary Images:\n";
  // Each image's range runs from its address over its size, followed by its id and full path, in
  // the form of the table lines the interpreter parses.
  for (const plat::Value& image : report["binary_images"].array()) {
    const uint64_t start = static_cast<uint64_t>(image["image_addr"].AsInt());
    const std::string path = image["name"].AsString();
    text += Hex(start) + " - " + Hex(start + static_cast<uint64_t>(image["image_size"].AsInt())) + " " +
            LastComponent(path) + " x86_64  <" + image["uuid"].AsString() + "> " + path + "\n";
  }
  return text;
}

// The interpreter re-symbolicates a report this agent wrote about a real
// crash of this very program: the report's image ids and the running
// images' ids are one form, so the program's own frames get their names
// and no line is marked "Images Not Matched".
TEST_F(CrashReportInterpreterTest, AReportTheAgentWroteAboutARealCrashIsSymbolicated) {
  // A folder unique to this test process, so separate runs do not share a store.
  const std::string root = "/tmp/tarvo-interpreter-" + std::to_string(getpid());
  std::vector<std::string> env = tarvo_test::CrashChildEnvironment();
  env.push_back(std::string(kInterpreterStoreEnv) + "=" + root);
  const int status = tarvo_test::RunChildEntry("InterpreterCrashInNamedFunction", env, root + ".log");
  // The child must die by the segmentation fault raised in the probe, not exit with 90 or 91.
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  ASSERT_EQ(WTERMSIG(status), SIGSEGV);
  auto& reporter = plat::crash::CrashReporter::Shared();
  // The parent reads the child's store using the same folder and bundle name the child used.
  reporter.SetStoreFolder(root);
  reporter.SetBundleName("interp");
  const auto ids = reporter.ReportIds();
  ASSERT_EQ(ids.size(), 1u);
  // Report ids are hexadecimal text.
  const auto report = reporter.ReadReport(std::stoull(ids[0], nullptr, 16));
  (void)plat::file::RemoveAll(root);
  (void)plat::file::Remove(root + ".log");
  // The store and the log are removed before this check, so a missing report still leaves no files
  // behind.
  ASSERT_TRUE(report);

  const std::string text = TextOfReport(*report);
  const std::optional<std::string> out = Interpreter::interpretReport(text);
  ASSERT_TRUE(out.has_value());
  // The report's ids and the running image's ids must be in one form, or every line of this
  // program would carry the marker.
  EXPECT_EQ(out->find("Images Not Matched"), std::string::npos) << *out;
  // The crashed thread's frames in this program end with their names.
  const size_t crashed = out->find("Crashed:");
  ASSERT_NE(crashed, std::string::npos) << *out;
  // The crashed thread's block runs up to the blank line that TextOfReport writes after each
  // thread.
  const std::string crashed_thread = out->substr(crashed, out->find("\n\n", crashed) - crashed);
  EXPECT_NE(crashed_thread.find(image_.name + " "), std::string::npos) << crashed_thread;
  EXPECT_NE(crashed_thread.find(" tvk_probe_crash_caller\n"), std::string::npos) << crashed_thread;
}

TEST_F(CrashReportInterpreterTest, ImagesAreFoundByNameIgnoringCase) {
  // Lookup by name ignores case for both the load address and the id. An image that is not loaded
  // gives 0 and an empty id.
  EXPECT_EQ(Interpreter::getImageStartAddr(image_.name), image_.load);
  EXPECT_EQ(Interpreter::getImageStartAddr(Upper(image_.name)), image_.load);
  EXPECT_EQ(Interpreter::getImageUUID(Upper(image_.name)), image_.uuid);
  EXPECT_EQ(Interpreter::getImageStartAddr("libnot_loaded_here.so"), 0u);
  EXPECT_EQ(Interpreter::getImageUUID("libnot_loaded_here.so"), "");
}

TEST(CrashReportInterpreterSteps, ATextWithoutStackLinesComesBackLineByLine) {
  // With no stack lines, every line comes back as it was and one line feed is added at the end, so
  // even an empty input gives "\n". The last case lacks "+", so it is not a stack line.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "\n"},
      {"plain", "plain\n"},
      {"a\nb\n", "a\nb\n\n"},  // a final line feed gains one more
      {"x + y\n\n", "x + y\n\n\n"},
      {"0 img 0x1 0x0 - 5\n", "0 img 0x1 0x0 - 5\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Interpreter::interpretReport(c.in), std::optional<std::string>(c.out));
  }
}

TEST(CrashReportInterpreterSteps, BytesThatAreNotUtf8GiveNoResult) {
  // Any of these byte strings makes the whole result absent; well-formed multi-byte text passes
  // through with only the added line feed.
  for (const std::string& bad : {std::string("a\xff"), std::string("\xc0\xaf"), std::string("\xed\xa0\x80"),
                                std::string("\xe2\x82"), std::string("ok\x80")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Interpreter::interpretReport(bad).has_value());
  }
  EXPECT_EQ(Interpreter::interpretReport("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),
            std::optional<std::string>("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n"));
}

TEST(CrashReportInterpreterSteps, StackLineShapes) {
  // A stack line is either six tokens with "+" fifth, or an index, an address, "(image + offset)"
  // and a bracketed part. Doubled parentheses are accepted, and a line of the second shape with an
  // empty image and offset is a stack line that yields no record.
  const struct {
    const char* line;
    bool stack;
    const char* image;   // "" when no record comes of it
    const char* offset;
  } cases[] = {
      {"0 app 0x10 0x0 + 16", true, "app", "16"},
      {"  0   app   0x10   0x0   +   16  ", true, "app", "16"},
      {"7 0x10 (app + 16) [0x1]", true, "app", "16"},
      {"7 0x10 ((app + 16)) [x]", true, "app", "16"},
      {"0 app 0x10 0x0 - 16", false, "", ""},            // no "+"
      {"0 app 0x10 + 16", false, "", ""},                // five tokens
      {"0 app 0x10 0x0 + 16 extra", false, "", ""},      // seven tokens
      {"7 0x10 (app + 16) 0x1", false, "", ""},          // no brackets
      {"7 0x10 app + 16) [0x1]", false, "", ""},         // no "("
      {"7 0x10 (app + 16 [0x1]", false, "", ""},         // no ")"
      {"7 0x10 ( + ) [0x1]", true, "", ""},              // a stack line without image or offset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Interpreter::p_validStackFormat(c.line), c.stack);
    // Each record keeps the image name, the offset as text under "biaAddress", and the whole line
    // under "originLine".
    const std::vector<plat::Value> records = Interpreter::p_getAddressFromArray({c.line});
    if (*c.image == '\0') {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["imageName"].AsString(), c.image);
    EXPECT_EQ(records[0]["biaAddress"].AsString(), c.offset);
    EXPECT_EQ(records[0]["originLine"].AsString(), c.line);
  }
}

TEST(CrashReportInterpreterSteps, TheBinaryImageTableKeysLowerCaseUuidsByName) {
  // Entries come only after the "Binary Images:" line. A line needs exactly one "<", one ">" and
  // an image name, and its id is stored in lower case without dashes.
  const std::vector<std::string> lines = {
      "0x1 - 0x2 before <AAAA-BBBB> /x/before",          // before the table: ignored
      "Binary Images:",
      "0x1000 - 0x2000 app arm64  <AB12-CD34-EF56> /x/app",
      "0x3000 - 0x4000 lib.so x86_64  <0011> /x/lib.so",
      "0x3000 - 0x4000 lib.so x86_64  <FFEE-DD> /x/lib.so",  // a later line replaces the earlier
      "0x5000 - 0x6000 two <aa> <bb>",                   // two "<": no entry
      "0x5000 - 0x6000 open <aa",                        // no ">": no entry
      "0x5000 - 0x6000 twice <aa>> x",                   // two ">": no entry
      "<abcd>",                                          // no image name: no entry
  };
  const std::map<std::string, std::string> expected = {{"app", "ab12cd34ef56"}, {"lib.so", "ffeedd"}};
  EXPECT_EQ(Interpreter::p_getBinaryImageUUID(lines), expected);
  // Without the "Binary Images:" line, nothing is read.
  EXPECT_TRUE(Interpreter::p_getBinaryImageUUID({"0x1 - 0x2 app x <aa> /app"}).empty());
}

TEST(CrashReportInterpreterSteps, OffsetsAreReadFromTheirLeadingDigits) {
  // Leading spaces and a sign are allowed, and reading stops at the first non-digit. No digits
  // give 0, and values beyond the int64 range are clamped to its ends.
  const struct {
    const char* text;
    int64_t value;
  } cases[] = {
      {"123", 123},      {"  -45x", -45},   {"+7", 7},     {"abc", 0},  {"", 0},
      {"12)", 12},       {"-", 0},          {"9223372036854775807", INT64_MAX},
      {"99999999999999999999", INT64_MAX},  {"-99999999999999999999", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Interpreter::LeadingInt64(c.text), c.value);
  }
}

TEST(CrashReportInterpreterSteps, UuidsAreComparedInOneForm) {
  // Dashes are removed and letters are lowered, so both spellings compare equal.
  EXPECT_EQ(Interpreter::NormalizedUUID("AB12CD34-0000-4F5E-9A0B-0123456789EF"), "ab12cd3400004f5e9a0b0123456789ef");
  EXPECT_EQ(Interpreter::NormalizedUUID("ab12cd3400004f5e9a0b0123456789ef"), "ab12cd3400004f5e9a0b0123456789ef");
  EXPECT_EQ(Interpreter::NormalizedUUID(""), "");
}

TEST(CrashReportInterpreterSteps, FramesOfUnknownImagesAreDroppedBeforeLookup) {
  const std::vector<plat::Value> records = {
      plat::Value::MakeObject({{"imageName", "???"}, {"biaAddress", "1"}}),
      plat::Value::MakeObject({{"imageName", "libnot_loaded_here.so"}, {"biaAddress", "4096"}, {"originLine", "L"}}),
      plat::Value::MakeObject({{"imageName", "libnot_loaded_here.so"}}),
  };
  const std::vector<plat::Value> frames = Interpreter::p_getSymbolicatedStack(records);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], plat::Value::MakeObject({{"instructionAddress", 4096}, {"originLine", "L"}}));
  EXPECT_EQ(frames[1], plat::Value::MakeObject({{"instructionAddress", 0}}));  // no offset: address 0
  EXPECT_TRUE(Interpreter::p_getSymbolicatedStack({}).empty());
}

TEST(CrashReportInterpreterSteps, AFrameIsFoundByExactImageNameAndOffsetFirstMatchWinning) {
  // A frame matches when its image name equals the given one exactly and its instruction address
  // minus its image address equals the offset. Here 4196 - 4096 and 8292 - 8192 both give 100, so
  // their order decides.
  const std::vector<plat::Value> frames = {
      plat::Value::MakeObject({{"instructionAddress", 4196}, {"imageAddress", 4096}}),  // no name
      plat::Value::MakeObject({{"imageName", "app"}, {"instructionAddress", 4196}, {"imageAddress", 4096},
                               {"symbolName", "first"}}),
      plat::Value::MakeObject({{"imageName", "app"}, {"instructionAddress", 8292}, {"imageAddress", 8192},
                               {"symbolName", "second"}}),
  };
  const struct {
    const char* image;
    int64_t offset;
    const char* symbol;  // "" when no frame matches
  } cases[] = {
      {"app", 100, "first"},  // both app frames are 100 from their image: the first wins
      {"APP", 100, ""},       // names match exactly
      {"app", 101, ""},
      {"lib", 100, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " + " + std::to_string(c.offset));
    // Returns a pointer into the given frames, or null when none matches.
    const plat::Value* frame = Interpreter::p_getSymblicatedAddressInfo(c.image, c.offset, frames);
    if (*c.symbol == '\0') {
      EXPECT_EQ(frame, nullptr);
    } else {
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ((*frame)["symbolName"].AsString(), c.symbol);
    }
  }
}

}  // namespace
