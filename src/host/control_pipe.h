// Commands written into a daemon's control pipe (a FIFO, such as xl2tpd's
// l2tp-control). Opening a FIFO for writing blocks until a reader opens it,
// so a pipe whose daemon is gone would hold the caller for ever; here the
// open never waits: without a reader it fails at once.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace quenzo::host {

// Writes the text into the FIFO in one write. Errors: "open /p: No such
// file or directory", "open /p: No such device or address" (no reader),
// "/p is not a pipe", "write /p: ...".
core::Result<void> WriteControlPipe(const std::filesystem::path& path, std::string_view text);

}  // namespace quenzo::host
