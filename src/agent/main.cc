#include "agent/startup.h"

int main(int argc, char** argv) {
  vantu::agent::Startup startup = vantu::agent::Start(argc, argv);
  (void)startup;
  return 0;
}
