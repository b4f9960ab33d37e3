// The subcommands of varnel, one file each. Each takes the words from its
// name on (argv[0] is the name) and returns the process's exit status:
// kExitOk, or kExitFailure after saying what failed. A bad argument ends
// the process in the parser, with its usage and exit status 2.
#ifndef VARNEL_TOOLS_VARNEL_COMMANDS_H_
#define VARNEL_TOOLS_VARNEL_COMMANDS_H_

#include <string>
#include <string_view>

#include "common/command_line.h"
#include "exit_status.h"

namespace varnel::cli {

int Check(int argc, char** argv);
int Stat(int argc, char** argv);
int Dump(int argc, char** argv);
int Load(int argc, char** argv);
int Copy(int argc, char** argv);
int Get(int argc, char** argv);
int Keys(int argc, char** argv);

// Runs the subcommand that argv[1] names, or help, on the words after it.
// Returns its exit status.
int Dispatch(int argc, char** argv);
// Runs the subcommand `name` on argv[1] on.
int RunCommand(std::string_view name, int argc, char** argv);

// The parser of the subcommand `name`, "varnel NAME" in its messages, with
// the subcommand's usage; the subcommand adds its options and words.
varnel_tools::CommandLine SubcommandLine(std::string_view name);
// For a subcommand that takes FILE alone: the FILE that argv names.
std::string FileArgument(std::string_view name, int argc, char** argv);

}  // namespace varnel::cli

#endif  // VARNEL_TOOLS_VARNEL_COMMANDS_H_
