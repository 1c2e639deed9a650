// How both transports wait for the server during a call, and when they give it up: the one place
// for the tick, the grace after Ctrl-C and the messages of a connection given up.
//
// A call waits in ticks of kTick, looking at the Ctrl-C flag at each. Without Ctrl-C it waits as
// long as the server takes. Ctrl-C that reaches a call asks the server to cancel it and gives
// the server kCancelGrace to answer; a call begun after Ctrl-C (the rollback that follows it)
// gets kCancelGrace in all. A server still silent then is given up with its connection.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/db/database.hpp"
#include "korvane/interrupt.hpp"

namespace korvane::db::detail {

using Clock = std::chrono::steady_clock;
// How often a wait looks at the Ctrl-C flag.
constexpr auto kTick = std::chrono::milliseconds(100);
// How long the server (or an ODBC driver) gets to answer once Ctrl-C asked it to cancel, and
// how long a call begun after Ctrl-C may wait, before the connection is given up.
constexpr auto kCancelGrace = std::chrono::seconds(2);

// The failure of every call on a connection given up after its server stopped answering.
inline DbOperationalError connection_closed(std::string_view label) {
  return DbOperationalError("the connection was closed after the server stopped answering", "",
                            std::string(label));
}

// The wait of one call for the server.
class CallWait {
 public:
  // A call begun after Ctrl-C cannot be cancelled any more, and gets only the grace.
  CallWait() : armed_(!interrupt_requested()) {
    if (interrupt_requested()) give_up_at_ = Clock::now() + kCancelGrace;
  }

  // How long the caller may wait for the server before it calls again, or nullopt once the grace
  // ran out: the caller then gives the connection up and throws given_up(). When Ctrl-C reaches
  // the call, `cancel()` asks the server to stop it, once.
  template <typename Cancel>
  std::optional<Clock::duration> next(Cancel&& cancel) {
    if (armed_ && !interrupted_ && interrupt_requested()) {
      note_interrupt();
      cancel();
    }
    if (give_up_at_ == kNever) return kTick;
    const auto left = give_up_at_ - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    return std::min<Clock::duration>(kTick, left);
  }

  // Ctrl-C reached the call, which stopped it itself (a COPY ended as failed): the server gets
  // the grace to answer.
  void note_interrupt() {
    if (interrupted_) return;
    interrupted_ = true;
    give_up_at_ = Clock::now() + kCancelGrace;
  }

  // True when Ctrl-C reached the call, or came while it may still stop itself.
  bool interrupted() const noexcept { return interrupted_; }
  bool stop_requested() const noexcept { return interrupted_ || (armed_ && interrupt_requested()); }

  // What a call given up throws: Interrupted when Ctrl-C reached it (the run was interrupted),
  // otherwise, for a call begun after Ctrl-C, that the server did not answer.
  [[noreturn]] void given_up(std::string_view label) const {
    if (interrupted_) throw Interrupted{};
    throw DbOperationalError("the server did not answer; the connection was closed", "",
                             std::string(label));
  }

 private:
  bool armed_;                // Ctrl-C may interrupt the call
  bool interrupted_ = false;  // Ctrl-C reached it: the server was asked to cancel
  static constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point give_up_at_ = kNever;  // the server must answer by then
};

}  // namespace korvane::db::detail
