// A few threads that copy files while the walk that finds them goes on.
#ifndef QUILLMARK_CORE_COPY_WORKERS_H_
#define QUILLMARK_CORE_COPY_WORKERS_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmark {

/// Runs tasks handed over by one thread (the walk) on a few threads of its
/// own. Each task carries a weight (the work it does) so that the walk can
/// keep only a little work ahead of the copies: the files it has passed are
/// then soon copied, and waiting for them at the end is short.
class CopyWorkers {
 public:
  /// A task learns which worker runs it (0 .. Count() - 1), so that state
  /// one worker keeps is never shared with another.
  using Task = std::function<void(int worker)>;

  /// Starts `threads` workers, or as many as the system allows; with none,
  /// every task runs at once on the submitting thread as worker 0.
  explicit CopyWorkers(int threads);
  /// Drops the tasks not started, waits for the running ones, then ends the
  /// workers.
  ~CopyWorkers();
  CopyWorkers(const CopyWorkers&) = delete;
  CopyWorkers& operator=(const CopyWorkers&) = delete;

  /// How many workers' states a task may ask for.
  int Count() const { return threads_.empty() ? 1 : static_cast<int>(threads_.size()); }

  void Submit(Task task, size_t weight);
  /// Returns true once the tasks not yet finished weigh `weight` or less,
  /// false when `most` has passed before.
  bool WaitUntilAtMost(size_t weight, std::chrono::milliseconds most);
  /// Forgets the tasks no worker has started.
  void DropQueued();
  /// Throws again, on the calling thread, the first exception a task threw
  /// (a task that throws ends there; the others go on).
  void RethrowFirstException();

  /// Workers worth starting for this process: one per core it may run on,
  /// up to four (the walk mostly waits for them, and the disk for them all);
  /// none on one core.
  static int UsefulCount();

 private:
  void Work(int worker);

  struct Queued {
    Task task;
    size_t weight;
  };
  std::mutex mutex_;
  std::condition_variable work_ready_;  // a task was queued, or the end came
  std::condition_variable work_done_;   // a task finished
  std::deque<Queued> queue_;
  size_t unfinished_ = 0;  // weight queued or running
  size_t awaited_ = 0;     // the weight the submitting thread waits for
  bool waiting_ = false;   // whether it is waiting
  bool ending_ = false;
  std::exception_ptr first_exception_;
  std::vector<std::thread> threads_;
};

}  // namespace quillmark

#endif  // QUILLMARK_CORE_COPY_WORKERS_H_
