/* Test-bed shim, LD_PRELOADed into the daemon (and the control client).
 *
 * ATMOAM_SIM_PORT=<port>   netlink sends to port 0 go to <port> instead, and
 *                          messages received from <port> report source 0, so
 *                          the simulator plays the kernel module (one message
 *                          at a time and in batches: sendmmsg, recvmmsg).
 * ATMOAM_NETLINK_FAIL=...  comma list of "socket", "bind": the program's
 *                          AF_NETLINK socket() fails (EPROTONOSUPPORT) or its
 *                          bind() on a netlink socket fails (EADDRINUSE).
 * ATMOAM_ATM_LOG=<file>    AF_ATMPVC sockets are played by UNIX datagram
 *                          sockets; every socket, setsockopt, bind and close
 *                          on them appends one line to <file>.
 * ATMOAM_ATM_REAL=1        AF_ATMPVC sockets are left to the kernel (no
 *                          stand-in, no log), as on a box without the
 *                          preload's ATM part.
 * ATMOAM_ATM_FAIL=...      comma list of "socket", "setsockopt", "bind":
 *                          that ATM call fails (EAFNOSUPPORT, EINVAL,
 *                          EADDRINUSE); setsockopt and bind are still logged.
 * ATMOAM_STDOUT_UNBUFFERED=1  standard output unbuffered from the start, for
 *                          tests that need text the program never flushes.
 * ATMOAM_MMSG_ENOSYS=1     sendmmsg and recvmmsg fail with ENOSYS, as on
 *                          kernels before 3.0 and 2.6.33.
 *
 * Log lines (fields separated by one blank, bytes as lower-case hex):
 *   socket domain=8 type=2 protocol=13 result=<fd>|-1 [errno=<NAME>]
 *   setsockopt fd=<fd> level=<n> name=0x<hex> len=<n> value=<hex> result=0|-1 [errno=<NAME>]
 *   bind fd=<fd> len=<n> addr=<hex> [family=<n> itf=<n> vpi=<n> vci=<n>] result=0|-1 [errno=<NAME>]
 *   close fd=<fd> result=<n>
 * The decoded address fields appear when the length covers a
 * sockaddr_atmpvc. Each line is written with one write() on an O_APPEND
 * descriptor, so a reader never sees half a line. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/atm.h>
#include <linux/netlink.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))
#define MAX_TRACKED_FD 4096
#define LINE_MAX_BYTES 8192

typedef int (*socket_fn)(int, int, int);
typedef int (*bind_fn)(int, const struct sockaddr*, socklen_t);
typedef int (*setsockopt_fn)(int, int, int, const void*, socklen_t);
typedef int (*close_fn)(int);
typedef ssize_t (*sendmsg_fn)(int, const struct msghdr*, int);
typedef ssize_t (*sendto_fn)(int, const void*, size_t, int, const struct sockaddr*, socklen_t);
typedef ssize_t (*recvmsg_fn)(int, struct msghdr*, int);
typedef ssize_t (*recvfrom_fn)(int, void*, size_t, int, struct sockaddr*, socklen_t*);
typedef int (*sendmmsg_fn)(int, struct mmsghdr*, unsigned int, int);
typedef int (*recvmmsg_fn)(int, struct mmsghdr*, unsigned int, int, struct timespec*);

static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

#define REAL(type, name) ((type)real_symbol(&real_##name, #name))
static void* real_socket;
static void* real_bind;
static void* real_setsockopt;
static void* real_close;
static void* real_sendmsg;
static void* real_sendto;
static void* real_recvmsg;
static void* real_recvfrom;
static void* real_sendmmsg;
static void* real_recvmmsg;

static void* real_symbol(void** slot, const char* name) {
  void* p = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (p == NULL) {
    p = next_symbol(name);
    __atomic_store_n(slot, p, __ATOMIC_RELEASE);
  }
  return p;
}

/* Descriptors that stand in for ATM PVC sockets. */
static unsigned char atm_fd[MAX_TRACKED_FD];

