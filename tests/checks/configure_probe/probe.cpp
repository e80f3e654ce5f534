/*
 * Returns 42 less the number probe.inc supplies as exit status.
 */
#include <probe.h>

int main() {
  return probe_value() -
#include "probe.inc"
      ;
}
