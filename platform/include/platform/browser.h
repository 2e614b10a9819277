// platform/browser.h: opening the home page in the user's browser, and files with
// the desktop's opener.
//
// The browser is $BROWSER when set (one program, given the address as its one
// argument), else xdg-open.
#pragma once

#include <platform/export.h>

#include <string>

namespace platform {

/// "http://localhost:<port>/index.html".
PLATFORM_API std::string HomePageUrl(int port);

/// Starts the browser on the home page of the local web port, on this thread, not
/// waiting for it. False when it could not be started.
PLATFORM_API bool OpenBrowser(int port);
/// The same on a short-lived thread of its own, which waits for the opener to end.
PLATFORM_API void OpenBrowserAsync(int port);
/// Lets the desktop open a file (xdg-open) on a short-lived thread.
PLATFORM_API void ShellOpenAsync(const std::string& path);

}  // namespace platform
