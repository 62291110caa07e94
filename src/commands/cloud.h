#pragma once

namespace sonvale {
class Router;
namespace commands {
// The maker's cloud service: cloud_credits, cloud_credit_packs,
// cloud_stream_preflight, cloud_device_token and transcribe_audio_cloud; and
// for the settings, cloud_device_token_state and cloud_set_device_token.
// Each failure is the CloudError object itself ({"kind": ...}).
void register_cloud_commands(Router& router);
}  // namespace commands
}  // namespace sonvale
