// varnel COMMAND [ARGUMENTS]: the bundled store's files in their users'
// hands. `varnel help` lists the commands.

#include "commands.h"

int main(int argc, char** argv) { return varnel::cli::Dispatch(argc, argv); }
