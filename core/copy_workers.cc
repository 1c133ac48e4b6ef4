#include "core/copy_workers.h"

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
  WaitUntilAtMost(0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

int CopyWorkers::UsefulCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores < 2) return 0;
  return static_cast<int>(std::min(cores, 4u));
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

void CopyWorkers::WaitUntilAtMost(size_t weight) {
  std::unique_lock<std::mutex> lock(mutex_);
  awaited_ = weight;
  waiting_ = true;
  work_done_.wait(lock, [this, weight] { return unfinished_ <= weight; });
  waiting_ = false;
}

void CopyWorkers::Work(int worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return;  // ending, and nothing left to do
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    next.task(worker);
    next.task = nullptr;  // what it holds goes before the lock is taken
    lock.lock();
    unfinished_ -= next.weight;
    // The walk is woken only when it can go on, not once per task.
    if (waiting_ && unfinished_ <= awaited_) work_done_.notify_one();
  }
}

}  // namespace quillmark
