// Definitions of the exported result codes and error-code texts.
#include "c_producer/src/log_define.h"

extern "C" {

// These values must match the numbers in the header's trailing comments; a value changed here must
// be changed there too, since callers read the numbers from those comments.
const log_producer_result LOG_PRODUCER_OK = 0;
const log_producer_result LOG_PRODUCER_INVALID = 1;
const log_producer_result LOG_PRODUCER_WRITE_ERROR = 2;
const log_producer_result LOG_PRODUCER_DROP_ERROR = 3;
const log_producer_result LOG_PRODUCER_SEND_NETWORK_ERROR = 4;
const log_producer_result LOG_PRODUCER_SEND_QUOTA_ERROR = 5;
const log_producer_result LOG_PRODUCER_SEND_UNAUTHORIZED = 6;
const log_producer_result LOG_PRODUCER_SEND_SERVER_ERROR = 7;
const log_producer_result LOG_PRODUCER_SEND_DISCARD_ERROR = 8;
const log_producer_result LOG_PRODUCER_SEND_TIME_ERROR = 9;
const log_producer_result LOG_PRODUCER_SEND_EXIT_BUFFERED = 10;
const log_producer_result LOG_PRODUCER_PARAMETERS_INVALID = 11;
const log_producer_result LOG_PRODUCER_PERSISTENT_ERROR = 99;

// Each text is a string literal with static storage, so these pointers stay valid for the whole
// life of the program.
const char *const LOGE_SERVER_BUSY = "ServerBusy";
const char *const LOGE_INTERNAL_SERVER_ERROR = "InternalServerError";
const char *const LOGE_UNAUTHORIZED = "Unauthorized";
const char *const LOGE_WRITE_QUOTA_EXCEED = "WriteQuotaExceed";
const char *const LOGE_SHARD_WRITE_QUOTA_EXCEED = "ShardWriteQuotaExceed";
const char *const LOGE_TIME_EXPIRED = "RequestTimeExpired";

// Only LOG_PRODUCER_OK gives 1; every other code, including values not defined above, gives 0.
int is_log_producer_result_ok(log_producer_result rst) { return rst == LOG_PRODUCER_OK ? 1 : 0; }

}  // extern "C"
