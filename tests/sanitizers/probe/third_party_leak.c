/* Stands in for a third-party library in the leak set-up's test: built
 * without the sanitizers, like the real ones, and leaking one allocation of
 * its own. Its file name has an entry in tests/sanitizers/lsan.supp. */
#include <stdlib.h>

void sonvale_probe_third_party_leak(void) {
  /* volatile: an allocation nobody reads may otherwise be left out. */
  void* volatile kept = malloc(43);
  (void)kept;
}
