/*
 * Exercises the bounded queue through its two halves, a sender and a receiver, with each test
 * building its own queue. Single-threaded tests pin down the result codes: Full at capacity, Empty
 * when nothing waits, and Disconnected once the other half has been reset. The last two tests add
 * threads, for the timed wait and for several producers sharing one sender.
 */
#include "audio/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

TEST(BoundedQueue, KeepsOrderAndRefusesBeyondCapacityWithoutTakingTheValue) {
  auto q = bounded_queue<std::string>(3);
  for (std::string s : {"a", "b", "c"}) ASSERT_EQ(q.sender.try_send(s), SendResult::Sent);
  std::string extra = "d";
  // Passed as an lvalue, so the check below can tell whether a refused send emptied the string.
  EXPECT_EQ(q.sender.try_send(extra), SendResult::Full);
  EXPECT_EQ(extra, "d");  // still the caller's
  std::string out;
  for (const char* want : {"a", "b", "c"}) {
    ASSERT_EQ(q.receiver.try_recv(out), RecvResult::Received);
    EXPECT_EQ(out, want);
  }
  EXPECT_EQ(q.receiver.try_recv(out), RecvResult::Empty);
}

TEST(BoundedQueue, CapacityOneHoldsExactlyOne) {
  auto q = bounded_queue<int>(1);
  EXPECT_EQ(q.sender.try_send(1), SendResult::Sent);
  EXPECT_EQ(q.sender.try_send(2), SendResult::Full);
  int out = 0;
  EXPECT_EQ(q.receiver.try_recv(out), RecvResult::Received);
  EXPECT_EQ(q.sender.try_send(3), SendResult::Sent);
}

TEST(BoundedQueue, ReceiverSeesDisconnectionOnlyAfterTheLastWaitingElement) {
  auto q = bounded_queue<int>(4);
  ASSERT_EQ(q.sender.try_send(7), SendResult::Sent);
  // Dropping the sender while 7 still waits sets up the order under test: the element first,
  // Disconnected after it.
  q.sender.reset();
  int out = 0;
  EXPECT_EQ(q.receiver.try_recv(out), RecvResult::Received);
  EXPECT_EQ(out, 7);
  EXPECT_EQ(q.receiver.try_recv(out), RecvResult::Disconnected);
}

TEST(BoundedQueue, SenderSeesAGoneReceiver) {
  auto q = bounded_queue<int>(2);
  EXPECT_TRUE(q.sender.receiver_alive());
  q.receiver.reset();
  EXPECT_FALSE(q.sender.receiver_alive());
  EXPECT_EQ(q.sender.try_send(1), SendResult::Disconnected);
}

TEST(BoundedQueue, TimedReceiveWaitsAndGivesUp) {
  auto q = bounded_queue<int>(1);
  int out = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(q.receiver.recv_timeout(out, std::chrono::milliseconds(30)), RecvResult::Empty);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
  std::thread t([&] { (void)q.sender.try_send(5); });
  // The send may land before or during this wait, and both must give Received. Five seconds is
  // only an upper limit.
  EXPECT_EQ(q.receiver.recv_timeout(out, std::chrono::seconds(5)), RecvResult::Received);
  EXPECT_EQ(out, 5);
  t.join();
}

TEST(BoundedQueue, ManyProducersLoseNothingAndKeepEachOnesOrder) {
  auto q = bounded_queue<int>(8192);
  constexpr int kPerThread = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&q, t] {
      for (int i = 0; i < kPerThread;) {
        int v = t * kPerThread + i;
        // The index moves on only after Sent, so a refused value is tried again and the order
        // within a thread holds.
        if (q.sender.try_send(v) == SendResult::Sent) ++i;
      }
    });
  }
  std::vector<int> last(4, -1);
  int received = 0, v = 0;
  while (received < 4 * kPerThread) {
    if (q.receiver.try_recv(v) != RecvResult::Received) continue;
    // Each producer owns a range of 2000 values, so division recovers the sender: 4005 / 2000 is
    // 2, the thread that sent 2 * 2000 + 5. Starting last at -1 lets value 0 pass, and the strict
    // comparison also catches duplicates.
    const int t = v / kPerThread;
    EXPECT_GT(v, last[t]);
    last[t] = v;
    ++received;
  }
  for (auto& p : producers) p.join();
}
