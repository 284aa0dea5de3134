// The workers: threads started once, fed requests through a queue.
//
// The main thread is the only one that submits requests and the only one that
// collects answered ones. Between them:
//   - the queue is a ring of request pointers, as long as the slot table, so
//     it can never overflow: the main thread submits only requests it holds a
//     free slot for. Workers claim entries with a compare-and-swap, several
//     at once when many wait (a share of the queue, so that a burst still
//     spreads over the running workers); nothing on the way of a request
//     takes a lock while workers are busy.
//   - a worker judges its claimed requests one after the other, reading the
//     next one's text into its cache meanwhile, and puts them on a lock-free
//     stack of answered requests with one compare-and-swap; the main thread
//     takes the stack whole and puts it back in the order answered. A worker
//     that answers while the main thread sleeps wakes it (Waker) once some
//     64 answers wait, or when the queue has run dry (no later answer is
//     sure to come), or before it waits on the network.
//   - idle workers park on a condition variable. The main thread wakes a
//     parked worker only while fewer workers than its target run (a little
//     above the cores), so a burst of requests does not wake every thread
//     to fight over two cores;
//     the parking lock is only taken when a worker parks or is woken.
//   - a worker that waits on the network inside the engine (a category-server
//     exchange, a reverse look-up) says so through the engine's wait routine;
//     it then no longer counts as running, hands back the requests it
//     claimed and has not judged yet (under the parking lock: they wait for
//     nobody's look-up), and a spare worker is woken to take them and the
//     queue up meanwhile. There are many more workers than cores for that
//     reason alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "locks.h"
#include "request.h"
#include "waker.h"

namespace vetter {

class WorkerPool {
 public:
  using Judge = void (*)(Request&);

  // `slots` requests at most in flight (a power of two); `running` workers
  // running at once when none waits on the network.
  WorkerPool(size_t slots, int running, Waker& waker);
  ~WorkerPool();  // stops and joins the workers
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `threads` workers running `judge` on each request. The number
  // started (fewer when the system refuses more threads).
  int start(int threads, Judge judge);

  // Main thread: a free slot, or null when `slots` requests are in flight.
  Request* acquire();
  // Main thread: hands a filled slot to the workers. Requests are published
  // in small groups, one store and one look at the parked workers a group:
  // call publish() when no more are coming for now.
  void submit(Request* request);
  void publish();
  // Main thread: the requests answered since the last call, oldest answer
  // first, linked through next_done; null when there are none.
  Request* take_answered();
  // Main thread: the slot of an answered request is free again.
  void release(Request* request);
  size_t in_flight() const { return in_flight_; }
  // Main thread, before it sleeps: whether answers wait that it should take
  // first. Workers wake it for a group of answers, or for any once the queue
  // has run dry, so only then: a few answers wait for more to join them.
  bool answers_due() const;

  // Any thread: the engine's wait routine for the calling worker.
  void network_wait(bool waiting);

  // Requests a worker claims at most at once.
  static constexpr size_t kClaim = 8;

 private:
  struct Claimed;  // a worker's claimed requests
  static thread_local Claimed* t_claimed_;
  // Claims up to kClaim requests from the queue; how many.
  size_t claim(Request** out);
  size_t take_handed_back(Request** out);
  void hand_back(Claimed& claimed);
  void answer(Claimed& claimed, bool before_waiting);
  bool queue_empty() const;
  // The next requests to judge (a worker parks until there are some); 0 when stopping.
  size_t next_requests(Request** out);
  void prefetch(const Request* r) const;
  // Wakes a parked worker when fewer than `running` run; whether it did.
  bool wake_one_if_needed();
  void run(Judge judge);

  const size_t mask_;
  const int target_;
  Waker& waker_;
  std::unique_ptr<char[]> texts_;
  std::unique_ptr<char[]> short_texts_;
  std::unique_ptr<AnswerText[]> more_;  // long answers only: kept apart from the slots
  std::vector<Request> slots_;
  std::vector<Request*> free_;  // main thread only
  size_t in_flight_ = 0;        // main thread only
  size_t staged_ = 0;           // main thread only: the tail once the staged requests are published

  // A worker may read an entry it then fails to claim while the main thread
  // refills it, so entries are atomic.
  std::unique_ptr<std::atomic<Request*>[]> ring_;
  alignas(64) std::atomic<size_t> head_{0};  // next entry to claim
  alignas(64) std::atomic<size_t> tail_{0};  // next entry to fill; written by the main thread
  alignas(64) std::atomic<Request*> answered_{nullptr};
  std::atomic<size_t> answered_count_{0};  // about how many wait on answered_

  // Workers not parked (those waiting on the network included), those
  // waiting on the network, and those parked.
  alignas(64) std::atomic<int> running_{0};
  std::atomic<int> waiting_{0};
  std::atomic<int> parked_{0};

  Mutex park_lock_;
  std::condition_variable_any park_cv_;
  // Claimed requests a worker handed back when it began to wait on the
  // network, linked through next_done; the count tells workers to look.
  Request* handed_back_ GUARDED_BY(park_lock_) = nullptr;
  std::atomic<size_t> handed_back_count_{0};
  int wake_tokens_ GUARDED_BY(park_lock_) = 0;
  bool stopping_ GUARDED_BY(park_lock_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace vetter
