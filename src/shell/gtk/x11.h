// The little of X11 that the shell needs, kept out of the other files because
// Xlib's macros (Status, None, Bool) clash with ordinary names.
#pragma once

#include <gdk/gdk.h>

namespace sonvale::shell {

// The X server's current time for `window` (for focus requests that focus-
// stealing prevention should honour), or GDK_CURRENT_TIME off X11.
guint32 x11_server_time(GdkWindow* window);

}  // namespace sonvale::shell
