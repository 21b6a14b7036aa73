/* The OAM kernel module and the line, played inside the program under
 * measurement: LD_PRELOADed into atm-oamd or the minimal answerer running
 * under qemu-user, which cannot open the netlink socket of the real test
 * bed. The program's NETLINK_USERSOCK socket becomes one end of a local
 * socket pair that always reads as ready; its receives are filled here
 * with far-end loopback requests, a batch at a time, and its sends are
 * taken here as answers and checked. Nothing of the kernel's part costs
 * the program an instruction: the records are written straight into its
 * buffers, and this library's own code is told apart by its addresses.
 *
 * ATMOAM_BOX_CELLS=<n>        answers to take; the program's next receive
 *                             ends it (exit status 0, or 1 after a wrong
 *                             answer)
 * ATMOAM_BOX_CONNECTIONS=<n>  requests go round-robin over VPI 1, VCI 32
 *                             and up (16 by default)
 * ATMOAM_BOX_BATCH=<n>        requests a receive finds (32 by default); the
 *                             next batch is there once the last one is
 *                             answered in full
 * ATMOAM_BOX_MAP=<file>       written at the end: the answers taken, the
 *                             heap in use (with glibc), the executable
 *                             segments of every loaded object and the
 *                             address of the C library's memcpy
 *
 * The per-record path calls nothing in the C library, so that every
 * instruction counted in it is the program's own (built with
 * -fno-tree-loop-distribute-patterns, which keeps the compiler from
 * turning the byte loops into memcpy calls). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <linux/netlink.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

enum { kRecordSize = 56, kPayloadOffset = 4, kPayloadSize = 48, kIndication = 5, kTag = 6, kCrcHigh = 50 };
enum { kSenderPid = 52, kPtiEndToEnd = 5, kMaxBatch = 1024, kMaxIdleReceives = 100000 };

typedef int (*socket_fn)(int, int, int);
typedef int (*socketpair_fn)(int, int, int, int*);

static int oam_fd = -1;
static int other_end = -1;
static uint32_t bound_pid;
static uint32_t own_pid; /* asked once: getpid is the C library's */
static unsigned long cells_wanted;
static unsigned long connections = 16;
static unsigned long batch = 32;
static unsigned long requests_sent;
static unsigned long answers_taken;
static unsigned long answers_wrong;
static unsigned long idle_receives;
static uint16_t crc10_table[256];

static unsigned long number_from(const char* var, unsigned long fallback) {
  const char* s = getenv(var);
  if (s == NULL || *s == '\0') return fallback;
  char* end = NULL;
  const unsigned long v = strtoul(s, &end, 10);
  return *end == '\0' && v > 0 ? v : fallback;
}

static void build_crc10_table(void) {
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t r = (uint16_t)(i << 2);
    for (int bit = 0; bit < 8; ++bit) {
      r = (uint16_t)(r << 1);
      if (r & 0x400) r ^= 0x633;
    }
    crc10_table[i] = r;
  }
}

/* CRC-10 of the payload with its CRC field taken as 0. */
static uint16_t crc10(const uint8_t* rec) {
  uint16_t c = 0;
  for (unsigned i = kPayloadOffset; i < kPayloadOffset + kPayloadSize; ++i) {
    const uint8_t b = i >= kCrcHigh ? 0 : rec[i];
    c = (uint16_t)((((c << 8) & 0x3FF) ^ b) ^ crc10_table[(c >> 2) & 0xFF]);
  }
  return c;
}

static void put_be32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

/* Request n (from 0): an F5 end-to-end loopback request with tag n + 1 on
 * connection n modulo the connections, as the far end of the native
 * benchmarks sends it. */
static void request(uint8_t* rec, unsigned long n) {
  const uint32_t vci = 32 + (uint32_t)(n % connections);
  put_be32(rec, (1u << 20) | (vci << 4) | (kPtiEndToEnd << 1));
  rec[4] = 0x18;
  rec[kIndication] = 1;
  put_be32(rec + kTag, (uint32_t)(n + 1));
  for (unsigned i = 10; i < 42; ++i) rec[i] = 0xFF;
  for (unsigned i = 42; i < 50; ++i) rec[i] = 0x6A;
  const uint16_t c = crc10(rec);
  rec[kCrcHigh] = (uint8_t)(c >> 8);
  rec[kCrcHigh + 1] = (uint8_t)c;
  put_be32(rec + kSenderPid, 0);
}

/* Whether `rec` is the answer to request n: the request with byte 5
 * cleared, its CRC-10 filled in and the program's pid in bytes 52..55. */
static int is_answer(const uint8_t* rec, size_t len, unsigned long n) {
  if (len != kRecordSize) return 0;
  uint8_t want[kRecordSize];
  request(want, n);
  want[kIndication] = 0;
  const uint16_t c = crc10(want);
  want[kCrcHigh] = (uint8_t)(c >> 8);
  want[kCrcHigh + 1] = (uint8_t)c;
  put_be32(want + kSenderPid, own_pid);
  unsigned diff = 0;
  for (unsigned i = 0; i < kRecordSize; ++i) diff |= (unsigned)(rec[i] ^ want[i]);
  return diff == 0;
}

