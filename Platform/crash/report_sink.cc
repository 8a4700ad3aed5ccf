/*
 * Builds a report as a plat::Value tree from ReportSink calls. Each open container waits on a
 * stack with its key until its End call, then joins its parent, or becomes the root when the stack
 * is empty. Calls that break the key rules or close the wrong kind of container set failed_.
 */
#include "Platform/crash/report_sink.h"

#include <string_view>
#include <utility>

namespace tarvo::plat::crash {

// At the top level, a key or a second value marks the writer failed, though the value still
// replaces the root. In an object, a keyless value is dropped; in an array, the key is ignored.
void ValueReportWriter::Put(const char* key, plat::Value value) {
  if (open_.empty()) {
    if (key != nullptr || !root_.is_null()) failed_ = true;  // one top-level value, without a key
    root_ = std::move(value);
    return;
  }
  plat::Value& parent = open_.back().value;
  if (parent.is_object()) {
    if (key == nullptr) {
      failed_ = true;
      return;
    }
    parent.Set(key, std::move(value));
  } else {
    parent.Push(std::move(value));
  }
}

void ValueReportWriter::BeginObject(const char* key) {
  open_.push_back({key != nullptr ? key : "", plat::Value::MakeObject()});
  // The container is pushed even when keyless under an object, so its End call still pairs with
  // it.
  if (key == nullptr && open_.size() > 1 && open_[open_.size() - 2].value.is_object()) failed_ = true;
}

void ValueReportWriter::BeginArray(const char* key) {
  open_.push_back({key != nullptr ? key : "", plat::Value::MakeArray()});
  if (key == nullptr && open_.size() > 1 && open_[open_.size() - 2].value.is_object()) failed_ = true;
}

void ValueReportWriter::Close(bool object) {
  // Nothing is popped on a mismatch, so the open container stays for a matching End call.
  if (open_.empty() || open_.back().value.is_object() != object) {
    failed_ = true;
    return;
  }
  Open done = std::move(open_.back());
  open_.pop_back();
  const bool keyed = !open_.empty() && open_.back().value.is_object();
  Put(keyed ? done.key.c_str() : nullptr, std::move(done.value));
}

void ValueReportWriter::EndObject() { Close(true); }

void ValueReportWriter::EndArray() { Close(false); }

void ValueReportWriter::String(const char* key, const char* value) {
  Put(key, value != nullptr ? plat::Value(value) : plat::Value());
}

void ValueReportWriter::Int(const char* key, int64_t value) { Put(key, plat::Value(value)); }

// The cast keeps the bits: 2^64 - 1 is stored as -1.
void ValueReportWriter::Uint(const char* key, uint64_t value) { Put(key, plat::Value(static_cast<int64_t>(value))); }

void ValueReportWriter::Bool(const char* key, bool value) { Put(key, plat::Value(value)); }

void ValueReportWriter::Double(const char* key, double value) { Put(key, plat::Value(value)); }

void ValueReportWriter::Raw(const char* key, const char* json, size_t len) {
  const std::string_view text(json != nullptr ? json : "", json != nullptr ? len : 0);
  std::optional<plat::Value> parsed = plat::Value::ParseJson(text);
  Put(key, parsed ? std::move(*parsed) : plat::Value(std::string(text)));
}

}  // namespace tarvo::plat::crash
