// VynText: inline, shared and constant-address texts behave as one value
// type whatever their storage.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/event/VynText.h"

namespace {

TEST(VynTextTest, EveryStorageKeepsTheTextThroughCopyMoveAndAssignment) {
  static const char kConstant[] = "session.id";
  // at_limit is exactly kInlineSize bytes and past_limit one more, so the cases fall on both sides
  // of the inline limit, both for the plain constructor and for ShortInPlace.
  const std::string at_limit(VynText::kInlineSize, 'x');
  const std::string past_limit(VynText::kInlineSize + 1, 'y');
  struct Case {
    const char* label;
    VynText text;
    std::string expected;
  } const kCases[] = {
      {"empty", VynText(), ""},
      {"empty from null pointer", VynText(static_cast<const char*>(nullptr)), ""},
      {"short", VynText("wifi"), "wifi"},
      {"inline limit", VynText(at_limit), at_limit},
      {"one past the inline limit", VynText(past_limit), past_limit},
      {"long", VynText(std::string(1000, 'z')), std::string(1000, 'z')},
      {"embedded NUL", VynText(std::string_view("a\0b", 3)), std::string("a\0b", 3)},
      {"constant", VynText::Static(kConstant), "session.id"},
      {"made in place, short", VynText(VynText::ShortInPlace{}, "wifi"), "wifi"},
      {"made in place, inline limit", VynText(VynText::ShortInPlace{}, at_limit), at_limit},
      {"made in place, one past the inline limit", VynText(VynText::ShortInPlace{}, past_limit), past_limit},
      {"made in place, empty", VynText(VynText::ShortInPlace{}, std::string_view()), ""},
  };
  // Every case goes through view, size and str, then a copy, a move, a copy-assignment, a
  // self-assignment and a move-assignment, each of which must keep the same bytes.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.text.view(), c.expected);
    EXPECT_EQ(c.text.size(), c.expected.size());
    EXPECT_EQ(c.text.str(), c.expected);

    VynText copy = c.text;
    EXPECT_EQ(copy.view(), c.expected);
    VynText moved = std::move(copy);
    EXPECT_EQ(moved.view(), c.expected);
    EXPECT_TRUE(copy.empty());  // a moved-from text is empty, not dangling

    // Starts from a different, long text, so copy-assignment has to replace storage of another
    // kind.
    VynText assigned("something else that is long enough to be shared");
    assigned = moved;
    EXPECT_EQ(assigned.view(), c.expected);
    const VynText& same = assigned;
    assigned = same;  // self-assignment keeps the text
    EXPECT_EQ(assigned.view(), c.expected);
    VynText move_assigned("other");
    move_assigned = std::move(assigned);
    EXPECT_EQ(move_assigned.view(), c.expected);
    EXPECT_TRUE(move_assigned == VynText(c.expected));
    // Equality is checked against both a VynText and a std::string holding the same bytes.
    EXPECT_TRUE(move_assigned == c.expected);
  }
}

// Inline texts are copied in a few overlapping moves chosen by length:
// every length keeps every byte in place, and an inline text compares
// equal to one made from the same bytes at another address.
TEST(VynTextTest, InlineTextsOfEveryLengthKeepEveryByte) {
  std::string source;
  // The 50-character cycle is kInlineSize + 8 long, so offset 7 with a length of kInlineSize still
  // stays inside the source.
  for (size_t i = 0; i < VynText::kInlineSize + 8; ++i) source.push_back(static_cast<char>('A' + i % 50));
  for (size_t n = 0; n <= VynText::kInlineSize; ++n) {
    // Offsets 1 and 7 start the bytes at unaligned addresses.
    for (size_t offset : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(testing::Message() << "length " << n << ", offset " << offset);
      const std::string_view expected(source.data() + offset, n);
      const VynText text(expected);
      EXPECT_EQ(text.view(), expected);
      const std::string copy(expected);
      // The copy holds the same bytes at another address, so equality must compare content and not
      // pointers.
      EXPECT_TRUE(text == VynText(copy));
    }
  }
}

TEST(VynTextTest, FillWritesTheTextInPlaceOverAnyEarlierText) {
  // These sizes cover empty, one byte, the inline limit, one past it and a long text.
  const size_t kSizes[] = {0, 1, VynText::kInlineSize, VynText::kInlineSize + 1, 1000};
  const VynText kEarlier[] = {VynText(), VynText("short"),
                              VynText(std::string(100, 'e')), VynText::Static("constant")};
  for (size_t size : kSizes) {
    for (const VynText& earlier : kEarlier) {
      SCOPED_TRACE(std::to_string(size) + " over \"" + earlier.str() + "\"");
      VynText kept = earlier;  // a copy that shares a long earlier text
      VynText text = earlier;
      std::string expected;
      for (size_t i = 0; i < size; ++i) expected.push_back(static_cast<char>('a' + i % 26));
      // fill is given the size and a callback that writes exactly that many bytes into the buffer
      // it passes.
      text.fill(size, [&](char* out) {
        for (size_t i = 0; i < size; ++i) out[i] = expected[i];
      });
      EXPECT_EQ(text.view(), expected);
      // kept must be unchanged, so fill must not write into a block that a copy still shares.
      EXPECT_EQ(kept.view(), earlier.view());
      VynText copy = text;
      EXPECT_EQ(copy.view(), expected);
      // Only texts longer than kInlineSize share storage: size kInlineSize + 1 shares, while size
      // kInlineSize does not.
      EXPECT_EQ(copy.sharesStorageWith(text), size > VynText::kInlineSize);
    }
  }
}

TEST(VynTextTest, LongTextsShareOneBlockAndEqualityComparesContent) {
  const std::string long_text(64, 'q');
  VynText a(long_text);
  VynText b = a;
  VynText c(long_text);  // same content, its own block
  EXPECT_TRUE(a.sharesStorageWith(b));
  EXPECT_FALSE(a.sharesStorageWith(c));
  // Sharing storage means that both views point at the same bytes.
  EXPECT_EQ(a.view().data(), b.view().data());
  EXPECT_TRUE(a == c);
  // The lengths differ by one byte.
  EXPECT_FALSE(a == VynText(std::string(63, 'q')));
  // The lengths are equal and only the last byte differs.
  EXPECT_FALSE(VynText("ab") == VynText("ac"));
  // Inline texts never report shared storage.
  VynText s("short");
  VynText t = s;
  EXPECT_FALSE(s.sharesStorageWith(t));
  EXPECT_TRUE(s == t);
}

}  // namespace
