// Adding a log given in runs of pairs, some of them encoded ahead (see
// log_builder.h's log_pair_run): for callers inside the library whose logs
// repeat many pairs, which they encode once with log_encode_pair and copy
// into every log. Not part of the exported interface.
#ifndef TARVO_C_PRODUCER_LOG_PRODUCER_RUNS_H
#define TARVO_C_PRODUCER_LOG_PRODUCER_RUNS_H

#include <stddef.h>
#include <stdint.h>

#include "c_producer/src/log_builder.h"
#include "c_producer/src/log_define.h"
#include "c_producer/src/log_producer_client.h"

// As log_producer_client_add_log_with_len_time_int32 with the runs' pairs
// in order: the same answers, the same encoded log, the disk store when
// persistence is on.
log_producer_result log_producer_client_add_log_runs(log_producer_client *client, uint32_t time_sec,
                                                     const log_pair_run *runs, size_t run_count,
                                                     int flush);

#endif  // TARVO_C_PRODUCER_LOG_PRODUCER_RUNS_H
