// The collector in-process, driven over real HTTPS by libcurl with TLS
// verification on, trusting only the CA the collector generated.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/foundation/clock.h"
#include "tests/collector/test_encoder.h"
#include "tools/collector/collector.h"

namespace collector {
namespace {

using collector_test::EncodeGroup;
using collector_test::Group;
using collector_test::Lz4;
using namespace std::chrono_literals;

// Runs curl_global_init once before any test and curl_global_cleanup after all of them. libcurl
// needs the global init to happen before any handle is made, including handles created on the
// concurrent test's threads.
class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  void TearDown() override { curl_global_cleanup(); }
};
// Registration happens during static initialisation; gtest takes ownership of the environment, and
// the pointer is kept only so the call is made.
const auto* const kCurlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// code is libcurl's transport result and status is the HTTP status, which stays 0 when no response
// arrived. header_lines holds the raw header lines as received, with their line endings.
struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> header_lines;
  // The name is matched without regard to case and the first match wins. Lines with no colon, such
  // as the status line and the blank line that ends the headers, are skipped. Leading spaces and
  // the trailing CR and LF are removed from the value. Only Post fills header_lines, so on a Get
  // result this always returns nullopt.
  std::optional<std::string> Header(const std::string& name) const {
    for (const std::string& line : header_lines) {
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      if (strcasecmp(key.c_str(), name.c_str()) != 0) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      return value;
    }
    return std::nullopt;
  }
};

// One curl handle: requests on the same client reuse its connection.
class Client {
 public:
  explicit Client(std::string ca_file) : ca_file_(std::move(ca_file)), curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }
  // Copying is deleted because the destructor frees the handle; two copies would free it twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A request without body (GET) with the given header lines.
  HttpResult Get(const std::string& url, const std::vector<std::string>& headers) {
    HttpResult result;
    // curl_easy_reset clears the options left by the previous request but keeps the handle's open
    // connection, so consecutive requests on one Client can reuse it.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // Only the collector's generated CA is trusted; peer and host checks stay at libcurl's
    // defaults, which are on.
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 20L);
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::Append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &result.body);
    result.code = curl_easy_perform(curl_);
    // If no response arrived, the status stays at the 0 that HttpResult starts with.
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(list);
    return result;
  }

  // `resolve` is a CURLOPT_RESOLVE entry ("name:port:address") or empty.
  HttpResult Post(const std::string& url, const std::string& body,
                  const std::vector<std::string>& headers, bool chunked = false,
                  const std::string& resolve = "", bool use_ca = true) {
    HttpResult result;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // Without CAINFO, libcurl uses its default trust store, which does not contain the generated
    // CA, so verification fails; the certificate test relies on this.
    if (use_ca) curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
    // A value of 2 requires the host name in the URL to match a name in the certificate, which is
    // what lets the certificate test tell one host name from another.
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    // The chunked path reads from this local copy through read_state_; both stay alive until
    // perform returns.
    std::string pending = body;
    size_t offset = 0;
    if (chunked) {
      list = curl_slist_append(list, "Transfer-Encoding: chunked");
      curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &Client::ReadBody);
      // read_state_ is a member so that the address handed to CURLOPT_READDATA stays valid for the
      // whole transfer.
      read_state_ = {&pending, &offset};
      curl_easy_setopt(curl_, CURLOPT_READDATA, &read_state_);
    } else {
      // libcurl does not copy POSTFIELDS, so body must outlive perform, which it does as a
      // parameter. The explicit size keeps bodies that contain NUL bytes from being cut at the
      // first zero.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_slist* resolves = nullptr;
    if (!resolve.empty()) {
      // Maps a name onto an address without DNS, so a name such as collector.test reaches the
      // local collector while the certificate is still checked against that name.
      resolves = curl_slist_append(nullptr, resolve.c_str());
      curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolves);
    }
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::Append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Client::AppendHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &result.header_lines);
    result.code = curl_easy_perform(curl_);
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &result.status);
    curl_slist_free_all(list);
    curl_slist_free_all(resolves);
    return result;
  }

 private:
  struct ReadState {
    std::string* data;
    size_t* offset;
  };
  static size_t Append(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    // Returning the full byte count tells libcurl everything was consumed; returning less would
    // abort the transfer.
    return size * n;
  }
  static size_t AppendHeader(char* p, size_t size, size_t n, void* out) {
    static_cast<std::vector<std::string>*>(out)->emplace_back(p, size * n);
    return size * n;
  }
  // Hands the body out in 7-byte pieces, so it travels as several chunks.
  static size_t ReadBody(char* p, size_t size, size_t n, void* state) {
    auto* s = static_cast<ReadState*>(state);
    size_t k = std::min({size * n, size_t{7}, s->data->size() - *s->offset});
    std::copy_n(s->data->data() + *s->offset, k, p);
    *s->offset += k;
    return k;
  }

  std::string ca_file_;
  CURL* curl_;
  // Set again for each chunked Post; it points into locals of that call and is not used after the
  // call returns.
  ReadState read_state_{};
};

