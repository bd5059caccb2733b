// The pool of result buffers moved to common/result_pool.h, shared by both
// extensions; this name remains until the whole-pattern sources include it
// from there.
#pragma once

#include "common/result_pool.h"
