#pragma once

// Clang's thread-safety annotations: which lock guards a member, which locks
// a function needs or takes, and in which order locks are taken. Clang
// checks them under -Wthread-safety; under other compilers they are empty.

#if defined(__clang__)
#define TALLOWEN_TSA(x) __attribute__((x))
#else
#define TALLOWEN_TSA(x)
#endif

// A type that is a lock (a mutex, the store's gate).
#define CAPABILITY(name) TALLOWEN_TSA(capability(name))
// A type whose objects hold a lock for their lifetime (a lock_guard).
#define SCOPED_CAPABILITY TALLOWEN_TSA(scoped_lockable)

// A member that may be read or written only while `x` is held.
#define GUARDED_BY(x) TALLOWEN_TSA(guarded_by(x))
// A pointer member whose target may be used only while `x` is held.
#define PT_GUARDED_BY(x) TALLOWEN_TSA(pt_guarded_by(x))
// This lock is taken before / after the ones named, never the other way.
#define ACQUIRED_BEFORE(...) TALLOWEN_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TALLOWEN_TSA(acquired_after(__VA_ARGS__))

// A function that must be called with the locks held (exclusively / shared).
#define REQUIRES(...) TALLOWEN_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TALLOWEN_TSA(requires_shared_capability(__VA_ARGS__))
// A function that takes / lets go of the locks.
#define ACQUIRE(...) TALLOWEN_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TALLOWEN_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TALLOWEN_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TALLOWEN_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TALLOWEN_TSA(release_generic_capability(__VA_ARGS__))
// A function that takes the lock when it returns `ok` (try_lock).
#define TRY_ACQUIRE(...) TALLOWEN_TSA(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) TALLOWEN_TSA(try_acquire_shared_capability(__VA_ARGS__))
// A function that must be called without the locks held.
#define EXCLUDES(...) TALLOWEN_TSA(locks_excluded(__VA_ARGS__))
// A function that returns the lock named (an accessor).
#define RETURN_CAPABILITY(x) TALLOWEN_TSA(lock_returned(x))
// A function the analysis does not look into; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS TALLOWEN_TSA(no_thread_safety_analysis)