std::vector<std::string> UploadHeaders(size_t raw_size) {
  return {"x-log-apiversion: 0.6.0", "x-log-compresstype: lz4",
          "x-log-bodyrawsize: " + std::to_string(raw_size), "Content-Type:"};
}

class CollectorServerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory for the generated certificates and the JSON-lines
  // output. Collector log lines are gathered under a mutex, because tests read them while the
  // collector may still be appending.
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so pattern then holds the path of the
    // directory it created.
    char pattern[] = "/tmp/collector-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    options_.ca_out_dir = dir_ + "/certs";
    options_.out_path = dir_ + "/logs.jsonl";
    options_.log_sink = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(lines_mu_);
      lines_.emplace_back(line);
    };
  }
  void TearDown() override {
    // The collector is stopped before the directory is removed, so nothing writes into files that
    // are being deleted, and before the fixture whose sink it calls goes away.
    collector_.Stop();
    std::filesystem::remove_all(dir_);
  }

  void Start() {
    // Start returns the bound port, or -1 with last_error set. The Client is created after it
    // because the CA file exists only once the collector has started.
    port_ = collector_.Start(options_);
    ASSERT_GT(port_, 0) << collector_.last_error();
    client_ = std::make_unique<Client>(collector_.ca_file());
  }
  // The host can be changed while the port stays the same, so the certificate test can reach the
  // same collector under different names.
  std::string Url(const std::string& path, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  std::string UploadUrl() const {
    // The query parameters are copied onto every log received from the upload, which is why the
    // tests below can read deviceId and workspace back from the logs.
    return Url("/rum/mobile/upload?deviceId=dev-1&version=2.0.2&workspace=w1&service_id=s1");
  }
  HttpResult PostGroup(Client& client, const Group& group) {
    std::string raw = EncodeGroup(group);
    return client.Post(UploadUrl(), Lz4(raw), UploadHeaders(raw.size()));
  }
  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(lines_mu_);
    return lines_;
  }
  // Reads the file afresh on each call; a file that was never written gives no lines.
  std::vector<std::string> OutputLines() const {
    std::ifstream in(options_.out_path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string dir_;
  CollectorOptions options_;
  Collector collector_;
  int port_ = -1;
  std::unique_ptr<Client> client_;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;
};

// The logs get consecutive times starting at the reference time, and an "n" content equal to their
// index. The pack id tag tells uploads apart in the kept logs.
Group SampleGroup(const std::string& pack_id, int logs = 2) {
  Group g;
  for (int i = 0; i < logs; ++i) {
    g.logs.push_back({1263563524u + i, {{"event_type", "custom"}, {"n", std::to_string(i)}}});
  }
  g.source = "iOS";
  g.tags = {{"__pack_id__", pack_id}};
  return g;
}

TEST_F(CollectorServerTest, ValidUploadIsDecodedKeptAndWrittenAsJsonLines) {
  Start();
  HttpResult r = PostGroup(*client_, SampleGroup("0123456789ABCDEF-1A"));
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.Header("x-log-requestid").has_value());
  EXPECT_TRUE(r.Header("Date").has_value());

  std::vector<ReceivedLog> logs = collector_.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].time, 1263563524u);
  EXPECT_EQ(*logs[1].Content("n"), "1");
  EXPECT_EQ(logs[0].source, "iOS");
  EXPECT_EQ(*logs[0].Tag("__pack_id__"), "0123456789ABCDEF-1A");
  EXPECT_EQ(*logs[0].Query("deviceId"), "dev-1");
  EXPECT_EQ(*logs[0].Query("service_id"), "s1");
  // Upload numbers start at 1 for the first accepted upload, and every log of an upload carries
  // that upload's number.
  EXPECT_EQ(logs[0].upload, 1u);

  // The file is read straight after the 200 arrives, so the lines are already written by the time
  // the upload is answered.
  std::vector<std::string> lines = OutputLines();
  ASSERT_EQ(lines.size(), 2u);
  auto first = plat::Value::ParseJson(lines[0]);
  ASSERT_TRUE(first.has_value()) << lines[0];
  EXPECT_EQ((*first)["contents"]["event_type"].AsString(), "custom");
  EXPECT_EQ((*first)["source"].AsString(), "iOS");
  EXPECT_EQ((*first)["tags"]["__pack_id__"].AsString(), "0123456789ABCDEF-1A");
  EXPECT_EQ((*first)["query"]["workspace"].AsString(), "w1");
  EXPECT_EQ((*first)["query"]["version"].AsString(), "2.0.2");
  EXPECT_EQ((*first)["time"].AsInt(), 1263563524);

  CollectorStats stats = collector_.Stats();
  EXPECT_EQ(stats.uploads_accepted, 1u);
  EXPECT_EQ(stats.logs, 2u);
}

