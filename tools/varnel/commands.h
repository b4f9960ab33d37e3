// The subcommands of varnel, one file each. Each takes the arguments after
// its name and returns the process's exit status: kExitOk, kExitFailure
// after saying what failed, or kExitUsage after saying which argument is
// wrong (the dispatcher then prints the usage).
#ifndef VARNEL_TOOLS_VARNEL_COMMANDS_H_
#define VARNEL_TOOLS_VARNEL_COMMANDS_H_

#include "arguments.h"

namespace varnel::cli {

int Check(const Arguments& arguments);
int Stat(const Arguments& arguments);
int Dump(const Arguments& arguments);
int Load(const Arguments& arguments);
int Copy(const Arguments& arguments);
int Get(const Arguments& arguments);
int Keys(const Arguments& arguments);

// Runs the subcommand named by arguments[0], or help. Returns its exit status.
int Dispatch(const Arguments& arguments);
// Runs the subcommand `name` on `arguments`, printing its usage on a bad
// argument.
int RunCommand(std::string_view name, const Arguments& arguments);

}  // namespace varnel::cli

#endif  // VARNEL_TOOLS_VARNEL_COMMANDS_H_
