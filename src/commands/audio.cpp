/*
 * Registers the commands that start and stop system-audio capture and list the audio devices. All
 * three share the one SystemAudioCapture in the app state, so a stop acts on the object that start
 * used. Starting can fail at two levels, in running the blocking job or in the capture itself, and
 * both reach the caller as the JSON form of a CaptureError.
 */
#include "commands/audio.h"

#include <fmt/format.h>

#include "audio/system_audio_capture.h"
#include "core/app.h"
#include "core/router.h"

namespace sonvale::commands {

namespace {

// Takes the list by value and returns it, so calls can be chained to build one array. With one
// input and two outputs the second call receives one entry and returns three.
Json device_list(const std::vector<audio::AudioDevice>& devices, const char* kind, Json list) {
  for (const auto& d : devices) {
    Json entry = Json::object();
    entry["id"] = d.id;
    entry["name"] = d.name;
    entry["kind"] = kind;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

void register_audio_commands(Router& router) {
  // Start and stop wait for the capture thread, so they run on the blocking
  // pool rather than holding up a task thread.
  router.add("start_system_audio_capture", Mode::Task, {"captureId"}, [](CommandContext& ctx) -> Result<Json> {
    auto capture_id = ctx.args.req<std::string>("captureId");
    auto& capture = ctx.app.state().get<SystemAudioCapture>();
    auto& events = ctx.app.events();
    // The lambda borrows locals by reference, which works because the outcome is awaited here
    // before they go out of scope.
    auto outcome = ctx.app.runtime().run_blocking([&] { return capture.start(events, capture_id); });
    // This failure means the job gave no outcome at all, so a CaptureError is made up for it to
    // keep one error shape.
    if (!outcome) {
      auto err = CaptureError::startup("unknown", "stream_start_failed",
                                       fmt::format("Could not create the capture thread: {}", outcome.error().text()));
      return Error::object(err.to_json());
    }
    if (auto* err = std::get_if<CaptureError>(&*outcome)) return Error::object(err->to_json());
    return std::get<SystemAudioStartResult>(*outcome).to_json();
  });

  router.add("stop_system_audio_capture", Mode::Task, {"captureId"}, [](CommandContext& ctx) -> Result<Json> {
    // Optional here though start requires it; an empty one is passed on for stop to interpret.
    auto capture_id = ctx.args.opt<std::string>("captureId");
    auto& capture = ctx.app.state().get<SystemAudioCapture>();
    SONVALE_TRY(ctx.app.runtime().run_blocking([&] { capture.stop(capture_id); }));
    return Json(nullptr);
  });

  router.add("get_audio_sources", Mode::Task, {}, [](CommandContext& ctx) -> Result<Json> {
    auto devices = ctx.app.state().get<SystemAudioCapture>().devices();
    Json list = device_list(devices.inputs, "audioinput", Json::array());
    return device_list(devices.outputs, "audiooutput", std::move(list));
  });
}

}  // namespace sonvale::commands
