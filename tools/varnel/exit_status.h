// The exit statuses of varnel's subcommands. A usage error ends the process
// in the command-line parser, with the status that every tool gives it.
#ifndef VARNEL_TOOLS_VARNEL_EXIT_STATUS_H_
#define VARNEL_TOOLS_VARNEL_EXIT_STATUS_H_

namespace varnel::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // a bad file, input or target

}  // namespace varnel::cli

#endif  // VARNEL_TOOLS_VARNEL_EXIT_STATUS_H_
