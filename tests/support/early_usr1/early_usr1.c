/* Preloaded into a program, sends the process SIGUSR1 from a library constructor: before the
   program's own constructors and main run, where a kill sent right after the start lands. */
#include <signal.h>

__attribute__((constructor)) static void jt_early_usr1(void) { raise(SIGUSR1); }