TEST_F(CollectorServerTest, WithoutKeepingLogsStillCountsAndWritesThem) {
  options_.keep_logs = false;
  Start();
  ASSERT_EQ(PostGroup(*client_, SampleGroup("P-1", 3)).status, 200);
  // With a timeout of 0, WaitForLogs only checks the current count: 3 logs have arrived but 4 have
  // not. The count still grows when logs are not kept in memory.
  EXPECT_TRUE(collector_.WaitForLogs(3, 0ms));
  EXPECT_FALSE(collector_.WaitForLogs(4, 0ms));
  EXPECT_TRUE(collector_.Logs().empty());
  EXPECT_EQ(collector_.Stats().logs, 3u);
  EXPECT_EQ(OutputLines().size(), 3u);
}

TEST_F(CollectorServerTest, BadUploadsAreAnswered400AndLoggedWithoutStoppingService) {
  // The cap is raised to 64 MiB so that the case declaring one byte more tests exactly that limit.
  options_.max_raw_body_size = 64u << 20;
  Start();
  std::string raw = EncodeGroup(SampleGroup("P-1", 1));
  std::string body = Lz4(raw);
  std::string size = std::to_string(raw.size());
  std::string cut = raw.substr(0, raw.size() - 4);
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
  };
  // Every case must get a 400 with a body that explains it. A bodyrawsize header sent twice is
  // refused even when both copies agree, and "1e3" is not read as a number.
  const std::vector<Case> cases = {
      {"no headers", {}, body},
      {"missing apiversion", {"x-log-compresstype: lz4", "x-log-bodyrawsize: " + size}, body},
      {"wrong apiversion", {"x-log-apiversion: 0.7.0", "x-log-compresstype: lz4", "x-log-bodyrawsize: " + size}, body},
      {"missing compresstype", {"x-log-apiversion: 0.6.0", "x-log-bodyrawsize: " + size}, body},
      {"missing bodyrawsize", {"x-log-apiversion: 0.6.0", "x-log-compresstype: lz4"}, body},
      {"bodyrawsize above 64 MiB", UploadHeaders((64u << 20) + 1), body},
      {"bodyrawsize not a number", {"x-log-apiversion: 0.6.0", "x-log-compresstype: lz4", "x-log-bodyrawsize: 1e3"}, body},
      {"repeated bodyrawsize", {"x-log-apiversion: 0.6.0", "x-log-compresstype: lz4", "x-log-bodyrawsize: " + size, "x-log-bodyrawsize: " + size}, body},
      {"garbage LZ4", UploadHeaders(raw.size()), std::string("\xFF\xFF\xFF\xFF\xFF not lz4", 13)},
      {"truncated protobuf", UploadHeaders(cut.size()), Lz4(cut)},
      {"size mismatch", UploadHeaders(raw.size() + 1), body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = client_->Post(UploadUrl(), c.body, c.headers);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(r.body.empty());
  }
  EXPECT_TRUE(collector_.Logs().empty());
  EXPECT_TRUE(OutputLines().empty());
  // Each rejection is counted once and produces one log line containing "rejected (400)".
  EXPECT_EQ(collector_.Stats().uploads_rejected, cases.size());
  size_t rejected_lines = 0;
  for (const std::string& line : LogLines()) {
    rejected_lines += line.find("rejected (400)") != std::string::npos;
  }
  EXPECT_EQ(rejected_lines, cases.size());

  // Still serving, on the same connection.
  HttpResult ok = PostGroup(*client_, SampleGroup("P-2", 1));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(collector_.Logs().size(), 1u);
  // The eleven rejections and the final upload all used one connection, so a 400 does not close
  // the connection.
  EXPECT_EQ(collector_.Stats().connections, 1u);
}

