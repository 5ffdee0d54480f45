// Thread-safety annotations: what data a lock guards and which functions
// need, take or give up a lock, written where the data is declared so that
// clang checks every access (-Wthread-safety, an error in the clang build).
// Under other compilers the macros are empty.
//
//   GUARDED_BY(mu)        a member read or written only with `mu` held
//   PT_GUARDED_BY(mu)     what a pointer member points to, likewise
//   REQUIRES(mu...)       a function called with `mu` held
//   EXCLUDES(mu...)       a function called without `mu` (it takes it)
//   ACQUIRE / RELEASE     a function that takes / gives up a lock
//   ACQUIRED_BEFORE(mu)   the lock order: this lock is never taken while
//   ACQUIRED_AFTER(mu)    `mu` is held / only while it is
//   CAPABILITY, SCOPED_CAPABILITY, RETURN_CAPABILITY, TRY_ACQUIRE: for the
//                         lock types themselves (base/mutex.h)
//   NO_THREAD_SAFETY_ANALYSIS  a function the analysis cannot follow; say
//                         why beside it
//
// std::mutex carries no annotations in libstdc++, so annotated data is
// guarded by vs::Mutex (base/mutex.h).
#pragma once

#if defined(__clang__)
#define VS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VS_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VS_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VS_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VS_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VS_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VS_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VS_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) VS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) VS_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VS_THREAD_ANNOTATION(no_thread_safety_analysis)
