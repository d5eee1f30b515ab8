// Included by the build's layering test: compiled with one module's include root,
// it shows whether that module can see the store.
#include "store/store.h"
