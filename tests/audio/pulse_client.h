// A small synchronous PulseAudio client for the tests: look at the server,
// load and unload modules, change the default sink, and play a tone.
// It talks to whatever PULSE_SERVER names; the tests use it only against
// the private server of scripts/pulse-test-env.sh.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace sonvale::testing {

class PulseClient {
 public:
  // Connects without starting a server; `connected()` tells whether it worked.
  PulseClient();
  ~PulseClient();
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  bool connected() const;
  std::optional<std::string> default_sink();
  // Has the server end every record stream of this process, as it does
  // when their device disappears. Returns how many there were.
  int kill_own_record_streams();

  // The sink every test writes to: tests that need a real server skip
  // unless it is the default sink, so they never play into a real device.
  static constexpr const char* kTestSink = "sonvale_test";

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Plays a sine tone (48 kHz stereo float) into the test sink from a thread of
// its own until destroyed.
class TonePlayer {
 public:
  TonePlayer(double frequency, float amplitude);
  ~TonePlayer();
  // True once the playback stream runs (waits a while for it).
  bool playing();

 private:
  void loop(double frequency, float amplitude);
  std::atomic<bool> run_{true};
  std::atomic<int> state_{0};  // 0 connecting, 1 playing, -1 failed
  std::thread thread_;
};

}  // namespace sonvale::testing
