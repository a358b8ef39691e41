/*
 * Cuts the super-packets a channel receives into single packets, and joins packets again on their
 * way back to it. ReadMany fills the buffers behind in_ with one receive, then plans each read and
 * writes its segments into the caller's buffers; next_read_, plan_ and next_segment_ keep the
 * place, so one super-packet may be spread over several calls. WriteMany feeds the Coalescer,
 * which is flushed when it refuses a packet and once more at the end.
 */
#include "tunnel/segment_io.h"

#include <algorithm>

namespace quenzo::tunnel {

std::size_t LinkOf(Framing framing, std::span<const std::uint8_t> packet) {
  return framing == Framing::kIP ? 0 : LinkHeaderLength(packet).value_or(0);
}

SegmentReader::SegmentReader(host::Channel& channel, Framing framing, std::size_t super_reads)
    // Left uninitialised: a quiet tunnel's reads touch the first page of
    // each buffer at most.
    : channel_(channel), framing_(framing), reads_(new std::uint8_t[super_reads * kSuperPacket]), got_(super_reads) {
  in_.reserve(super_reads);
  for (std::size_t i = 0; i < super_reads; ++i) {
    in_.emplace_back(reads_.get() + i * kSuperPacket, kSuperPacket);
  }
}

core::Result<std::size_t> SegmentReader::ReadMany(std::span<const std::span<std::uint8_t>> buffers,
                                                  std::span<host::Received> got) {
  const std::size_t max = std::min(buffers.size(), got.size());
  if (max == 0) {
    return std::size_t{0};
  }
  // A new receive waits until every earlier read is used up, because plan_ refers to bytes in
  // reads_ that it would overwrite. With 3 buffers and a super-packet of 5 segments, one call
  // gives segments 0 to 2 and the next gives 3 and 4 without receiving.
  if (next_read_ >= read_count_) {
    auto n = channel_.ReceiveMany(in_, got_);
    if (!n) {
      return core::Fail(std::move(n).error());
    }
    read_count_ = *n;
    next_read_ = 0;
    plan_.reset();
  }
  std::size_t out = 0;
  while (out < max && next_read_ < read_count_) {
    if (!plan_) {
      const std::uint8_t* raw = in_[next_read_].data();
      const std::size_t length = got_[next_read_].length;
      if (length > kVnetHeader) {
        const std::span<const std::uint8_t> packet(raw + kVnetHeader, length - kVnetHeader);
        plan_ = Segments::Plan(ReadVnetHeader(raw), packet, LinkOf(framing_, packet));
      }
      next_segment_ = 0;
      if (!plan_) {
        ++next_read_;  // nothing the tunnel can carry
        continue;
      }
    }
    // A segment that does not fit leaves out where it was, so the next segment gets the same
    // buffer and got has no gaps.
    if (const std::size_t length = plan_->Write(next_segment_, buffers[out]); length > 0) {
      got[out++] = host::Received{.length = length, .packet_type = got_[next_read_].packet_type};
    }
    if (++next_segment_ >= plan_->count()) {
      plan_.reset();
      ++next_read_;
    }
  }
  return out;
}

JoiningWriter::JoiningWriter(host::Channel& channel, Framing framing, std::size_t max_packet, std::size_t batch)
    : channel_(channel), framing_(framing), joined_(max_packet, batch) {}

core::Result<void> JoiningWriter::WriteMany(std::span<const std::span<const std::uint8_t>> packets) {
  core::Result<void> result;
  const auto flush = [&] {
    if (auto sent = channel_.SendMany(joined_.Writes()); !sent && result) {
      result = std::move(sent);
    }
    joined_.Clear();
  };
  for (const auto& p : packets) {
    const std::size_t link = LinkOf(framing_, p);
    if (!joined_.Add(p, link)) {
      flush();
      // The Coalescer is empty after the flush, so a second refusal is not about the batch being
      // full.
      if (!joined_.Add(p, link) && result) {
        result = core::Fail(core::Invalid("packet of %d bytes is beyond the tunnel's limit", p.size()));
      }
    }
  }
  flush();
  return result;
}

}  // namespace quenzo::tunnel
