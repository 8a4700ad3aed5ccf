// log_queue: a fixed-capacity, thread-safe FIFO of pointers linking the
// producer's stages. Pushing never blocks (a full queue refuses at once);
// popping takes without waiting or waits a bounded time on the monotonic
// clock. The queue never owns what its items point to.
// Thread safety: every function may be called from any thread; each holds
// the queue's own lock for its whole step and calls nothing out under it.
#ifndef TARVO_C_PRODUCER_LOG_QUEUE_H
#define TARVO_C_PRODUCER_LOG_QUEUE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _log_queue log_queue;

// New empty queue of size slots (at least 1), or null when out of memory.
log_queue *log_queue_create(int32_t size);
// Frees the queue, not the items.
void log_queue_destroy(log_queue *queue);
// 0, or -1 when full (the item is then not taken).
int32_t log_queue_push(log_queue *queue, void *data);
// The oldest item, or null when none arrived within waitMs (or a wake-up
// by log_queue_wakeup ended the wait).
void *log_queue_pop(log_queue *queue, int32_t waitMs);
// The oldest item or null, never waiting.
void *log_queue_trypop(log_queue *queue);
int32_t log_queue_size(log_queue *queue);
int32_t log_queue_isfull(log_queue *queue);
// Ends every wait in progress at once (used at shutdown).
void log_queue_wakeup(log_queue *queue);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // TARVO_C_PRODUCER_LOG_QUEUE_H
