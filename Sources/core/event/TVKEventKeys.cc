/*
 * Defines, once for the whole program, the string constants used as event attribute keys, the
 * fixed values some of those keys take, internal lookup keys, and a few tunables and version
 * strings. Attribute keys are dotted lower-case names grouped by prefix (app., os., device.,
 * view., action., resource., exception., longtask., custom., application.), while the value
 * constants next to them are plain words. Each constant is a char array with external linkage, so
 * every user refers to this single definition.
 */
#include "core/event/TVKEventKeys.h"

// A plain constant with no unit attached here; the unit is whatever the code that reads it
// applies.
const int64_t kTVKSessionUpdateInterval = 60;
// Atomic rather than const, so the limit can be changed while the agent runs and read from any
// thread without a data race; it starts at 1024000.
std::atomic<int64_t> TVK_MAX_VALUE_LEN_IN_EVENT{1024000};

// Top-level keys, without a group prefix.
const char kTVKEventType[] = "event_type";
const char kTVKEventId[] = "event_id";
const char kTVKEventTimestamp[] = "timestamp";
const char kTVKEventTimes[] = "times";

// Values rather than keys; kTVKEventTypeLongTask is camel case, unlike the longtask. key prefix
// below, and kTVKEventTypeAppState holds application.
const char kTVKEventTypeSession[] = "session";
const char kTVKEventTypeView[] = "view";
const char kTVKEventTypeResource[] = "resource";
const char kTVKEventTypeAction[] = "action";
const char kTVKEventTypeException[] = "exception";
const char kTVKEventTypeLongTask[] = "longTask";
const char kTVKEventTypeCustom[] = "custom";
const char kTVKEventTypeAppState[] = "application";

// Resource-level keys: the app., os. and device. groups plus a few ungrouped ones such as
// workspace and service_id; kTVKSDKVersion names a field, it does not hold a version.
const char kTVKSDKVersion[] = "_v";
const char kTVKAppId[] = "app.id";
const char kTVKAppName[] = "app.name";
const char kTVKAppVersion[] = "app.version";
const char kTVKAppChannel[] = "app.channel";
const char kTVKAppType[] = "app.type";
const char kTVKAppPackage[] = "app.package";
const char kTVKAppFramework[] = "app.framework";
const char kTVKEnv[] = "app.env";
const char kTKVAppScene[] = "app.scene";
const char kTVKOSType[] = "os.type";
const char kTVKOSVersion[] = "os.version";
const char kTVKOSContainer[] = "os.container";
const char kTVKOSContainerVersion[] = "os.container_version";
const char kTVKOSUserAgent[] = "os.user_agent";
const char kTVKDeviceId[] = "device.id";
const char kTVKDeviceBrand[] = "device.brand";
const char kTVKDeviceModel[] = "device.model";
const char kTVKDeviceName[] = "device.name";
const char kTVKDeviceResolution[] = "device.sr";
const char kTVKDeviceType[] = "device.type";
const char kTVKWorkspace[] = "workspace";
const char kTVKServiceId[] = "service_id";

// Keys for network, free-form properties, user, session and the current view.
const char kTVKNetModel[] = "net.model";
const char kTVKNetIp[] = "net.ip";
const char kTVKExtraInfo[] = "properties";
const char kTVKUserId[] = "user.id";
const char kTVKUserName[] = "user.name";
const char kTVKUserTags[] = "user.tags";
const char kTVKSessionId[] = "session.id";
const char kTVKScreenId[] = "view.id";
const char kTVKScreenName[] = "view.name";

// View keys; kTVKScreenTypeH5 among them is a value, not a key.
const char kTVKScreenLoadType[] = "view.loading_type";
const char kTVKScreenType[] = "view.type";
const char kTVKScreenViewType[] = "view.view_type";
const char kTVKScreenLastURL[] = "view.referrer";
const char kTVKScreenURL[] = "view.url";
const char kTVKScreenTypeH5[] = "h5";
const char kTVKScreenTimingData[] = "view.timing_data";
const char kTVKScreenSnapshots[] = "view.snapshots";
const char kTVKScreenTimes[] = "view.times";
const char kTVKScreenDuration[] = "view.time_spent";
const char kTVKScreenContentfulPaintLargest[] = "view.largest_contentful_paint";
const char kTVKScreenFirstInputDelay[] = "view.first_input_delay";
const char kTVKScreenFirstInputTime[] = "view.first_input_time";
const char kTVKScreenCLS[] = "view.cumulative_layout_shift";
const char kTVKScreenPaintFirst[] = "view.first_paint";
const char kTVKScreenContentfulPaintFirst[] = "view.first_contentful_paint";
const char kTVKScreenDomInteractive[] = "view.dom_interactive";
const char kTVKScreenDomContentLoad[] = "view.dom_content_loaded";
const char kTVKScreenDomDuration[] = "view.dom_complete";
const char kTVKScreenLoadDuration[] = "view.load_event";

