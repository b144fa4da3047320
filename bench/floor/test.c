/* The least any program with test's start-up can cost: remember nothing,
   set the locale, bind and select the text domain, register an at-exit
   function, and end.  bench/startup compares test against it. */
#include <libintl.h>
#include <locale.h>
#include <stdlib.h>

static void at_exit(void) {}

int main(void) {
  setlocale(LC_ALL, "");
  bindtextdomain("brindle", LOCALEDIR);
  textdomain("brindle");
  atexit(at_exit);
  return 0;
}
