// The capture/update gate: which operation is refused in which state, and
// that every reservation gives its flag back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/events.h"
#include "library/mirror.h"
#include "library/recording_sessions.h"
#include "shell/updates.h"

namespace sonvale {
namespace {

using updates::ActivityState;
using updates::CaptureUpdateGate;

// The text is the same for every refusal in the table, including a refused capture start or busy
// change, so the tests cannot tell the reasons apart by it.
const std::string kBusy = "Cannot install while a capture is active or still being saved.";

// Reading the flags can itself fail, as it does on a poisoned gate. That counts as a test failure,
// and the all-clear value returned then only lets the test continue.
ActivityState flags_of(const CaptureUpdateGate& g) {
  auto f = g.flags();
  EXPECT_TRUE(f);
  return f ? *f : ActivityState{};
}

// Brings a fresh gate into `want` through its own operations, keeping the
// reservations that hold the flags.
struct Arranged {
  // Declared first so that it is destroyed last: the reservations below change the gate's flags
  // when they are dropped.
  CaptureUpdateGate gate;
  std::optional<updates::CaptureStartReservation> start;
  std::optional<updates::InstallReservation> install;

  // The order of the steps matters. Busy is set first because an install would refuse it, and
  // active comes before starting because a commit uses up the pending start. Starting together
  // with active cannot be reached, since an active capture refuses a new start.
  explicit Arranged(const ActivityState& want) {
    if (want.capture_busy) EXPECT_TRUE(gate.set_capture_busy(true, false, false));
    if (want.capture_active) {
      auto r = gate.begin_capture_start(false, false);
      EXPECT_TRUE(r);
      EXPECT_TRUE(r->commit());
    }
    if (want.installing) {
      // An install cannot be reserved beside a capture; the table only
      // combines it with flags an install leaves possible.
      auto r = gate.reserve_install(false, false);
      EXPECT_TRUE(r);
      // Moved into the member so that the reservation outlives this block. Left in r, it would be
      // dropped at the brace and the flag cleared again.
      install.emplace(std::move(r).value());
    }
    if (want.capture_starting) {
      auto r = gate.begin_capture_start(false, false);
      EXPECT_TRUE(r);
      start.emplace(std::move(r).value());
    }
    // Catches a table row whose starting state the gate's own operations cannot produce.
    EXPECT_EQ(flags_of(gate), want);
  }
};

enum class Op { Start, BusyOn, BusyOff, Install, Finish };

struct Case {
  const char* name;
  ActivityState before;
  Op op;
  // Session and mirror are inputs handed to the operation, not state of the gate, so they do not
  // appear in the flags. Finish takes neither of them.
  bool session = false;
  bool mirror = false;
  bool accepted;
  ActivityState after;  // when accepted, with the new reservation still held
};

// Lets the table write flags as 0 and 1, in the order busy, starting, active, installing.
ActivityState S(bool busy, bool starting, bool active, bool installing) { return {busy, starting, active, installing}; }

// The two busy operations differ: switching on ignores an open session and an active mirror, while
// switching off is refused by either. Switching off is also refused during a start but not during
// an active capture, where only the busy flag goes: S(1,0,1,0) becomes S(0,0,1,0).
TEST(CaptureUpdateGate, RefusalTable) {
  const ActivityState idle{};
  const std::vector<Case> cases = {
      {"start when idle", idle, Op::Start, false, false, true, S(0, 1, 0, 0)},
      {"start with only busy set", S(1, 0, 0, 0), Op::Start, false, false, true, S(1, 1, 0, 0)},
      {"start while starting", S(0, 1, 0, 0), Op::Start, false, false, false, {}},
      {"start while active", S(0, 0, 1, 0), Op::Start, false, false, false, {}},
      {"start while installing", S(0, 0, 0, 1), Op::Start, false, false, false, {}},
      {"start with a session open", idle, Op::Start, true, false, false, {}},
      {"start with the mirror active", idle, Op::Start, false, true, false, {}},
      {"busy on with a session open", idle, Op::BusyOn, true, true, true, S(1, 0, 0, 0)},
      {"busy on while installing", S(0, 0, 0, 1), Op::BusyOn, false, false, false, {}},
      {"busy off when idle", S(1, 0, 0, 0), Op::BusyOff, false, false, true, idle},
      {"busy off while active", S(1, 0, 1, 0), Op::BusyOff, false, false, true, S(0, 0, 1, 0)},
      {"busy off with the mirror active", S(1, 0, 0, 0), Op::BusyOff, false, true, false, {}},
      {"busy off with a session open", S(1, 0, 0, 0), Op::BusyOff, true, false, false, {}},
      {"busy off while starting", S(1, 1, 0, 0), Op::BusyOff, false, false, false, {}},
      {"busy off while installing", S(0, 0, 0, 1), Op::BusyOff, false, false, false, {}},
      {"install when idle", idle, Op::Install, false, false, true, S(0, 0, 0, 1)},
      {"install with busy set", S(1, 0, 0, 0), Op::Install, false, false, false, {}},
      {"install while starting", S(0, 1, 0, 0), Op::Install, false, false, false, {}},
      {"install while active", S(0, 0, 1, 0), Op::Install, false, false, false, {}},
      {"install while installing", S(0, 0, 0, 1), Op::Install, false, false, false, {}},
      {"install with a session open", idle, Op::Install, true, false, false, {}},
      {"install with the mirror active", idle, Op::Install, false, true, false, {}},
      {"finish without a start", S(1, 0, 0, 0), Op::Finish, false, false, true, S(1, 0, 0, 0)},
      {"finish while active", S(1, 0, 1, 0), Op::Finish, true, true, true, S(1, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arranged a(c.before);
    // A default Status means success, so an accepted start or install leaves it untouched.
    Status st;
    // These live outside the switch so that an accepted reservation still holds its flag when the
    // flags are compared below. They are declared after the gate and so dropped before it.
    std::optional<updates::CaptureStartReservation> new_start;
    std::optional<updates::InstallReservation> new_install;
    switch (c.op) {
      case Op::Start: {
        auto r = a.gate.begin_capture_start(c.session, c.mirror);
        if (r) new_start.emplace(std::move(r).value()); else st = r.error();
        break;
      }
      case Op::Install: {
        auto r = a.gate.reserve_install(c.session, c.mirror);
        if (r) new_install.emplace(std::move(r).value()); else st = r.error();
        break;
      }
      case Op::BusyOn: st = a.gate.set_capture_busy(true, c.session, c.mirror); break;
      case Op::BusyOff: st = a.gate.set_capture_busy(false, c.session, c.mirror); break;
      case Op::Finish: st = a.gate.finish_recording(); break;
    }
    if (c.accepted) {
      EXPECT_TRUE(st) << st.error().text();
      EXPECT_EQ(flags_of(a.gate), c.after);
    } else {
      // Must be an ASSERT, since the next line reads an error that exists only on refusal. It ends
      // the whole test, so later rows are not tried.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), kBusy);
      // A refusal must leave every flag as it was.
      EXPECT_EQ(flags_of(a.gate), c.before);
    }
  }
}

TEST(CaptureUpdateGate, ReservationsGiveTheirFlagsBack) {
  CaptureUpdateGate gate;
  ASSERT_TRUE(gate.set_capture_busy(true, false, false));
  {
    auto r = gate.begin_capture_start(false, false);  // a start that fails before commit
    ASSERT_TRUE(r);
  }
  // The dropped start clears only its own flag. Busy was set separately and stays.
  EXPECT_EQ(flags_of(gate), S(1, 0, 0, 0));

  {
    auto r = gate.begin_capture_start(false, false);
    ASSERT_TRUE(r);
    auto res = std::move(r).value();
    ASSERT_TRUE(res.commit());
  }  // a committed reservation's drop leaves the capture active
  // Neither the committed reservation nor the emptied result it was moved from may clear the
  // active flag when they go out of scope.
  EXPECT_EQ(flags_of(gate), S(1, 0, 1, 0));
  ASSERT_TRUE(gate.finish_recording());
  // Finishing leaves busy set, and busy would refuse the install reserved next.
  ASSERT_TRUE(gate.set_capture_busy(false, false, false));

  {
    auto inst = gate.reserve_install(false, false);
    ASSERT_TRUE(inst);
    EXPECT_FALSE(gate.begin_capture_start(false, false));
  }
  EXPECT_EQ(flags_of(gate), ActivityState{});
  // The temporary result is destroyed at the end of this statement, which is why the next line
  // finds no pending start.
  EXPECT_TRUE(gate.begin_capture_start(false, false));  // dropped at once
  EXPECT_EQ(flags_of(gate), ActivityState{});
}

TEST(CaptureUpdateGate, RefusedCommitIsConsumedAndItsDropClearsTheStart) {
  CaptureUpdateGate gate;
  auto r = gate.begin_capture_start(false, false);
  ASSERT_TRUE(r);
  auto res = std::move(r).value();
  ASSERT_TRUE(gate.finish_recording());  // the start is no longer pending
  // With no pending start left, the commit is refused instead of marking a capture active that has
  // already been finished.
  auto st = res.commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kBusy);
  EXPECT_EQ(flags_of(gate), ActivityState{});

  // A pending start keeps installs out until it is dropped.
  std::optional<updates::CaptureStartReservation> pending;
  {
    auto r2 = gate.begin_capture_start(false, false);
    ASSERT_TRUE(r2);
    // Moving the reservation out must carry the duty to clear the flag with it: r2 ends at the
    // brace, yet the start is still pending below.
    pending.emplace(std::move(r2).value());
  }
  EXPECT_FALSE(gate.reserve_install(false, false));  // refused: a start is pending
  EXPECT_EQ(flags_of(gate), S(0, 1, 0, 0));
  pending.reset();
  EXPECT_EQ(flags_of(gate), ActivityState{});
}

TEST(CaptureUpdateGate, PoisonedGateRefusesEverythingAndDropsChangeNothing) {
  CaptureUpdateGate gate;
  auto r = gate.begin_capture_start(false, false);
  ASSERT_TRUE(r);
  std::optional<updates::CaptureStartReservation> res;
  res.emplace(std::move(r).value());
  gate.poison_for_test();
  // Checked directly, because flags_of would report the failed read as a test failure.
  EXPECT_FALSE(gate.flags());
  EXPECT_FALSE(res->commit());
  // Dropping a reservation must also work when the gate can no longer be used. A destructor has no
  // way to return the error.
  res.reset();
  EXPECT_FALSE(gate.finish_recording());
  EXPECT_FALSE(gate.set_capture_busy(true, false, false));
  EXPECT_FALSE(gate.begin_capture_start(false, false));
  EXPECT_FALSE(gate.reserve_install(false, false));
}

TEST(CaptureUpdateGate, InputsFromTheMirrorAndTheSessions) {
  Events events;
  RecordingMirrorStore mirror;
  EXPECT_FALSE(updates::recording_mirror_active(mirror));  // nothing broadcast yet
  mirror.broadcast(events, {false, false, 0});
  EXPECT_FALSE(updates::recording_mirror_active(mirror));
  mirror.broadcast(events, {false, true, 3});  // paused counts as active
  EXPECT_TRUE(updates::recording_mirror_active(mirror));
  mirror.broadcast(events, {true, false, 3});
  EXPECT_TRUE(updates::recording_mirror_active(mirror));
  RecordingMirrorStore poisoned;
  poisoned.poison_for_test();
  // A mirror that cannot be read counts as active, so doubt blocks an install rather than letting
  // it through.
  EXPECT_TRUE(updates::recording_mirror_active(poisoned));

  RecordingSessions sessions;
  EXPECT_FALSE(updates::session_open(sessions));
  // Being in the registry is enough to count as open: the session has no descriptor, and its path
  // need not exist.
  ASSERT_TRUE(sessions.insert(std::make_shared<Session>("a", "/nonexistent/a.wav", UniqueFd())));
  EXPECT_TRUE(updates::session_open(sessions));
}

}  // namespace
}  // namespace sonvale
