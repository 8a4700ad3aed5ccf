// The performance monitor's logging adapter. The monitor's lines (lag
// monitor, reboot-cause analyzer, plugins, allocation logger) go to the
// delegate a host sets on the one adapter. Without a delegate they go to
// the agent's log sink (TarvoRUMSDK::setLogSink; standard error by default)
// as "[TarvoRUM] [WARN   ] [<module>] <message>" (the message without its
// level prefix), at the agent's one threshold: errors and warnings until
// TarvoRUMSDK::setDebuggable sets it, information too when not debuggable,
// everything when debuggable.
//
// Levels: 1 debug, 2 info, 3 warning, 4 error. Each message starts with
// "DEBUG: ", "INFO: ", "WARNING: " or "ERROR: "; the module is "Tarvo", or
// "MemStat" for the allocation logger.
//
// Thread safety: the delegate is held weakly and read at every line, so it
// may be set or cleared at any time from any thread; it is called from any
// thread (the main thread, the monitor's threads, global queues) and must
// accept that. A delegate must not log through the adapter itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tarvo/export.h"

class TARVO_EXPORT TVKZarnAdapterDelegate {
 public:
  virtual ~TVKZarnAdapterDelegate();
  // Whether lines of `level` are wanted; asked before a line is built.
  virtual bool vexilShouldLog(uint32_t level) = 0;
  virtual void vexilLog(uint32_t level, const char* module, const char* file, int line, const char* funcName,
                        const std::string& message) = 0;
};

class TARVO_EXPORT TVKZarnAdapter {
 public:
  // The one adapter, made on first use; lives for the rest of the process.
  static TVKZarnAdapter& sharedInstance();

  std::shared_ptr<TVKZarnAdapterDelegate> delegate() const;
  // Held weakly: the host keeps the delegate alive; null restores the sink.
  void setDelegate(const std::shared_ptr<TVKZarnAdapterDelegate>& delegate);

  TVKZarnAdapter(const TVKZarnAdapter&) = delete;
  TVKZarnAdapter& operator=(const TVKZarnAdapter&) = delete;

 private:
  struct TARVO_HIDDEN State;
  TVKZarnAdapter();
  ~TVKZarnAdapter();

  State* state_;  // made by the constructor, never freed (the adapter is never destroyed)
};
