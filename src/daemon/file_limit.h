// The daemon's open-file limit: raised at start from its soft value to the
// hard one, so that client connections, bounded below it, never starve the
// managers of descriptors.
#pragma once

#include <cstddef>

#include "core/error.h"

namespace quenzo::daemon {

// Raises the soft limit of open files to the hard limit; the limit in force
// afterwards.
core::Result<std::size_t> RaiseOpenFileLimit();

}  // namespace quenzo::daemon
