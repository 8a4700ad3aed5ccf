/*
 * Checks that a two-level model chain archives its fields into one object keyed by field name and
 * reads them back from a file or a string. Parent and Child each code their base's fields before
 * their own, Filled() sets every field away from its default, and ExpectSame compares field by
 * field. The read cases check that missing or mistyped keys keep a field's current value, and that
 * a damaged or absent file fails without touching the model.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/system/file.h"
#include "monitor/shared/TVKZarnBaseModel.h"
#include "tests/support/temp_folder.h"

namespace {

// Written through coder.structure rather than as separate keys, and compared member by member in
// ExpectSame because it declares no equality.
struct Range {
  int32_t location;
  int32_t length;
  double weight;
};

// A two-level chain: every kind of field the coder handles.
class Parent : public TVKZarnBaseModel {
 public:
  bool flag = false;
  uint64_t big = 0;
  std::optional<std::string> name;

 protected:
  void archiveFields(TVKZarnCoder& coder) override {
    TVKZarnBaseModel::archiveFields(coder);
    coder.field("_flag", flag);
    coder.field("_big", big);
    coder.field("_name", name);
  }
};

class Child : public Parent {
 public:
  int32_t small = 0;
  uint32_t count = 0;
  int64_t offset = 0;
  double ratio = 0;
  std::string label;
  plat::Value info;
  Range range{0, 0, 0};

 protected:
  // Without the Parent call, _flag, _big and _name would drop out of both writing and reading,
  // which the key list and ExpectSame would catch.
  void archiveFields(TVKZarnCoder& coder) override {
    Parent::archiveFields(coder);
    coder.field("_small", small);
    coder.field("_count", count);
    coder.field("_offset", offset);
    coder.field("_ratio", ratio);
    coder.field("_label", label);
    coder.field("_info", info);
    coder.structure("_range", range);
  }
};

// Besides big, count (4000000000) is past the int32 range, offset (-2^40) needs more than 32 bits
// and label holds a quote, so each type must survive the round trip.
Child Filled() {
  Child c;
  c.flag = true;
  c.big = UINT64_MAX - 7;  // beyond the signed range of JSON integers
  c.name = "scene";
  c.small = -42;
  c.count = 4000000000u;
  c.offset = -(int64_t{1} << 40);
  c.ratio = 0.125;
  c.label = "x\"y";
  c.info = plat::Value::MakeObject({{"k", plat::Value(3)}});
  c.range = Range{7, -3, 2.5};
  return c;
}

void ExpectSame(const Child& a, const Child& b) {
  EXPECT_EQ(a.flag, b.flag);
  EXPECT_EQ(a.big, b.big);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.small, b.small);
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.offset, b.offset);
  EXPECT_EQ(a.ratio, b.ratio);
  EXPECT_EQ(a.label, b.label);
  EXPECT_EQ(a.info, b.info);
  EXPECT_EQ(a.range.location, b.range.location);
  EXPECT_EQ(a.range.length, b.range.length);
  EXPECT_EQ(a.range.weight, b.range.weight);
}

// The expected keys are alphabetical, not in the order archiveFields codes them, so this relies on
// the object listing its keys sorted.
TEST(ZarnBaseModel, KeysAreTheFieldNamesOfTheWholeChain) {
  plat::Value archive = Filled().encodeWithCoder();
  ASSERT_TRUE(archive.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : archive.object()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"_big", "_count", "_flag", "_info", "_label", "_name", "_offset",
                                            "_range", "_ratio", "_small"}));
  // Absent strings and null objects are left out.
  Child empty;
  // A default Child has no name and a default info, both omitted, while its empty label is still
  // written.
  plat::Value bare = empty.encodeWithCoder();
  EXPECT_FALSE(bare.Contains("_name"));
  EXPECT_FALSE(bare.Contains("_info"));
  EXPECT_TRUE(bare.Contains("_label"));
}

TEST(ZarnBaseModel, FileRoundTripRestoresEveryField) {
  std::string folder = tarvo_test::MakeTempFolder("zarn-model");
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/Record.dat";
  Child written = Filled();
  ASSERT_TRUE(written.archiveToFile(path).ok());
  Child read;
  ASSERT_TRUE(read.unarchiveFromFile(path));
  ExpectSame(read, written);
  (void)plat::file::RemoveAll(folder);  // best effort clean-up
}

// Each archive sets _flag on a model whose flag was cleared, showing the read ran; the other keys
// are absent, mistyped or out of range (9999999999 is past int32, -1 is below uint32's zero), so
// those fields keep Filled()'s values.
TEST(ZarnBaseModel, MissingOrMistypedKeysKeepTheInitialValue) {
  struct Case {
    const char* name;
    const char* archive;
  };
  const Case cases[] = {
      {"older archive without keys", R"({"_flag": true})"},
      {"string where a number belongs", R"({"_flag": true, "_small": "12", "_big": "1"})"},
      {"struct of the wrong size", R"({"_flag": true, "_range": "0011"})"},
      {"struct that is no hex", R"({"_flag": true, "_range": "zz000000000000000000000000000000000000000000000000"})"},
      {"int32 out of range", R"({"_flag": true, "_small": 9999999999, "_count": -1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child model = Filled();
    Child expected = Filled();
    model.flag = false;
    ASSERT_TRUE(model.unarchiveFromData(c.archive));
    ExpectSame(model, expected);  // _flag set back to true, nothing else touched
  }
}

// Each damaged content replaces the same file; a failed read must leave the label set beforehand,
// and a file never written fails too.
TEST(ZarnBaseModel, DamagedFilesLeaveTheRecordUnchanged) {
  std::string folder = tarvo_test::MakeTempFolder("zarn-model");
  ASSERT_FALSE(folder.empty());
  const std::string path = folder + "/Record.dat";
  std::string good = Filled().archivedData();
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"not json", "\x01\x02garbage"},
      {"json array", "[1,2,3]"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(plat::file::WriteFileAtomically(path, c.content, 0600).ok());
    Child model;
    model.label = "kept";
    EXPECT_FALSE(model.unarchiveFromFile(path));
    EXPECT_EQ(model.label, "kept");
  }
  Child missing;
  EXPECT_FALSE(missing.unarchiveFromFile(folder + "/absent.dat"));
  (void)plat::file::RemoveAll(folder);  // best effort clean-up
}

}  // namespace
