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
// Thread safety: compile-time only; nothing here runs.
#pragma once

#if defined(__clang__)
#define TARVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARVO_THREAD_ANNOTATION(x)
#endif

// On a class: objects of it are locks (`name` appears in the messages).
#define CAPABILITY(name) TARVO_THREAD_ANNOTATION(capability(name))
// On a class: an RAII holder that acquires in its constructor and releases
// in its destructor.
#define SCOPED_CAPABILITY TARVO_THREAD_ANNOTATION(scoped_lockable)

// On a field: read and written only with `mu` held.
#define GUARDED_BY(mu) TARVO_THREAD_ANNOTATION(guarded_by(mu))
// On a pointer field: the pointed-to data is read and written only with
// `mu` held (the pointer itself is not guarded).
#define PT_GUARDED_BY(mu) TARVO_THREAD_ANNOTATION(pt_guarded_by(mu))

// On a mutex: the order in which locks are taken (checked with -Wthread-safety-beta).
#define ACQUIRED_BEFORE(...) TARVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TARVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: the caller holds the lock(s) exclusively / shared.
#define REQUIRES(...) TARVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// On a function: takes the lock(s) and returns holding them.
#define ACQUIRE(...) TARVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TARVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a function: gives the lock(s) back.
#define RELEASE(...) TARVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TARVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function: tries to take the lock; holds it when it answers `ret`.
#define TRY_ACQUIRE(...) TARVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On a function: the caller must not hold the lock(s) (the function takes
// them itself).
#define EXCLUDES(...) TARVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: tells the analysis the lock is held from here on (for code
// it cannot follow, e.g. a predicate run by a condition variable's wait).
#define ASSERT_CAPABILITY(x) TARVO_THREAD_ANNOTATION(assert_capability(x))

// On a function: it answers (a reference to) the lock named `x`.
#define RETURN_CAPABILITY(x) TARVO_THREAD_ANNOTATION(lock_returned(x))

// On a function: the analysis skips its body. Every use says why.
#define NO_THREAD_SAFETY_ANALYSIS TARVO_THREAD_ANNOTATION(no_thread_safety_analysis)
