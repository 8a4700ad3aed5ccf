// Producer configuration record: defaults, setter rules, validity, security.
#include "c_producer/src/log_producer_config.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>

#include "producer_test_support.h"

namespace {

// Lets std::unique_ptr release a record through destroy_log_producer_config, so each test frees
// its record on every exit path, including an ASSERT that returns early.
struct ConfigDeleter {
  void operator()(log_producer_config *c) const { destroy_log_producer_config(c); }
};
using Config = std::unique_ptr<log_producer_config, ConfigDeleter>;

// Pins the values a new record starts with; the range test below relies on them, because a setter
// that refuses its input leaves the field at its starting value.
TEST(LogProducerConfigTest, FreshRecordHoldsTheDefaults) {
  Config c(create_log_producer_config());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->endpoint, nullptr);
  EXPECT_EQ(c->isRum, nullptr);
  EXPECT_NE(c->securityTokenLock, nullptr);  // made with the record
  EXPECT_EQ(c->tagCount, 0);
  EXPECT_EQ(c->sendThreadCount, 0);
  EXPECT_EQ(c->packageTimeoutInMS, 3000);
  EXPECT_EQ(c->logCountPerPackage, 2048);
  // Equals 3 * 1024 * 1024, the package size the validity cases set as their valid size.
  EXPECT_EQ(c->logBytesPerPackage, 3145728);
  EXPECT_EQ(c->maxBufferBytes, 67108864);
  EXPECT_EQ(c->flushIntervalInMS, 1000);
  EXPECT_EQ(c->logQueuePopIntervalInMS, 1000);
  EXPECT_EQ(c->connectTimeoutSec, 10);
  EXPECT_EQ(c->sendTimeoutSec, 15);
  EXPECT_EQ(c->destroyFlusherWaitTimeoutSec, 1);
  EXPECT_EQ(c->destroySenderWaitTimeoutSec, 1);
  EXPECT_EQ(c->compressType, 1);
  EXPECT_EQ(c->ntpTimeOffset, 0);
  EXPECT_EQ(c->using_https, 0);
  EXPECT_EQ(c->usePersistent, 0);
  EXPECT_EQ(c->maxLogDelayTime, 604800);
  EXPECT_EQ(c->dropDelayLog, 1);
  EXPECT_EQ(c->dropUnauthorizedLog, 0);
  EXPECT_EQ(c->callbackFromSenderThread, 1);
  EXPECT_EQ(c->webTracking, 0);
  EXPECT_EQ(c->mode, 0);
}

// Table-driven: each case pairs a setter with a pointer to the field it writes, an input and the
// value expected afterwards; where the expected value equals the default, the input was refused.
// For example, "flush 499" keeps 1000 while "flush 500" stores 500, so 500 is the lowest interval
// accepted, and "compress 0" is taken while 2 and -1 are not.
TEST(LogProducerConfigTest, SettersIgnoreValuesOutsideTheirRange) {
  struct Case {
    const char *name;
    void (*set)(log_producer_config *, int32_t);
    // A pointer to member lets one loop read whichever int32_t field the case names.
    int32_t log_producer_config::*field;
    int32_t value;
    int32_t expected;
  } cases[] = {
      {"flush 499", log_producer_config_set_flush_interval, &log_producer_config::flushIntervalInMS, 499, 1000},
      {"flush 500", log_producer_config_set_flush_interval, &log_producer_config::flushIntervalInMS, 500, 500},
      {"queue 499", log_producer_config_set_log_queue_interval, &log_producer_config::logQueuePopIntervalInMS, 499, 1000},
      {"compress 2", log_producer_config_set_compress_type, &log_producer_config::compressType, 2, 1},
      {"compress -1", log_producer_config_set_compress_type, &log_producer_config::compressType, -1, 1},
      {"compress 0", log_producer_config_set_compress_type, &log_producer_config::compressType, 0, 0},
      {"connect 0", log_producer_config_set_connect_timeout_sec, &log_producer_config::connectTimeoutSec, 0, 10},
      {"send -3", log_producer_config_set_send_timeout_sec, &log_producer_config::sendTimeoutSec, -3, 15},
      {"threads -1", log_producer_config_set_send_thread_count, &log_producer_config::sendThreadCount, -1, 0},
      {"threads 2", log_producer_config_set_send_thread_count, &log_producer_config::sendThreadCount, 2, 2},
      {"timeout -1", log_producer_config_set_packet_timeout, &log_producer_config::packageTimeoutInMS, -1, 3000},
      {"count -1", log_producer_config_set_packet_log_count, &log_producer_config::logCountPerPackage, -1, 2048},
      {"bytes -1", log_producer_config_set_packet_log_bytes, &log_producer_config::logBytesPerPackage, -1, 3145728},
      {"destroy wait 0", log_producer_config_set_destroy_flusher_wait_sec, &log_producer_config::destroyFlusherWaitTimeoutSec, 0, 1},
      {"https -1", log_producer_config_set_using_http, &log_producer_config::using_https, -1, 0},
      {"delay any", log_producer_config_set_max_log_delay_time, &log_producer_config::maxLogDelayTime, -5, -5},
      {"ntp any", log_producer_config_set_ntp_time_offset, &log_producer_config::ntpTimeOffset, -30, -30},
  };
  // A new record per case, so a value an earlier case stored cannot hide a refused one.
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c(create_log_producer_config());
    tc.set(c.get(), tc.value);
    // Reads the field the case names through the pointer to member.
    EXPECT_EQ(c.get()->*tc.field, tc.expected);
    tc.set(nullptr, tc.value);  // a null record is ignored
  }
}

