#include "lib.h"

#ifdef SONVALE_HAVE_GTK_SHELL
#include "shell/gtk/gtk_shell.h"
#endif

int main(int argc, char** argv) {
#ifdef SONVALE_HAVE_GTK_SHELL
  return sonvale::run(argc, argv, sonvale::shell::run_gtk_shell);
#else
  return sonvale::run(argc, argv);
#endif
}