static int is_atm_fd(int fd) { return fd >= 0 && fd < MAX_TRACKED_FD && __atomic_load_n(&atm_fd[fd], __ATOMIC_ACQUIRE); }
static void set_atm_fd(int fd, unsigned char on) { __atomic_store_n(&atm_fd[fd], on, __ATOMIC_RELEASE); }

static long read_sim_port(void) {
  const char* s = getenv("ATMOAM_SIM_PORT");
  if (s == NULL || *s == '\0') return -1;
  char* end = NULL;
  errno = 0;
  const unsigned long v = strtoul(s, &end, 10);
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return -1;
  return (long)v;
}

/* The simulator's port, or -1 when none is set. Read once: it is on the
 * path of every record, and the program never changes it. */
static long sim_port(void) {
  static long port = -2;
  long p = __atomic_load_n(&port, __ATOMIC_ACQUIRE);
  if (p == -2) {
    const int saved = errno;
    p = read_sim_port();
    errno = saved;
    __atomic_store_n(&port, p, __ATOMIC_RELEASE);
  }
  return p;
}

/* Whether `word` is an entry of the comma list in the variable `var`. */
static int listed(const char* var, const char* word) {
  const char* s = getenv(var);
  const size_t n = strlen(word);
  while (s != NULL && *s != '\0') {
    const char* comma = strchr(s, ',');
    const size_t len = comma ? (size_t)(comma - s) : strlen(s);
    if (len == n && strncmp(s, word, n) == 0) return 1;
    s = comma ? comma + 1 : NULL;
  }
  return 0;
}

static int is_netlink(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_NETLINK;
}

struct line {
  char text[LINE_MAX_BYTES];
  size_t len;
};

static void add(struct line* l, const char* fmt, ...) {
  if (l->len >= sizeof l->text) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(l->text + l->len, sizeof l->text - l->len, fmt, ap);
  va_end(ap);
  if (n > 0) l->len += (size_t)n;
  if (l->len > sizeof l->text - 1) l->len = sizeof l->text - 1;
}

static void add_hex(struct line* l, const void* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char* p = data;
  for (size_t i = 0; i < len && l->len + 3 < sizeof l->text; ++i) {
    l->text[l->len++] = digits[p[i] >> 4];
    l->text[l->len++] = digits[p[i] & 15];
  }
  l->text[l->len] = '\0';
}

static void add_result(struct line* l, int result, int err) {
  add(l, " result=%d", result);
  if (result < 0) add(l, " errno=%s", strerrorname_np(err) ? strerrorname_np(err) : "?");
}

static void write_log(struct line* l) {
  const char* path = getenv("ATMOAM_ATM_LOG");
  if (path == NULL || *path == '\0') return;
  const int saved = errno;
  add(l, "\n");
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const ssize_t n = write(fd, l->text, l->len);
    (void)n;
    REAL(close_fn, close)(fd);
  }
  errno = saved;
}

static int fail_with(int err) {
  errno = err;
  return -1;
}

static int atm_left_to_kernel(void) {
  const char* s = getenv("ATMOAM_ATM_REAL");
  return s != NULL && strcmp(s, "1") == 0;
}

/* Stand-in for an ATM PVC socket: a real descriptor the program can close. */
static int atm_socket(int domain, int type, int protocol) {
  struct line l = {.len = 0};
  add(&l, "socket domain=%d type=%d protocol=%d", domain, type, protocol);
  int fd = -1;
  int err = 0;
  if (listed("ATMOAM_ATM_FAIL", "socket")) {
    err = EAFNOSUPPORT;
  } else {
    fd = REAL(socket_fn, socket)(AF_UNIX, SOCK_DGRAM | (type & (SOCK_CLOEXEC | SOCK_NONBLOCK)), 0);
    err = errno;
    if (fd >= MAX_TRACKED_FD) {
      REAL(close_fn, close)(fd);
      fd = -1;
      err = EMFILE;
    }
    if (fd >= 0) set_atm_fd(fd, 1);
  }
  add_result(&l, fd, err);
  write_log(&l);
  return fd < 0 ? fail_with(err) : fd;
}

