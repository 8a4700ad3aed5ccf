// A library that test hosts load with dlopen after start, as a host loads a
// plug-in: it allocates and crashes in functions of its own. Suites that
// use it link nothing of it; they add
//   add_dependencies(<suite> tarvo_test_plugin)
//   target_compile_definitions(<suite> PRIVATE
//     TARVO_LOADED_PLUGIN_PATH="$<TARGET_FILE:tarvo_test_plugin>")
// and find the functions with dlsym by the names below.
#pragma once

#include <cstddef>

namespace tarvo_test {

inline constexpr char kLoadedPluginFile[] = "libtarvo_test_plugin.so";

// void* tarvo_plugin_allocate(size_t size): malloc from inside the library
// (the call is not its last act, so the library's frame is on the stack).
inline constexpr char kPluginAllocate[] = "tarvo_plugin_allocate";
using PluginAllocateFn = void* (*)(size_t);
// void tarvo_plugin_crash(): writes through a null pointer, in the library.
inline constexpr char kPluginCrash[] = "tarvo_plugin_crash";
using PluginCrashFn = void (*)();

}  // namespace tarvo_test
