// Throughput of the log upload path: add -> group close -> encode -> LZ4 ->
// post through a no-op hook, against bare LZ4_compress_default on the same
// encoded bytes. Both report logs/s (items) and MB/s of encoded group bytes,
// so their times per group compare directly. Both come twice: "runs:0" adds
// each log pair by pair, "runs:1" adds it in runs as the agent's bridge does
// (the pairs every event repeats encoded once ahead), each against bare LZ4
// of the group it makes.
//
// The client's add, as a host thread pays it, is measured twice, each with
// the adds the client refused ("dropped") beside it:
//   BM_ClientAdd            batches the producer can hold (two whole groups),
//                           drained between batches: the headline figure,
//                           which has no drops;
//   BM_ClientAddSustained   adds without a pause: faster than the flusher
//                           compresses, so the budget fills and adds are
//                           refused; the figure counts refused adds too;
//   BM_ClientAddRuns        as BM_ClientAdd, the log given in runs as the
//                           agent's bridge gives it: the 20 pairs every event
//                           repeats (application, device, session) encoded
//                           once ahead, the 10 that change per event (ids,
//                           times, sizes, URL, status) by pointer.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Platform/foundation/no_destructor.h"
#include "c_producer/src/log_api.h"
#include "c_producer/src/log_builder.h"
#include "c_producer/src/log_producer_client.h"
#include "c_producer/src/log_producer_manager.h"
#include "c_producer/src/log_producer_runs.h"

namespace {

constexpr int kLogsPerGroup = 2048;  // the default group size by count

// One exported event: 30 key/value pairs of the sizes the agent sends (about
// 1.2 KB encoded). Like a host that has just built its event, the texts lie
// back to back in one block; Refresh() writes the per-event fields (ids,
// times, sizes, URL, status) in place before each add, as a new event would.
class Event {
 public:
  Event() {
    const char *kPairs[30][2] = {
        {"event_type", "resource"},
        {"event_id", "################"},
        {"timestamp", "#############"},
        {"session.id", "0f8fad5b-d9cb-469f-a165-70867728950e-01"},
        {"session.sampled", "true"},
        {"view.id", "########-####-4###-a###-############"},
        {"view.name", "ProductDetailViewController"},
        {"user.id", "user-##"},
        {"user.name", "Jane Appleseed"},
        {"user.tags", "tier=gold#region=eu-west"},
        {"app.id", "com.example.shop"},
        {"app.version", "5.12.0 (5120)"},
        {"app.channel", "AppStore"},
        {"app.env", "production"},
        {"os.name", "iOS"},
        {"os.version", "17.2.1"},
        {"device.model", "iPhone15,3"},
        {"device.id", "A1B2C3D4-E5F6-7081-92A3-B4C5D6E7F809"},
        {"device.brand", "Apple"},
        {"net.type", "WIFI"},
        {"net.carrier", "unknown"},
        {"resource.url", "https://api.example.com/v2/catalog/items/###?lang=en&currency=EUR"},
        {"resource.method", "GET"},
        {"resource.status_code", "###"},
        {"resource.duration", "####"},
        {"resource.size", "#####"},
        {"trace.id", "################################"},
        {"span.id", "################"},
        {"sdk.version", "2.0.2"},
        {"properties", R"({"cart_items":3,"experiment":"checkout-v2","ab":"B"})"}};
    for (auto &p : kPairs) {
      offsets_.push_back(arena_.size());
      arena_ += p[0];
      offsets_.push_back(arena_.size());
      arena_ += p[1];
      key_lens_.push_back(static_cast<uint32_t>(std::strlen(p[0])));
      value_lens_.push_back(static_cast<uint32_t>(std::strlen(p[1])));
    }
    for (int k = 0; k < 30; ++k) {
      keys_.push_back(arena_.data() + offsets_[2 * k]);
      values_.push_back(arena_.data() + offsets_[2 * k + 1]);
    }
  }

  void Refresh(uint64_t i) {
    uint64_t x = 0x9E3779B97F4A7C15ull * (i + 1);
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    for (size_t k = 0; k < 30; ++k) {
      char *v = values_[k];
      uint32_t n = value_lens_[k];
      if (k == 2) {  // timestamp in milliseconds
        Decimal(v, n, 1700000000000ull + i * 37);
      } else if (k == 23) {
        Decimal(v, n, i % 13 == 0 ? 500 : 200);
      } else if (k == 24 || k == 25 || k == 7) {
        Decimal(v + (k == 7 ? 5 : 0), k == 7 ? 2 : n, next() % (k == 25 ? 90000 : 4000));
      } else if (k == 21) {
        Decimal(v + 41, 3, i % 500);
      } else if (k == 1 || k == 5 || k == 26 || k == 27) {
        static const char *kHex = "0123456789abcdef";
        uint64_t r = next();
        for (uint32_t c = 0; c < n; ++c) {
          if (v[c] == '-') continue;
          if (c % 16 == 0) r = next();
          if (!(k == 5 && (c == 14 || c == 19))) v[c] = kHex[(r >> (4 * (c % 16))) & 15];
        }
      }
    }
  }

