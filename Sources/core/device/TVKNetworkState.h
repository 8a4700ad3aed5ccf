// TVKNetworkState: one reading of how the device is connected.
// A plain value; copy it freely.
#pragma once

#include <cstdint>
#include <string>

class TVKNetworkState {
 public:
  static TVKNetworkState state() { return TVKNetworkState(); }
  static TVKNetworkState stateForTest(bool connected, const std::string& type, int32_t typeInt,
                                      const std::string& subType) {
    TVKNetworkState s;
    s.connected_ = connected;
    s.type_ = type;
    s.typeInt_ = typeInt;
    s.subType_ = subType;
    return s;
  }

  bool connected() const { return connected_; }
  int32_t typeInt() const { return typeInt_; }
  const std::string& type() const { return type_; }
  const std::string& subType() const { return subType_; }

  void setConnected(bool v) { connected_ = v; }
  void setTypeInt(int32_t v) { typeInt_ = v; }
  void setType(const std::string& v) { type_ = v; }
  void setSubType(const std::string& v) { subType_ = v; }

 private:
  bool connected_ = false;
  int32_t typeInt_ = 4;
  std::string type_ = "unknown";
  std::string subType_;
};
