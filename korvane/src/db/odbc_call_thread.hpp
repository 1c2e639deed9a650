// The thread on which an ODBC connection makes every call that may wait for the server (the
// connect, a statement with the fetching of its rows, an insert batch, the end of a transaction),
// so that its caller can wait in ticks, watch for Ctrl-C and stop waiting for a driver that does
// not return.
//
// Who frees what, the one rule: every handle has exactly one owner, which frees it in its
// destructor, and an owner is always held through a shared_ptr by everyone who may still use
// what it owns. The environment and connection handles belong to OdbcHandles, held by the
// connection and by the call thread's shared state; a statement handle and the buffers bound to
// it belong to their Job, held by the caller and, while the job runs, by that state. So a
// handle goes when its last user lets go, whoever that is, and never while the driver works on
// it: a caller that stops waiting simply drops its references, and the thread drops the last
// ones once the driver returns. Nothing else frees a handle.
//
// SQLCancel goes to the statement of the job in progress, held like any other use, and is
// repeated at every tick until that job ends. A job is run once: every call is a job of its own.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include "db/odbc_support.hpp"

namespace korvane::db::detail {

// The environment and connection handles of one connection.
struct OdbcHandles {
  EnvPtr env;  // declared first: freed last
  DbcPtr dbc;  // disconnected and freed first
  SQLHDBC connection() const noexcept { return dbc.get(); }
};

// One call into the driver that may wait for the server, with everything the driver may touch
// while it runs (its statement handle, bound parameters, SQL text).
class Job {
 public:
  virtual ~Job() = default;
  // Runs on the call thread. What it throws reaches the caller through its future.
  virtual void run() = 0;
  // The statement SQLCancel stops, or nullptr for a call on the connection itself.
  virtual SQLHSTMT statement() const noexcept { return nullptr; }
};

// A connection's call thread, with the thread that cancels the call in progress.
class CallThread {
 public:
  // Starts both threads; throws DbInterfaceError when the system cannot.
  explicit CallThread(std::shared_ptr<OdbcHandles> handles);
  // Joins the threads when no job is in progress; otherwise leaves them to end once the driver
  // returns from it.
  ~CallThread();
  CallThread(CallThread&&) noexcept = default;
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;

  // Hands `job` to the thread, which must have ended the one before; its outcome arrives
  // through the future.
  std::future<void> start(std::shared_ptr<Job> job);
  // Asks the driver to stop the job in progress (SQLCancel of its statement), now and at every
  // tick until the job ends.
  void cancel();

  struct State;

 private:
  static void serve(std::shared_ptr<State> state);
  static void cancel_while_asked(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::thread runner_;
  std::thread canceller_;
};

// Waits a little without sleeping for `ready`: handing a call to a sleeping thread and being
// woken by it costs two wake-ups, as much as a small statement's whole round trip to a near
// server, so each side first gives the processor to anyone else who wants it for up to 100 us.
template <typename Ready>
void spin_until(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  while (!ready() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

}  // namespace korvane::db::detail
