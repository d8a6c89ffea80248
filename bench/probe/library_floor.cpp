// The peer of the probe's idle memory: a program that maps the same shared libraries as the probe and does
// nothing else, until a signal ends it. Its resident memory is what the libraries alone cost.

#include <unistd.h>

int main() {
  for (;;) pause();
}