TEST_F(CollectorServerTest, ChunkedAndExpectContinueBodiesAreAccepted) {
  Start();
  std::string raw = EncodeGroup(SampleGroup("P-1", 3));
  // With chunked set, ReadBody sends the body in 7-byte pieces under Transfer-Encoding: chunked,
  // with no Content-Length.
  HttpResult chunked = client_->Post(UploadUrl(), Lz4(raw), UploadHeaders(raw.size()), true);
  ASSERT_EQ(chunked.code, CURLE_OK) << curl_easy_strerror(chunked.code);
  EXPECT_EQ(chunked.status, 200);
  std::vector<std::string> headers = UploadHeaders(raw.size());
  // With this header, libcurl waits for the server's interim response before sending the body.
  // Both uploads carry three logs, giving the six checked below.
  headers.push_back("Expect: 100-continue");
  HttpResult expect = client_->Post(UploadUrl(), Lz4(raw), headers);
  EXPECT_EQ(expect.status, 200);
  EXPECT_EQ(collector_.Logs().size(), 6u);
}

TEST_F(CollectorServerTest, ConfigurationPullIsAnsweredWithConfiguredEntries) {
  std::string config = dir_ + "/config.json";
  // The app entry's content is a JSON object and the web entry's is a string, covering both forms
  // the configuration file accepts.
  std::ofstream(config) << R"({"rum_app_config": {"version": 3, "content": {"enable": true}},
                             "rum_web_config": {"version": 5, "content": "{\"enable\":false}"}})";
  options_.config_file = config;
  // The fake clock fixes the time the collector sees, so the Date header can be compared to an
  // exact string.
  plat::FakeClock clock(1263563524.0);
  options_.clock = &clock;
  Start();

  HttpResult r = client_->Post(Url("/agentconfig"), collector_test::FirstConfigRequest(), {"Content-Type:"});
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Date"), "Fri, 15 Jan 2010 13:52:04 GMT");
  ConfigResponse answer;
  Status s = DecodeConfigResponse(r.body, &answer);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_FALSE(answer.text.empty());
  ASSERT_EQ(answer.entries.size(), 2u);
  // Object content is sent in compact form: {"enable": true} in the file becomes {"enable":true}.
  EXPECT_EQ(answer.entries[0], (ConfigEntry{"rum_app_config", 3, R"({"enable":true})"}));
  EXPECT_EQ(answer.entries[1], (ConfigEntry{"rum_web_config", 5, R"({"enable":false})"}));
  EXPECT_EQ(answer.flag, 1);
  ASSERT_TRUE(answer.opaque.has_value());
  // The opaque text carries the client's address as the collector saw it, and first is 1 here and
  // 2 after the second request, matching each request's sequence.
  EXPECT_EQ(answer.opaque->text, "127.0.0.1");
  EXPECT_EQ(answer.opaque->first, 1);

  // A client that holds the application entry gets only the web entry; the
  // entries can be changed while running.
  collector_.SetConfigEntries({{"rum_app_config", 3, "{}"}, {"rum_web_config", 6, "{}"}});
  r = client_->Post(Url("/agentconfig"),
                    collector_test::ConfigRequestHolding({{"rum_app_config", 3}, {"rum_web_config", 5}}, 2),
                    {});
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(DecodeConfigResponse(r.body, &answer).ok());
  ASSERT_EQ(answer.entries.size(), 1u);
  EXPECT_EQ(answer.entries[0].type, "rum_web_config");
  EXPECT_EQ(answer.entries[0].version, 6);
  EXPECT_EQ(answer.opaque->first, 2);

  std::vector<ConfigRequest> requests = collector_.ConfigRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].instance_id, "dev1");
  EXPECT_EQ(requests[0].client_ip, "127.0.0.1");
  EXPECT_EQ(requests[1].sequence, 2u);
  ASSERT_TRUE(requests[1].opaque.has_value());
  EXPECT_EQ(requests[1].opaque->first, 4);

  // A body that does not decode is answered 400. It is counted in config_rejected but not in
  // config_pulls, which stays at the two good requests.
  HttpResult bad = client_->Post(Url("/agentconfig"), std::string("\x22\x09", 2) + "trunc", {});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(collector_.Stats().config_pulls, 2u);
  EXPECT_EQ(collector_.Stats().config_rejected, 1u);
}