static int map_object(struct dl_phdr_info* info, size_t size, void* out) {
  (void)size;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_LOAD || (ph->p_flags & PF_X) == 0) continue;
    const uintptr_t start = info->dlpi_addr + ph->p_vaddr;
    fprintf(out, "object %lu %lu %s\n", (unsigned long)start, (unsigned long)(start + ph->p_memsz),
            info->dlpi_name[0] != '\0' ? info->dlpi_name : "program");
  }
  return 0;
}

static void finish(void) {
  const char* path = getenv("ATMOAM_BOX_MAP");
  FILE* out = path != NULL ? fopen(path, "w") : NULL;
  if (out != NULL) {
    fprintf(out, "answers %lu wrong %lu\n", answers_taken, answers_wrong);
#if defined(__GLIBC__)
    const struct mallinfo2 heap = mallinfo2();
    fprintf(out, "heap %lu\n", (unsigned long)(heap.uordblks + heap.hblkhd));
#endif
    fprintf(out, "memcpy %lu\n", (unsigned long)(uintptr_t)dlsym(RTLD_NEXT, "memcpy"));
    dl_iterate_phdr(map_object, out);
    fclose(out);
  }
  _exit(answers_wrong == 0 && out != NULL ? 0 : 1);
}

static void take_answer(const uint8_t* rec, size_t len) {
  if (!is_answer(rec, len, answers_taken)) ++answers_wrong;
  ++answers_taken;
}

/* The registration record (header 0) the program sends first. */
static int is_registration(const void* rec, size_t len) {
  const uint8_t* p = rec;
  return len == kRecordSize && (p[0] | p[1] | p[2] | p[3]) == 0;
}

static void take_sent(const void* data, size_t len) {
  if (!is_registration(data, len)) take_answer(data, len);
}

static void* real(const char* name) { return dlsym(RTLD_NEXT, name); }

EXPORT int socket(int domain, int type, int protocol) {
  if (domain != AF_NETLINK || protocol != NETLINK_USERSOCK || oam_fd >= 0) {
    return ((socket_fn)real("socket"))(domain, type, protocol);
  }
  int pair[2];
  if (((socketpair_fn)real("socketpair"))(AF_UNIX, SOCK_DGRAM | (type & SOCK_CLOEXEC), 0, pair) != 0) return -1;
  /* One datagram that nobody takes: waits for the socket end at once. */
  if (write(pair[1], "", 1) != 1) return -1;
  oam_fd = pair[0];
  other_end = pair[1];
  cells_wanted = number_from("ATMOAM_BOX_CELLS", 1000);
  connections = number_from("ATMOAM_BOX_CONNECTIONS", 16);
  batch = number_from("ATMOAM_BOX_BATCH", 32);
  if (batch > kMaxBatch) batch = kMaxBatch;
  own_pid = (uint32_t)getpid();
  build_crc10_table();
  return oam_fd;
}

EXPORT int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  if (fd != oam_fd) return ((int (*)(int, const struct sockaddr*, socklen_t))real("bind"))(fd, addr, len);
  if (addr == NULL || len < sizeof(struct sockaddr_nl)) {
    errno = EINVAL;
    return -1;
  }
  bound_pid = ((const struct sockaddr_nl*)addr)->nl_pid;
  return 0;
}

EXPORT int getsockname(int fd, struct sockaddr* addr, socklen_t* len) {
  if (fd != oam_fd) return ((int (*)(int, struct sockaddr*, socklen_t*))real("getsockname"))(fd, addr, len);
  if (addr == NULL || len == NULL || *len < sizeof(struct sockaddr_nl)) {
    errno = EINVAL;
    return -1;
  }
  struct sockaddr_nl* nl = (struct sockaddr_nl*)addr;
  nl->nl_family = AF_NETLINK;
  nl->nl_pad = 0;
  nl->nl_pid = bound_pid;
  nl->nl_groups = 0;
  *len = sizeof *nl;
  return 0;
}

EXPORT int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  if (fd == oam_fd) return 0;
  return ((int (*)(int, int, int, const void*, socklen_t))real("setsockopt"))(fd, level, name, value, len);
}

EXPORT int close(int fd) {
  if (fd == oam_fd) {
    oam_fd = -1;
    ((int (*)(int))real("close"))(other_end);
  }
  return ((int (*)(int))real("close"))(fd);
}

static size_t gather(const struct msghdr* msg, uint8_t* rec) {
  size_t n = 0;
  for (size_t v = 0; v < msg->msg_iovlen; ++v) {
    const uint8_t* p = msg->msg_iov[v].iov_base;
    for (size_t i = 0; i < msg->msg_iov[v].iov_len; ++i, ++n) {
      if (n < kRecordSize) rec[n] = p[i];
    }
  }
  return n;
}

