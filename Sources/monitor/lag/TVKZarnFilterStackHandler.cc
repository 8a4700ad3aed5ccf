/*
 * Keeps the persisted dump count of each stack feature. The constructor decodes the pool from the
 * state file, or starts a new pool and saves it when the file cannot be read. Each addStackFeat
 * first starts a new period if the current one is over, then counts and saves. A save encodes the
 * pool on the calling thread and gives the text to one serial background queue, which writes it
 * atomically with mode 0600. Writes therefore land in the order they were asked for.
 */
#include "monitor/lag/TVKZarnFilterStackHandler.h"

#include "Platform/dispatch/dispatch_queue.h"
#include "Platform/foundation/clock.h"
#include "Platform/foundation/no_destructor.h"
#include "Platform/foundation/value.h"
#include "Platform/system/file.h"
#include "monitor/shared/TVKZarnAdapter.h"
#include "monitor/shared/TVKZarnDumpInterface.h"

namespace {

// Reads of the state file are capped at 1 MiB.
constexpr size_t kMaxStackFeatFile = 1024 * 1024;

// Subtracting the offset gives seconds since the reference date, the unit of featStackTime.
double NowSinceReferenceDate() { return plat::GetClock().Now() - kTVKZarnReferenceDateOffset; }

std::shared_ptr<plat::DispatchQueue> SaveQueue() {
  // The queue is made on the first call and never destroyed, so saves queued late in the process
  // still have somewhere to run.
  static plat::NoDestructor<std::shared_ptr<plat::DispatchQueue>> queue(
      plat::CreateSerialQueue("com.tarvo.rum.stackfeat", plat::QoS::kBackground));
  return *queue;
}

}  // namespace

QXStackFeatPool QXStackFeatPool::New() {
  QXStackFeatPool pool;
  pool.featStackTime = NowSinceReferenceDate();
  return pool;
}

// A feature not seen before enters with 0, so its first call answers 1.
uint64_t QXStackFeatPool::addStackFeat(uint64_t feature) { return ++stackFeatDict[feature]; }

std::string QXStackFeatPool::Encode() const {
  plat::Value counts = plat::Value::MakeObject();
  // JSON keys are text, so features are written in decimal and Decode reads them back with
  // strtoull.
  for (const auto& [feature, count] : stackFeatDict) counts.Set(std::to_string(feature), count);
  plat::Value root = plat::Value::MakeObject();
  root.Set("stack_feat", std::move(counts));
  root.Set("stack_feat_time", featStackTime);
  return root.ToJson();
}

QXStackFeatPool QXStackFeatPool::Decode(const std::string& text) {
  QXStackFeatPool pool;
  std::optional<plat::Value> root = plat::Value::ParseJson(text);
  // A failed parse yields featStackTime 0, and RollOverIfDue then finds the period over, so a
  // damaged file starts a new period.
  if (!root || !root->is_object()) return pool;
  const plat::Value* counts = root->Find("stack_feat");
  const plat::Value* time = root->Find("stack_feat_time");
  if (counts == nullptr || !counts->is_object() || time == nullptr || !time->is_number()) return pool;
  for (const auto& [key, value] : counts->object()) {
    // Negative or non-integer counts are dropped while the rest are kept.
    if (!value.is_int() || value.AsInt() < 0) continue;
    pool.stackFeatDict[std::strtoull(key.c_str(), nullptr, 10)] = static_cast<uint64_t>(value.AsInt());
  }
  pool.featStackTime = time->AsDouble();
  return pool;
}

TVKZarnFilterStackHandler::TVKZarnFilterStackHandler() { loadStackFeat(); }

void TVKZarnFilterStackHandler::loadStackFeat() {
  const std::string path = TVKZarnCrashBlockFileHandler::getStackFeatFilePath();
  std::string text;
  if (plat::file::ReadStateFile(path, kMaxStackFeatFile, &text).ok()) {
    stackFeatPool_ = std::make_unique<QXStackFeatPool>(QXStackFeatPool::Decode(text));
    RollOverIfDue();
  } else {
    stackFeatPool_ = std::make_unique<QXStackFeatPool>(QXStackFeatPool::New());
    saveStackFeat();
  }
}

void TVKZarnFilterStackHandler::RollOverIfDue() {
  // A pool begun at T stays current up to T+86400 inclusive; at T+86401 it is replaced and saved.
  if (NowSinceReferenceDate() - stackFeatPool_->featStackTime <= kTVKZarnStackFeatPeriodSeconds) return;
  ZARN_INFO("stack feat period over, count again");
  stackFeatPool_ = std::make_unique<QXStackFeatPool>(QXStackFeatPool::New());
  saveStackFeat();
}

uint64_t TVKZarnFilterStackHandler::addStackFeat(uint64_t feature) {
  if (stackFeatPool_ == nullptr) return 1;
  // Rolling over before counting makes the first dump of a new period count 1.
  RollOverIfDue();
  const uint64_t count = stackFeatPool_->addStackFeat(feature);
  saveStackFeat();
  return count;
}

void TVKZarnFilterStackHandler::saveStackFeat() {
  if (stackFeatPool_ == nullptr) stackFeatPool_ = std::make_unique<QXStackFeatPool>(QXStackFeatPool::New());
  // The encoded text is a snapshot, so later counts do not change what this save writes.
  std::string data = stackFeatPool_->Encode();
  std::string path = TVKZarnCrashBlockFileHandler::getStackFeatFilePath();
  SaveQueue()->Async([path = std::move(path), data = std::move(data)] {
    plat::file::FileStatus status = plat::file::WriteFileAtomically(path, data, 0600);
    if (!status.ok()) ZARN_ERROR("save stack feat fail: %s", status.message().c_str());
  });
}

void TVKZarnFilterStackHandler::WaitForSavesForTesting() {
  // The queue is serial, so an empty synchronous task returns only after every earlier save has
  // run.
  SaveQueue()->Sync([] {});
}
