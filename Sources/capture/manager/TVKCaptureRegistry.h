// The registry of capture services, held by the settings (TVKOptions): one
// instance of each built-in service, keyed by capture name.
//
// Thread safety: registration happens during start, on the main thread;
// reads answer copies and may come from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>

class TVKOptions;
class TVKTelemetry;
class TVKCaptureBase;

using TVKCaptureServiceMap = std::map<std::string, std::shared_ptr<TVKCaptureBase>>;

// The registry (empty before the first registration).
TVKCaptureServiceMap tvk_getCaptureServices(TVKOptions& options);
// Registers `service` under its capture name; a second service with the same
// name is refused with a warning and the first is kept.
void tvk_addCaptureService(TVKOptions& options, const std::shared_ptr<TVKCaptureBase>& service);
// Creates every built-in service, in their fixed order, with these options
// and this hub, and registers each.
void tvk_addCaptureServiceAutomatic(const std::shared_ptr<TVKOptions>& options,
                                    const std::shared_ptr<TVKTelemetry>& otel);
