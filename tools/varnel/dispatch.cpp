// The dispatcher: finds the subcommand by its name, and holds every usage
// text, so that help, a bad command and a bad argument print the same.

#include <string>

#include "commands.h"

namespace varnel::cli {
namespace {

// One row of the table behind lookup, the command list and the usage texts. The strings are
// literals, so a row owns nothing and pointers to it stay valid for the whole process.
struct Command {
  std::string_view name;
  const char* arguments;  // after "varnel NAME"
  const char* summary;    // one line, for the list of commands
  const char* details;    // what `varnel help NAME` adds
  // Gets argv from the command's own name on, so argv[0] is the name and argc counts it.
  int (*run)(int argc, char** argv);
};

// The list of commands prints in this order. Find returns the first match, so names must be
// unique. "help" has no row: Dispatch handles it before any lookup here.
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

// Compares the whole name, case included; abbreviations don't match. Null when no row has it.
const Command* Find(std::string_view name) {
  for (const Command& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

std::string Overview() {
  std::string text =
      "usage: varnel COMMAND [ARGUMENTS]\n\n"
      "Reads and writes files in the bundled store's format, whatever store\n"
      "the driver was built with.\n\ncommands:\n";
  auto add = [&](std::string_view name, const char* summary) {
    std::string line = "  " + std::string(name);
    // Pads the indent and name to a nine-character column: "  check" is 7 long and gets two
    // spaces, "  dump" gets three. resize also cuts, so a name over 7 letters would lose its end,
    // and one of exactly 7 would touch its summary.
    line.resize(9, ' ');
    text += line + summary + "\n";
  };
  for (const Command& command : kCommands) add(command.name, command.summary);
  // Added by hand, as help is not in the table the loop walks.
  add("help", "show this, or a command's usage");
  return text +
         "\n'varnel help COMMAND' or 'varnel COMMAND --help' shows the usage "
         "of COMMAND.\n";
}

// Relies on Refuse ending the process: a null command would otherwise be dereferenced in the
// return.
const Command& FindOrRefuse(const varnel_tools::CommandLine& line,
                            std::string_view name) {
  const Command* command = Find(name);
  if (command == nullptr) line.Refuse("no command '" + std::string(name) + "'");
  return *command;
}

// varnel help [COMMAND]: the overview, or what COMMAND --help prints.
int Help(int argc, char** argv) {
  std::string name;
  varnel_tools::CommandLine line("varnel help", Overview());
  line.Positional(&name);
  line.Parse(argc, argv);
  // The name is optional, so empty means a bare "varnel help". Help must end the process here, or
  // the empty name would go on to the lookup.
  if (name.empty()) line.Help();
  const Command& command = FindOrRefuse(line, name);
  // A writable array, because argv holds char* and a string literal does not convert to that.
  char help[] = "--help";
  // Stands in for the command line "NAME --help", so the command's own parser prints the usage.
  // The count passed is 2; the closing null follows the convention of main's argv.
  char* words[] = {argv[0], help, nullptr};
  return command.run(2, words);
}

}  // namespace

// The name must be in the table, since the lookup is not checked. For "copy" the usage begins
// "usage: varnel copy [--compact] SOURCE TARGET", then a blank line and the details.
varnel_tools::CommandLine SubcommandLine(std::string_view name) {
  const Command* command = Find(name);
  std::string tool = "varnel " + std::string(name);
  return varnel_tools::CommandLine(
      tool,
      "usage: " + tool + " " + command->arguments + "\n\n" + command->details);
}

std::string FileArgument(std::string_view name, int argc, char** argv) {
  std::string path;
  varnel_tools::CommandLine line = SubcommandLine(name);
  // Only binds path to the word; Parse fills it in, so it must run before path is returned.
  line.Text("FILE", &path);
  line.Parse(argc, argv);
  return path;
}

// Unlike Dispatch, passes argv on unshifted and does not refuse an unknown name: the caller must
// give one from the table.
int RunCommand(std::string_view name, int argc, char** argv) {
  return Find(name)->run(argc, argv);
}

int Dispatch(int argc, char** argv) {
  varnel_tools::CommandLine line("varnel", Overview());
  // Must come before argv[1] is read as a name.
  if (argc < 2) line.Refuse("missing COMMAND");
  std::string_view name = argv[1];
  // Tested ahead of the check for a leading dash, which would refuse both spellings.
  if (name == "--help" || name == "-h") line.Help();
  // varnel itself takes no option: one before the command is a mistake.
  if (name.starts_with("-")) line.Refuse("unknown option " + std::string(name));
  if (name == "help") return Help(argc - 1, argv + 1);
  // Drops the program's name: "varnel get f 1 2" has argc 5, and get runs with argc 4 and argv[0]
  // "get".
  return FindOrRefuse(line, name).run(argc - 1, argv + 1);
}

}  // namespace varnel::cli
