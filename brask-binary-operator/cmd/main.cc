/*
 * Runs the command line; an exception escaping it prints a panic line and exits with status 2.
 */
#include <cstdio>
#include <exception>

#include "brask-binary-operator/cmd/cmd.h"

int main(int argc, char** argv) {
  int status = 2;
  try {
    status = brask::cmd::Execute(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "panic: %s\n", e.what());
  }
  brask::cmd::Exit(status);
}
