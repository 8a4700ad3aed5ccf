// Bounded queue of the producer. See log_queue.h.
#include "c_producer/src/log_queue.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

struct _log_queue {
  std::vector<void *> data;  // slots, fixed at creation
  int64_t head = 0;          // items ever taken
  int64_t tail = 0;          // items ever put
  int32_t size = 0;
  uint64_t wake_generation = 0;  // bumped by log_queue_wakeup
  std::mutex mutex;
  std::condition_variable notempty;
};

// Takes the oldest item, or null when the queue is empty; the caller holds
// queue->mutex. Outside the extern "C" block: a C-linkage name would be one
// global symbol whatever namespace it sits in.
static void *TakeLocked(log_queue *queue) {
  if (queue->tail == queue->head) return nullptr;
  void *item = queue->data[static_cast<size_t>(queue->head % queue->size)];
  ++queue->head;
  return item;
}

extern "C" {

log_queue *log_queue_create(int32_t size) {
  if (size < 1) size = 1;
  auto *q = new (std::nothrow) _log_queue();
  if (q == nullptr) return nullptr;
  try {
    q->data.assign(static_cast<size_t>(size), nullptr);
  } catch (...) {
    delete q;
    return nullptr;
  }
  q->size = size;
  return q;
}

void log_queue_destroy(log_queue *queue) { delete queue; }

int32_t log_queue_push(log_queue *queue, void *data) {
  if (queue == nullptr) return -1;
  std::lock_guard<std::mutex> lock(queue->mutex);
  if (queue->tail - queue->head >= queue->size) return -1;
  queue->data[static_cast<size_t>(queue->tail % queue->size)] = data;
  ++queue->tail;
  // Notified under the lock, so a waiter that just found the queue empty
  // cannot miss it.
  queue->notempty.notify_one();
  return 0;
}

void *log_queue_pop(log_queue *queue, int32_t waitMs) {
  if (queue == nullptr) return nullptr;
  std::unique_lock<std::mutex> lock(queue->mutex);
  if (queue->tail == queue->head && waitMs > 0) {
    uint64_t generation = queue->wake_generation;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    queue->notempty.wait_until(lock, deadline, [&] {
      return queue->tail != queue->head || queue->wake_generation != generation;
    });
  }
  return TakeLocked(queue);
}

void *log_queue_trypop(log_queue *queue) {
  if (queue == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(queue->mutex);
  return TakeLocked(queue);
}

int32_t log_queue_size(log_queue *queue) {
  if (queue == nullptr) return 0;
  std::lock_guard<std::mutex> lock(queue->mutex);
  return static_cast<int32_t>(queue->tail - queue->head);
}

int32_t log_queue_isfull(log_queue *queue) {
  if (queue == nullptr) return 1;
  std::lock_guard<std::mutex> lock(queue->mutex);
  return queue->tail - queue->head >= queue->size ? 1 : 0;
}

void log_queue_wakeup(log_queue *queue) {
  if (queue == nullptr) return;
  std::lock_guard<std::mutex> lock(queue->mutex);
  ++queue->wake_generation;
  queue->notempty.notify_all();
}

}  // extern "C"
