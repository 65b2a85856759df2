// Lock annotations that Clang's thread-safety analysis checks (-Wthread-safety); on every other
// compiler they expand to nothing.
//
// A field says which lock guards it (GUARDED_BY), a function which locks it needs held (REQUIRES)
// or must not hold (EXCLUDES); lock types and their scoped guards say what they take and leave.
// The analysis looks at one function at a time: a call into a function that is not annotated
// carries no knowledge of the caller's locks, so lock-taking paths are annotated end to end.
#pragma once

#if defined(__clang__)
#define RPCWIRE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RPCWIRE_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) RPCWIRE_THREAD_ANNOTATION(capability(name))
// A guard object: takes locks in its constructor and leaves them in its destructor.
#define SCOPED_CAPABILITY RPCWIRE_THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only with the lock held.
#define GUARDED_BY(x) RPCWIRE_THREAD_ANNOTATION(guarded_by(x))
// What the pointer points to is read and written only with the lock held.
#define PT_GUARDED_BY(x) RPCWIRE_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the locks, and still holds them when the function returns.
#define REQUIRES(...) RPCWIRE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the locks (or, on a guard, the locks it was made for) and returns holding
// them.
#define ACQUIRE(...) RPCWIRE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function leaves the locks, which the caller held.
#define RELEASE(...) RPCWIRE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The caller does not hold the locks (the function takes them itself).
#define EXCLUDES(...) RPCWIRE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// After the call the analysis takes the locks as held: for a check that fails when they are not.
#define ASSERT_CAPABILITY(x) RPCWIRE_THREAD_ANNOTATION(assert_capability(x))
// The function returns (a reference to) the lock named.
#define RETURN_CAPABILITY(x) RPCWIRE_THREAD_ANNOTATION(lock_returned(x))
// The function's body is not checked: for a correct pattern the analysis cannot express (say why).
#define NO_THREAD_SAFETY_ANALYSIS RPCWIRE_THREAD_ANNOTATION(no_thread_safety_analysis)