// Action keys; the constant named kTVKActionXPath holds action.target_name, so its name and its
// key text differ.
const char kTVKActionType[] = "action.type";
const char kTVKActionName[] = "action.name";
const char kTVKActionXPath[] = "action.target_name";
const char kTVKActionSnapshots[] = "action.snapshots";
const char kTVKActionInfo[] = "action.method_info";
const char kTVKActionDuration[] = "action.duration";

// Resource keys; several constants are named differently from their key text (kTVKNetworkErrorType
// is resource.message, kTVKNetworkUrlPath is resource.name), so search by value when matching
// payloads.
const char kTVKNetworkResourceType[] = "resource.type";
const char kTVKNetworkRequestMethod[] = "resource.method";
const char kTVKNetworkStatusCode[] = "resource.status_code";
const char kTVKNetworkErrorType[] = "resource.message";
const char kTVKNetworkUrlFull[] = "resource.url";
const char kTVKNetworkUrlPath[] = "resource.name";
const char kTVKNetworkTraceId[] = "resource.trace_id";
const char kTVKNetworkTraceData[] = "resource.trace_data";
const char kTVKNetworkProviderName[] = "resource.provider_name";
const char kTVKNetworkUrlHost[] = "resource.domain";
const char kTVKNetworkSuccess[] = "resource.success";
const char kTVKNetworkRequestDuration[] = "resource.duration";
const char kTVKNetworkReponseSize[] = "resource.size";
const char kTVKNetworkConnectDuration[] = "resource.connect_duration";
const char kTVKNetworkTLSHandshakeDuration[] = "resource.ssl_duration";
const char kTVKNetworkDnsLookupDuration[] = "resource.dns_duration";
const char kTVKNetworkRedirectDuration[] = "resource.redirect_duration";
const char kTVKNetworkResponseFirstByteDuration[] = "resource.first_byte_duration";
const char kTVKNetworkResponseDuration[] = "resource.download_duration";
const char kTVKNetworkTimingData[] = "resource.timing_data";
const char kTVKNetworkTimes[] = "resource.times";

// Exception keys; the two CategoryType constants in this block are values (crash, custom), not
// keys.
const char kTVKExceptionSource[] = "exception.source";
const char kTVKExceptionFile[] = "exception.file";
const char kTVKExceptionType[] = "exception.type";
const char kTVKExceptionName[] = "exception.name";
const char kTVKExceptionMessage[] = "exception.message";
const char kTVKExceptionStacktrace[] = "exception.stack";
const char kTVKExceptionCausedBy[] = "exception.caused_by";
const char kTVKExceptionLine[] = "exception.line";
const char kTVKExceptionColumn[] = "exception.column";
const char kTVKExceptionThreadId[] = "exception.thread_id";
const char kTVKExceptionBinaryImages[] = "exception.binary_images";
const char kTVKExceptionSnapshots[] = "exception.snapshots";
const char kTVKExceptionCategoryTypeCrash[] = "crash";
const char kTVKExceptionCategoryTypeCustom[] = "custom";
const char kTVKExceptionSubType[] = "exception.subtype";
const char kTVKExceptionTimes[] = "exception.times";

// Long task keys use the lower-case longtask. prefix.
const char kTVKLongTaskSource[] = "longtask.source";
const char kTVKLongTaskType[] = "longtask.type";
const char kTVKLongTaskMessage[] = "longtask.message";
const char kTVKLongTaskCausedBy[] = "longtask.caused_by";
const char kTVKLongTaskStackTrace[] = "longtask.stack";
const char kTVKLongTaskBinaryImages[] = "longtask.binary_images";
const char kTVKLongTaskSnapShots[] = "longtask.snapshots";

// Values, not keys: lower-case snake_case words without a prefix.
const char kTVKLongTaskType_MainThread[] = "main_thread";
const char kTVKLongTaskType_FPS[] = "fps";
const char kTVKLongTaskType_BackgroundMainThread[] = "background_main_thread";
const char kTVKLongTaskType_CPU[] = "cpu";
const char kTVKLongTaskType_Launch[] = "launch";
const char kTVKLongTaskType_ThreadTooMuch[] = "thread_too_much";
const char kTVKLongTaskType_DiskIO[] = "disk_io";
const char kTVKLongTaskType_PowerConsume[] = "power_consume";

// Custom event keys; kTVKCustomLogInfo holds custom.log_content.
const char kTVKCustomType[] = "custom.type";
const char kTVKCustomGroup[] = "custom.group";
const char kTVKCustomName[] = "custom.name";
const char kTVKCustomParentType[] = "custom.parent_type";
const char kTVKCustomLogLevel[] = "custom.log_level";
const char kTVKCustomLogInfo[] = "custom.log_content";
const char kTVKCustomSnapshots[] = "custom.snapshots";
const char kTVKCustomValue[] = "custom.value";
const char kTVKCustomExtraInfo[] = "custom.extra_info";

// Keys of the application group, matching the application event type value above.
const char kTVKApplicationState[] = "application.state";
const char kTVKApplicationDuration[] = "application.duration";

