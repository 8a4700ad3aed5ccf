/*
 * Tests the configuration codec and set helpers by comparing their output with bytes built by hand
 * through proto_bytes, or with whole expected byte strings. Requests are packed and checked for
 * exact bytes and sizes. Collector answers are parsed, and the tests check which entries survive
 * when the input is damaged. Cache sets are packed and parsed back, including every truncated
 * prefix. The set's add, find, remove and copy functions are also checked. Each library object is
 * held in a unique_ptr whose deleter calls the library's own free function, so every ASSERT exit
 * still releases it.
 */
#include "core/config/vyn_config_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config_set_ptr.h"
#include "proto_bytes.h"

using namespace proto_bytes;

namespace {

// Lets unique_ptr release a request through vyn_config_request_free instead of delete.
struct RequestDeleter {
  void operator()(vyn_config_request* r) const { vyn_config_request_free(r); }
};
struct ResponseDeleter {
  void operator()(vyn_config_response* r) const { vyn_config_response_free(r); }
};
using config_test::SetPtr;
using RequestPtr = std::unique_ptr<vyn_config_request, RequestDeleter>;
using ResponsePtr = std::unique_ptr<vyn_config_response, ResponseDeleter>;

// Packs into a fixed 100 KiB buffer, far larger than any request here. The result is cut to the
// count the packer returns, so a failed pack (0) gives an empty string.
std::string Pack(const vyn_config_request* request) {
  std::vector<uint8_t> buf(102400);
  size_t n = vyn_config_pack_request(request, buf.data(), buf.size());
  return std::string(reinterpret_cast<const char*>(buf.data()), n);
}

// Builds a sequence-1 request with two attributes and two config types, each added with version -1
// and no content. Each add is expected to return 0 on success.
RequestPtr FirstRequest() {
  RequestPtr r(vyn_config_request_new());
  r->seq_number = 1;
  r->instance_id = strdup("dev1");
  r->agent_type = strdup("rum_app_sdk");
  vyn_config_request_add_attribute(r.get(), "workspace", "w1");
  vyn_config_request_add_attribute(r.get(), "service", "s1");
  EXPECT_EQ(vyn_config_base_add_config_info(r->config, "rum_app_config", -1, nullptr), 0);
  EXPECT_EQ(vyn_config_base_add_config_info(r->config, "rum_web_config", -1, nullptr), 0);
  return r;
}

// Nine 0xFF bytes followed by 0x01 make the ten-byte varint that Varint(static_cast<uint64_t>(-1))
// produces, the form any negative int64 takes on the wire.
const std::string kFF9(9, '\xff');

// The exact first request of a process without a cache.
std::string ExpectedFirstRequest() {
  return std::string("\x10\x01\x18\x02\x22\x04", 6) + "dev1" + "\x2a\x0b" + "rum_app_sdk" +
         "\x32\x22\xa2\x06\x0f\x0a\x09" + "workspace" + "\x12\x02" + "w1" + "\xa2\x06\x0d\x0a\x07" + "service" +
         "\x12\x02" + "s1" + "\x5a\x1b\x0a\x0e" + "rum_app_config" + "\x10" + kFF9 + "\x01" + "\x5a\x1b\x0a\x0e" +
         "rum_web_config" + "\x10" + kFF9 + "\x01" + "\x68\x01" + "\x72\x16\x18" + kFF9 + "\x01" + "\x20" + kFF9 +
         "\x01";
}

// The local opaque is freed before packing, so this test relies on vyn_config_base_set_opaque
// keeping its own copy. Without the opaque the same request is 119 bytes; the opaque adds a 2-byte
// header plus a 22-byte body, giving 143.
TEST(VynConfigRequestTest, FirstRequestBytes) {
  RequestPtr r = FirstRequest();
  vyn_config_opaque* opaque = vyn_config_opaque_new(-1, -1);
  vyn_config_base_set_opaque(r->config, opaque);
  vyn_config_opaque_free(opaque);
  std::string bytes = Pack(r.get());
  EXPECT_EQ(bytes.size(), 143u);
  EXPECT_EQ(Hex(bytes), Hex(ExpectedFirstRequest()));
}

TEST(VynConfigRequestTest, VersionsOpaqueAndSequence) {
  RequestPtr r = FirstRequest();
  // 300 is 0b1_0010_1100: the low seven bits become 0xAC with the continuation bit, and 300 >> 7 =
  // 2 follows, so the request starts "\x10\xac\x02".
  r->seq_number = 300;  // two-byte varint
  r->config->configs[0]->version = 7;
  std::string bytes = Pack(r.get());
  // No opaque: the request ends with the flag.
  ASSERT_GE(bytes.size(), 2u);
  // 0x68 is Tag(13, 0), since 13 << 3 = 104.
  EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string("\x68\x01"));
  EXPECT_EQ(bytes.substr(0, 3), std::string("\x10\xac\x02"));
  // Only the version changed in place shows up: the first entry carries 7 and the second still
  // carries -1.
  EXPECT_NE(bytes.find(Len(11, Entry("rum_app_config", 7, nullptr))), std::string::npos);
  EXPECT_NE(bytes.find(Len(11, Entry("rum_web_config", -1, nullptr))), std::string::npos);

