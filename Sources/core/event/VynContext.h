// VynContext is the parent context of an event: a trace id and a span id.
// An event started with a parent context inherits its trace id.
// Thread safety: an immutable value.
#pragma once

#include <string>
#include <utility>

class VynContext {
 public:
  VynContext(std::string trace_id, std::string span_id)
      : trace_id_(std::move(trace_id)), span_id_(std::move(span_id)) {}
  static VynContext create(std::string trace_id, std::string span_id) {
    return VynContext(std::move(trace_id), std::move(span_id));
  }

  const std::string& traceId() const { return trace_id_; }
  const std::string& spanId() const { return span_id_; }

 private:
  std::string trace_id_;
  std::string span_id_;
};
