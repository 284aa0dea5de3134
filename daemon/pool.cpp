// The worker pool: the queue, the answered stack, parking and waking.
//
// The counters that decide whether to wake a worker (running_, waiting_,
// parked_) and the queue's ends are sequentially consistent atomics. A worker
// counts itself parked before it looks at the queue a last time, and the main
// thread publishes a request before it looks at the parked count: so either
// the worker sees the request, or the main thread sees the worker parked
// (and then wakes one, unless enough others run and will take the request).
#include "pool.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "trace.h"

namespace vetter {

WorkerPool::WorkerPool(size_t slots, int running, Waker& waker)
    : mask_(slots - 1),
      target_(running > 0 ? running : 1),
      waker_(waker),
      // Untouched pages of the texts cost no memory: a slot uses what its
      // longest request needed.
      texts_(new char[slots * kRequestTextSize]),
      short_texts_(new char[slots * kShortTextSize]),
      more_(g_long_answers ? new AnswerText[slots] : nullptr),
      slots_(slots),
      ring_(new std::atomic<Request*>[slots]) {
  free_.reserve(slots);
  for (size_t i = slots; i-- > 0;) {
    slots_[i].text = texts_.get() + i * kRequestTextSize;
    slots_[i].short_text = short_texts_.get() + i * kShortTextSize;
    if (more_ != nullptr) slots_[i].more = &more_[i];
    free_.push_back(&slots_[i]);
  }
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(park_lock_);
    stopping_ = true;
  }
  park_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

int WorkerPool::start(int threads, Judge judge) {
  for (int i = 0; i < threads; ++i) {
    running_.fetch_add(1);
    try {
      threads_.emplace_back([this, judge] { run(judge); });
    } catch (const std::system_error& e) {
      running_.fetch_sub(1);
      trace(kTraceFatal | kTraceError | kTraceInfo, "FATAL ERR: pthread_craete: %s\n",
            strerror(e.code().value()));
      break;
    }
  }
  return static_cast<int>(threads_.size());
}

Request* WorkerPool::acquire() {
  if (free_.empty()) return nullptr;
  Request* r = free_.back();
  free_.pop_back();
  ++in_flight_;
  return r;
}

namespace {

// Requests published at once: enough to spare most of the stores and looks
// at the counters, few enough that workers start on a large read at once.
constexpr size_t kPublishGroup = 16;

}  // namespace

void WorkerPool::submit(Request* request) {
  ring_[staged_ & mask_].store(request, std::memory_order_relaxed);
  ++staged_;
  if (staged_ - tail_.load(std::memory_order_relaxed) >= kPublishGroup) publish();
}

void WorkerPool::publish() {
  const size_t published = tail_.load(std::memory_order_relaxed);
  if (staged_ <= published) return;
  tail_.store(staged_);
  for (size_t i = published; i < staged_ && wake_one_if_needed(); ++i) {
  }
}

bool WorkerPool::wake_one_if_needed() {
  if (parked_.load() == 0 || running_.load() - waiting_.load() >= target_) return false;
  {
    MutexLock lock(park_lock_);
    if (wake_tokens_ >= parked_.load()) return false;
    ++wake_tokens_;
    // Counted as running now, so the next request does not wake another
    // worker before this one is up.
    running_.fetch_add(1);
  }
  park_cv_.notify_one();
  return true;
}

Request* WorkerPool::take_answered() {
  Request* newest_first = answered_.exchange(nullptr, std::memory_order_acquire);
  Request* oldest_first = nullptr;
  while (newest_first != nullptr) {
    Request* next = newest_first->next_done;
    newest_first->next_done = oldest_first;
    oldest_first = newest_first;
    newest_first = next;
  }
  return oldest_first;
}

void WorkerPool::release(Request* request) {
  request->engine = nullptr;
  free_.push_back(request);
  --in_flight_;
}

void WorkerPool::network_wait(bool waiting) {
  if (!waiting) {
    waiting_.fetch_sub(1);
    return;
  }
  waiting_.fetch_add(1);
  if (!queue_empty()) wake_one_if_needed();
}

bool WorkerPool::queue_empty() const { return head_.load() >= tail_.load(); }

Request* WorkerPool::pop() {
  size_t head = head_.load();
  while (head < tail_.load()) {
    // The entry is read before the claim: once claimed, the main thread may
    // refill it only after this request's slot came back, which is later.
    Request* r = ring_[head & mask_].load(std::memory_order_relaxed);
    if (head_.compare_exchange_weak(head, head + 1)) return r;
  }
  return nullptr;
}

Request* WorkerPool::next_request() {
  for (;;) {
    if (Request* r = pop()) return r;
    MutexLock lock(park_lock_);
    parked_.fetch_add(1);
    running_.fetch_sub(1);
    if (!queue_empty()) {
      parked_.fetch_sub(1);
      running_.fetch_add(1);
      continue;
    }
    while (wake_tokens_ == 0 && !stopping_) park_cv_.wait(park_lock_);
    parked_.fetch_sub(1);
    if (wake_tokens_ > 0) {
      --wake_tokens_;  // the waker counted this worker as running
    } else {
      running_.fetch_add(1);
    }
    if (stopping_) return nullptr;
  }
}

void WorkerPool::run(Judge judge) {
  while (Request* r = next_request()) {
    judge(*r);
    Request* top = answered_.load(std::memory_order_relaxed);
    do {
      r->next_done = top;
    } while (!answered_.compare_exchange_weak(top, r, std::memory_order_release,
                                              std::memory_order_relaxed));
    waker_.wake();
  }
}

}  // namespace vetter
