// A host that defines C functions under names the agent uses inside its
// library: the upload client's log-group helpers add_tag and add_source and
// the upload bridge's HTTP hook os_http_post. Linked against the installed
// library, both sides must stay apart: the host's own calls reach the host's
// functions, and a producer of the library, while it builds a log group
// (add_tag for the configured tag, add_source) and posts it (os_http_post),
// calls the library's own helpers and never these.
//
// A library that exports its helpers fails here: the dynamic linker binds
// the library's calls to the host's definitions, so the counters below move
// on the producer's threads.
#include <tarvo/producer/log_producer_client.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

std::atomic<int> g_add_tag_calls{0};
std::atomic<int> g_add_source_calls{0};
std::atomic<int> g_os_http_post_calls{0};
std::atomic<int> g_send_done_calls{0};
std::atomic<size_t> g_sent_bytes{0};

void OnSendDone(const char*, log_producer_result, size_t log_bytes, size_t, const char*, const char*,
                const unsigned char*, void*) {
  g_sent_bytes.store(log_bytes);
  g_send_done_calls.fetch_add(1);
}

int Fail(const char* what) {
  std::printf("collision host: %s (host add_tag %d, add_source %d, os_http_post %d calls; send-done %d)\n", what,
              g_add_tag_calls.load(), g_add_source_calls.load(), g_os_http_post_calls.load(),
              g_send_done_calls.load());
  return 1;
}

}  // namespace

// The host's own functions; they never touch their arguments beyond a null
// check, so a wrongly bound call from the library cannot crash the host.
extern "C" int add_tag(const char* key, const char* value) {
  g_add_tag_calls.fetch_add(1);
  return key != nullptr && value != nullptr ? 41 : -1;
}

extern "C" int add_source(const char* source) {
  g_add_source_calls.fetch_add(1);
  return source != nullptr ? 42 : -1;
}

extern "C" int os_http_post(const char* url) {
  g_os_http_post_calls.fetch_add(1);
  return url != nullptr ? 200 : -1;
}

int main() {
  if (add_tag("host", "tag") != 41 || add_source("host") != 42) return Fail("host's own functions not called");

  log_producer_config* config = create_log_producer_config();
  if (config == nullptr) return Fail("no configuration");
  // A closed loopback port: the library's post fails at once, without
  // reaching any network.
  log_producer_config_set_endpoint(config, "https://127.0.0.1:9/collision-host");
  log_producer_config_set_project(config, "host");
  log_producer_config_set_logstore(config, "collision");
  log_producer_config_set_access_id(config, "host-id");
  log_producer_config_set_access_key(config, "host-key");
  log_producer_config_set_source(config, "collision-host");
  log_producer_config_set_isRum(config, "rum");
  log_producer_config_add_tag(config, "tag", "value");
  log_producer_config_set_send_thread_count(config, 1);
  log_producer_config_set_destroy_flusher_wait_sec(config, 1);
  log_producer_config_set_destroy_sender_wait_sec(config, 1);
  log_producer* producer = create_log_producer(config, &OnSendDone, nullptr);
  if (producer == nullptr) {
    destroy_log_producer_config(config);
    return Fail("no producer");
  }

  char key[] = "message";
  char value[] = "hello";
  char* keys[] = {key};
  char* values[] = {value};
  int32_t key_lens[] = {7};
  int32_t value_lens[] = {5};
  log_producer_result added = log_producer_client_add_log_with_len_time_int32(
      get_log_producer_client(producer), 1263563524, 1, keys, key_lens, values, value_lens, 1);
  // The flusher builds the group and the sender posts it; the first outcome
  // (a transport error) arrives through the send-done callback.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_send_done_calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  destroy_log_producer(producer);

  if (g_add_tag_calls.load() != 1) return Fail("the library called the host's add_tag");
  if (g_add_source_calls.load() != 1) return Fail("the library called the host's add_source");
  if (g_os_http_post_calls.load() != 0) return Fail("the library called the host's os_http_post");
  if (!is_log_producer_result_ok(added)) return Fail("the log was not accepted");
  if (g_send_done_calls.load() == 0) return Fail("the producer never reported a send");
  if (g_sent_bytes.load() == 0) return Fail("the producer reported an empty log group");
  std::puts("collision host ok");
  return 0;
}
