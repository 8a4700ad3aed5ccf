// VynProducer is the upload bridge between the event hub and the log upload
// client (c_producer). It does three things:
//   - when the library is loaded it installs os_http_post() as the upload
//     client's HTTP hook and routes the upload client's log lines into the
//     process log sink (a static initialiser of VynProducer.cc; a host that
//     links the static libraries keeps that object file by calling
//     VynProducerEnsureLoaded(), which the facade does at start);
//   - each bridge builds one upload client configuration and client for
//     its upload address (source "iOS", RUM form, 3 s / 1024 logs / 1 MiB
//     groups, one sender thread, nothing dropped);
//   - addEvent() turns one exported event dictionary into one log of
//     key/value texts and adds it to the client, which batches, compresses
//     and sends on its own threads. An event the delivery watch follows
//     (VynDeliveryWatch: a crash's, kept on disk until it arrives) closes
//     its group, so it goes out at once, and the client's answer for that
//     group is handed to the watch. An event the client refuses (its
//     memory budget or group queue is full) is counted (droppedEvents())
//     and reported by a warning at most once per kVynDropWarningInterval
//     seconds, with the number dropped since the last warning.
//
// Uploads go through one process-wide URL session (Platform/net) made on
// first use from an ephemeral configuration: requests time out after
// kVynUploadRequestTimeout seconds without progress, connections after
// kVynUploadConnectTimeout seconds, and no exchange lasts longer than
// kVynUploadExchangeLimit seconds, so a stalled collector never holds the
// one sender thread for ever. TLS is always verified.
//
// Transport errors become the statuses the upload client's retry classes
// expect (see VynStatusForTransportError):
//   kURLErrorUserCancelledAuthentication (-1012) -> 401
//   kURLErrorBadServerResponse (-1011)           -> 500 (the net layer
//       reports a reply that is not HTTP, CURLE_WEIRD_SERVER_REPLY, or an
//       answer without status line this way)
//   any other error                              -> -1 (network error)
// The net layer has no authentication challenges, so -1012 only comes from
// a transport given through SetSendFunctionForTesting(); it is kept so a
// transport that does report it is retried as the upload client expects.
//
// Ownership: a bridge owns its upload client (with the client's
// configuration, flusher and sender threads). When the bridge goes (the hub
// replaced it with a newer one and the last reference was dropped, so no
// addEvent() runs on it any more), the client is handed to a retirement
// thread that destroys it: logs still queued are sent for up to the client's
// destroy bounds (destroyFlusherWaitTimeoutSec + destroySenderWaitTimeoutSec),
// then its threads are joined. The thread that drops the bridge never waits.
// Thread safety: addEvent() may be called from any number of threads at
// once (the client serialises under its manager lock); os_http_post() runs
// on sender threads, possibly several at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/foundation/value.h"
#include "Platform/net/url_session.h"
#include "c_producer/src/log_api.h"
#include "c_producer/src/log_producer_client.h"
#include "c_producer/src/log_producer_config.h"
#include "core/event/VynProducerProtocol.h"

// Idle time-out of an upload request (nothing sent or received), seconds.
inline constexpr double kVynUploadRequestTimeout = 60.0;
// Time-out for establishing the TCP and TLS connection, seconds.
inline constexpr double kVynUploadConnectTimeout = 10.0;
// Longest whole upload exchange, seconds (a collector that trickles bytes
// never trips the idle time-out).
inline constexpr double kVynUploadExchangeLimit = 120.0;
// Most bytes of an upload answer's body: only its status and a short text
// are used, so a longer answer fails the upload (a network error, retried).
inline constexpr int64_t kVynUploadAnswerLimit = 64 * 1024;
// Shortest time between two warnings about refused events, seconds.
inline constexpr double kVynDropWarningInterval = 10.0;
// Size of the message and request-id buffers the hook hands back.
inline constexpr size_t kVynHttpResultBufferSize = 256;

class VynProducer : public VynProducerProtocol {
 public:
  // A new bridge for `address` (the whole upload address, scheme and query
  // included). Creating it starts the upload client's flusher and sender
  // threads; destroying it retires them (see Ownership above).
  static std::shared_ptr<VynProducer> producer(const std::string& address);
  // The factory the event hub uses (TVKTelemetry::setProducerFactory).
  static VynProducerFactory factory();