  vyn_config_opaque* opaque = vyn_config_opaque_new(5, 1234567);
  opaque->text = strdup("10.1.2.3");  // never sent
  vyn_config_base_set_opaque(r->config, opaque);
  vyn_config_opaque_free(opaque);
  bytes = Pack(r.get());
  // Only first and second go out, as fields 3 and 4 inside field 14 (tag 0x72). The opaque's text
  // is dropped, which the next check confirms.
  std::string tail = Len(14, Num(3, 5) + Num(4, 1234567));
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  EXPECT_EQ(bytes.find("10.1.2.3"), std::string::npos);
}

TEST(VynConfigRequestTest, NoAttributesAndTooSmallBuffer) {
  RequestPtr r(vyn_config_request_new());
  r->seq_number = 1;
  // Empty strings and an empty attribute list are still written, each with length 0, rather than
  // left out.
  std::string bytes = Pack(r.get());
  // instance id and agent type empty, attributes present with length 0.
  EXPECT_EQ(bytes, std::string("\x10\x01\x18\x02\x22\x00\x2a\x00\x32\x00\x68\x01", 12));
  RequestPtr first = FirstRequest();
  // Without opaque the first request is 119 bytes: one byte less does not fit.
  uint8_t small[119];
  // A buffer of exactly the needed size succeeds. One byte short returns 0, not a partial count,
  // so callers can treat 0 as failure.
  EXPECT_EQ(vyn_config_pack_request(first.get(), small, sizeof small), 119u);
  EXPECT_EQ(vyn_config_pack_request(first.get(), small, sizeof small - 1), 0u);
  EXPECT_EQ(vyn_config_pack_request(nullptr, small, sizeof small), 0u);
}

// A plain copy of one set entry for comparison. Null content is stored as "<null>" so that absent
// content and empty content stay different.
struct Entry_ {
  std::string type;
  int64_t version;
  std::string content;
};

std::vector<Entry_> Entries(const vyn_config_base* set) {
  std::vector<Entry_> out;
  for (int32_t i = 0; i < set->count; ++i) {
    const vyn_config_info* e = set->configs[i];
    out.push_back({e->type, e->version, e->content ? e->content : "<null>"});
  }
  return out;
}

bool operator==(const Entry_& a, const Entry_& b) {
  return a.type == b.type && a.version == b.version && a.content == b.content;
}

// Lets gtest print entries as type@version:content when a vector comparison fails.
void PrintTo(const Entry_& e, std::ostream* os) { *os << e.type << "@" << e.version << ":" << e.content; }

TEST(VynConfigResponseTest, RejectedAnswers) {
  ResponsePtr resp(vyn_config_response_new());
  // An empty answer and answers whose first byte is not 0x0A are refused. A null buffer is refused
  // even when its length is nonzero.
  const std::string cases[] = {std::string(), std::string("\x08\x01", 2), std::string("\x2a\x00", 2)};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(Hex(bytes));
    EXPECT_EQ(vyn_config_parse_response(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), resp.get()),
              0);
  }
  EXPECT_EQ(vyn_config_parse_response(nullptr, 5, resp.get()), 0);
}

