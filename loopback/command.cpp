#include "loopback/loopback.h"
namespace atmoam {
void command(Core&, const OamRecord*) {}
}  // namespace atmoam
