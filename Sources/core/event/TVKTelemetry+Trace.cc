// The hub's trace-header injection for outgoing requests.
#include <set>

#include "core/event/TVKTelemetry.h"

#include "core/utils/TVKTypes.h"

bool TVKTelemetry::injectTraceHeader(const TVKOptionalString& url,
                                     const std::vector<TVKTracingRuleHeaders>& tracing_rules,
                                     const std::shared_ptr<VynEvent>& event,
                                     const HeaderOperation& operation) const {
  if (tracing_rules.empty() || !event || !url) return false;
  // A set, so a protocol listed by several enabled rules is injected once, and the protocols are
  // visited in sorted order.
  std::set<std::string> protocols;
  for (const TVKTracingRuleHeaders& rule : tracing_rules) {
    if (!rule.enable) continue;
    protocols.insert(rule.protocols.begin(), rule.protocols.end());
  }
  const VynContext context(event->traceId(), event->spanId());
  TVKHeaderMap carrier;
  // The setter overwrites an existing key, so a later protocol that writes the same header
  // replaces the earlier value.
  const TVKTextMapSetter setter = [](TVKHeaderMap& c, const std::string& key,
                                     const std::string& value) { c[key] = value; };
  // Names other than "w3c", "tracecontext" and "sw8" write nothing.
  for (const std::string& protocol : protocols) {
    // "tracecontext" is the W3C trace context's own name, the configuration's
    // default protocol and the page agent's name for it.
    if (protocol == "w3c" || protocol == "tracecontext") {
      TVKW3CTextMapPropagator::propagator()->inject(&context, carrier, setter);
    } else if (protocol == "sw8") {
      TVKSkywalkingV3TextMapPropagator::propagator(url)->inject(&context, carrier, setter);
    }
  }
  // The operation runs and true is answered even when no rule is enabled and the carrier stays
  // empty.
  if (operation) operation(carrier);
  return true;
}