  char **keys() { return keys_.data(); }
  char **values() { return values_.data(); }
  const uint32_t *key_lens() const { return key_lens_.data(); }
  const uint32_t *value_lens() const { return value_lens_.data(); }

 private:
  static void Decimal(char *out, uint32_t width, uint64_t value) {
    for (uint32_t c = width; c-- > 0;) {
      out[c] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  }
  std::string arena_;
  std::vector<size_t> offsets_;
  std::vector<char *> keys_, values_;
  std::vector<uint32_t> key_lens_, value_lens_;
};

// All events of one group made beforehand and laid out in the order they
// are added: texts back to back in one block, then the pointer and length
// arrays of each log one after another, as a caller streaming freshly made
// events would present them.
struct Batch {
  std::string arena;
  std::vector<char *> keys, values;
  std::vector<uint32_t> key_lens, value_lens;

  Batch() {
    Event event;
    std::vector<size_t> offsets;
    for (int i = 0; i < kLogsPerGroup; ++i) {
      event.Refresh(static_cast<uint64_t>(i));
      for (int k = 0; k < 30; ++k) {
        offsets.push_back(arena.size());
        arena.append(event.keys()[k], event.key_lens()[k]);
        offsets.push_back(arena.size());
        arena.append(event.values()[k], event.value_lens()[k]);
        key_lens.push_back(event.key_lens()[k]);
        value_lens.push_back(event.value_lens()[k]);
      }
    }
    for (size_t j = 0; j < offsets.size(); j += 2) {
      keys.push_back(arena.data() + offsets[j]);
      values.push_back(arena.data() + offsets[j + 1]);
    }
  }
};

const Batch &TheBatch() {
  static const plat::NoDestructor<Batch> batch;
  return *batch;
}

int32_t NoOpPost(const char *, char **, int32_t, const void *, size_t, log_http_response *r) {
  r->errorMessage = static_cast<char *>(std::calloc(1, 1));
  r->requestID = static_cast<char *>(std::calloc(1, 1));
  return 200;
}

void FillGroup(log_group_builder *b) {
  Batch &batch = const_cast<Batch &>(TheBatch());
  for (size_t i = 0; i < kLogsPerGroup; ++i) {
    add_log_full_int32(b, 1700000000 + static_cast<uint32_t>(i / 100), 30, &batch.keys[30 * i],
                       &batch.key_lens[30 * i], &batch.values[30 * i], &batch.value_lens[30 * i]);
  }
}

// The batch as the agent's bridge adds it: the 20 pairs every event
// repeats encoded once ahead (one run), then each log's 10 changing pairs
// by pointer (a second run).
struct RunsBatch {
  std::string ahead;
  std::vector<char *> keys, values;  // kChanging per log
  std::vector<uint32_t> key_lens, value_lens;
  static constexpr int kChanging = 10;
  static bool Changes(int k) {
    return k == 1 || k == 2 || k == 5 || k == 7 || k == 21 || k == 23 || k == 24 || k == 25 || k == 26 || k == 27;
  }

