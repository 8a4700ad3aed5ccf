// The page configuration a web page receives (window.__webview_rum and the
// "data" of "getConfig" and "updateConfig" replies), made from the agent's
// remote configuration.
//
// Thread safety: pure functions of immutable configurations.
#pragma once

#include <memory>
#include <string>

#include "Platform/foundation/value.h"
#include "core/utils/TVKTypes.h"

class TVKRemoteConfig;
class TVKModuleConfig;

// The placeholder endpoint a page is given.
extern const char kTVKWebConfigEndpoint[];

// toWebConfig: the page configuration object of `config` (null: none made).
plat::Value TVKToWebConfig(const TVKRemoteConfig* config);
// readSpaMode: the module's spaMode text, "0" turned into "false".
TVKOptionalString TVKReadSpaMode(const TVKModuleConfig& module);
// The default page configuration's JSON text (collectors as the text "true").
std::string TVKDefaultWebConfigText();
