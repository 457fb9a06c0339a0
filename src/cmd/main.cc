/*
 * Passes the arguments, without the program name, and the standard streams to cmd::Main.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cmd/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return cmd::Main(args, std::cout, std::cerr);
}