TEST_F(CollectorServerTest, CertificateIsTrustedOnlyThroughTheGeneratedCaAndForItsNames) {
  options_.hosts = {"localhost", "collector.test"};
  Start();
  std::string raw = EncodeGroup(SampleGroup("P", 1));
  std::string port = std::to_string(port_);
  struct Case {
    const char* name;
    std::string host;
    std::string resolve;
    bool use_ca;
    CURLcode expected;
  };
  const std::vector<Case> cases = {
      {"localhost with the CA", "localhost", "", true, CURLE_OK},
      {"listen address (IP entry)", "127.0.0.1", "", true, CURLE_OK},
      {"extra host name", "collector.test", "collector.test:" + port + ":127.0.0.1", true, CURLE_OK},
      {"name not in the certificate", "other.test", "other.test:" + port + ":127.0.0.1", true,
       CURLE_PEER_FAILED_VERIFICATION},
      {"system trust store only", "localhost", "", false, CURLE_PEER_FAILED_VERIFICATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Client for each case means a fresh connection and a fresh TLS handshake, so every case
    // runs its own certificate check.
    Client client(collector_.ca_file());
    HttpResult r = client.Post(Url("/rum/mobile/upload", c.host), Lz4(raw), UploadHeaders(raw.size()),
                               false, c.resolve, c.use_ca);
    EXPECT_EQ(r.code, c.expected) << curl_easy_strerror(r.code);
  }
  // Only the three cases that pass verification reach the collector, so exactly three uploads are
  // accepted.
  EXPECT_EQ(collector_.Stats().uploads_accepted, 3u);
}

TEST_F(CollectorServerTest, UnknownPathsAndMethodsAreRefused) {
  Start();
  // An unknown path is answered 404 even for a POST.
  EXPECT_EQ(client_->Post(Url("/other"), "x", {}).status, 404);
  Client get(collector_.ca_file());
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, Url("/rum/mobile/upload").c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, collector_.ca_file().c_str());
  // The unary + turns the captureless lambda into a plain function pointer, which is the form the
  // variadic curl_easy_setopt needs. The lambda discards the response body.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // A GET on the upload path exists but uses the wrong method, so it gets 405 rather than 404.
  EXPECT_EQ(status, 405);
}

