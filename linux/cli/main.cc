/*
 * Passes the arguments after the program name to runMain and returns its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "linux/cli/cli.h"

int main(int argc, char** argv) {
  // With argc 0 nothing is skipped, so the range is empty and doesn't start past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qm::runMain(args, std::cout, std::cerr, qm::defaultCommands());
}