// An answer that cannot be read to its end is refused whole: none of the
// entries before the fault is kept.
TEST(VynConfigResponseTest, AnswersThatCannotBeReadWholeAreRejected) {
  const std::string good = Len(5, Entry("rum_app_config", 3, "{\"a\":1}"));
  const std::string web = Len(5, Entry("rum_web_config", -1, ""));
  const std::string opaque = Len(8, Opaque(1, 2, "192.0.2.7"));
  const std::string full = Answer(good + web);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case starts from a readable answer and damages it. In "entry length beyond 32 bits", web
  // is 31 bytes, so web.substr(2) is its 29-byte body after the tag and length byte. The stated
  // length 2^32 + 29 has 29 as its low 32 bits, so only a reader that checks the full 64-bit
  // length rejects it.
  const std::vector<Case> cases = {
      {"cut short after the first whole entry", full.substr(0, Answer(good).size() + 1)},
      {"truncated in the second entry", full.substr(0, Answer(good).size() + 9)},
      {"cut one byte short", full.substr(0, full.size() - 1)},
      {"length beyond the end", Answer(good) + Tag(5, 2) + Varint(1000) + "abc"},
      {"huge 32-bit length", Answer(good) + Tag(5, 2) + Varint(0xFFFFFFFFu) + "abc"},
      // 2^32 + 3 would read as 3 if only its low 32 bits were kept.
      {"entry length beyond 32 bits", Answer(good) + Tag(5, 2) + Varint((1ULL << 32) + web.size() - 2) +
                                          web.substr(2)},
      {"text length beyond 32 bits", Answer(good + Len(5, Tag(1, 2) + Varint((1ULL << 32) + 1) + "t" + Num(2, 1) +
                                                           Len(3, "c")))},
      {"unknown field length beyond 32 bits", Answer(good) + Tag(12, 2) + Varint((1ULL << 32) + 2) + "zz" + web},
      {"opaque length beyond 32 bits", Answer(good) + Tag(8, 2) + Varint((1ULL << 32) + opaque.size() - 2) +
                                           opaque.substr(2)},
      {"opaque cut short", Answer(good) + opaque.substr(0, opaque.size() - 1)},
      {"status cut short", Answer(good) + Tag(2, 2) + Varint(10) + Num(1, 7)},
      {"eleven-byte varint", Answer(good) + Tag(3, 0) + std::string(10, '\xff') + "\x01" + web},
      {"group wire type", Answer(good) + Tag(9, 3) + web},
      {"wire type 7 inside an entry", Answer(good + Len(5, Len(1, "t") + Tag(4, 7) + Len(3, "c")) + web)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ResponsePtr resp(vyn_config_response_new());
    EXPECT_EQ(vyn_config_parse_response(reinterpret_cast<const uint8_t*>(tc.bytes.data()), tc.bytes.size(),
                                        resp.get()),
              0);
    // Refusal leaves the response empty: no entries and no opaque, even when whole entries came
    // before the fault.
    EXPECT_EQ(resp->config->count, 0);
    EXPECT_EQ(resp->config->opaque, nullptr);
  }
  // The same bytes whole are read.
  ResponsePtr whole(vyn_config_response_new());
  // Adding the opaque after the two entries proves the damaged cases above failed only because of
  // their damage.
  std::string bytes = full + opaque;
  ASSERT_EQ(vyn_config_parse_response(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), whole.get()), 1);
  EXPECT_EQ(whole->config->count, 2);
  EXPECT_NE(whole->config->opaque, nullptr);
}

