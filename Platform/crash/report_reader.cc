#include "Platform/crash/report_reader.h"

#include <fcntl.h>

#include <cstring>
#include <utility>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "Platform/system/file.h"

namespace tarvo::plat::crash {

namespace {

// What each kept value costs on top of its string bytes.
constexpr size_t kValueCharge = 64;
constexpr size_t kChunkBytes = 64 * 1024;

// A RapidJSON input stream over a text in memory or a file read in chunks.
class ChunkStream {
 public:
  using Ch = char;
  explicit ChunkStream(std::string_view text) : data_(text.data()), size_(text.size()) {}
  explicit ChunkStream(int fd) : fd_(fd), buffer_(kChunkBytes) { Refill(); }

  Ch Peek() {
    if (pos_ == size_ && fd_ >= 0) Refill();
    return pos_ < size_ ? data_[pos_] : '\0';
  }
  Ch Take() {
    const Ch c = Peek();
    if (pos_ < size_) {
      ++pos_;
      ++consumed_;
    }
    return c;
  }
  size_t Tell() const { return consumed_; }
  bool read_failed() const { return read_failed_; }

  // Output functions RapidJSON requires of an input stream; never called.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  void Refill() {
    const ssize_t got = plat::file::raw::Read(fd_, buffer_.data(), buffer_.size());
    if (got < 0) read_failed_ = true;
    data_ = buffer_.data();
    size_ = got > 0 ? static_cast<size_t>(got) : 0;
    pos_ = 0;
    if (got <= 0) fd_ = -1;  // end of file (or an error): nothing more
  }

  int fd_ = -1;
  std::vector<char> buffer_;
  const char* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  size_t consumed_ = 0;
  bool read_failed_ = false;
};

// Builds the value under the limits (RapidJSON's SAX handler).
class BoundedBuilder {
 public:
  explicit BoundedBuilder(const JsonLimits& limits) : limits_(limits) {}

  bool Null() { return limits_.drop_nulls ? Skip() : Add(plat::Value()); }
  bool Bool(bool b) { return Add(plat::Value(b)); }
  bool Int(int i) { return Add(plat::Value(static_cast<int64_t>(i))); }
  bool Uint(unsigned u) { return Add(plat::Value(static_cast<int64_t>(u))); }
  bool Int64(int64_t i) { return Add(plat::Value(i)); }
  bool Uint64(uint64_t u) {
    return Add(u <= static_cast<uint64_t>(INT64_MAX) ? plat::Value(static_cast<int64_t>(u))
                                                     : plat::Value(static_cast<double>(u)));
  }
  bool Double(double d) { return Add(plat::Value(d)); }
  bool RawNumber(const char*, size_t, bool) { return true; }  // not asked for
  bool String(const char* s, size_t len, bool) {
    if (len > limits_.max_string_bytes) {
      truncated_ = true;
      len = limits_.max_string_bytes;
      // Cut at a character boundary: never in the middle of a UTF-8 sequence.
      while (len > 0 && (static_cast<unsigned char>(s[len]) & 0xC0) == 0x80) --len;
    }
    return Add(plat::Value(std::string(s, len)), len);
  }
  bool Key(const char* s, size_t len, bool) {
    key_.assign(s, len);
    return true;
  }
  bool StartObject() { return Open(plat::Value::MakeObject()); }
  bool EndObject(size_t) { return Close(); }
  bool StartArray() { return Open(plat::Value::MakeArray()); }
  bool EndArray(size_t) { return Close(); }

  // The value built so far with every open container closed.
  std::optional<plat::Value> Finish() {
    while (!open_.empty()) Close();
    if (!have_root_) return std::nullopt;
    return std::move(root_);
  }
  bool truncated() const { return truncated_; }
  bool stopped() const { return stopped_; }

 private:
  struct Frame {
    std::string key;
    plat::Value value;
    bool dropped;  // this container is left out (with all it holds)
  };

  // Whether a new element of the innermost container is kept.
  bool RoomInParent() {
    if (open_.empty()) return true;
    Frame& parent = open_.back();
    if (parent.dropped) return false;
    if (parent.value.size() >= limits_.max_elements) {
      truncated_ = true;
      return false;
    }
    return true;
  }

  bool Charge(size_t bytes) {
    kept_ += kValueCharge + bytes;
    if (kept_ <= limits_.max_kept_bytes) return true;
    truncated_ = true;
    stopped_ = true;
    return false;  // stops the parse: what is kept so far is the result
  }

  void Put(std::string key, plat::Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      have_root_ = true;
      return;
    }
    plat::Value& parent = open_.back().value;
    if (parent.is_object()) {
      parent.Set(key, std::move(value));
    } else {
      parent.Push(std::move(value));
    }
  }

  bool Skip() {
    key_.clear();
    return true;
  }

  bool Add(plat::Value value, size_t bytes = 0) {
    if (!RoomInParent()) return Skip();
    if (!Charge(bytes)) return false;
    Put(std::move(key_), std::move(value));
    key_.clear();
    return true;
  }

  bool Open(plat::Value container) {
    bool dropped = !RoomInParent() || open_.size() >= limits_.max_depth;
    if (open_.size() >= limits_.max_depth && RoomInParent()) truncated_ = true;
    if (!dropped && !Charge(0)) return false;
    open_.push_back({std::move(key_), std::move(container), dropped});
    key_.clear();
    return true;
  }

  bool Close() {
    Frame done = std::move(open_.back());
    open_.pop_back();
    if (!done.dropped) Put(std::move(done.key), std::move(done.value));
    return true;
  }

  const JsonLimits limits_;
  std::vector<Frame> open_;
  std::string key_;
  plat::Value root_;
  bool have_root_ = false;
  bool truncated_ = false;
  bool stopped_ = false;
  size_t kept_ = 0;
};

JsonDecoded Decode(ChunkStream& stream, const JsonLimits& limits) {
  BoundedBuilder builder(limits);
  rapidjson::Reader reader;
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag |
                   rapidjson::kParseStopWhenDoneFlag>(stream, builder);
  JsonDecoded decoded;
  decoded.truncated = builder.truncated();
  if (stream.read_failed()) {
    decoded.error = "the file could not be read";
  } else if (result.IsError() && !builder.stopped()) {
    decoded.error = std::string(rapidjson::GetParseError_En(result.Code())) + " at byte " +
                    std::to_string(result.Offset());
  }
  if (!decoded.error.empty() && !limits.keep_partial) return decoded;
  decoded.value = builder.Finish();
  if (!decoded.value && decoded.error.empty()) decoded.error = "no value";
  return decoded;
}

}  // namespace

JsonLimits ReportLimits() { return JsonLimits{}; }

JsonDecoded DecodeJsonBounded(std::string_view text, const JsonLimits& limits) {
  ChunkStream stream(text);
  return Decode(stream, limits);
}

JsonDecoded ReadJsonFileBounded(const std::string& path, const JsonLimits& limits) {
  // The file layer's one way to open a state file: no link followed, never
  // blocking, a regular file only.
  const int fd = plat::file::raw::OpenStateFile(path.c_str(), O_RDONLY);
  if (fd < 0) {
    JsonDecoded failed;
    failed.error = plat::file::OpenStateFileError(fd, path).message();
    return failed;
  }
  ChunkStream stream(fd);
  JsonDecoded decoded = Decode(stream, limits);
  (void)plat::file::raw::Close(fd);  // read-only: nothing to lose
  return decoded;
}

}  // namespace tarvo::plat::crash
