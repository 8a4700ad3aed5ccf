# cmake -P script behind packaging.exported_symbols: the installed
# libtarvo_rum.so exports its public interface and nothing else, and the
# installed libtarvo_rum.a holds the same names global and every other one
# local (so a host linking it statically cannot clash with the agent's own
# names either). Inputs: PREFIX (the installed tree), NM.
#
# Every defined global symbol must match one of the allowed patterns (the
# families of cmake/tarvo_rum.map); a symbol that matches none is named in
# the failure. Exported data (variables, constants) is held to a stricter
# list: the upload client's result codes and error-code strings by name and
# the public classes' vtables and type information, so a new global fails
# whatever its name. Each required symbol must be there, so an empty or
# broken export list fails too.
cmake_minimum_required(VERSION 3.25)

file(GLOB shared_libs "${PREFIX}/lib/libtarvo_rum.so.*.*.*")
list(LENGTH shared_libs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one lib/libtarvo_rum.so.X.Y.Z under ${PREFIX}, found: ${shared_libs}")
endif()
if(NOT EXISTS "${PREFIX}/lib/libtarvo_rum.a")
  message(FATAL_ERROR "no lib/libtarvo_rum.a under ${PREFIX}")
endif()

# Mangled C++ names are matched as nm prints them (no demangling).
# The performance monitor's plugin interface (include/tarvo/zarn/), as
# length-prefixed class names.
set(zarn_classes "(7TVKZarn|12TVKZarnIssue|12VexilBuilder|13TVKZarnPlugin|19TVKZarnPluginConfig|21TVKZarnPluginProtocol|29TVKZarnPluginListenerDelegate|29TVKZarnReportStrategyDelegate|30TVKZarnCrashBlockMonitorPlugin|30TVKZarnCrashBlockMonitorConfig|32TVKZarnCrashBlockMonitorDelegate|32TVKZarnBlockMonitorConfiguration|23TVKZarnFPSMonitorPlugin|23TVKZarnFPSMonitorConfig|31TVKZarnFPSMonitorPluginDelegate|23TVKZarnMemoryStatPlugin|23TVKZarnMemoryStatConfig|31TVKZarnMemoryStatPluginDelegate|23TVKZarnMemoryRecordInfo|14TVKZarnAdapter|22TVKZarnAdapterDelegate|15TVKZarnPathUtil)")
set(allowed
  "^_ZN11TarvoRUMSDK"                 # class TarvoRUMSDK
  "^_ZNK?4plat5Value"                 # class plat::Value
  "^_ZN5tarvo"                        # namespace tarvo: the host's side of the platform layer
  # The plugin interface: the classes' members, vtables and type information.
  "^_Z(NK?|TV|TI|TS)${zarn_classes}"
  "^(create|destroy)_log_producer(_config)?$"
  "^get_log_producer_client$"
  "^log_producer_client_[a-z0-9_]+$"
  "^log_producer_config_[A-Za-z0-9_]+$"
  "^log_producer_persistent_config_is_enabled$"
  "^is_log_producer_result_ok$"
  "^LOG_PRODUCER_[A-Z_]+$"
  "^LOGE_[A-Z_]+$"
  "^log_sds[A-Za-z]+$"
  "^tarvo_dl_[A-Za-z]+$"
  "^tarvo_first_cmd_after_header$"
  "^tarvo_rum_version$"
  )
# Exported data, by nm's type letter (B, D, R, V, G, S, u: variables and
# constants; T, W, i: code).
set(allowed_data
  "^LOG_PRODUCER_(OK|INVALID|WRITE_ERROR|DROP_ERROR|SEND_NETWORK_ERROR|SEND_QUOTA_ERROR|SEND_UNAUTHORIZED|SEND_SERVER_ERROR|SEND_DISCARD_ERROR|SEND_TIME_ERROR|SEND_EXIT_BUFFERED|PARAMETERS_INVALID|PERSISTENT_ERROR)$"
  "^LOGE_(SERVER_BUSY|INTERNAL_SERVER_ERROR|UNAUTHORIZED|WRITE_QUOTA_EXCEED|SHARD_WRITE_QUOTA_EXCEED|TIME_EXPIRED)$"
  "^_ZT[VIS]${zarn_classes}$")
set(required
  "^_ZN11TarvoRUMSDK5start"
  "^_ZN11TarvoRUMSDK14setCustomEvent"
  "^_ZN4plat5Value9ParseJson"
  "^_ZNK4plat5Value4size"
  "^_ZN5tarvo11MainRunLoop3RunEv$"
  "^_ZN5tarvo11MainRunLoop8RunUntil"
  "^_ZN5tarvo11MainRunLoop13PerformOnMain"
  "^_ZN5tarvo11Application18DidEnterBackgroundEv$"
  "^_ZN5tarvo11Application19WillEnterForegroundEv$"
  "^_ZN5tarvo17SetMainBundleInfo"
  "^_ZN5tarvo16AddTrustedCAFile"
  "^_ZN5tarvo7MapHost"
  "^_ZN5tarvo29TVKZarnCrashReportInterpreter15interpretReport"
  "^_ZN5tarvo29TVKZarnCrashReportInterpreter13interpretText"
  "^_ZN5tarvo13TVKZarnTester15deadSignalCrash"
  "^_ZN5tarvo13TVKZarnTesterC[12]Ev$"
  "^create_log_producer$"
  "^destroy_log_producer$"
  "^log_producer_client_add_log_with_len_time_int32$"
  "^create_log_producer_config$"
  "^log_producer_config_set_endpoint$"
  "^LOG_PRODUCER_OK$"
  "^LOGE_TIME_EXPIRED$"
  "^is_log_producer_result_ok$"
  "^log_sdsnewlen$"
  "^log_sdscatprintf$"
  "^tarvo_dl_imageCount$"
  "^tarvo_dl_dladdr$"
  "^tarvo_first_cmd_after_header$"
  "^tarvo_rum_version$"
  "^_ZN7TVKZarn14sharedInstanceEv$"
  "^_ZN7TVKZarn15addVexilBuilder"
  "^_ZN7TVKZarn19reportIssueComplete"
  "^_ZN13TVKZarnPlugin5startEv$"
  "^_ZTV13TVKZarnPlugin$"
  "^_ZN12VexilBuilder9addPlugin"
  "^_ZN30TVKZarnCrashBlockMonitorPlugin5startEv$"
  "^_ZN30TVKZarnCrashBlockMonitorConfig20defaultConfigurationEv$"
  "^_ZN30TVKZarnCrashBlockMonitorConfigC[12]Ev$"
  "^_ZTI30TVKZarnCrashBlockMonitorConfig$"
  "^_ZTV32TVKZarnCrashBlockMonitorDelegate$"
  "^_ZN32TVKZarnBlockMonitorConfiguration13defaultConfigEv$"
  "^_ZN23TVKZarnFPSMonitorPlugin16startDisplayLink"
  "^_ZN23TVKZarnFPSMonitorPlugin15stopDisplayLinkEv$"
  "^_ZN23TVKZarnFPSMonitorConfig29defaultConfigurationForScrollEv$"
  "^_ZN23TVKZarnMemoryStatPlugin5startEv$"
  "^_ZN23TVKZarnMemoryStatConfig20defaultConfigurationEv$"
  "^_ZN14TVKZarnAdapter14sharedInstanceEv$"
  "^_ZN14TVKZarnAdapter11setDelegate"
  "^_ZTI22TVKZarnAdapterDelegate$"
  "^_ZN15TVKZarnPathUtil21setVexilCacheRootPath"
  "^_ZN15TVKZarnPathUtil18vexilCacheRootPath")

# Each list as one alternation.
list(JOIN allowed "|" any_allowed)
list(JOIN allowed_data "|" any_allowed_data)

# Checks the global defined symbols of `lib`, as nm lists them with the
# options that follow `lib` (posix format: "name type value size"; an
# archive's member headers end with ":").
function(check_library lib)
  execute_process(COMMAND "${NM}" ${ARGN} --defined-only --format=posix "${lib}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN} --defined-only ${lib} failed (${rc}): ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  set(symbols "")
  set(extra "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES ":$")
      continue()
    endif()
    # posix format: "name type value size"
    string(REGEX REPLACE " .*" "" name "${line}")
    string(REGEX REPLACE "^[^ ]+ ([^ ]+).*" "\\1" type "${line}")
    list(APPEND symbols "${name}")
    set(patterns "${any_allowed}")
    if(type MATCHES "^[BDRVGSu]$")
      set(patterns "${any_allowed_data}")
    endif()
    if(NOT name MATCHES "${patterns}")
      list(APPEND extra "${name} (${type})")
    endif()
  endforeach()

  set(missing "")
  foreach(pattern IN LISTS required)
    set(matching ${symbols})
    list(FILTER matching INCLUDE REGEX "${pattern}")
    if(NOT matching)
      list(APPEND missing "${pattern}")
    endif()
  endforeach()

  list(LENGTH symbols count)
  set(problems "")
  if(extra)
    list(LENGTH extra extra_count)
    list(JOIN extra "\n  " extra_text)
    string(APPEND problems "${extra_count} symbol(s) exported outside the public interface:\n  ${extra_text}\n")
  endif()
  if(missing)
    list(JOIN missing "\n  " missing_text)
    string(APPEND problems "public symbols not exported:\n  ${missing_text}\n")
  endif()
  if(problems)
    message(FATAL_ERROR "${lib} (${count} global symbols):\n${problems}")
  endif()
  message(STATUS "packaging: ${lib} holds ${count} global symbols, all of the public interface")
endfunction()

check_library("${shared_libs}" -D)
# Only the archive's global symbols (-g); its local ones are the agent's own.
check_library("${PREFIX}/lib/libtarvo_rum.a" -g)
