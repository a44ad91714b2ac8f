#include "platform/logger.h"

int main(int, char**) {
  vantu::Logger logger;
  logger.Print("starting");
  return 0;
}
