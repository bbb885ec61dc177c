// boardctl, the board tool: one start or stop command from the command line. See boardctl/tool.h.
#include <cstdio>

#include "boardctl/tool.h"

int main(int argc, char** argv)
{
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each line reaches a pipe or log as it is printed
  return boardctl_main(argc, argv);
}
