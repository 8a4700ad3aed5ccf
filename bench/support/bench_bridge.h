// An upload bridge for the capture benchmarks: every exported event goes
// through a real VynProducer into its upload client's open log group, as in
// a running agent (the client's own threads compress and "send" the groups
// to a transport that answers 200 at once, without a network). Counts the
// events the client accepted, and can keep the pairs of the events it sees
// for a floor that adds the same logs straight to an upload client.
//
// Thread safety: addEvent() from any thread; Keep() and kept() only while no
// event is being exported.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "c_producer/src/log_producer_client.h"
#include "core/bridge/VynProducer.h"
#include "core/event/VynExportedEvent.h"
#include "core/event/VynProducerProtocol.h"

namespace tarvo_bench {

class BenchBridge : public VynProducerProtocol {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  BenchBridge() {
    VynProducer::SetSendFunctionForTesting([](const plat::URLRequest& request) {
      plat::URLSessionSyncResult r;
      r.response = plat::HTTPURLResponse(request.URL(), 200, "HTTP/1.1", {});
      r.data = std::string();
      return r;
    });
    bridge_ = VynProducer::producer("https://collector.bench.test/rum/mobile/upload");
  }

  bool addEvent(const VynExportedEvent& event) override {
    if (keep_) {
      Pairs pairs;
      event.forEach([&](std::string_view key, const VynExportedEvent::Field& f) {
        pairs.emplace_back(std::string(key), f.number ? std::to_string(*f.number) : std::string(f.text));
      });
      kept_.push_back(std::move(pairs));
    }
    const bool ok = bridge_->addEvent(event);
    if (ok) accepted_.fetch_add(1, std::memory_order_relaxed);
    return ok;
  }

  uint64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }
  VynProducer& bridge() { return *bridge_; }
  // Keeps the pairs of every event from now on (forgetting those kept
  // before), or stops keeping them.
  void Keep(bool keep) {
    if (keep) kept_.clear();
    keep_ = keep;
  }
  const std::vector<Pairs>& kept() const { return kept_; }

 private:
  std::shared_ptr<VynProducer> bridge_;
  std::atomic<uint64_t> accepted_{0};
  bool keep_ = false;
  std::vector<Pairs> kept_;
};

// One log's pairs as the upload client takes them.
class ClientLog {
 public:
  explicit ClientLog(BenchBridge::Pairs pairs) : pairs_(std::move(pairs)) {
    for (auto& [k, v] : pairs_) {
      keys_.push_back(k.data());
      values_.push_back(v.data());
      key_lens_.push_back(k.size());
      value_lens_.push_back(v.size());
    }
  }
  ClientLog(const ClientLog&) = delete;
  ClientLog& operator=(const ClientLog&) = delete;
  size_t size() const { return pairs_.size(); }
  // Adds the log to `client` (encoded into its open group); answers whether
  // the client took it.
  bool AddTo(log_producer_client* client) {
    return log_producer_client_add_log_with_len(client, static_cast<int32_t>(keys_.size()), keys_.data(),
                                                key_lens_.data(), values_.data(), value_lens_.data(), 0) ==
           LOG_PRODUCER_OK;
  }

 private:
  BenchBridge::Pairs pairs_;
  std::vector<char*> keys_, values_;
  std::vector<size_t> key_lens_, value_lens_;
};

}  // namespace tarvo_bench
