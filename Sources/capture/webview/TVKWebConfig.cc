/*
 * Builds the configuration handed to a web page from the agent's remote configuration.
 * TVKToWebConfig starts from fixed defaults, then adds tracing from the app configuration's
 * qualifying rules. It then sets collectors and spaMode from the web configuration document, or,
 * when there is none, takes spaMode from the app's "routechange" collector.
 * TVKDefaultWebConfigText gives the same defaults as JSON text, with no remote configuration.
 */
#include "capture/webview/TVKWebConfig.h"

#include "core/config/TVKModuleConfig.h"
#include "core/config/TVKRemoteConfig.h"
#include "core/config/TVKTracingConfig.h"
#include "core/config/TVKVynConfig.h"

const char kTVKWebConfigEndpoint[] = "http://127.0.0.1?version=ios";

namespace {

// Each of these starts as true; a web collector of the same name overwrites its value, and any
// other name is added.
const char* const kDefaultCollectors[] = {"perf", "webVitals", "api", "staticResource", "consoleError", "jsError",
                                          "action"};

plat::Value DefaultCollectors() {
  plat::Value c = plat::Value::MakeObject();
  for (const char* name : kDefaultCollectors) c.Set(name, true);
  return c;
}

// Rules missing any of these are skipped rather than exported partly filled.
bool Qualifies(const TVKTracingRule& rule) {
  return rule.isEnabled() && rule.sampling().has_value() && !rule.match().empty() && !rule.matchExp().empty() &&
         !rule.protocols().empty();
}

}  // namespace

TVKOptionalString TVKReadSpaMode(const TVKModuleConfig& module) {
  if (!module.spaMode()) return std::nullopt;
  // For example "0" becomes "false", while "1" or "auto" pass through unchanged.
  return *module.spaMode() == "0" ? std::string("false") : *module.spaMode();
}

plat::Value TVKToWebConfig(const TVKRemoteConfig* config) {
  plat::Value web = plat::Value::MakeObject();
  web.Set("spaMode", "auto");
  web.Set("pid", "webview@ios");
  web.Set("endpoint", kTVKWebConfigEndpoint);
  auto app = config ? config->getAppConfig() : nullptr;
  // With rules present but none qualifying, "tracing" still carries enable and sample, just
  // without allowedUrls.
  if (app && app->tracing() && app->tracing()->rules() && !app->tracing()->rules()->empty()) {
    plat::Value tracing = plat::Value::MakeObject();
    tracing.Set("enable", app->tracing()->isEnabled() ? "true" : "false");
    tracing.Set("sample", 100);
    plat::Value allowed = plat::Value::MakeArray();
    for (const auto& rule : *app->tracing()->rules()) {
      if (!rule || !Qualifies(*rule)) continue;
      plat::Value types = plat::Value::MakeArray();
      // Only "w3c" is renamed; other protocol names pass through as they are.
      for (const auto& p : rule->protocols()) types.Push(p == "w3c" ? std::string("tracecontext") : p);
      allowed.Push(plat::Value::MakeObject({{"match", "https://" + rule->match()}, {"propagatorTypes", types}}));
    }
    if (!allowed.empty()) tracing.Set("allowedUrls", std::move(allowed));
    web.Set("tracing", std::move(tracing));
  }
  plat::Value collectors = DefaultCollectors();
  auto web_doc = config ? config->getWebConfig() : nullptr;
  // Once a web document exists, the app's routechange collector is ignored, even when the document
  // lists no collectors.
  if (web_doc) {
    if (web_doc->collectors() && !web_doc->collectors()->empty()) {
      for (const auto& [name, module] : *web_doc->collectors()) {
        if (!module) continue;
        if (name == "view") {
          // A "view" without spaMode leaves the mode as it is.
          if (auto mode = TVKReadSpaMode(*module)) web.Set("spaMode", *mode);
        } else {
          collectors.Set(name, module->enable());
        }
      }
    }
  } else if (app && app->collectors()) {
    auto it = app->collectors()->find("routechange");
    // An enabled routechange gives "auto", a disabled one "false"; without one, spaMode stays
    // "auto".
    if (it != app->collectors()->end() && it->second) web.Set("spaMode", it->second->enable() ? "auto" : "false");
  }
  web.Set("collectors", std::move(collectors));
  return web;
}

std::string TVKDefaultWebConfigText() {
  plat::Value c = plat::Value::MakeObject();
  // These are the text "true", unlike the boolean true that TVKToWebConfig sets.
  for (const char* name : {"perf", "jsError", "action", "api", "consoleError", "staticResource", "webVitals"})
    c.Set(name, "true");
  plat::Value web = plat::Value::MakeObject(
      {{"spaMode", "auto"}, {"collectors", c}, {"pid", "webview@ios"}, {"endpoint", kTVKWebConfigEndpoint}});
  return web.ToJson();
}
