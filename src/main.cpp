#include "log.h"
#include "options.h"
#include "settings.h"

int main(int argc, char** argv) {
  auto parsed = tw::parseOptions(argc, argv);
  (void)parsed;
  TW_LOG("not serving yet");
  return 1;
}