EXPORT int socket(int domain, int type, int protocol) {
  if (domain == AF_ATMPVC && !atm_left_to_kernel()) return atm_socket(domain, type, protocol);
  if (domain == AF_NETLINK && listed("ATMOAM_NETLINK_FAIL", "socket")) return fail_with(EPROTONOSUPPORT);
  return REAL(socket_fn, socket)(domain, type, protocol);
}

EXPORT int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  if (!is_atm_fd(fd)) return REAL(setsockopt_fn, setsockopt)(fd, level, name, value, len);
  const int fails = listed("ATMOAM_ATM_FAIL", "setsockopt");
  struct line l = {.len = 0};
  add(&l, "setsockopt fd=%d level=%d name=0x%x len=%u value=", fd, level, (unsigned)name, (unsigned)len);
  if (value != NULL) add_hex(&l, value, len);
  add_result(&l, fails ? -1 : 0, EINVAL);
  write_log(&l);
  return fails ? fail_with(EINVAL) : 0;
}

static void add_atm_address(struct line* l, const struct sockaddr* addr, socklen_t len) {
  add(l, " addr=");
  if (addr == NULL) return;
  add_hex(l, addr, len);
  if (len < sizeof(struct sockaddr_atmpvc)) return;
  struct sockaddr_atmpvc pvc;
  memcpy(&pvc, addr, sizeof pvc);  // the caller's host-order structure
  add(l, " family=%u itf=%d vpi=%d vci=%d", pvc.sap_family, pvc.sap_addr.itf, pvc.sap_addr.vpi, pvc.sap_addr.vci);
}

EXPORT int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  if (is_atm_fd(fd)) {
    const int fails = listed("ATMOAM_ATM_FAIL", "bind");
    struct line l = {.len = 0};
    add(&l, "bind fd=%d len=%u", fd, (unsigned)len);
    add_atm_address(&l, addr, len);
    add_result(&l, fails ? -1 : 0, EADDRINUSE);
    write_log(&l);
    return fails ? fail_with(EADDRINUSE) : 0;
  }
  if (listed("ATMOAM_NETLINK_FAIL", "bind") && is_netlink(fd)) return fail_with(EADDRINUSE);
  return REAL(bind_fn, bind)(fd, addr, len);
}

EXPORT int close(int fd) {
  if (!is_atm_fd(fd)) return REAL(close_fn, close)(fd);
  set_atm_fd(fd, 0);
  const int r = REAL(close_fn, close)(fd);
  const int err = errno;
  struct line l = {.len = 0};
  add(&l, "close fd=%d", fd);
  add_result(&l, r, err);
  write_log(&l);
  errno = err;
  return r;
}

/* Whether a destination is the kernel (port 0). A netlink address on any
 * other kind of socket fails the same way whether it is rewritten or not,
 * so the socket itself need not be asked. */
static int to_kernel(const void* name, socklen_t len) {
  if (name == NULL || len < sizeof(struct sockaddr_nl)) return 0;
  struct sockaddr_nl a;
  memcpy(&a, name, sizeof a);
  return a.nl_family == AF_NETLINK && a.nl_pid == 0;
}

static struct sockaddr_nl to_sim(const void* name, long port) {
  struct sockaddr_nl a;
  memcpy(&a, name, sizeof a);
  a.nl_pid = (uint32_t)port;
  return a;
}

EXPORT ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  const long port = sim_port();
  if (port < 0 || msg == NULL || !to_kernel(msg->msg_name, msg->msg_namelen)) {
    return REAL(sendmsg_fn, sendmsg)(fd, msg, flags);
  }
  struct sockaddr_nl dest = to_sim(msg->msg_name, port);
  struct msghdr copy = *msg;
  copy.msg_name = &dest;
  copy.msg_namelen = sizeof dest;
  return REAL(sendmsg_fn, sendmsg)(fd, &copy, flags);
}