// The host's own requests (any path but the agent's two): paths under /app/
// are answered 200, others 404, and each one is kept and written with the
// trace headers it carried, in the order answered; the agent's own requests
// are not among them.
TEST_F(CollectorServerTest, HostRequestsAreAnsweredAndKeptWithTheirTraceHeaders) {
  // Setting this path turns on the JSON-lines file of host requests, which is checked below
  // alongside HostRequests.
  options_.requests_out_path = dir_ + "/requests.jsonl";
  Start();
  const std::string traceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  struct Case {
    std::string method, path, header;
    long status;
  };
  const std::vector<Case> cases = {
      {"GET", "/app/catalog?page=2", "traceparent: " + traceparent, 200},
      {"POST", "/app/cart", "sw8: 1-abc", 200},
      {"GET", "/missing", "traceparent: " + traceparent, 404},
      {"GET", "/app", "", 404},  // the folder itself is no page of it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::vector<std::string> headers;
    if (!c.header.empty()) headers.push_back(c.header);
    HttpResult r = c.method == "GET" ? client_->Get(Url(c.path), headers) : client_->Post(Url(c.path), "{}", headers);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
  }
  // The upload is sent after the host requests so the size checks below show that the agent's own
  // requests are not recorded among them.
  ASSERT_EQ(PostGroup(*client_, SampleGroup("P-1")).status, 200);

  std::vector<HostRequest> seen = collector_.HostRequests();
  ASSERT_EQ(seen.size(), cases.size());
  std::ifstream in(options_.requests_out_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(seen[i].method, cases[i].method);
    // The recorded path leaves out the query string, so "/app/catalog?page=2" is kept as
    // "/app/catalog".
    EXPECT_EQ(seen[i].path, cases[i].path.substr(0, cases[i].path.find('?')));
    EXPECT_EQ(seen[i].status, cases[i].status);
    auto line = plat::Value::ParseJson(lines[i]);
    ASSERT_TRUE(line.has_value()) << lines[i];
    EXPECT_EQ((*line)["method"].AsString(), cases[i].method);
    EXPECT_EQ((*line)["path"].AsString(), seen[i].path);
    EXPECT_EQ((*line)["status"].AsInt(), cases[i].status);
    // rfind with a start of 0 tests whether the header line begins with "traceparent".
    if (cases[i].header.rfind("traceparent", 0) == 0) {
      EXPECT_EQ(seen[i].trace_headers, (std::vector<std::pair<std::string, std::string>>{{"traceparent", traceparent}}));
      EXPECT_EQ((*line)["headers"]["traceparent"].AsString(), traceparent);
    }
  }
  EXPECT_EQ(seen[1].trace_headers, (std::vector<std::pair<std::string, std::string>>{{"sw8", "1-abc"}}));
  EXPECT_TRUE(seen[3].trace_headers.empty());
  // A request that carried no trace headers still gets a "headers" field, written as an empty
  // object.
  EXPECT_EQ((*plat::Value::ParseJson(lines[3]))["headers"], plat::Value::MakeObject());
}

TEST_F(CollectorServerTest, InjectedFailuresThenService) {
  // The first two uploads are answered 503 and the third gets 200. The failure status must lie
  // between 300 and 599, as the start-up test shows.
  options_.fail_status = 503;
  options_.fail_count = 2;
  Start();
  std::vector<long> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(PostGroup(*client_, SampleGroup("P-" + std::to_string(i), 1)).status);
  EXPECT_EQ(statuses, (std::vector<long>{503, 503, 200}));
  // SetUploadStatus forces the status of later uploads until it is set back; an upload answered
  // with a failure keeps none of its logs.
  collector_.SetUploadStatus(500);
  EXPECT_EQ(PostGroup(*client_, SampleGroup("P-3", 1)).status, 500);
  collector_.SetUploadStatus(200);
  EXPECT_EQ(PostGroup(*client_, SampleGroup("P-4", 1)).status, 200);

  std::vector<ReceivedLog> logs = collector_.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(*logs[0].Tag("__pack_id__"), "P-2");
  EXPECT_EQ(*logs[1].Tag("__pack_id__"), "P-4");
  CollectorStats stats = collector_.Stats();
  // The three failed uploads are the two injected 503s and the forced 500; only P-2 and P-4 were
  // kept.
  EXPECT_EQ(stats.uploads_failed, 3u);
  EXPECT_EQ(stats.uploads_accepted, 2u);
}

