// The pipe between a body producer and its connection: a producer that gets
// ahead of the connection waits, and one that is waiting when the answer
// ends is let go with Write failing and its stop token stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "http/body_pipe.h"
#include "testing/wait.h"

namespace quenzo::http {
namespace {

using namespace std::chrono_literals;

std::string Joined(const BodyPipe::Batch& b) {
  std::string s;
  for (const auto& p : b.pieces) {
    s += p;
  }
  return s;
}

TEST(BodyPipe, GathersWritesAndFinishes) {
  int wakes = 0;
  BodyPipe pipe([&] { ++wakes; });
  EXPECT_TRUE(pipe.Write("["));
  EXPECT_TRUE(pipe.Write("1,2"));
  // Small writes stay gathered: nothing for the connection yet, no wake.
  BodyPipe::Batch b = pipe.Take();
  EXPECT_TRUE(b.pieces.empty());
  EXPECT_FALSE(b.finished);
  EXPECT_EQ(wakes, 0);

  pipe.Finish(true);
  EXPECT_EQ(wakes, 1);
  b = pipe.Take();
  EXPECT_EQ(Joined(b), "[1,2");
  EXPECT_TRUE(b.finished);
  EXPECT_TRUE(b.complete);
  EXPECT_FALSE(pipe.Write("]")) << "nothing is written after the producer finished";

  BodyPipe failed([] {});
  ASSERT_TRUE(failed.Write("[1"));
  failed.Finish(false);
  b = failed.Take();
  EXPECT_EQ(Joined(b), "[1");
  EXPECT_TRUE(b.finished);
  EXPECT_FALSE(b.complete);
}

TEST(BodyPipe, ProducerAheadOfTheConnectionWaitsUntilTaken) {
  BodyPipe pipe([] {});
  const std::string piece(BodyPipe::kPieceBytes, 'x');
  constexpr int kWrites = 20;
  std::atomic<int> returned{0};
  std::atomic<bool> in_write{false};
  std::thread producer([&] {
    for (int i = 0; i < kWrites; ++i) {
      in_write = true;
      if (!pipe.Write(piece)) {
        break;
      }
      in_write = false;
      ++returned;
    }
    pipe.Finish(true);
  });
  // Every write of a whole piece queues it; the one after the queue is full
  // waits for the connection.
  ASSERT_TRUE(testutil::Eventually([&] { return in_write.load() && returned.load() == int(BodyPipe::kMaxQueued); }))
      << returned.load() << " writes returned";

  std::size_t taken = 0;
  while (true) {
    // Never more than the queue's bound (and the piece being queued) ahead.
    EXPECT_LE(static_cast<std::size_t>(returned.load()) * piece.size(),
              taken + (BodyPipe::kMaxQueued + 1) * piece.size());
    BodyPipe::Batch b = pipe.Take();
    for (const auto& p : b.pieces) {
      taken += p.size();
    }
    if (b.finished) {
      EXPECT_TRUE(b.complete);
      break;
    }
    std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(taken, kWrites * piece.size());
}

TEST(BodyPipe, EndingLetsAWaitingProducerGo) {
  BodyPipe pipe([] {});
  const std::string piece(BodyPipe::kPieceBytes, 'y');
  std::atomic<bool> write_failed{false};
  std::atomic<int> returned{0};
  std::stop_token token = pipe.StopToken();
  std::thread producer([&] {
    while (pipe.Write(piece)) {
      ++returned;
    }
    write_failed = true;
  });
  ASSERT_TRUE(testutil::Eventually([&] { return returned.load() == int(BodyPipe::kMaxQueued); }));
  EXPECT_FALSE(token.stop_requested());
  pipe.End();
  producer.join();
  EXPECT_TRUE(write_failed.load());
  EXPECT_TRUE(token.stop_requested());
  EXPECT_TRUE(pipe.Take().pieces.empty()) << "an ended answer drops what was queued";
}

}  // namespace
}  // namespace quenzo::http
