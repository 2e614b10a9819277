// basekit/taskbar.h: the program's icon in the notification area
// (platform/shellicon.h). An icon is known by its window and id; icon is an
// image file's path or a theme icon name. Tips are cut to whole UTF-8
// characters. Each returns the platform's result.
#pragma once

#include <basekit/export.h>

#include <platform/shellicon.h>

#include <vector>

/// Adds an icon with its callback message, image and tip (at most 63
/// characters kept; null gives an empty tip).
BASEKIT_API bool TaskBarAddIcon(platform::ITrayWindow* window, unsigned id, const char* icon, const char* tip,
                                unsigned callbackMessage);
BASEKIT_API bool TaskBarReplaceIcon(platform::ITrayWindow* window, unsigned id, const char* icon);
/// Changes the tip (at most 62 characters kept; null gives an empty tip).
BASEKIT_API bool TaskBarSetHint(platform::ITrayWindow* window, unsigned id, const char* tip);
BASEKIT_API bool TaskBarDeleteIcon(platform::ITrayWindow* window, unsigned id);
/// Pops up the icon's menu at the pointer; the chosen command reaches the
/// window's OnTrayCommand.
BASEKIT_API bool TaskBarTrackPopupMenu(platform::ITrayWindow* window, unsigned id,
                                       const std::vector<platform::MenuItem>& items);