TEST_F(CollectorServerTest, RefusedConnectionsThenTheSamePortServesAgain) {
  Start();
  ASSERT_EQ(PostGroup(*client_, SampleGroup("P-0", 1)).status, 200);
  // Turning refusal on also cuts the client's kept-alive connection, so the next upload cannot
  // simply reuse it and gets CURLE_COULDNT_CONNECT.
  ASSERT_TRUE(collector_.SetRefuseConnections(true));
  // The kept-alive connection was cut; the new one is refused.
  HttpResult refused = PostGroup(*client_, SampleGroup("P-1", 1));
  EXPECT_EQ(refused.code, CURLE_COULDNT_CONNECT) << curl_easy_strerror(refused.code);
  ASSERT_TRUE(collector_.SetRefuseConnections(false));
  // Once refusal is turned off, the collector serves again on the same port, so clients do not
  // need a new address.
  EXPECT_EQ(collector_.port(), port_);
  EXPECT_EQ(PostGroup(*client_, SampleGroup("P-2", 1)).status, 200);
  std::vector<ReceivedLog> logs = collector_.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(*logs[1].Tag("__pack_id__"), "P-2");
}

// Four threads each send five uploads of two logs, so 40 logs arrive over four connections.
TEST_F(CollectorServerTest, ConcurrentUploadsAreAllKeptWithDistinctNumbers) {
  Start();
  constexpr int kThreads = 4;
  constexpr int kUploads = 5;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Client client(collector_.ca_file());
      for (int i = 0; i < kUploads; ++i) {
        ok += PostGroup(client, SampleGroup("T" + std::to_string(t) + "-" + std::to_string(i), 2)).status == 200;
      }
    });
  }
  // Readers run while uploads arrive.
  EXPECT_TRUE(collector_.WaitForLogs(kThreads * kUploads * 2, 30s));
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kUploads);
  std::vector<ReceivedLog> logs = collector_.Logs();
  ASSERT_EQ(logs.size(), static_cast<size_t>(kThreads * kUploads * 2));
  // Indexes 1 to 20 count the logs of each upload number; every number must appear exactly twice,
  // so no two uploads share a number and none is skipped.
  std::vector<int> per_upload(kThreads * kUploads + 1, 0);
  for (const ReceivedLog& log : logs) {
    ASSERT_GE(log.upload, 1u);
    ASSERT_LE(log.upload, static_cast<uint64_t>(kThreads * kUploads));
    ++per_upload[log.upload];
  }
  for (size_t i = 1; i < per_upload.size(); ++i) EXPECT_EQ(per_upload[i], 2) << i;
  EXPECT_EQ(OutputLines().size(), logs.size());
  // One connection per thread shows that each Client reused its own connection for all five
  // uploads.
  EXPECT_EQ(collector_.Stats().connections, static_cast<uint64_t>(kThreads));
}

TEST_F(CollectorServerTest, StopEndsIdleConnectionsAndIsIdempotent) {
  Start();
  ASSERT_EQ(PostGroup(*client_, SampleGroup("P", 1)).status, 200);  // connection stays open
  collector_.Stop();
  // A second Stop has no further effect. After Stop, the connection left open by the first upload
  // no longer works, and SetRefuseConnections returns false.
  collector_.Stop();
  HttpResult after = PostGroup(*client_, SampleGroup("P", 1));
  EXPECT_NE(after.code, CURLE_OK);
  EXPECT_FALSE(collector_.SetRefuseConnections(true));
}

TEST(CollectorStartTest, BadOptionsFailWithAReason) {
  struct Case {
    const char* name;
    CollectorOptions options;
    const char* reason;
  };
  CollectorOptions cert_only;
  cert_only.cert_file = "/nonexistent/cert.pem";
  CollectorOptions bad_config;
  bad_config.config_file = "/nonexistent/config.json";
  CollectorOptions success_as_failure;
  success_as_failure.fail_status = 200;
  success_as_failure.fail_count = 1;
  // Each bad option must make Start return -1 with a reason in last_error, and must produce
  // exactly one log line containing "cannot start". A certificate given without its key, a 2xx
  // failure status and a missing configuration file are each refused.
  std::vector<Case> cases = {
      {"certificate without key", cert_only, "both"},
      {"2xx as a failure status", success_as_failure, "300 to 599"},
      {"missing configuration file", bad_config, "/nonexistent/config.json"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    c.options.log_sink = [&](std::string_view line) { lines.emplace_back(line); };
    Collector collector;
    EXPECT_EQ(collector.Start(c.options), -1);
    EXPECT_NE(collector.last_error().find(c.reason), std::string::npos) << collector.last_error();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot start"), std::string::npos);
  }
}

}  // namespace
}  // namespace collector
