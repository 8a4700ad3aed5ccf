// TVKSessionId is a session id with its sampling decision written into it:
// a lower-case UUID (8-4-4-4-12 hexadecimal digits), a hyphen, and "01" when
// the session is sampled or "00" when not. Every consumer decides from the
// id alone, so parsing an id back answers the same decision.
//
// Thread safety: a plain immutable value.
#pragma once

#include <optional>
#include <string>

#include "core/session/TVKSampler.h"
#include "core/utils/TVKTypes.h"

class TVKSessionId {
 public:
  // A new id with a fresh draw; a missing percentage counts as 100.
  static TVKSessionId idWithSampling(std::optional<double> sampling);
  static TVKSessionId idWithSampling(std::optional<double> sampling, const TVKSampler::Draw& draw);
  // Parses an existing id: sampled exactly when splitting it at every "-"
  // gives six parts and the last is "01". Anything else, also nullopt, is
  // not sampled.
  static TVKSessionId idWithSessionId(const TVKOptionalString& session_id);

  bool sampled() const { return sampled_; }
  // nullopt only for an id parsed from nullopt.
  const TVKOptionalString& sessionId() const { return session_id_; }

 private:
  TVKSessionId(bool sampled, TVKOptionalString session_id)
      : sampled_(sampled), session_id_(std::move(session_id)) {}

  bool sampled_ = false;
  TVKOptionalString session_id_;
};
