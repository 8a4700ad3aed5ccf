// The event-attribute key table: every attribute key, event-type value and
// shared marker string of the agent, defined once and referenced by name.
// The texts are the agent's vocabulary on the wire (the keys of the exported
// event dictionary) and must stay exactly as they are, odd spellings
// included: constant names such as kTKVAppScene and kTVKNetworkReponseSize
// and the text "longTask" are part of the published interface.
//
// Thread safety: the strings are immutable. TVK_MAX_VALUE_LEN_IN_EVENT is an
// atomic a host may change at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

// Whether two attribute keys are equal. Fast for the common cases: keys
// from this table are often the same object, and keys that differ mostly
// differ in their first character.
inline bool TVKSameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a.data() == b.data() || a.empty() ||
          (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// The session renewal interval, in seconds.
extern const int64_t kTVKSessionUpdateInterval;
// The largest total length, in characters, of the thread-stack text that the
// report pipeline puts into one event (initially 1024000).
extern std::atomic<int64_t> TVK_MAX_VALUE_LEN_IN_EVENT;

// Event envelope: on every exported event. "event_type" is set by the recording service, "times"
// by the hub (1 when absent), "event_id" and "timestamp" by the processor.
extern const char kTVKEventType[];
extern const char kTVKEventId[];
extern const char kTVKEventTimestamp[];
extern const char kTVKEventTimes[];

// Event types: the values of "event_type".
extern const char kTVKEventTypeSession[];
extern const char kTVKEventTypeView[];
extern const char kTVKEventTypeResource[];
extern const char kTVKEventTypeAction[];
extern const char kTVKEventTypeException[];
extern const char kTVKEventTypeLongTask[];
extern const char kTVKEventTypeCustom[];
extern const char kTVKEventTypeAppState[];

// Resource attributes: application, operating system, device, agent version and tenant, filled on
// every event from the hub's resource ("app.id", "app.name" and "app.scene" are never filled).
extern const char kTVKSDKVersion[];
extern const char kTVKAppId[];
extern const char kTVKAppName[];
extern const char kTVKAppVersion[];
extern const char kTVKAppChannel[];
extern const char kTVKAppType[];
extern const char kTVKAppPackage[];
extern const char kTVKAppFramework[];
extern const char kTVKEnv[];
extern const char kTKVAppScene[];
extern const char kTVKOSType[];
extern const char kTVKOSVersion[];
extern const char kTVKOSContainer[];
extern const char kTVKOSContainerVersion[];
extern const char kTVKOSUserAgent[];
extern const char kTVKDeviceId[];
extern const char kTVKDeviceBrand[];
extern const char kTVKDeviceModel[];
extern const char kTVKDeviceName[];
extern const char kTVKDeviceResolution[];
extern const char kTVKDeviceType[];
extern const char kTVKWorkspace[];
extern const char kTVKServiceId[];

// Common context attributes: filled by the hub on every event and stamped into crash reports.
extern const char kTVKNetModel[];
extern const char kTVKNetIp[];
extern const char kTVKExtraInfo[];
extern const char kTVKUserId[];
extern const char kTVKUserName[];
extern const char kTVKUserTags[];
extern const char kTVKSessionId[];
extern const char kTVKScreenId[];
extern const char kTVKScreenName[];

// View events ("view").
extern const char kTVKScreenLoadType[];
extern const char kTVKScreenType[];
extern const char kTVKScreenViewType[];
extern const char kTVKScreenLastURL[];
extern const char kTVKScreenURL[];
extern const char kTVKScreenTypeH5[];
extern const char kTVKScreenTimingData[];
extern const char kTVKScreenSnapshots[];
extern const char kTVKScreenTimes[];
extern const char kTVKScreenDuration[];
extern const char kTVKScreenContentfulPaintLargest[];
extern const char kTVKScreenFirstInputDelay[];
extern const char kTVKScreenFirstInputTime[];
extern const char kTVKScreenCLS[];
extern const char kTVKScreenPaintFirst[];
extern const char kTVKScreenContentfulPaintFirst[];
extern const char kTVKScreenDomInteractive[];
extern const char kTVKScreenDomContentLoad[];
extern const char kTVKScreenDomDuration[];
extern const char kTVKScreenLoadDuration[];

// Action events ("action").
extern const char kTVKActionType[];
extern const char kTVKActionName[];
extern const char kTVKActionXPath[];
extern const char kTVKActionSnapshots[];
extern const char kTVKActionInfo[];
extern const char kTVKActionDuration[];

// Network resource events ("resource").
extern const char kTVKNetworkResourceType[];
extern const char kTVKNetworkRequestMethod[];
extern const char kTVKNetworkStatusCode[];
extern const char kTVKNetworkErrorType[];
extern const char kTVKNetworkUrlFull[];
extern const char kTVKNetworkUrlPath[];
extern const char kTVKNetworkTraceId[];
extern const char kTVKNetworkTraceData[];
extern const char kTVKNetworkProviderName[];
extern const char kTVKNetworkUrlHost[];
extern const char kTVKNetworkSuccess[];
extern const char kTVKNetworkRequestDuration[];
extern const char kTVKNetworkReponseSize[];
extern const char kTVKNetworkConnectDuration[];
extern const char kTVKNetworkTLSHandshakeDuration[];
extern const char kTVKNetworkDnsLookupDuration[];
extern const char kTVKNetworkRedirectDuration[];
extern const char kTVKNetworkResponseFirstByteDuration[];
extern const char kTVKNetworkResponseDuration[];
extern const char kTVKNetworkTimingData[];
extern const char kTVKNetworkTimes[];

// Exception events ("exception"); "crash" and "custom" are the exception category values.
extern const char kTVKExceptionSource[];
extern const char kTVKExceptionFile[];
extern const char kTVKExceptionType[];
extern const char kTVKExceptionName[];
extern const char kTVKExceptionMessage[];
extern const char kTVKExceptionStacktrace[];
extern const char kTVKExceptionCausedBy[];
extern const char kTVKExceptionLine[];
extern const char kTVKExceptionColumn[];
extern const char kTVKExceptionThreadId[];
extern const char kTVKExceptionBinaryImages[];
extern const char kTVKExceptionSnapshots[];
extern const char kTVKExceptionCategoryTypeCrash[];
extern const char kTVKExceptionCategoryTypeCustom[];
extern const char kTVKExceptionSubType[];
extern const char kTVKExceptionTimes[];

// Long-task events ("longTask").
extern const char kTVKLongTaskSource[];
extern const char kTVKLongTaskType[];
extern const char kTVKLongTaskMessage[];
extern const char kTVKLongTaskCausedBy[];
extern const char kTVKLongTaskStackTrace[];
extern const char kTVKLongTaskBinaryImages[];
extern const char kTVKLongTaskSnapShots[];

// Long-task type values (for "longtask.type").
extern const char kTVKLongTaskType_MainThread[];
extern const char kTVKLongTaskType_FPS[];
extern const char kTVKLongTaskType_BackgroundMainThread[];
extern const char kTVKLongTaskType_CPU[];
extern const char kTVKLongTaskType_Launch[];
extern const char kTVKLongTaskType_ThreadTooMuch[];
extern const char kTVKLongTaskType_DiskIO[];
extern const char kTVKLongTaskType_PowerConsume[];

// Custom events, logs and metrics ("custom").
extern const char kTVKCustomType[];
extern const char kTVKCustomGroup[];
extern const char kTVKCustomName[];
extern const char kTVKCustomParentType[];
extern const char kTVKCustomLogLevel[];
extern const char kTVKCustomLogInfo[];
extern const char kTVKCustomSnapshots[];
extern const char kTVKCustomValue[];
extern const char kTVKCustomExtraInfo[];

// Application-state and launch events ("application").
extern const char kTVKApplicationState[];
extern const char kTVKApplicationDuration[];

// Session-id suffixes: sampled and not sampled.
extern const char kTVKSessionIdSampled[];
extern const char kTVKSessionIdNotSampled[];

// Resource type values (for "resource.type").
extern const char TVK_RESOURCE_TYPE_API[];
extern const char TVK_RESOURCE_TYPE_CSS[];
extern const char TVK_RESOURCE_TYPE_JAVASCRIPT[];
extern const char TVK_RESOURCE_TYPE_MEDIA[];
extern const char TVK_RESOURCE_TYPE_XHR[];
extern const char TVK_RESOURCE_TYPE_IMAGE[];
extern const char TVK_RESOURCE_TYPE_navigation[];

// Crash-report keys: the custom error-dump key, report layout keys and the keys of the crash-
// report stamp.
extern const char kTVKCustomErrorDumpKey[];
extern const char kTVKCrashReportKeyDebug[];
extern const char kTVKCrashReportKeySystem[];
extern const char kTVKCrashReportKeyReport[];
extern const char kTVKCrashReportKeyCrash[];
extern const char kTVKCrashReportKeyBinaryImages[];
extern const char kTVKCrashReportKeyProcess[];
extern const char kTVKCrashReportKeyUser[];
extern const char kTVKCrashReportKeyCrash_Error[];
extern const char kTVKCrashReportKeyCrash_Error_Type[];
extern const char kTVKCrashReportKeyCrash_Error_Reason[];
extern const char kTVKCrashReportKeyBinaryImages_ImageAddress[];
extern const char kTVKCrashUserCrashTime[];
extern const char kTVKCrashUserTraceId[];
extern const char kTVKCrashUserSpanId[];

// Associated-object and property keys, and the date tags.
extern const char TVK_UX_ACTION_INDEXPATH[];
extern const char TVK_RESOURCE_NETWORK_SPAN[];
extern const char TVK_RESOURCE_NETWORK_MODEL[];
extern const char kTVK_CAPTURE_URLCONNECTION_REQUEST[];
extern const char kTVK_CAPTURE_URLCONNECTION_RESPONSE[];
extern const char TVK_UX_SPANS_IN_EXECUTION[];
extern const char TVK_UX_VIEW_SPAN_BUILDER[];
extern const char TVK_UX_VIEW_SCREEN_ID[];
extern const char TVK_UX_VIEW_SPAN[];
extern const char TVK_UX_VIEW_METRICS[];
extern const char TVK_VIEW_FLUTTER_TIME[];
extern const char TVK_WKWEBVIEW_MESSAGE_HANDLER_KEY[];
extern const char TVK_OPERATIONS_IN_EXECUTION[];
extern const char TVK_NSDATE_SYNCHRONIZED_KEY[];
extern const char TVK_NSDATE_UPTIME_KEY[];

// Agent constants.
extern const char TVK_SDK_VERSION[];
extern const char TVK_PROTOCOL_VERSION[];
extern const char TVK_HTTP_CONFIG_PATH[];
extern const char TVK_HTTP_UPLOAD_PATH[];
extern const char TVK_CONFIG_AGENT_TYPE[];
extern const char TVK_CONFIG_APP[];
extern const char TVK_CONFIG_WEB[];