  explicit VynProducer(const std::string& address);  // initWithAddress
  ~VynProducer() override;
  VynProducer(const VynProducer&) = delete;
  VynProducer& operator=(const VynProducer&) = delete;

  // One log from the exported dictionary: texts as they are, the numeric
  // entry ("timestamp") as decimal text, in the dictionary's order; the
  // log's time is now (TVKClock::date(), whole seconds). The event's own
  // pairs are laid out here as the client stores them, in one buffer (on
  // the stack for all but long events) the client copies as it is; the
  // resource and shared entries, the same on every event of a snapshot, are
  // encoded once per snapshot and thread and copied in as encoded runs.
  // Answers true when the client accepted the log.
  bool addEvent(const VynExportedEvent& event) override;
  // The same for a dynamic dictionary (an object): strings as they are,
  // integers in decimal, doubles as their shortest exact decimal, booleans
  // as "1"/"0" (a boolean is a number in the platform's dictionaries);
  // null, array and object values are left out. A value that is not an
  // object answers false.
  bool addEvent(const plat::Value& event);

  // A new NUL-terminated copy of `text` from malloc(); the caller frees it.
  // Null only when memory is exhausted.
  static char* convertToChar(std::string_view text);

  // Events the client refused since this bridge was made. Any thread.
  uint64_t droppedEvents() const { return dropped_.load(std::memory_order_relaxed); }

  // Runs one request on the shared upload session and blocks until it has
  // completed (its completion handler runs on the session's delegate
  // queue, never on the calling thread). Exactly one of response/error is
  // set in the answer.
  static plat::URLSessionSyncResult sendSynchronousRequest(const plat::URLRequest& request);

  // The upload client's configuration and client (never null after a
  // successful construction; null when the client could not be made).
  log_producer_config* config() const { return config_; }
  log_producer_client* client() const { return client_; }

  // ---- Test aids ----
  using SendFunction = std::function<plat::URLSessionSyncResult(const plat::URLRequest&)>;
  // Replaces the shared session's synchronous send (empty restores it).
  static void SetSendFunctionForTesting(SendFunction send);
  // Called with every bridge right after its client was made (empty: none).
  static void SetCreatedObserverForTesting(std::function<void(VynProducer&)> observer);
  // Waits at most `seconds` (real time) until every client of a bridge that
  // is gone has been destroyed; answers whether that happened.
  static bool WaitForRetiredClientsForTesting(double seconds);

 private:
  log_producer_config* config_ = nullptr;  // constant after construction
  log_producer* producer_ = nullptr;       // constant after construction
  log_producer_client* client_ = nullptr;  // constant after construction

  // The log of `event` made pair by pair (`flush`: it closes its group).
  bool AddPairByPair(const VynExportedEvent& event, int flush = 0);
  // Counts a refused event and warns when the last warning is old enough.
  void NoteDrop(int result);
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> dropped_warned_{0};      // dropped_ at the last warning
  std::atomic<int64_t> last_warning_nanos_{-1};  // monotonic; -1: never warned
};

// The upload client's HTTP hook (log_api.h's LOG_HTTP_POST_FUNCTION): posts
// `data` to `url` with the "name:value" header strings and answers the HTTP
// status, 400 for a malformed call, or the transport error's status. Sets
// response->errorMessage and response->requestID to 256-byte buffers from
// calloc() that the caller frees. A null response record answers 400 and
// touches nothing.
extern "C" int32_t os_http_post(const char* url, char** header_array, int32_t header_count,
                                const void* data, size_t data_len, log_http_response* response);

// The status os_http_post() answers for a transport error code (table above).
int32_t VynStatusForTransportError(long code);

// Makes sure the bridge's object file (and so its load-time hook
// installation) is part of the program, and installs os_http_post() as the
// hook and the log forwarding (again). Idempotent; any thread, but like every hook change not
// while a test has its own hook installed.
void VynProducerEnsureLoaded();

