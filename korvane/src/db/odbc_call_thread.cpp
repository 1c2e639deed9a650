#include "db/odbc_call_thread.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "db/call_wait.hpp"
#include "korvane/db/database.hpp"

namespace korvane::db::detail {

// What the connection and its two threads share.
struct CallThread::State {
  std::shared_ptr<OdbcHandles> handles;  // kept until the threads end
  std::mutex mutex;
  std::condition_variable work;      // for the runner: a job came, or quit
  std::condition_variable cancels;   // for the canceller: a cancel was asked or ended, or quit
  std::shared_ptr<Job> job;          // the job handed over, until it ended
  std::promise<void> outcome;        // the job's, until the thread takes it up
  std::atomic<bool> queued = false;  // handed over, not yet taken up (read while spinning)
  bool cancelling = false;           // SQLCancel the job at every tick until it ends
  bool quit = false;
  bool left = false;  // the connection went with a job in progress: counted in threads_left
};

namespace {

// The threads of connections that went while their driver was still in a call, until each ends.
std::atomic<int> threads_left{0};

// Counts a thread of `state` out of threads_left as it ends, if it was left running.
struct LeftThreadEnd {
  CallThread::State& state;
  ~LeftThreadEnd() {
    std::lock_guard lock(state.mutex);
    if (state.left) threads_left.fetch_sub(1);
  }
};

}  // namespace

CallThread::CallThread(std::shared_ptr<OdbcHandles> handles) : state_(std::make_shared<State>()) {
  state_->handles = std::move(handles);
  try {
    runner_ = std::thread(serve, state_);
    canceller_ = std::thread(cancel_while_asked, state_);
  } catch (const std::system_error& e) {
    if (runner_.joinable()) {
      {
        std::lock_guard lock(state_->mutex);
        state_->quit = true;
      }
      state_->work.notify_one();
      runner_.join();
    }
    throw DbInterfaceError(std::string("the ODBC connection's thread could not start: ") +
                           e.what());
  }
}

CallThread::~CallThread() {
  if (!state_) return;  // moved from
  bool busy = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->quit = true;
    busy = state_->job != nullptr;
    if (busy) {
      state_->left = true;
      threads_left.fetch_add(2);
    }
  }
  state_->work.notify_one();
  state_->cancels.notify_one();
  if (busy) {
    runner_.detach();
    canceller_.detach();
  } else {
    runner_.join();
    canceller_.join();
  }
}

std::future<void> CallThread::start(std::shared_ptr<Job> job) {
  std::future<void> done;
  {
    std::lock_guard lock(state_->mutex);
    state_->job = std::move(job);
    state_->outcome = std::promise<void>();
    done = state_->outcome.get_future();
    state_->queued = true;
  }
  state_->work.notify_one();
  return done;
}

void CallThread::cancel() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->job == nullptr) return;
    state_->cancelling = true;
  }
  state_->cancels.notify_one();
}

void CallThread::serve(std::shared_ptr<State> state) {
  const LeftThreadEnd end{*state};
  std::unique_lock lock(state->mutex, std::defer_lock);
  for (;;) {
    spin_until([&] { return state->queued.load(); });
    lock.lock();
    state->work.wait(lock, [&] { return state->queued.load() || state->quit; });
    if (!state->queued) return;
    state->queued = false;
    const std::shared_ptr<Job> job = state->job;
    std::promise<void> outcome = std::move(state->outcome);
    lock.unlock();
    std::exception_ptr failure;
    try {
      job->run();
    } catch (...) {
      failure = std::current_exception();
    }
    // The job leaves the state before its outcome is told: the caller may then hand over the
    // next one, and no cancel reaches this one any more.
    lock.lock();
    state->job.reset();
    const bool cancelled = std::exchange(state->cancelling, false);
    lock.unlock();
    if (cancelled) state->cancels.notify_one();
    if (failure)
      outcome.set_exception(failure);
    else
      outcome.set_value();
  }
}

void CallThread::cancel_while_asked(std::shared_ptr<State> state) {
  const LeftThreadEnd end{*state};
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->cancels.wait(lock, [&] { return state->quit || state->cancelling; });
    if (state->quit) return;
    // Held here, the job's statement stays while SQLCancel uses it. SQLCancel may wait for the
    // server (psqlODBC sends the cancel over a connection of its own), so the mutex is not held
    // meanwhile; the caller's grace bounds how long that matters.
    const std::shared_ptr<Job> job = state->job;
    lock.unlock();
    if (SQLHSTMT stmt = job ? job->statement() : nullptr) SQLCancel(stmt);
    lock.lock();
    state->cancels.wait_for(lock, kTick, [&] { return state->quit || !state->cancelling; });
  }
}

}  // namespace korvane::db::detail

namespace korvane::db {

bool driver_calls_left_running() noexcept { return detail::threads_left.load() > 0; }

}  // namespace korvane::db
