// Bounded multi-producer queue with non-blocking send, non-blocking and timed receive, and a
// disconnection that both ends see. The receiver learns of it only after taking the last
// waiting element. Cells follow Vyukov's bounded queue: no lock, no allocation after creation.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// Keeps a ring of cells whose sequence numbers say whose turn each cell is, and wraps it in two
// move-only ends sharing one `Shared` block. `bounded_queue` makes that block and hands it to both
// ends; a value goes through `try_send` and `push` into a cell, then through `pop` and `try_recv`
// out again. Each end announces its departure in the block before letting go of it, which is how
// the other learns of the disconnection.
enum class SendResult { Sent, Full, Disconnected };
enum class RecvResult { Received, Empty, Disconnected };

namespace queue_detail {

template <class T>
struct Cell {
  // With 4 cells, cell 1 starts at 1, meaning free for position 1. The push there stores 2,
  // meaning filled; the pop stores 1 + 3 + 1 = 5, meaning free for position 5, the same cell one
  // lap later.
  std::atomic<std::uint64_t> seq{0};
  std::optional<T> item;
};

template <class T>
struct Shared {
  // The cell count is rounded up to a power of two so that `pos & mask` can replace a modulo: a
  // capacity of 5 gives 8 cells and mask 7. A capacity of 0 makes every push fail.
  explicit Shared(std::size_t cap) : capacity(cap) {
    std::size_t n = 2;  // the sequence scheme needs two cells at least
    while (n < cap) n *= 2;
    cells = std::vector<Cell<T>>(n);
    mask = n - 1;
    for (std::size_t i = 0; i < n; ++i) cells[i].seq.store(i, std::memory_order_relaxed);
  }

  // `value` is moved from only after a position has been claimed, so a false return leaves it
  // intact. Being noexcept, this ends the process if T's move throws.
  bool push(T& value) noexcept {
    std::uint64_t pos = tail.load(std::memory_order_relaxed);
    for (;;) {
      // The rounded-up ring could hold more than was asked for, so the limit is checked here. With
      // capacity 3 in 4 cells, tail 7 and head 4 give 3, and the push is refused.
      if (pos - head.load(std::memory_order_acquire) >= capacity) return false;
      Cell<T>& c = cells[pos & mask];
      const std::uint64_t seq = c.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::int64_t>(seq - pos);
      if (diff == 0) {
        // Claims the position before the cell is written, so no two producers share a cell. On
        // failure, spurious ones included, `pos` is reloaded and the checks run again.
        if (tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.item.emplace(std::move(value));
          // The release publishes the item: a receiver that reads this number with acquire also
          // sees the finished element.
          c.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        // The cell is still waiting for last lap's pop to finish: `head` moves on before the
        // element is taken out, so the capacity check alone does not prove the cell free.
        return false;
      } else {
        pos = tail.load(std::memory_order_relaxed);
      }
    }
  }

  bool pop(T& out) noexcept {
    std::uint64_t pos = head.load(std::memory_order_relaxed);
    for (;;) {
      Cell<T>& c = cells[pos & mask];
      const std::uint64_t seq = c.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::int64_t>(seq - (pos + 1));
      if (diff == 0) {
        if (head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          out = std::move(*c.item);
          // Destroys the moved-from element now, rather than leaving its remains in the cell until
          // the next lap.
          c.item.reset();
          c.seq.store(pos + mask + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        // Nothing is ready at this position: either the queue is empty, or a producer has claimed
        // the cell and not yet published it.
        return false;
      } else {
        pos = head.load(std::memory_order_relaxed);
      }
    }
  }

  const std::size_t capacity;
  std::size_t mask = 0;
  std::vector<Cell<T>> cells;
  // The alignment keeps producers' writes to `tail` and the receiver's writes to `head` off each
  // other's 64-byte cache line.
  alignas(64) std::atomic<std::uint64_t> tail{0};
  alignas(64) std::atomic<std::uint64_t> head{0};
  // Starts at 1 for the one sender `bounded_queue` creates; constructing a `QueueSender` does not
  // add to it.
  alignas(64) std::atomic<int> senders{1};
  std::atomic<bool> receiver_alive{true};
};

}  // namespace queue_detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<queue_detail::Shared<T>> s) : s_(std::move(s)) {}
  // The moved-from end is left with a null pointer, so its destructor does not lower the sender
  // count a second time.
  QueueSender(QueueSender&& o) noexcept = default;
  QueueSender& operator=(QueueSender&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender() { reset(); }

  // Moves from `value` only when it was accepted; otherwise the caller still owns it.
  [[nodiscard]] SendResult try_send(T& value) noexcept {
    if (!s_ || !s_->receiver_alive.load(std::memory_order_acquire)) return SendResult::Disconnected;
    // Sent means queued, not received: the receiver may still go away after the check above.
    return s_->push(value) ? SendResult::Sent : SendResult::Full;
  }
  [[nodiscard]] SendResult try_send(T&& value) noexcept { return try_send(value); }

  bool receiver_alive() const noexcept {
    return s_ && s_->receiver_alive.load(std::memory_order_acquire);
  }
  explicit operator bool() const noexcept { return s_ != nullptr; }

  void reset() noexcept {
    if (s_) {
      // Must come after this sender's last push; the release pairs with the acquire in `try_recv`.
      s_->senders.fetch_sub(1, std::memory_order_release);
      s_.reset();
    }
  }

 private:
  std::shared_ptr<queue_detail::Shared<T>> s_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<queue_detail::Shared<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&& o) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { reset(); }

  [[nodiscard]] RecvResult try_recv(T& out) noexcept {
    if (!s_) return RecvResult::Disconnected;
    // Read the sender count before looking at the cells: a sender's last push happens
    // before its release of the count, so seeing zero here means every push is visible.
    const bool no_senders = s_->senders.load(std::memory_order_acquire) == 0;
    if (s_->pop(out)) return RecvResult::Received;
    return no_senders ? RecvResult::Disconnected : RecvResult::Empty;
  }

  // Waits at most `timeout` for an element; polls, since only start-up uses it.
  [[nodiscard]] RecvResult recv_timeout(T& out, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const RecvResult r = try_recv(out);
      if (r != RecvResult::Empty) return r;
      // Checked after the attempt, so a zero timeout still tries once.
      if (std::chrono::steady_clock::now() >= deadline) return RecvResult::Empty;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  void reset() noexcept {
    if (s_) {
      // Elements still queued are not drained here; they are destroyed with the shared block, when
      // the last end lets go.
      s_->receiver_alive.store(false, std::memory_order_release);
      s_.reset();
    }
  }

 private:
  std::shared_ptr<queue_detail::Shared<T>> s_;
};

template <class T>
struct QueueEnds {
  QueueSender<T> sender;
  QueueReceiver<T> receiver;
};

template <class T>
QueueEnds<T> bounded_queue(std::size_t capacity) {
  auto s = std::make_shared<queue_detail::Shared<T>>(capacity);
  return QueueEnds<T>{QueueSender<T>(s), QueueReceiver<T>(s)};
}
