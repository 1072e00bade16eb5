// HTTPS GET for the updater over libcurl: https only (redirects included), certificates
// verified, size and time caps. Blocking; any thread but the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/updater.h"
#include "sys/result.h"

// True for an "https://" URL (scheme in any case).
bool updater_is_https(std::string_view url);

// Takes the body as it arrives; an error stops the transfer and becomes its error.
using UpdaterSink = std::function<Status(const std::uint8_t* data, std::size_t n)>;

// Streams the body of `url` (HTTP status 200 only) into `sink`: at most `max_bytes`, within
// `timeout_s` and the settings' other limits. `what` names the body in error texts
// ("update download"). On an error the sink may have had part of the body.
Status updater_fetch_to(const UpdaterSettings& settings, const std::string& url,
                        std::uint64_t max_bytes, long timeout_s, const UpdaterProgress* progress,
                        const char* what, const UpdaterSink& sink);

// The same into memory, for small bodies ("update manifest").
Result<std::vector<std::uint8_t>> updater_fetch(const UpdaterSettings& settings,
                                                const std::string& url, std::uint64_t max_bytes,
                                                long timeout_s, const UpdaterProgress* progress,
                                                const char* what);
