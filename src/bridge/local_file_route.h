// GET|HEAD /asset/<percent-encoded absolute path>: a local file for the page
// (recordings playback). Only regular files inside the scope, after links
// are resolved, are served; elsewhere is 403, missing is 404. One byte range
// ("bytes=a-b", "bytes=a-", "bytes=-n") gives 206, several ranges the whole
// file. The content type follows the file's extension.
#pragma once

#include <filesystem>
#include <string_view>

#include "bridge/request.h"

namespace sonvale::bridge {

// Reads the file on the calling thread.
Response local_file_response(const Request& req, std::string_view encoded_path, const std::filesystem::path& scope);

}  // namespace sonvale::bridge
