/*
 * One process-wide counter; the increment's release pairs with the load's acquire, so readers also
 * see what preceded it.
 */
#include "host/kernel_changes.h"

#include <atomic>

namespace quenzo::host {
namespace {

std::atomic<std::uint64_t> g_changes{0};

}  // namespace

void NoteKernelChange() { g_changes.fetch_add(1, std::memory_order_acq_rel); }

std::uint64_t KernelChangeCount() { return g_changes.load(std::memory_order_acquire); }

}  // namespace quenzo::host
