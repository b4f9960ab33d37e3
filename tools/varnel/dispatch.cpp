// The dispatcher: finds the subcommand by its name, and holds every usage
// text, so that help, a bad command and a bad argument print the same.

#include <cstdio>

#include "commands.h"

namespace varnel::cli {
namespace {

// One row of the table. The texts are string literals, and details carries its own line ends, the
// last one included, because PrintDetails adds none after it.
struct Command {
  std::string_view name;
  const char* arguments;  // after "varnel NAME"
  const char* summary;    // one line, for the list of commands
  const char* details;    // what `varnel help NAME` adds
  int (*run)(const Arguments& arguments);
};

// The one list of subcommands: Find searches it and PrintOverview prints it in this order. The
// word help has no row, as Dispatch handles it before any lookup and PrintOverview writes its line
// separately.
constexpr Command kCommands[] = {
    {"check", "FILE", "verify every page of a database",
     "Opens FILE read-only, checks every page and prints the records, depth,\n"
     "pages and leaf fill, or the first problem found with its page. Exits 1\n"
     "on a problem. varnel-check FILE is the same command.\n",
     Check},
    {"stat", "FILE", "show a database's commit, layout, tree and space",
     "Verifies FILE read-only and prints its commit id, the seven layout\n"
     "integers, records, depth, pages by kind, leaf and branch fill, and the\n"
     "file's size against the records' own 24 bytes each.\n",
     Stat},
    {"dump", "FILE", "write every record as text, in key order",
     "Writes to standard output a header line, 'varnel-dump 2 layout' and\n"
     "the seven layout integers, then one line per record in key order:\n"
     "KEY0 KEY1 DATA0 DATA1 in decimal, separated by one space, then the end\n"
     "line 'end records COUNT crc32c CHECKSUM': the number of record lines\n"
     "and the CRC-32C of every byte before it. A dump that fails part way\n"
     "writes no end line.\n",
     Dump},
    {"load", "FILE", "make FILE hold exactly the records of a dump",
     "Reads a dump from standard input into FILE in one transaction: a new\n"
     "database, or an existing one that it empties first. Keys may come in\n"
     "any order; in key order they load fastest. A malformed line, a\n"
     "repeated key, a value out of range, and a missing end line or one\n"
     "that does not match the lines before it are refused with the line's\n"
     "number, and FILE keeps what it held (a FILE that load created is\n"
     "removed). A version 1 dump, which has no end line, loads with a\n"
     "warning that its completeness cannot be checked.\n",
     Load},
    {"copy", "[--compact] SOURCE TARGET", "copy a database into a new file",
     "Copies SOURCE, read-only and beside its readers, into TARGET, which\n"
     "must not exist. With --compact the tree is written anew with full pages\n"
     "and no free pages. The copy is written to TARGET.tmp.PID, synced and\n"
     "then named TARGET, so a crash never leaves a part-written TARGET.\n"
     "SOURCE is verified first: a damaged one is refused.\n",
     Copy},
    {"get", "FILE KEY0 KEY1", "print the data of one record",
     "Prints DATA0 DATA1 of the record with the key KEY0 KEY1; exits 1 when\n"
     "there is none.\n",
     Get},
    {"keys", "FILE [--from KEY0 KEY1] [--limit N] [--reverse]",
     "list keys in order",
     "Prints KEY0 KEY1 of each record, ascending, or descending with\n"
     "--reverse; from the key KEY0 KEY1 on (itself included when stored),\n"
     "at most N of them.\n",
     Keys},
};

// Matches the whole name, case included, and gives null when no row has it. The pointer leads into
// the static table, so it stays valid.
const Command* Find(std::string_view name) {
  for (const Command& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

// The caller chooses the stream: stdout for help that was asked for, stderr after a mistake, which
// keeps the usage text out of a command's output.
void PrintUsage(std::FILE* to, const Command& command) {
  std::fprintf(to, "usage: varnel %.*s %s\n", int(command.name.size()),
               command.name.data(), command.arguments);
}

void PrintOverview(std::FILE* to) {
  std::fprintf(to,
               "usage: varnel COMMAND [ARGUMENTS]\n\n"
               "Reads and writes files in the bundled store's format, whatever "
               "store\nthe driver was built with.\n\ncommands:\n");
  // The width of 6 lines the summaries up: the longest name, check, has 5 letters. A name longer
  // than 6 would push its summary out of line.
  for (const Command& command : kCommands)
    std::fprintf(to, "  %-6.*s %s\n", int(command.name.size()),
                 command.name.data(), command.summary);
  std::fprintf(to, "  %-6s %s\n\n", "help", "show this, or a command's usage");
  std::fprintf(to,
               "'varnel help COMMAND' or 'varnel COMMAND --help' shows the "
               "usage of COMMAND.\n");
}

int PrintDetails(const Command& command) {
  PrintUsage(stdout, command);
  std::printf("\n%s", command.details);
  return kExitOk;
}

// With no word it prints the overview on stdout and succeeds; an unknown word, or more than one,
// prints the same overview on stderr and fails. "varnel help help" is such a failure, since the
// table has no row for help.
int Help(const Arguments& arguments) {
  if (arguments.empty()) {
    PrintOverview(stdout);
    return kExitOk;
  }
  const Command* command = Find(arguments[0]);
  if (arguments.size() > 1 || command == nullptr) {
    // The number of words is tested first, so "varnel help nosuch get" is told to name one command
    // and hears nothing about nosuch.
    if (arguments.size() > 1)
      std::fprintf(stderr, "varnel help: one COMMAND at a time\n");
    else
      std::fprintf(stderr, "varnel help: no command '%.*s'\n",
                   int(arguments[0].size()), arguments[0].data());
    PrintOverview(stderr);
    return kExitUsage;
  }
  return PrintDetails(*command);
}

// `varnel COMMAND --help` (or -h) shows what `varnel help COMMAND` does.
bool AsksForHelp(const Arguments& arguments) {
  // Only as the sole argument: in "varnel get FILE --help" the word goes to the command like any
  // other argument.
  return arguments.size() == 1 &&
         (arguments[0] == "--help" || arguments[0] == "-h");
}

}  // namespace

int RunCommand(std::string_view name, const Arguments& arguments) {
  const Command* command = Find(name);
  if (command == nullptr) {
    std::fprintf(stderr, "varnel: no command '%.*s'\n", int(name.size()),
                 name.data());
    PrintOverview(stderr);
    return kExitUsage;
  }
  // Comes before run, so that asking for help starts none of the command's work.
  if (AsksForHelp(arguments)) return PrintDetails(*command);
  int rc = command->run(arguments);
  // The command has already said which argument is wrong, and its usage follows that message.
  // After kExitFailure no usage is printed, because the way the command was called is not what
  // failed.
  if (rc == kExitUsage) PrintUsage(stderr, *command);
  return rc;
}

// The first word is the subcommand's name, not the program's: for "varnel copy a b" it is copy,
// and RunCommand gets a and b as the rest. No words at all is a usage error, although "varnel
// help" prints the same overview with success.
int Dispatch(const Arguments& arguments) {
  if (arguments.empty()) {
    PrintOverview(stderr);
    return kExitUsage;
  }
  Arguments rest(arguments.begin() + 1, arguments.end());
  if (arguments[0] == "help") return Help(rest);
  // Words after the option are ignored: "varnel --help copy" prints the overview, not the usage of
  // copy.
  if (arguments[0] == "--help" || arguments[0] == "-h") {
    PrintOverview(stdout);
    return kExitOk;
  }
  return RunCommand(arguments[0], rest);
}

}  // namespace varnel::cli
