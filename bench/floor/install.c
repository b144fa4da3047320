/* The least any program with install's start-up can cost: remember
   nothing, set the locale, bind and select the text domain, register an
   at-exit function, clear the umask, read SIMPLE_BACKUP_SUFFIX, and end;
   linked with the ACL and extended-attribute libraries as install is, so
   that loading and relocating them is counted on both sides.
   bench/startup compares install against it.
   LIBS: -Wl,--no-as-needed -lacl -lattr */
#include <libintl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

static void at_exit(void) {}

int main(void) {
  setlocale(LC_ALL, "");
  bindtextdomain("brindle", LOCALEDIR);
  textdomain("brindle");
  atexit(at_exit);
  umask(0);
  return getenv("SIMPLE_BACKUP_SUFFIX") != NULL;
}
