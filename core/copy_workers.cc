#include "core/copy_workers.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace quillmark {

CopyWorkers::CopyWorkers(int threads) {
  for (int i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this, i] { Work(i); });
    } catch (const std::system_error&) {
      break;  // fewer workers (or none) do the same work
    }
  }
}

CopyWorkers::~CopyWorkers() {
  DropQueued();
  while (!WaitUntilAtMost(0, std::chrono::hours(1))) {
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

int CopyWorkers::UsefulCount() {
  // The cores this process may run on, not all the machine has.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                        ? CPU_COUNT(&allowed)
                        : static_cast<int>(std::thread::hardware_concurrency());
  if (cores < 2) return 0;
  return std::min(cores, 4);
}

void CopyWorkers::Submit(Task task, size_t weight) {
  if (threads_.empty()) {
    task(0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Queued{std::move(task), weight});
    unfinished_ += weight;
  }
  work_ready_.notify_one();
}

bool CopyWorkers::WaitUntilAtMost(size_t weight, std::chrono::milliseconds most) {
  std::unique_lock<std::mutex> lock(mutex_);
  awaited_ = weight;
  waiting_ = true;
  const bool done =
      work_done_.wait_for(lock, most, [this, weight] { return unfinished_ <= weight; });
  waiting_ = false;
  return done;
}

void CopyWorkers::DropQueued() {
  std::deque<Queued> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Queued& queued : queue_) unfinished_ -= queued.weight;
    dropped.swap(queue_);
  }
  // What the tasks hold goes outside the lock.
}

void CopyWorkers::RethrowFirstException() {
  std::exception_ptr first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first = std::exchange(first_exception_, nullptr);
  }
  if (first) std::rethrow_exception(first);
}

void CopyWorkers::Work(int worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return;  // ending, and nothing left to do
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    std::exception_ptr thrown;
    try {
      next.task(worker);
    } catch (...) {
      // Out of memory, say: the walk hears of it as if it had run the
      // task itself.
      thrown = std::current_exception();
    }
    next.task = nullptr;  // what it holds goes before the lock is taken
    lock.lock();
    if (thrown && !first_exception_) first_exception_ = thrown;
    unfinished_ -= next.weight;
    // The walk is woken only when it can go on, not once per task.
    if (waiting_ && unfinished_ <= awaited_) work_done_.notify_one();
  }
}

}  // namespace quillmark
