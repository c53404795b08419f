#include "common/background.h"

#include <new>
#include <system_error>
#include <utility>

#include "common/lean.h"

namespace korvel {

BackgroundTask::~BackgroundTask() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundTask::Start(std::function<void()> task) {
  Wait();
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      Refused(std::move(task));
      return;
    } catch (const std::bad_alloc&) {
      Refused(std::move(task));
      return;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = std::move(task);
    busy_ = true;
  }
  changed_.notify_all();
}

void BackgroundTask::Refused(std::function<void()> task) {
  // The run goes on lean: this task is done here, and later ones are not handed to threads.
  NoteResourcesRefused();
  task();
}

void BackgroundTask::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
}

void BackgroundTask::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return busy_ || stopping_; });
    // A task in hand is done before the thread ends.
    if (busy_) {
      std::function<void()> task = std::move(task_);
      // busy_ stays true while unlocked, which keeps Wait blocked until the task returns.
      lock.unlock();
      task();
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    } else {
      return;
    }
  }
}

}  // namespace korvel
