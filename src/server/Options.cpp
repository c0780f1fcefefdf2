/*
 * Restores the member defaults, carrying protocol across the assignment that would overwrite it.
 */
#include "server/Options.h"

void Options::reset() {
  int keep = protocol;
  *this = Options();
  protocol = keep;
  closeCD = joliet = rockRidge = (protocol == 1) ? 1 : 0;
}
