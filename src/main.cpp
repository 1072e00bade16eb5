// Quenvar Synth: the program's entry only starts the application.
#include "lib/run.h"

int main() {
  run();
}
