/*
 * Asks the X server for its time only when the window really is an X11 one; a null window is
 * caught first.
 */
#include "shell/gtk/x11.h"

#include <gdk/gdkx.h>

namespace sonvale::shell {

guint32 x11_server_time(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return GDK_CURRENT_TIME;
  return gdk_x11_get_server_time(window);
}

}  // namespace sonvale::shell
