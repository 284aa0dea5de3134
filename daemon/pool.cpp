// The worker pool: the queue, the answered stack, parking and waking.
//
// The counters that decide whether to wake a worker (running_, waiting_,
// parked_) and the queue's ends are sequentially consistent atomics. A worker
// counts itself parked before it looks at the queue a last time, and the main
// thread publishes a request before it looks at the parked count: so either
// the worker sees the request, or the main thread sees the worker parked
// (and then wakes one, unless enough others run and will take the request).
// Requests handed back by a worker that waits on the network are added and
// looked at under the parking lock, so a worker parking sees them too.
#include "pool.h"

#include <algorithm>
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
// Answers that wake the main thread together while the queue still holds
// requests: one wake-up and one write for the group, a few microseconds'
// wait for its first answer.
constexpr size_t kAnswerGroup = 64;

}  // namespace

// A worker's claimed requests, while it judges them. Those judged wait in a
// chain, newest first, to go on the answered stack together.
struct WorkerPool::Claimed {
  Request* requests[kClaim];
  size_t next = 0;  // the next to judge
  size_t count = 0;
  size_t judged = 0;  // in the chain
  Request* newest = nullptr;
  Request* oldest = nullptr;
};

// The calling worker's claimed requests, for the engine's wait routine.
thread_local WorkerPool::Claimed* WorkerPool::t_claimed_ = nullptr;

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

bool WorkerPool::answers_due() const {
  return answered_.load() != nullptr && (answered_count_.load() >= kAnswerGroup || queue_empty());
}

Request* WorkerPool::take_answered() {
  Request* newest_first = answered_.exchange(nullptr, std::memory_order_acquire);
  // A worker's count may land either side of this: the count only chooses
  // when to wake, never whether.
  answered_count_.store(0);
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

// What the worker judged goes out, and what it has not begun is handed back,
// before it waits: none of them waits for its look-up.
void WorkerPool::network_wait(bool waiting) {
  if (!waiting) {
    waiting_.fetch_sub(1);
    return;
  }
  waiting_.fetch_add(1);
  if (t_claimed_ != nullptr) {
    answer(*t_claimed_, true);
    hand_back(*t_claimed_);
  }
  if (!queue_empty()) wake_one_if_needed();
}

bool WorkerPool::queue_empty() const {
  return head_.load() >= tail_.load() && handed_back_count_.load() == 0;
}

size_t WorkerPool::claim(Request** out) {
  size_t head = head_.load();
  for (;;) {
    const size_t tail = tail_.load();
    if (head >= tail) return 0;
    const size_t n = std::clamp<size_t>((tail - head) / static_cast<size_t>(target_), 1, kClaim);
    // The entries are read before the claim: once claimed, the main thread
    // may refill them only after their requests' slots came back, which is
    // later.
    for (size_t i = 0; i < n; ++i)
      out[i] = ring_[(head + i) & mask_].load(std::memory_order_relaxed);
    if (head_.compare_exchange_weak(head, head + n)) return n;
  }
}

// One at a time: each may be another look-up.
size_t WorkerPool::take_handed_back(Request** out) {
  if (handed_back_count_.load(std::memory_order_relaxed) == 0) return 0;
  MutexLock lock(park_lock_);
  if (handed_back_ == nullptr) return 0;
  out[0] = handed_back_;
  handed_back_ = handed_back_->next_done;
  handed_back_count_.fetch_sub(1);
  return 1;
}

void WorkerPool::hand_back(Claimed& claimed) {
  if (claimed.next >= claimed.count) return;
  {
    MutexLock lock(park_lock_);
    for (size_t i = claimed.count; i-- > claimed.next;) {
      claimed.requests[i]->next_done = handed_back_;
      handed_back_ = claimed.requests[i];
    }
    handed_back_count_.fetch_add(claimed.count - claimed.next);
  }
  claimed.count = claimed.next;
}

// The judged requests go on the answered stack in one exchange. The main
// thread is woken for a group, or when no later answer is sure to come: the
// queue ran dry (the last requests' workers each see it so after their own
// answers), or this worker is about to wait.
void WorkerPool::answer(Claimed& claimed, bool before_waiting) {
  if (claimed.newest == nullptr) {
    if (before_waiting) waker_.wake();
    return;
  }
  Request* top = answered_.load(std::memory_order_relaxed);
  do {
    claimed.oldest->next_done = top;
  } while (!answered_.compare_exchange_weak(top, claimed.newest, std::memory_order_release,
                                            std::memory_order_relaxed));
  const size_t held = answered_count_.fetch_add(claimed.judged) + claimed.judged;
  claimed.newest = claimed.oldest = nullptr;
  claimed.judged = 0;
  if (before_waiting || held >= kAnswerGroup || queue_empty()) waker_.wake();
}

size_t WorkerPool::next_requests(Request** out) {
  for (;;) {
    if (const size_t n = take_handed_back(out)) return n;
    if (const size_t n = claim(out)) return n;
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
    if (stopping_) return 0;
  }
}

// The slot and the first bytes of its short texts, which the main thread
// wrote on another core, are on their way while the request before is judged.
void WorkerPool::prefetch(const Request* r) const {
  __builtin_prefetch(r);
  __builtin_prefetch(reinterpret_cast<const char*>(r) + 64);
  const char* text = short_texts_.get() + static_cast<size_t>(r - slots_.data()) * kShortTextSize;
  __builtin_prefetch(text);
  __builtin_prefetch(text + 64);
}

void WorkerPool::run(Judge judge) {
  Claimed claimed;
  t_claimed_ = &claimed;
  while ((claimed.count = next_requests(claimed.requests)) > 0) {
    // The count shrinks when the wait routine hands requests back.
    for (claimed.next = 0; claimed.next < claimed.count;) {
      Request* r = claimed.requests[claimed.next++];
      if (claimed.next < claimed.count) prefetch(claimed.requests[claimed.next]);
      judge(*r);
      r->next_done = claimed.newest;
      claimed.newest = r;
      if (claimed.oldest == nullptr) claimed.oldest = r;
      ++claimed.judged;
    }
    answer(claimed, false);
  }
  t_claimed_ = nullptr;
}

}  // namespace vetter
