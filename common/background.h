// One task at a time on a thread of its own, so that a reader or writer can overlap a file's
// reads or writes with the work on the text.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace korvel {

// Runs each task handed to Start on a thread started at the first one; Wait returns once the task
// in hand is done. A task must not throw. Where no thread can be started, Start runs the task
// itself, and notes the refusal (NoteResourcesRefused). The destructor waits for the task in hand.
class BackgroundTask {
 public:
  BackgroundTask() = default;
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;
  ~BackgroundTask();

  // Waits for the task in hand, then hands over `task`.
  void Start(std::function<void()> task);
  void Wait();

 private:
  void Run();
  void Refused(std::function<void()> task);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korvel
