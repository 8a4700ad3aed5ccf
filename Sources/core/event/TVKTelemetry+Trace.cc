// The hub's trace-header injection for outgoing requests.
#include "core/event/TVKTelemetry.h"

#include "core/utils/TVKTypes.h"

bool TVKTelemetry::injectTraceHeader(const TVKOptionalString& url,
                                     const std::vector<TVKTracingRuleHeaders>& tracing_rules,
                                     const std::shared_ptr<VynEvent>& event,
                                     const HeaderOperation& operation) const {
  if (tracing_rules.empty() || !event || !url) return false;
  TVKTraceProtocols protocols;
  for (const TVKTracingRuleHeaders& rule : tracing_rules) {
    if (rule.enable) protocols.add(rule.protocols);
  }
  TVKTraceHeaders headers;
  TVKWriteTraceHeaders(event->traceId(), event->spanId(), *url, protocols, headers);
  if (!operation) return true;
  TVKHeaderMap carrier;
  if (!headers.sw8.empty()) carrier.emplace("sw8", std::move(headers.sw8));
  if (!headers.traceparent.empty()) carrier.emplace("traceparent", std::move(headers.traceparent));
  operation(carrier);
  return true;
}