EXPORT ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  if (fd != oam_fd) return ((ssize_t(*)(int, const struct msghdr*, int))real("sendmsg"))(fd, msg, flags);
  uint8_t rec[kRecordSize];
  const size_t n = gather(msg, rec);
  take_sent(rec, n);
  return (ssize_t)n;
}

EXPORT ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* addr, socklen_t alen) {
  if (fd != oam_fd) {
    return ((ssize_t(*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t))real("sendto"))(
        fd, buf, len, flags, addr, alen);
  }
  take_sent(buf, len);
  return (ssize_t)len;
}

EXPORT int sendmmsg(int fd, struct mmsghdr* msgs, unsigned int count, int flags) {
  if (fd != oam_fd) {
    return ((int (*)(int, struct mmsghdr*, unsigned int, int))real("sendmmsg"))(fd, msgs, count, flags);
  }
  for (unsigned int i = 0; i < count; ++i) {
    uint8_t rec[kRecordSize];
    msgs[i].msg_len = (unsigned)gather(&msgs[i].msg_hdr, rec);
    take_sent(rec, msgs[i].msg_len);
  }
  return (int)count;
}

/* Message i of a receive: request `n` from the kernel (port 0), with the
 * sender's credentials as a socket with SO_PASSCRED gets them. */
static void deliver(struct msghdr* m, unsigned* len, unsigned long n) {
  uint8_t rec[kRecordSize];
  request(rec, n);
  size_t at = 0;
  for (size_t v = 0; v < m->msg_iovlen && at < kRecordSize; ++v) {
    uint8_t* p = m->msg_iov[v].iov_base;
    for (size_t i = 0; i < m->msg_iov[v].iov_len && at < kRecordSize; ++i) p[i] = rec[at++];
  }
  *len = (unsigned)at;
  m->msg_flags = at < kRecordSize ? MSG_TRUNC : 0;
  if (m->msg_name != NULL && m->msg_namelen >= sizeof(struct sockaddr_nl)) {
    struct sockaddr_nl* nl = m->msg_name;
    nl->nl_family = AF_NETLINK;
    nl->nl_pad = 0;
    nl->nl_pid = 0;
    nl->nl_groups = 0;
    m->msg_namelen = sizeof *nl;
  }
  if (m->msg_control != NULL && m->msg_controllen >= CMSG_SPACE(sizeof(struct ucred))) {
    struct cmsghdr* c = CMSG_FIRSTHDR(m);
    c->cmsg_len = CMSG_LEN(sizeof(struct ucred));
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    struct ucred* cred = (struct ucred*)CMSG_DATA(c);
    cred->pid = 0;
    cred->uid = 0;
    cred->gid = 0;
    m->msg_controllen = CMSG_SPACE(sizeof(struct ucred));
  } else {
    m->msg_controllen = 0;
  }
}

/* Requests the next receive finds: a batch once the last one is answered. */
static unsigned queued(unsigned max) {
  if (requests_sent != answers_taken || requests_sent >= cells_wanted) return 0;
  unsigned long n = cells_wanted - requests_sent;
  if (n > batch) n = batch;
  return n < max ? (unsigned)n : max;
}

static int nothing_queued(void) {
  /* All answered, and the program is back for more: what it does after a
   * batch (its output) is done. */
  if (answers_taken >= cells_wanted) finish();
  /* A program that receives again and again without answering would spin
   * here for ever: it ends instead, with the answers it gave. */
  if (++idle_receives > kMaxIdleReceives) {
    fprintf(stderr, "kernel stand-in: %lu receives found nothing; %lu of %lu answered\n", idle_receives, answers_taken,
            cells_wanted);
    ++answers_wrong;
    finish();
  }
  errno = EAGAIN;
  return -1;
}

EXPORT ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
  if (fd != oam_fd) return ((ssize_t(*)(int, struct msghdr*, int))real("recvmsg"))(fd, msg, flags);
  if (queued(1) == 0) return nothing_queued();
  idle_receives = 0;
  unsigned len = 0;
  deliver(msg, &len, requests_sent++);
  return (ssize_t)len;
}

EXPORT int recvmmsg(int fd, struct mmsghdr* msgs, unsigned int count, int flags, struct timespec* timeout) {
  if (fd != oam_fd) {
    return ((int (*)(int, struct mmsghdr*, unsigned int, int, struct timespec*))real("recvmmsg"))(fd, msgs, count,
                                                                                                  flags, timeout);
  }
  const unsigned n = queued(count);
  if (n == 0) return nothing_queued();
  idle_receives = 0;
  for (unsigned i = 0; i < n; ++i) deliver(&msgs[i].msg_hdr, &msgs[i].msg_len, requests_sent++);
  return (int)n;
}
