#include "loopback/loopback.h"