// The budget setter takes 64 bits into a 32-bit field: clamp, never wrap.
TEST(LogProducerConfigTest, MaxBufferLimitIsClampedTo32Bits) {
  // Input is 64-bit, the stored field 32-bit; the expected values show every input above INT32_MAX
  // stored as INT32_MAX.
  struct Case {
    int64_t in;
    int32_t out;
  } cases[] = {{0, 0},
               {1024, 1024},
               {INT32_MAX, INT32_MAX},
               {static_cast<int64_t>(INT32_MAX) + 1, INT32_MAX},
               {int64_t{4} << 30, INT32_MAX},  // 4 GiB would wrap to 0
               {int64_t{5} << 30, INT32_MAX},  // 5 GiB would wrap to 1 GiB
               {-1, 67108864}};
  // The -1 case expects the default 67108864, so a negative budget is ignored rather than clamped
  // to 0, while 0 itself is stored.
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.in);
    Config c(create_log_producer_config());
    log_producer_config_set_max_buffer_limit(c.get(), tc.in);
    EXPECT_EQ(c->maxBufferBytes, tc.out);
  }
}

// The endpoint setter copies its argument, replaces an earlier value and clears the field on null;
// the net interface setter instead ignores null and keeps its value.
TEST(LogProducerConfigTest, StringSettersCopyReplaceAndClear) {
  Config c(create_log_producer_config());
  std::string text = "https://collector.example/rum/mobile/upload?x=1";
  log_producer_config_set_endpoint(c.get(), text.c_str());
  text[0] = 'X';  // the record holds its own copy
  EXPECT_STREQ(c->endpoint, "https://collector.example/rum/mobile/upload?x=1");
  log_producer_config_set_endpoint(c.get(), "short");
  EXPECT_STREQ(c->endpoint, "short");
  // Null clears the endpoint back to its starting null.
  log_producer_config_set_endpoint(c.get(), nullptr);
  EXPECT_EQ(c->endpoint, nullptr);
  log_producer_config_set_net_interface(c.get(), "eth0");
  log_producer_config_set_net_interface(c.get(), nullptr);  // ignored
  EXPECT_STREQ(c->netInterface, "eth0");
  // A null record is ignored by the string setters too.
  log_producer_config_set_source(nullptr, "x");
}

// Builds names such as "k3", so each tag can be checked against its index.
std::string Numbered(const char *prefix, int i) {
  std::string out(prefix);
  out.append(std::to_string(i));
  return out;
}

// Tag storage grows by doubling, and existing tags keep their order.
TEST(LogProducerConfigTest, TagsGrowByDoublingAndKeepTheirOrder) {
  Config c(create_log_producer_config());
  for (int i = 0; i < 5; ++i) {
    std::string k = Numbered("k", i), v = Numbered("v", i);
    log_producer_config_add_tag(c.get(), k.c_str(), v.c_str());
    // Capacity is 4 after the first through fourth tags and 8 after the fifth (i == 4), so the
    // first growth allocates 4 slots and the next one doubles them.
    EXPECT_EQ(c->tagAllocSize, i < 4 ? 4 : 8);
  }
  // A null key or a null value adds no tag; the count stays 5.
  log_producer_config_add_tag(c.get(), nullptr, "x");
  log_producer_config_add_tag(c.get(), "x", nullptr);
  ASSERT_EQ(c->tagCount, 5);
  // Order and contents survive the reallocation from 4 to 8 slots.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(std::string(c->tags[i].key), Numbered("k", i));
    EXPECT_EQ(std::string(c->tags[i].value), Numbered("v", i));
  }
}

