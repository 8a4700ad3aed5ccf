/*
 * Builds and throws the agent's TVKException from a reason string.
 */
#include "core/utils/TVKException.h"

TVKException TVKException::exception(const std::string& reason) { return TVKException(reason); }

void TVKException::raiseWithReason(const std::string& reason) { throw exception(reason); }
