// Forced into every C++ compile of the mips-musl build: Debian's cross g++
// was built for glibc, and its libstdc++ headers take a few glibc names
// for granted. musl has the things themselves, under other names or not
// at all; this header supplies only what those headers refer to.
#pragma once

// libstdc++'s os_defines.h asks for glibc versions: none here.
#define __GLIBC_PREREQ(major, minor) 0

#ifdef __cplusplus
#include <pthread.h>
#include <time.h>

// c++locale.h names glibc's spelling of locale_t.
typedef struct __locale_struct* __locale_t;

// <condition_variable> and <mutex> refer to these glibc 2.30 calls, for
// waits against a chosen clock. Declared so the headers compile; never
// defined, so a program that ever calls one fails to link rather than
// misbehaving. Neither program waits on a condition variable or mutex.
extern "C" {
int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
int pthread_mutex_clocklock(pthread_mutex_t*, clockid_t, const struct timespec*);
}
#endif