  RunsBatch() {
    Batch &batch = const_cast<Batch &>(TheBatch());
    for (int k = 0; k < 30; ++k) {
      if (Changes(k)) continue;
      const size_t at = ahead.size();
      ahead.resize(at + log_encoded_pair_size(batch.key_lens[k], batch.value_lens[k]));
      log_encode_pair(ahead.data() + at, batch.keys[k], batch.key_lens[k], batch.values[k], batch.value_lens[k]);
    }
    for (size_t i = 0; i < kLogsPerGroup; ++i) {
      for (int k = 0; k < 30; ++k) {
        if (!Changes(k)) continue;
        keys.push_back(batch.keys[30 * i + k]);
        values.push_back(batch.values[30 * i + k]);
        key_lens.push_back(batch.key_lens[30 * i + k]);
        value_lens.push_back(batch.value_lens[30 * i + k]);
      }
    }
  }
};

const RunsBatch &TheRunsBatch() {
  static const plat::NoDestructor<RunsBatch> batch;
  return *batch;
}

void FillGroupRuns(log_group_builder *b) {
  RunsBatch &batch = const_cast<RunsBatch &>(TheRunsBatch());
  constexpr int n = RunsBatch::kChanging;
  for (size_t i = 0; i < kLogsPerGroup; ++i) {
    const log_pair_run runs[] = {{batch.ahead.data(), batch.ahead.size(), 0, nullptr, nullptr, nullptr, nullptr},
                                 {nullptr, 0, n, &batch.keys[n * i], &batch.key_lens[n * i], &batch.values[n * i],
                                  &batch.value_lens[n * i]}};
    add_log_runs(b, 1700000000 + static_cast<uint32_t>(i / 100), runs, 2);
  }
}

// The encoded bytes of one full group, as the flusher compresses them
// (`runs`: the group FillGroupRuns makes).
std::string EncodedGroup(bool runs = false) {
  log_group_builder *b = log_group_create();
  if (runs) {
    FillGroupRuns(b);
  } else {
    FillGroup(b);
  }
  add_source(b, "iOS", 3);
  add_pack_id(b, "0123456789ABCDEF", 16, 7);
  const char *out = nullptr;
  size_t n = serialize_to_proto_buf_with_malloc(b, &out);
  std::string raw(out, n);
  log_group_destroy(b);
  return raw;
}

// Encode each event into a group, close the group (source, pack
// id), finish and compress it, and post it through a no-op hook: the
// producer's work per group on its caller and flusher threads.
// Like the producer, each group writes into the logs buffer the last one
// used.
// Argument 1: the logs added in runs as the agent's bridge adds them (the
// same pairs, the repeated ones first).
void BM_AddEncodeCompress(benchmark::State &state) {
  const bool in_runs = state.range(0) == 1;
  log_set_http_post_func(&NoOpPost);
  (void)TheBatch();
  (void)TheRunsBatch();
  log_post_option option{};
  option.compress_type = 1;
  size_t raw_bytes = 0;
  log_tag spare{};
  for (auto _ : state) {
    log_group_builder *b = log_group_create_reusing(&spare, 0, 0);
    if (in_runs) {  // the same events as the bare LZ4 case
      FillGroupRuns(b);
    } else {
      FillGroup(b);
    }
    add_source(b, "iOS", 3);
    add_pack_id(b, "0123456789ABCDEF", 16, 7);
    lz4_log_buf *buf = serialize_to_proto_buf_with_malloc_lz4(b);
    raw_bytes = buf->raw_length;
    post_log_result *r =
        post_logs_from_lz4buf_rum("https://collector.test/rum/mobile/upload", buf, &option);
    benchmark::DoNotOptimize(r->statusCode);
    post_log_result_destroy(r);
    free_lz4_log_buf(buf);
    log_group_take_logs_buffer(b, &spare);
    log_group_destroy(b);
  }
  std::free(spare.buffer);
  state.SetItemsProcessed(state.iterations() * kLogsPerGroup);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw_bytes));
  state.counters["group_bytes"] = static_cast<double>(raw_bytes);
  log_set_http_post_func(nullptr);
}
BENCHMARK(BM_AddEncodeCompress)->ArgName("runs")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Bare LZ4 block compression of the same encoded group.
// Argument 1: of the group made in runs.
void BM_BareLz4(benchmark::State &state) {
  const std::string raw = EncodedGroup(state.range(0) == 1);
  std::vector<char> out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
  int compressed = 0;
  for (auto _ : state) {
    compressed = LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()),
                                      static_cast<int>(out.size()));
    benchmark::DoNotOptimize(compressed);
  }
  state.SetItemsProcessed(state.iterations() * kLogsPerGroup);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
  state.counters["group_bytes"] = static_cast<double>(raw.size());
  state.counters["lz4_ratio"] = static_cast<double>(raw.size()) / compressed;
}
BENCHMARK(BM_BareLz4)->ArgName("runs")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A producer as the agent runs one, posting through the no-op hook.
class Producer {
 public:
  Producer() {
    log_set_http_post_func(&NoOpPost);
    log_producer_config *config = create_log_producer_config();
    log_producer_config_set_endpoint(config, "https://collector.test/rum/mobile/upload");
    log_producer_config_set_isRum(config, "1");
    log_producer_config_set_send_thread_count(config, 1);
    producer_ = create_log_producer(config, nullptr, nullptr);
    client_ = get_log_producer_client(producer_);
    std::copy(event_.key_lens(), event_.key_lens() + 30, key_lens_);
    std::copy(event_.value_lens(), event_.value_lens() + 30, value_lens_);
  }
  ~Producer() {
    destroy_log_producer(producer_);
    log_set_http_post_func(nullptr);
  }
  // One fresh event; false when the client refused it.
  bool Add() {
    event_.Refresh(i_++);
    return log_producer_client_add_log_with_len_time_int32(client_, 1700000000, 30, event_.keys(), key_lens_,
                                                           event_.values(), value_lens_, 0) == LOG_PRODUCER_OK;
  }
  // The same event in runs: the pairs that never change, encoded on the
  // first call, then the ones Refresh() rewrites.
  bool AddRuns() {
    event_.Refresh(i_++);
    if (ahead_.empty()) {
      for (int k = 0; k < 30; ++k) {
        if (Changes(k)) {
          changing_.push_back(k);
          continue;
        }
        const size_t at = ahead_.size();
        ahead_.resize(at + log_encoded_pair_size(event_.key_lens()[k], event_.value_lens()[k]));
        log_encode_pair(ahead_.data() + at, event_.keys()[k], event_.key_lens()[k], event_.values()[k],
                        event_.value_lens()[k]);
      }
    }
    for (size_t j = 0; j < changing_.size(); ++j) {
      const int k = changing_[j];
      own_keys_[j] = event_.keys()[k];
      own_values_[j] = event_.values()[k];
      own_key_lens_[j] = event_.key_lens()[k];
      own_value_lens_[j] = event_.value_lens()[k];
    }
    const log_pair_run runs[] = {
        {ahead_.data(), ahead_.size(), 0, nullptr, nullptr, nullptr, nullptr},
        {nullptr, 0, static_cast<int32_t>(changing_.size()), own_keys_, own_key_lens_, own_values_, own_value_lens_}};
    return log_producer_client_add_log_runs(client_, 1700000000, runs, 2, 0) == LOG_PRODUCER_OK;
  }
  // Waits until everything added was compressed and posted.
  void Drain() {
    log_producer_manager *manager = log_producer_client_manager_for_testing(client_);
    while (manager->totalBufferSize.load() != 0) {
      log_producer_manager_wake_flusher_for_testing(manager);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

 private:
  log_producer *producer_ = nullptr;
  log_producer_client *client_ = nullptr;
  Event event_;
  int32_t key_lens_[30];
  int32_t value_lens_[30];
  uint64_t i_ = 0;
  // The pairs Refresh() rewrites (the rest is the same on every event).
  static bool Changes(int k) {
    return k == 1 || k == 2 || k == 5 || k == 7 || k == 21 || k == 23 || k == 24 || k == 25 || k == 26 || k == 27;
  }
  std::string ahead_;
  std::vector<int> changing_;
  char *own_keys_[30];
  char *own_values_[30];
  uint32_t own_key_lens_[30];
  uint32_t own_value_lens_[30];
};

// What a host thread pays per add through the public client (encoding, the
// manager mutex, a queue push per closed group), in batches of two whole
// groups that the producer holds without refusing any; its own threads
// compress and post each batch before the next (outside the timing).
void BM_ClientAdd(benchmark::State &state) {
  Producer producer;
  const int64_t batch = 2 * kLogsPerGroup;
  int64_t dropped = 0;
  for (auto _ : state) {
    for (int64_t n = 0; n < batch; ++n) {
      if (!producer.Add()) ++dropped;
    }
    state.PauseTiming();
    producer.Drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_ClientAdd);

// BM_ClientAdd with the log in runs, batched and drained the same way.
void BM_ClientAddRuns(benchmark::State &state) {
  Producer producer;
  const int64_t batch = 2 * kLogsPerGroup;
  int64_t dropped = 0;
  for (auto _ : state) {
    for (int64_t n = 0; n < batch; ++n) {
      if (!producer.AddRuns()) ++dropped;
    }
    state.PauseTiming();
    producer.Drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_ClientAddRuns);

// The same add at full speed without pause: the producer's budget fills and
// the refused adds are counted (and timed: a refusal is cheap, so a figure
// with drops is not an add's cost).
void BM_ClientAddSustained(benchmark::State &state) {
  Producer producer;
  int64_t dropped = 0;
  for (auto _ : state) {
    if (!producer.Add()) ++dropped;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["dropped"] = static_cast<double>(dropped);
  state.counters["dropped_share"] = static_cast<double>(dropped) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClientAddSustained);

}  // namespace
