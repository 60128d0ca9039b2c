#pragma once

// Clang's thread-safety annotations, spelled as leveldb spells them. Under clang with
// -Wthread-safety the compiler checks at every use that a member marked GUARDED_BY(mu) is
// touched only while mu is held, and that a function marked REQUIRES(mu) is called only then;
// other compilers see nothing. The attributes are described at
// https://clang.llvm.org/docs/ThreadSafetyAnalysis.html; the ones the tree uses are spelled
// here, and another gets its macro here when a lock rule needs it.

#if defined(__clang__)
#define THREAD_ANNOTATION_ATTRIBUTE(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_ATTRIBUTE(x)
#endif

// A class whose objects are locks (a "capability").
#define CAPABILITY(name) THREAD_ANNOTATION_ATTRIBUTE(capability(name))
// A class whose objects hold a lock for their lifetime, as MutexLock does.
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE(scoped_lockable)

// A member read or written only while the given lock is held.
#define GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE(guarded_by(x))

// The caller holds the locks given, and still holds them on return.
#define REQUIRES(...) THREAD_ANNOTATION_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The caller does not hold the locks given (the function takes them itself).
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function takes the locks given (this object's when none is given) and holds them on return.
#define ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// The function lets go of the locks given (this object's when none is given).
#define RELEASE(...) THREAD_ANNOTATION_ATTRIBUTE(release_capability(__VA_ARGS__))
// The function takes the locks when it returns the first argument's value (true or false).
#define TRY_ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
