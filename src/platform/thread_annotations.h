// thread_annotations.h: clang's thread-safety attributes, for saying in the
// code what each lock guards so that the compiler can check it.
//
// Under clang with -Wthread-safety (the thread-safety preset) every read or
// write of a GUARDED_BY member without its lock, every call of a REQUIRES
// function without it and every lock left held at a scope's end is an error.
// Other compilers see empty macros. The lock they name is a Mutex
// (platform/mutex.h): libstdc++'s std::mutex carries no attributes.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bump() REQUIRES(mu_);
#pragma once

#if defined(__clang__)
#define VANTU_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VANTU_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex" in the messages).
#define CAPABILITY(x) VANTU_THREAD_ANNOTATION(capability(x))
// An object that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY VANTU_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define GUARDED_BY(x) VANTU_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(x) VANTU_THREAD_ANNOTATION(pt_guarded_by(x))
// A function called with the lock held, which it leaves held.
#define REQUIRES(...) VANTU_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called without the lock, because it takes it itself.
#define EXCLUDES(...) VANTU_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the lock and returns holding it.
#define ACQUIRE(...) VANTU_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that lets go of a lock its caller holds.
#define RELEASE(...) VANTU_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that returns the lock the caller can then hold.
#define RETURN_CAPABILITY(x) VANTU_THREAD_ANNOTATION(lock_returned(x))
// A function whose locking the analysis cannot follow (a lock taken in one
// callback and released in another); say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS VANTU_THREAD_ANNOTATION(no_thread_safety_analysis)
