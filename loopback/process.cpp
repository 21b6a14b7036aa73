#include "loopback/loopback.h"
namespace atmoam {
int process_f4_ete(Core&, OamRecord*, uint32_t) { return 0; }
int process_f4_seg(Core&, OamRecord*, uint32_t) { return 0; }
int process_f5_ete(Core&, OamRecord*, uint32_t, uint32_t) { return 0; }
int process_f5_seg(Core&, OamRecord*, uint32_t, uint32_t) { return 0; }
}  // namespace atmoam