TEST(VynConfigResponseTest, AnswersToEntries) {
  const std::string good = Len(5, Entry("rum_app_config", 3, "{\"a\":1}"));
  const std::string web = Len(5, Entry("rum_web_config", -1, ""));
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Entry_> entries;
  };
  // Cases where the answer is accepted but some entries are dropped or fields skipped. An entry is
  // kept only when it has both a type and content.
  const std::vector<Case> cases = {
      {"two entries", Answer(good + web), {{"rum_app_config", 3, "{\"a\":1}"}, {"rum_web_config", -1, ""}}},
      {"entry without content ignored", Answer(Len(5, Entry("x", 1, nullptr)) + good),
       {{"rum_app_config", 3, "{\"a\":1}"}}},
      {"content without type ignored", Answer(Len(5, Num(2, 4) + Len(3, "c")) + good),
       {{"rum_app_config", 3, "{\"a\":1}"}}},
      {"unknown fields skipped at both levels",
       Answer(Num(9, 5) + Tag(10, 1) + std::string(8, 'x') + Tag(11, 5) + "abcd" + Len(12, "zz") +
              Len(5, Len(1, "t") + Num(2, 2) + Num(9, 1) + Tag(8, 5) + "wxyz" + Len(3, "c")) + good),
       {{"t", 2, "c"}, {"rum_app_config", 3, "{\"a\":1}"}}},
      // A field starting inside the entry's stated length is read whole; the
      // next entry starts where it ended.
      {"field crossing the stated length",
       Answer(Tag(5, 2) + Varint(8) + Len(1, "abc") + Num(2, 4) + Len(3, "c") + web),
       {{"abc", 4, "c"}, {"rum_web_config", -1, ""}}},
      // Fields starting at or after the stated length belong to the next
      // level: here the content is read as an unknown top-level field.
      {"content after the stated length",
       Answer(Tag(5, 2) + Varint(6) + Len(1, "abc") + Num(2, 4) + Len(3, "c") + web),
       {{"rum_web_config", -1, ""}}},
      {"version as ten-byte varint", Answer(Len(5, Entry("v", -1, "x"))), {{"v", -1, "x"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ResponsePtr resp(vyn_config_response_new());
    ASSERT_EQ(vyn_config_parse_response(reinterpret_cast<const uint8_t*>(tc.bytes.data()), tc.bytes.size(),
                                        resp.get()),
              1);
    EXPECT_EQ(Entries(resp->config), tc.entries);
  }
}

TEST(VynConfigResponseTest, OtherFields) {
  // The status code 0x100000007 does not fit 32 bits, which shows the parser keeps only its low 32
  // bits.
  std::string bytes = Len(1, "rid") + Len(2, Num(1, 0x100000007LL) + Len(2, "fine")) + Num(3, 42) + Num(7, 9) +
                      Len(8, Opaque(11, -1, "192.0.2.7"));
  ResponsePtr resp(vyn_config_response_new());
  ASSERT_EQ(vyn_config_parse_response(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), resp.get()), 1);
  EXPECT_STREQ(resp->text, "rid");
  EXPECT_EQ(resp->status_code, 7);  // low 32 bits
  EXPECT_STREQ(resp->status_text, "fine");
  EXPECT_EQ(resp->number, 42);
  EXPECT_EQ(resp->config->flag, 9);
  ASSERT_NE(resp->config->opaque, nullptr);
  EXPECT_EQ(resp->config->opaque->first, 11);
  EXPECT_EQ(resp->config->opaque->second, -1);
  EXPECT_STREQ(resp->config->opaque->text, "192.0.2.7");
  EXPECT_EQ(resp->config->count, 0);

  // Without an opaque the set keeps none.
  ResponsePtr plain(vyn_config_response_new());
  std::string no_opaque = Answer("");
  ASSERT_EQ(vyn_config_parse_response(reinterpret_cast<const uint8_t*>(no_opaque.data()), no_opaque.size(),
                                      plain.get()),
            1);
  EXPECT_EQ(plain->config->opaque, nullptr);
  // An answer without field 3 leaves number at -1.
  EXPECT_EQ(plain->number, -1);
}

TEST(VynConfigModelTest, PackAndParseRoundTrip) {
  SetPtr set(vyn_config_base_new());
  EXPECT_EQ(vyn_config_base_add_config_info(set.get(), "rum_app_config", 12, "{\"enable\":true}"), 0);
  // A version of 2^40 checks that versions wider than 32 bits round-trip.
  EXPECT_EQ(vyn_config_base_add_config_info(set.get(), "rum_web_config", 1LL << 40, "{}"), 0);
  vyn_config_opaque* opaque = vyn_config_opaque_new(-1, 77);
  opaque->text = strdup("198.51.100.4");
  vyn_config_base_set_opaque(set.get(), opaque);
  vyn_config_opaque_free(opaque);

  std::vector<uint8_t> buf(102400);
  size_t n = vyn_config_pack_config_model(set.get(), buf.data(), buf.size());
  std::string bytes(reinterpret_cast<const char*>(buf.data()), n);
  EXPECT_EQ(Hex(bytes), Hex(Len(5, Entry("rum_app_config", 12, "{\"enable\":true}")) +
                            Len(5, Entry("rum_web_config", 1LL << 40, "{}")) +
                            Len(8, Opaque(-1, 77, "198.51.100.4"))));

  SetPtr back(vyn_config_base_new());
  ASSERT_EQ(vyn_config_parse_config_model(buf.data(), n, back.get()), 1);
  EXPECT_EQ(Entries(back.get()), Entries(set.get()));
  ASSERT_NE(back->opaque, nullptr);
  EXPECT_EQ(back->opaque->first, -1);
  EXPECT_EQ(back->opaque->second, 77);
  EXPECT_STREQ(back->opaque->text, "198.51.100.4");

  // Every truncation parses without reading past the end and keeps only
  // whole entries.
  for (size_t cut = 1; cut < n; ++cut) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> part(buf.begin(), buf.begin() + cut);
    SetPtr s(vyn_config_base_new());
    const int parsed = vyn_config_parse_config_model(part.data(), part.size(), s.get());
    EXPECT_LE(s->count, 2);
    // "Nothing read" and "some entry read" are told apart.
    EXPECT_EQ(parsed != 0, s->count > 0 || s->opaque != nullptr);
    for (int32_t i = 0; i < s->count; ++i) EXPECT_STREQ(s->configs[i]->content, set->configs[i]->content);
  }
  uint8_t tiny[4];
  // A buffer too small for the set makes the packer return 0.
  EXPECT_EQ(vyn_config_pack_config_model(set.get(), tiny, sizeof tiny), 0u);
}