EXPORT ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* addr, socklen_t alen) {
  const long port = sim_port();
  if (port < 0 || !to_kernel(addr, alen)) return REAL(sendto_fn, sendto)(fd, buf, len, flags, addr, alen);
  struct sockaddr_nl dest = to_sim(addr, port);
  return REAL(sendto_fn, sendto)(fd, buf, len, flags, (const struct sockaddr*)&dest, sizeof dest);
}

/* A message from the simulator reads as one from the kernel. */
static void source_to_kernel(void* name, socklen_t len, long port) {
  if (port < 0 || name == NULL || len < sizeof(struct sockaddr_nl)) return;
  struct sockaddr_nl a;
  memcpy(&a, name, sizeof a);
  if (a.nl_family != AF_NETLINK || a.nl_pid != (uint32_t)port) return;
  a.nl_pid = 0;
  memcpy(name, &a, sizeof a);
}

EXPORT ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
  const ssize_t n = REAL(recvmsg_fn, recvmsg)(fd, msg, flags);
  if (n >= 0 && msg != NULL) {
    const int saved = errno;
    source_to_kernel(msg->msg_name, msg->msg_namelen, sim_port());
    errno = saved;
  }
  return n;
}

EXPORT ssize_t recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* addr, socklen_t* alen) {
  const ssize_t n = REAL(recvfrom_fn, recvfrom)(fd, buf, len, flags, addr, alen);
  if (n >= 0 && alen != NULL) {
    const int saved = errno;
    source_to_kernel(addr, *alen, sim_port());
    errno = saved;
  }
  return n;
}

/* The batch calls the same way, message by message. A batch is sent from a
 * copy whose destinations are rewritten, in chunks of up to 64. */
#define MMSG_CHUNK 64

static int mmsg_enosys(void) {
  static int cached = -1;
  if (cached < 0) {
    const char* s = getenv("ATMOAM_MMSG_ENOSYS");
    cached = s != NULL && strcmp(s, "1") == 0;
  }
  return cached;
}

EXPORT int sendmmsg(int fd, struct mmsghdr* msgs, unsigned int count, int flags) {
  if (mmsg_enosys()) return fail_with(ENOSYS);
  const long port = sim_port();
  if (port < 0 || msgs == NULL) return REAL(sendmmsg_fn, sendmmsg)(fd, msgs, count, flags);
  struct mmsghdr copy[MMSG_CHUNK];
  struct sockaddr_nl dest[MMSG_CHUNK];
  const unsigned int n = count < MMSG_CHUNK ? count : MMSG_CHUNK;
  for (unsigned int i = 0; i < n; ++i) {
    copy[i] = msgs[i];
    if (to_kernel(msgs[i].msg_hdr.msg_name, msgs[i].msg_hdr.msg_namelen)) {
      dest[i] = to_sim(msgs[i].msg_hdr.msg_name, port);
      copy[i].msg_hdr.msg_name = &dest[i];
      copy[i].msg_hdr.msg_namelen = sizeof dest[i];
    }
  }
  const int sent = REAL(sendmmsg_fn, sendmmsg)(fd, copy, n, flags);
  for (int i = 0; i < sent; ++i) msgs[i].msg_len = copy[i].msg_len;
  return sent;
}

EXPORT int recvmmsg(int fd, struct mmsghdr* msgs, unsigned int count, int flags, struct timespec* timeout) {
  if (mmsg_enosys()) return fail_with(ENOSYS);
  const int n = REAL(recvmmsg_fn, recvmmsg)(fd, msgs, count, flags, timeout);
  if (n > 0 && msgs != NULL) {
    const int saved = errno;
    for (int i = 0; i < n; ++i) source_to_kernel(msgs[i].msg_hdr.msg_name, msgs[i].msg_hdr.msg_namelen, sim_port());
    errno = saved;
  }
  return n;
}

__attribute__((constructor)) static void preload_init(void) {
  const char* s = getenv("ATMOAM_STDOUT_UNBUFFERED");
  if (s != NULL && strcmp(s, "1") == 0) setvbuf(stdout, NULL, _IONBF, 0);
}
