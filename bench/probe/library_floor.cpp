// The peer of the probe's idle memory: a program that maps the same shared libraries as the probe and does
// nothing else. It says "ready" once it runs (the libraries are loaded by then) and waits for a signal to end
// it. Its resident memory is what the libraries alone cost.

#include <unistd.h>

#include <cstdio>

int main() {
  std::puts("ready");
  std::fflush(stdout);
  for (;;) pause();
}
