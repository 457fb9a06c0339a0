/*
 * Hands the arguments after the program name to cli::Main and returns its result.
 */
#include <iostream>
#include <string>
#include <vector>

#include "agent/run.h"
#include "cli/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::Main(args, std::cout, std::cerr, agent::Run);
}
