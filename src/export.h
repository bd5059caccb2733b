// Plain entry points of the shared object: C linkage, default visibility.
// Everything else in the module is built with hidden visibility.
#pragma once

#define KESTRANE_API extern "C" __attribute__((visibility("default")))
