// The crash-block monitor is a public class: include/tarvo/zarn/TVKZarnCrashBlockMonitor.h.
#pragma once

#include "tarvo/zarn/TVKZarnCrashBlockMonitor.h"
