/*
 * Builds and parses session ids whose last hyphen-separated part carries the sampling decision. A
 * new id is a fresh UUID plus "-01" or "-00" from one sampler draw, and parsing reads the decision
 * back from the text alone.
 */
#include "core/session/TVKSessionId.h"

#include <vector>

#include "core/utils/TVKTypes.h"
#include "core/utils/TVKUUID.h"

TVKSessionId TVKSessionId::idWithSampling(std::optional<double> sampling) {
  return idWithSampling(sampling, &TVKSampler::draw);
}

TVKSessionId TVKSessionId::idWithSampling(std::optional<double> sampling, const TVKSampler::Draw& draw) {
  const bool sampled = TVKSampler::sampled(sampling.value_or(100.0), draw);
  return TVKSessionId(sampled, TVKUUID::uuid() + (sampled ? "-01" : "-00"));
}

TVKSessionId TVKSessionId::idWithSessionId(const TVKOptionalString& session_id) {
  if (!session_id) return TVKSessionId(false, std::nullopt);
  // Split at every "-", keeping empty parts ("a--b" has three parts).
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dash = session_id->find('-', start);
    if (dash == std::string::npos) {
      parts.push_back(session_id->substr(start));
      break;
    }
    parts.push_back(session_id->substr(start, dash - start));
    start = dash + 1;
  }
  // A UUID has five parts, plus the suffix makes six. An id ending "-01" with one extra hyphen has
  // seven parts and is not sampled.
  const bool sampled = parts.size() == 6 && parts.back() == "01";
  return TVKSessionId(sampled, session_id);
}
