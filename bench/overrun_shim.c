/* Benchmark shim, LD_PRELOADed in front of the test bed's preload library:
 * plays the kernel's overrun of a netlink receive queue, which a far end
 * in user space cannot cause (the kernel drops and reports only what a
 * kernel-side sender could not queue; a process's send waits or fails).
 *
 * ATMOAM_BENCH_OVERRUN=<file>  a file of three 32-bit words shared with
 *                              the far end (mapped, no system call per
 *                              receive):
 *   word 0  records the far end dropped because the queue was full or
 *           congested (written by the far end)
 *   word 1  1 while the queue is congested: from the ENOBUFS report until
 *           a receive finds the queue empty; the far end drops everything
 *           meanwhile, as the kernel does (written here)
 *   word 2  ENOBUFS reports made (written here)
 *
 * A receive on a netlink socket after new drops, while the queue is not
 * congested yet, fails with ENOBUFS before anything queued is taken, as
 * the kernel reports a socket error before its queue. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

typedef ssize_t (*recvmsg_fn)(int, struct msghdr*, int);
typedef int (*recvmmsg_fn)(int, struct mmsghdr*, unsigned int, int, struct timespec*);
typedef ssize_t (*recvfrom_fn)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
typedef ssize_t (*recv_fn)(int, void*, size_t, int);

static uint32_t* shared; /* the three words, or NULL without the variable */
static uint32_t drops_seen;

__attribute__((constructor)) static void overrun_init(void) {
  const char* path = getenv("ATMOAM_BENCH_OVERRUN");
  if (path == NULL || *path == '\0') return;
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* p = mmap(NULL, 3 * sizeof(uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p != MAP_FAILED) shared = p;
}

static int is_netlink(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_NETLINK;
}

/* Whether this receive reports the overrun. */
static int overrun_now(int fd) {
  if (shared == NULL) return 0;
  const uint32_t drops = __atomic_load_n(&shared[0], __ATOMIC_ACQUIRE);
  if (drops == drops_seen || !is_netlink(fd)) return 0;
  drops_seen = drops;
  if (__atomic_load_n(&shared[1], __ATOMIC_ACQUIRE) != 0) return 0; /* one report per congestion */
  __atomic_store_n(&shared[1], 1, __ATOMIC_RELEASE);
  __atomic_add_fetch(&shared[2], 1, __ATOMIC_ACQ_REL);
  errno = ENOBUFS;
  return 1;
}

/* A receive that found the queue empty ends the congestion. */
static void after_receive(int empty) {
  if (shared != NULL && empty) __atomic_store_n(&shared[1], 0, __ATOMIC_RELEASE);
}

static int would_block(ssize_t n) { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK); }

EXPORT ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
  if (overrun_now(fd)) return -1;
  const ssize_t n = ((recvmsg_fn)dlsym(RTLD_NEXT, "recvmsg"))(fd, msg, flags);
  const int err = errno;
  after_receive(would_block(n));
  errno = err;
  return n;
}

EXPORT int recvmmsg(int fd, struct mmsghdr* msgs, unsigned int vlen, int flags, struct timespec* timeout) {
  if (overrun_now(fd)) return -1;
  const int n = ((recvmmsg_fn)dlsym(RTLD_NEXT, "recvmmsg"))(fd, msgs, vlen, flags, timeout);
  const int err = errno;
  after_receive(would_block(n) || (n >= 0 && (unsigned)n < vlen));
  errno = err;
  return n;
}

EXPORT ssize_t recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* addr, socklen_t* alen) {
  if (overrun_now(fd)) return -1;
  const ssize_t n = ((recvfrom_fn)dlsym(RTLD_NEXT, "recvfrom"))(fd, buf, len, flags, addr, alen);
  const int err = errno;
  after_receive(would_block(n));
  errno = err;
  return n;
}

EXPORT ssize_t recv(int fd, void* buf, size_t len, int flags) {
  if (overrun_now(fd)) return -1;
  const ssize_t n = ((recv_fn)dlsym(RTLD_NEXT, "recv"))(fd, buf, len, flags);
  const int err = errno;
  after_receive(would_block(n));
  errno = err;
  return n;
}
