// A count of the changes this process made to the host: every change request
// over netlink and every host program that ran to its end (an `ip` or
// `bridge` command, a VPN tool that makes a link). A reader of a picture kept
// from the kernel's notifications compares it with the count it last caught
// up with: when the count moved, the reader's answer must first take in what
// the kernel announced for those changes (the kernel queues its
// notifications before it acknowledges a change, and a program that made one
// has seen that acknowledgement before it exits).
#pragma once

#include <cstdint>

namespace quenzo::host {

// Notes one change; called after the change has been made (acknowledged by
// the kernel, or the program has exited).
void NoteKernelChange();

// How many changes were noted so far.
std::uint64_t KernelChangeCount();

}  // namespace quenzo::host
