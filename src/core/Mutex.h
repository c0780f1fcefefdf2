// The annotated mutex lives in common/Mutex.h, below every folder of src/,
// so that the holders there can use it too.
#pragma once

#include "common/Mutex.h"