// What the validity test answers and logs. The "params" lines are no
// failure: a RUM configuration uses neither the destination's project and
// logstore nor keys, so for it they are debug lines and a good start logs
// nothing at WARN or above; for the signed and web-tracking forms, which need
// them, they stay errors.
TEST(LogProducerConfigTest, Validity) {
  // Matched as substrings of captured log lines.
  const char *kDestination = "invalid producer config destination params";
  const char *kAuthority = "invalid producer config authority params";
  const char *kMerge = "invalid producer config log merge and buffer params";
  struct Case {
    const char *name;
    bool rum;
    int32_t bytes_per_package;
    int valid;
    // Level at which the destination and authority lines must both appear for the case.
    plat::LogLevel params_level;
    bool merge_line;
  } cases[] = {
      {"RUM with its endpoint only", true, 3 * 1024 * 1024, 1, plat::LogLevel::kDebug, false},
      {"signed form without project and keys", false, 3 * 1024 * 1024, 1, plat::LogLevel::kError, false},
      {"negative package size", true, -1, 0, plat::LogLevel::kDebug, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture per case, so the counts hold only this case's lines.
    tarvo_test::LogCapture logs;
    Config config(create_log_producer_config());
    log_producer_config_set_endpoint(config.get(), "https://h/rum/mobile/upload");
    if (c.rum) log_producer_config_set_isRum(config.get(), "1");
    // Written directly because the setter refuses -1, as the range test shows.
    config->logBytesPerPackage = c.bytes_per_package;
    EXPECT_EQ(log_producer_config_is_valid(config.get()), c.valid);
    // Both params lines appear exactly once in every case, at the case's level.
    EXPECT_EQ(logs.CountAt(c.params_level, kDestination), 1u);
    EXPECT_EQ(logs.CountAt(c.params_level, kAuthority), 1u);
    EXPECT_EQ(logs.CountAt(plat::LogLevel::kError, kMerge), c.merge_line ? 1u : 0u);
    // The total of 2 or 3 shows that no other line was logged.
    EXPECT_EQ(logs.size(), c.merge_line ? 3u : 2u);
  }
  tarvo_test::LogCapture logs;
  // A null record is reported invalid.
  EXPECT_EQ(log_producer_config_is_valid(nullptr), 0);
  {
    Config c(create_log_producer_config());
    // Persistence switched on without a path or limits makes the record invalid. Once the path,
    // file count, log count and file size are set, it is valid, even with no endpoint and not RUM.
    log_producer_config_set_persistent(c.get(), 1);
    EXPECT_EQ(log_producer_persistent_config_is_enabled(c.get()), 1);
    EXPECT_EQ(log_producer_config_is_valid(c.get()), 0);
    EXPECT_TRUE(logs.Contains("invalid producer persistent config params"));
    log_producer_config_set_persistent_file_path(c.get(), "/tmp/x");
    log_producer_config_set_persistent_max_file_count(c.get(), 2);
    log_producer_config_set_persistent_max_log_count(c.get(), 10);
    log_producer_config_set_persistent_max_file_size(c.get(), 1024);
    EXPECT_EQ(log_producer_config_is_valid(c.get()), 1);
  }
  // A null record reports persistence as off.
  EXPECT_EQ(log_producer_persistent_config_is_enabled(nullptr), 0);
}

// get_security writes copies into the caller's log_sds out-parameters, overwriting whatever they
// held.
TEST(LogProducerConfigTest, SecurityTripleIsCopiedUnderTheLock) {
  Config c(create_log_producer_config());
  log_sds id = nullptr, key = log_sdsnew("old"), token = log_sdsnew("stale");
  log_producer_config_set_access_id(c.get(), "id1");
  log_producer_config_set_access_key(c.get(), "key1");
  log_producer_config_get_security(c.get(), &id, &key, &token);
  EXPECT_STREQ(id, "id1");
  EXPECT_STREQ(key, "key1");
  EXPECT_EQ(token, nullptr);  // the field is null
  // Replaces all three values in one call.
  log_producer_config_reset_security_token(c.get(), "id2", "key2", "tok2");
  log_producer_config_get_security(c.get(), &id, &key, &token);
  EXPECT_STREQ(id, "id2");
  EXPECT_STREQ(key, "key2");
  EXPECT_STREQ(token, "tok2");
  // The returned copies belong to the caller, which frees them.
  log_sdsfree(id);
  log_sdsfree(key);
  log_sdsfree(token);
}

}  // namespace