TEST(VynConfigModelTest, CacheBytesThatAreNotACache) {
  // Refused inputs: a leading varint field, arbitrary text, and an entry claiming 50 bytes with
  // only 5 present. Each must leave the set with no entries.
  const std::string cases[] = {std::string("\x08\x01", 2), std::string("garbage"),
                               Tag(5, 2) + Varint(50) + "short"};
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(Hex(bytes));
    SetPtr s(vyn_config_base_new());
    EXPECT_EQ(vyn_config_parse_config_model(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), s.get()),
              0);
    EXPECT_EQ(s->count, 0);
  }
  SetPtr s(vyn_config_base_new());
  EXPECT_EQ(vyn_config_parse_config_model(nullptr, 0, s.get()), 0);
}

TEST(VynProtoReadTest, VarintsAndTexts) {
  uint64_t v = 0;
  std::string ten = std::string(9, '\xff') + "\x01";
  // The reader returns the number of bytes consumed. Ten bytes is the longest accepted varint, and
  // it yields UINT64_MAX. An eleventh byte, or input that ends on a continuation bit, returns 0.
  EXPECT_EQ(vyn_proto__read_uint64_from_buf(reinterpret_cast<const uint8_t*>(ten.data()), ten.size(), &v), 10u);
  EXPECT_EQ(v, UINT64_MAX);
  std::string eleven = std::string(10, '\xff') + "\x01";
  EXPECT_EQ(vyn_proto__read_uint64_from_buf(reinterpret_cast<const uint8_t*>(eleven.data()), eleven.size(), &v), 0u);
  std::string open = "\xff\xff";
  EXPECT_EQ(vyn_proto__read_uint64_from_buf(reinterpret_cast<const uint8_t*>(open.data()), open.size(), &v), 0u);

  char* text = nullptr;
  std::string t = "\x03" "abcdef";
  // Consumes 4 bytes: the length byte plus three text bytes, copied into a heap string the caller
  // frees. With only 3 bytes present the text is cut off, so 0 is returned and text stays null.
  EXPECT_EQ(vyn_proto__read_char_from_buf(reinterpret_cast<const uint8_t*>(t.data()), t.size(), &text), 4u);
  EXPECT_STREQ(text, "abc");
  free(text);
  EXPECT_EQ(vyn_proto__read_char_from_buf(reinterpret_cast<const uint8_t*>(t.data()), 3, &text), 0u);
  EXPECT_EQ(text, nullptr);
  // 2^32 + 3 is not read as 3.
  std::string wide = Varint((1ULL << 32) + 3) + "abcdef";
  EXPECT_EQ(vyn_proto__read_char_from_buf(reinterpret_cast<const uint8_t*>(wide.data()), wide.size(), &text), 0u);
  EXPECT_EQ(text, nullptr);
}

TEST(VynConfigBaseTest, AddFindRemoveCopy) {
  SetPtr set(vyn_config_base_new());
  // Adding with a null type fails with -1 and leaves the set unchanged.
  EXPECT_EQ(vyn_config_base_add_config_info(set.get(), nullptr, 1, "x"), -1);
  for (int i = 0; i < 9; ++i) {
    std::string type = "t" + std::to_string(i);
    EXPECT_EQ(vyn_config_base_add_config_info(set.get(), type.c_str(), i, nullptr), 0);
  }
  EXPECT_EQ(set->count, 9);
  EXPECT_EQ(set->capacity, 12);  // steps of four
  EXPECT_EQ(vyn_config_base_find(set.get(), "t3"), 3);
  // Removal moves the last entry into the freed slot, so entry order is not kept after a removal.
  vyn_config_base_remove_at(set.get(), 3);
  EXPECT_EQ(set->count, 8);
  EXPECT_STREQ(set->configs[3]->type, "t8");  // the last one moved in
  EXPECT_EQ(vyn_config_base_find(set.get(), "t3"), -1);
  SetPtr copy(vyn_config_base_copy(set.get()));
  EXPECT_EQ(Entries(copy.get()), Entries(set.get()));
  // The copy holds distinct entry objects with equal fields, so freeing either set leaves the
  // other's entries alone.
  EXPECT_NE(copy->configs[0], set->configs[0]);
  // Creating an attribute with a null value returns null.
  EXPECT_EQ(vyn_config_attribute_new("a", nullptr), nullptr);
}

}  // namespace