// Two-character values rather than keys, differing only in the last character.
const char kTVKSessionIdSampled[] = "01";
const char kTVKSessionIdNotSampled[] = "00";

// Resource type values; TVK_RESOURCE_TYPE_navigation keeps a lower-case suffix, unlike its
// neighbours.
const char TVK_RESOURCE_TYPE_API[] = "api";
const char TVK_RESOURCE_TYPE_CSS[] = "css";
const char TVK_RESOURCE_TYPE_JAVASCRIPT[] = "javascript";
const char TVK_RESOURCE_TYPE_MEDIA[] = "media";
const char TVK_RESOURCE_TYPE_XHR[] = "xhr";
const char TVK_RESOURCE_TYPE_IMAGE[] = "image";
const char TVK_RESOURCE_TYPE_navigation[] = "navigation";

// Crash report keys; unlike the event keys, most are single words without a dotted prefix.
const char kTVKCustomErrorDumpKey[] = "__tvk_errordump_key__";
const char kTVKCrashReportKeyDebug[] = "debug";
const char kTVKCrashReportKeySystem[] = "system";
const char kTVKCrashReportKeyReport[] = "report";
const char kTVKCrashReportKeyCrash[] = "crash";
const char kTVKCrashReportKeyBinaryImages[] = "binary_images";
const char kTVKCrashReportKeyProcess[] = "process";
const char kTVKCrashReportKeyUser[] = "user";
const char kTVKCrashReportKeyCrash_Error[] = "error";
const char kTVKCrashReportKeyCrash_Error_Type[] = "type";
const char kTVKCrashReportKeyCrash_Error_Reason[] = "reason";
const char kTVKCrashReportKeyBinaryImages_ImageAddress[] = "image_addr";
// These crash fields return to dotted names (crash.time, trace.id, span.id).
const char kTVKCrashUserCrashTime[] = "crash.time";
const char kTVKCrashUserTraceId[] = "trace.id";
const char kTVKCrashUserSpanId[] = "span.id";

// Internal lookup keys in upper snake case; TVK_RESOURCE_NETWORK_SPAN and
// TVK_RESOURCE_NETWORK_MODEL hold TVK_UX_ text, so their constant names and values differ.
const char TVK_UX_ACTION_INDEXPATH[] = "TVK_UX_ACTION_INDEXPATH";
const char TVK_RESOURCE_NETWORK_SPAN[] = "TVK_UX_NETWORK_SPAN";
const char TVK_RESOURCE_NETWORK_MODEL[] = "TVK_UX_NETWORK_MODEL";
// Reverse-domain strings, unlike the upper-case keys around them.
const char kTVK_CAPTURE_URLCONNECTION_REQUEST[] = "com.tarvo.rum.ios.urlconnection.request";
const char kTVK_CAPTURE_URLCONNECTION_RESPONSE[] = "com.tarvo.rum.ios.urlconnection.response";
const char TVK_UX_SPANS_IN_EXECUTION[] = "TVK_UX_SPANS_IN_EXECUTION";
const char TVK_UX_VIEW_SPAN_BUILDER[] = "TVK_UX_VIEW_SPAN_BUILDER";
const char TVK_UX_VIEW_SCREEN_ID[] = "TVK_UX_VIEW_SCREEN_ID";
const char TVK_UX_VIEW_SPAN[] = "TVK_UX_VIEW_SPAN";
const char TVK_UX_VIEW_METRICS[] = "TVK_UX_VIEW_METRICS";
const char TVK_VIEW_FLUTTER_TIME[] = "TVK_VIEW_FLUTTER_TIME";
const char TVK_WKWEBVIEW_MESSAGE_HANDLER_KEY[] = "TVK_WKWEBVIEW_MESSAGE_HANDLER_KEY";
// TVK_OPERATIONS_IN_EXECUTION is defined beside its user, core/utils/NSObject+TVK.cc.
const char TVK_NSDATE_SYNCHRONIZED_KEY[] = "tvk_nsdate_synchronized";
// Both NSDATE keys are lower case with a tvk_ prefix, unlike the keys around them; this one has
// the same text as TVKDate's tvk_uptime accessor.
const char TVK_NSDATE_UPTIME_KEY[] = "tvk_uptime";

// Version strings; TVK_SDK_VERSION holds the value while kTVKSDKVersion above holds the field
// name, and TVK_PROTOCOL_VERSION is a separate string that can change on its own.
const char TVK_SDK_VERSION[] = "2.0.2";
const char TVK_PROTOCOL_VERSION[] = "20250730";
// Both paths begin with a slash.
const char TVK_HTTP_CONFIG_PATH[] = "/agentconfig";
const char TVK_HTTP_UPLOAD_PATH[] = "/rum/mobile/upload";
// Configuration identifiers; the two config names differ only in their app and web words.
const char TVK_CONFIG_AGENT_TYPE[] = "rum_app_sdk";
const char TVK_CONFIG_APP[] = "rum_app_config";
const char TVK_CONFIG_WEB[] = "rum_web_config";
