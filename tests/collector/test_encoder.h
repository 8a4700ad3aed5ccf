// A tiny encoder of the upload and configuration messages, written for the
// tests from the wire format, so the collector's decoders are checked
// against bytes made independently of them.
#pragma once

#include <lz4.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace collector_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline void Varint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

inline std::string Field(uint8_t tag, const std::string& bytes) {
  std::string out(1, static_cast<char>(tag));
  Varint(bytes.size(), &out);
  return out + bytes;
}

// One Log entry (tag and length included) with the time in five bytes.
inline std::string EncodeLog(uint32_t time, const Pairs& contents) {
  std::string body = "\x08";
  body.push_back(static_cast<char>(time | 0x80));
  body.push_back(static_cast<char>((time >> 7) | 0x80));
  body.push_back(static_cast<char>((time >> 14) | 0x80));
  body.push_back(static_cast<char>((time >> 21) | 0x80));
  body.push_back(static_cast<char>(time >> 28));
  for (const auto& [k, v] : contents) body += Field(0x12, Field(0x0A, k) + Field(0x12, v));
  return Field(0x0A, body);
}

struct Group {
  std::vector<std::pair<uint32_t, Pairs>> logs;
  std::string topic;   // left out when empty
  std::string source;  // left out when empty
  Pairs tags;
};

inline std::string EncodeGroup(const Group& g) {
  std::string out;
  for (const auto& [time, contents] : g.logs) out += EncodeLog(time, contents);
  if (!g.topic.empty()) out += Field(0x1A, g.topic);
  if (!g.source.empty()) out += Field(0x22, g.source);
  for (const auto& [k, v] : g.tags) out += Field(0x32, Field(0x0A, k) + Field(0x12, v));
  return out;
}

inline std::string Lz4(const std::string& raw) {
  std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
  int n = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()),
                               static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

inline std::string MinusOne() { return std::string(9, '\xFF') + "\x01"; }

// The first configuration request of an agent with instance id "dev1",
// agent type "rum_app_sdk", workspace w1, service s1, the two usual types
// and no cached configuration (143 bytes).
inline std::string FirstConfigRequest() {
  std::string out = std::string("\x10\x01\x18\x02", 4);
  out += "\x22\x04" "dev1";
  out += "\x2A\x0B" "rum_app_sdk";
  out += "\x32\x22";
  out += std::string("\xA2\x06\x0F\x0A\x09", 5) + "workspace" + "\x12\x02" + "w1";
  out += std::string("\xA2\x06\x0D\x0A\x07", 5) + "service" + "\x12\x02" + "s1";
  for (const char* type : {"rum_app_config", "rum_web_config"}) {
    out += std::string("\x5A\x1B\x0A\x0E", 4) + type + "\x10" + MinusOne();
  }
  out += std::string("\x68\x01", 2);
  out += std::string("\x72\x16\x18", 3) + MinusOne() + "\x20" + MinusOne();
  return out;
}

// A request holding the given versions of the types, with an opaque.
inline std::string ConfigRequestHolding(const std::vector<std::pair<std::string, int64_t>>& held,
                                        uint64_t sequence) {
  std::string out = "\x10";
  Varint(sequence, &out);
  out += std::string("\x18\x02", 2);
  out += Field(0x22, "dev1") + Field(0x2A, "rum_app_sdk");
  out += Field(0x32, "");
  for (const auto& [type, version] : held) {
    std::string entry = Field(0x0A, type) + "\x10";
    Varint(static_cast<uint64_t>(version), &entry);
    out += Field(0x5A, entry);
  }
  out += std::string("\x68\x01", 2);
  std::string opaque = "\x18";
  Varint(4, &opaque);
  opaque += "\x20";
  Varint(1700000000, &opaque);
  out += Field(0x72, opaque);
  return out;
}

}  // namespace collector_test
