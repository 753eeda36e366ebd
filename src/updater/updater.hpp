#pragma once
// The update check: fetch the release manifest, compare, store the result in
// SharedUpdateStatus, announce a newer release; and the loop that runs it periodically.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "shell_api/shell_api.hpp"
#include "support/expected.hpp"
#include "updater/release_manifest.hpp"
#include "updater/update_status.hpp"

namespace zoravik::updater {

inline constexpr std::chrono::seconds kFirstCheckDelay{30};
inline constexpr std::chrono::seconds kCheckPause{21'600};
// From the start of the manifest request to the last byte of its body: the only bound on a
// check's network time.
inline constexpr std::chrono::seconds kRequestTimeout{5};
// The largest manifest body taken: a manifest is a few hundred bytes, so a larger body is not
// one and reads as a body that cannot be decoded.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

// What one check may be given; the defaults are the program's own.
struct UpdateCheckSettings {
  std::chrono::milliseconds request_timeout = kRequestTimeout;
};

// One check. Never fails: a failure is in the result's `error`. Also updates
// SharedUpdateStatus (when registered and not poisoned) at its start and end.
boost::asio::awaitable<UpdateStatus> check_for_update(std::shared_ptr<shell::AppHandle> app,
                                                      UpdateCheckSettings settings = {});

// Waits first_delay, then checks, then waits `pause` after the end of each check. Returns only
// when the application is gone.
boost::asio::awaitable<void> update_check_loop(
    std::weak_ptr<shell::AppHandle> app,
    std::chrono::steady_clock::duration first_delay = kFirstCheckDelay,
    std::chrono::steady_clock::duration pause = kCheckPause);

// ZORAVIK_UPDATE_URL when set (and valid Unicode), unchanged; else the built-in address.
std::string release_manifest_url();

// The network step of a check: blocking (run it on the blocking pool). The error is the
// failure's text as the status and the log show it.
Result<ReleaseManifest> fetch_release_manifest(const UpdateCheckSettings& settings = {});

}  // namespace zoravik::updater
