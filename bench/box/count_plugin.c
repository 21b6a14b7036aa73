/* A qemu-user plugin that counts the guest's executed instructions by the
 * address of the translation block they ran in, for bench/box: the block's
 * start address, its instruction count and how often it ran, one line per
 * block, written to the file given as out=PATH when the guest exits.
 *
 *   qemu-mips -plugin ./libcount_plugin.so,out=PATH PROGRAM ...
 *
 * Which program or library a block belongs to is left to the reader of the
 * file (the guest's own map of its objects tells), as is how many calls a
 * function had (the runs of the block at its entry). The counts are added
 * by the translated code itself (inline), so counting costs no call per
 * block. The few calls of the plugin API used are declared here: they are
 * the stable C interface of qemu 7.2 (plugin API version 1). */
#include <inttypes.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
typedef struct {
  const char* target_name;
  struct {
    int min;
    int cur;
  } version;
  bool system_emulation;
  union {
    struct {
      int smp_vcpus;
      int max_vcpus;
    } system;
  };
} qemu_info_t;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb* tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void* userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op, void* ptr,
                                              uint64_t imm);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb* tb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void* userdata);
void qemu_plugin_outs(const char* string);

EXPORT int qemu_plugin_version = 1;

/* One translation of a block; a block translated again gets a second
 * entry, and the reader adds them up. Entries are never freed: they live
 * as long as the code that adds to them. */
struct block {
  uint64_t runs;
  uint64_t vaddr;
  uint64_t insns;
  struct block* next;
};

static struct block* blocks;
static char* out_path;

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  struct block* b = calloc(1, sizeof *b);
  if (b == NULL) return;
  b->vaddr = qemu_plugin_tb_vaddr(tb);
  b->insns = qemu_plugin_tb_n_insns(tb);
  b->next = blocks;
  blocks = b;
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->runs, 1);
}

static void on_guest_exit(qemu_plugin_id_t id, void* userdata) {
  (void)id;
  (void)userdata;
  FILE* f = fopen(out_path, "w");
  if (f == NULL) {
    qemu_plugin_outs("count_plugin: cannot write the counts\n");
    return;
  }
  for (const struct block* b = blocks; b != NULL; b = b->next) {
    if (b->runs != 0) fprintf(f, "%" PRIu64 " %" PRIu64 " %" PRIu64 "\n", b->vaddr, b->insns, b->runs);
  }
  fclose(f);
}

EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc, char** argv) {
  if (info->system_emulation) {
    qemu_plugin_outs("count_plugin: for qemu-user only\n");
    return -1;
  }
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) == 0) out_path = argv[i] + 4;
  }
  if (out_path == NULL) {
    qemu_plugin_outs("count_plugin: out=PATH is missing\n");
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, on_guest_exit, NULL);
  return 0;
}
