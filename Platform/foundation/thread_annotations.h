// Macros for clang's thread-safety analysis (-Wthread-safety). They state,
// in a form the compiler checks, which mutex guards a field (GUARDED_BY),
// which lock a function needs held or free (REQUIRES, EXCLUDES) and which
// functions take or give back a lock (ACQUIRE, RELEASE). On compilers
// without the analysis (g++) every macro expands to nothing.
//
// The checks only see locks of a type that carries CAPABILITY: use
// plat::Mutex / plat::MutexLock (Platform/foundation/mutex.h), not
// std::mutex, for a mutex named in these annotations.
//
// These macros are part of the installed headers (the platform classes'
// locks carry them); a macro of the same name that a host defined first is
// left as it is.
//
// Thread safety: compile-time only; nothing here runs.
#pragma once

#if defined(__clang__)
#define TARVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARVO_THREAD_ANNOTATION(x)
#endif

// On a class: objects of it are locks (`name` appears in the messages).
#ifndef CAPABILITY
#define CAPABILITY(name) TARVO_THREAD_ANNOTATION(capability(name))
#endif
// On a class: an RAII holder that acquires in its constructor and releases
// in its destructor.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY TARVO_THREAD_ANNOTATION(scoped_lockable)
#endif

// On a field: read and written only with `mu` held.
#ifndef GUARDED_BY
#define GUARDED_BY(mu) TARVO_THREAD_ANNOTATION(guarded_by(mu))
#endif
// On a pointer field: the pointed-to data is read and written only with
// `mu` held (the pointer itself is not guarded).
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(mu) TARVO_THREAD_ANNOTATION(pt_guarded_by(mu))
#endif

// On a mutex: the order in which locks are taken (checked with -Wthread-safety-beta).
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) TARVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) TARVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif

// On a function: the caller holds the lock(s) exclusively / shared.
#ifndef REQUIRES
#define REQUIRES(...) TARVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef REQUIRES_SHARED
#define REQUIRES_SHARED(...) TARVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif

// On a function: takes the lock(s) and returns holding them.
#ifndef ACQUIRE
#define ACQUIRE(...) TARVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE_SHARED
#define ACQUIRE_SHARED(...) TARVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#endif
// On a function: gives the lock(s) back.
#ifndef RELEASE
#define RELEASE(...) TARVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef RELEASE_SHARED
#define RELEASE_SHARED(...) TARVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#endif
// On a function: tries to take the lock; holds it when it answers `ret`.
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) TARVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif

// On a function: the caller must not hold the lock(s) (the function takes
// them itself).
#ifndef EXCLUDES
#define EXCLUDES(...) TARVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif

// On a function: tells the analysis the lock is held from here on (for code
// it cannot follow, e.g. a predicate run by a condition variable's wait).
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) TARVO_THREAD_ANNOTATION(assert_capability(x))
#endif

// On a function: it answers (a reference to) the lock named `x`.
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) TARVO_THREAD_ANNOTATION(lock_returned(x))
#endif

// On a function: the analysis skips its body. Every use says why.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS TARVO_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif
