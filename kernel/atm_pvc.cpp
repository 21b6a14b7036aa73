#include "kernel/atm_pvc.h"
