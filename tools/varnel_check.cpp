// varnel-check FILE: the old name of `varnel check FILE`, kept for the
// scripts that use it.

#include "commands.h"

int main(int argc, char** argv) {
  return varnel::cli::RunCommand("check", argc, argv);
}
