// TVKNetworkState: one reading of how the device is connected.
// A plain value; copy it freely.
#pragma once

#include <cstdint>
#include <string>

// A value holding one connection reading: a connected flag, a type name, a type number and a radio
// subtype, with plain getters and setters. A default state is not connected, has type "unknown",
// number 4 and an empty subtype. state() returns that default, and stateForTest sets all four at
// once.
class TVKNetworkState {
 public:
  static TVKNetworkState state() { return TVKNetworkState(); }
  static TVKNetworkState stateForTest(bool connected, const std::string& type, int32_t typeInt,
                                      const std::string& subType) {
    TVKNetworkState s;
    s.connected_ = connected;
    s.type_ = type;
    s.type_int_ = typeInt;
    s.sub_type_ = subType;
    return s;
  }

  bool connected() const { return connected_; }
  int32_t typeInt() const { return type_int_; }
  const std::string& type() const { return type_; }
  const std::string& subType() const { return sub_type_; }

  void setConnected(bool v) { connected_ = v; }
  void setTypeInt(int32_t v) { type_int_ = v; }
  void setType(const std::string& v) { type_ = v; }
  void setSubType(const std::string& v) { sub_type_ = v; }

 private:
  bool connected_ = false;
  int32_t type_int_ = 4;
  std::string type_ = "unknown";
  std::string sub_type_;
};
