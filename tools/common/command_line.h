// command_line.h: the one option parser of the toolkit's programs. A program
// names its options and positional words, what each accepts and where its
// value goes; the parser gives every program the same words for a bad command
// line, the same exit statuses (0 after --help, 2 for a usage error) and,
// below the usage, the range of every value it checks. A program with
// subcommands (varnel) gives each subcommand a CommandLine of its own.
#ifndef VARNEL_TOOLS_COMMON_COMMAND_LINE_H
#define VARNEL_TOOLS_COMMON_COMMAND_LINE_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/number.h"

namespace varnel_tools {

class CommandLine {
 public:
  // `tool` leads every message; `usage` is printed for --help and below
  // every refusal.
  CommandLine(std::string tool, std::string usage);

  // Each method below takes a `name`: an option, "--limit", comes anywhere
  // with its value after it; a positional word, "FILE", must come, and the
  // words no option takes fill the positional ones in the order named. A
  // word of one dash and a digit, "-3", is a negative number, not an option.

  // --name N: a number from `low` to `high`, optionally written 1e6, which
  // must fit `Integer`.
  template <typename Integer>
  void Number(const std::string& name, uint64_t low, uint64_t high,
              Integer* value) {
    Add(name, RangeText(low, high), [=](std::string_view text) {
      uint64_t parsed = 0;
      if (!ParseNumber(text, low, high, &parsed)) return false;
      *value = static_cast<Integer>(parsed);
      return true;
    });
  }

  // --name WORD: any nonempty word, such as a path.
  template <typename Value>
  void Text(const std::string& name, Value* value) {
    Add(name, "", [=](std::string_view text) {
      *value = Value(std::string(text));
      return !text.empty();
    });
  }

  // --name WORD: one of `choices`, each a word and the value it stands for.
  template <typename Value>
  void Choice(const std::string& name,
              std::vector<std::pair<std::string, Value>> choices,
              Value* value) {
    std::vector<std::string> words;
    for (const auto& choice : choices) words.push_back(choice.first);
    Add(name, ChoiceText(words), [=](std::string_view text) {
      for (const auto& [word, meaning] : choices) {
        if (text != word) continue;
        *value = meaning;
        return true;
      }
      return false;
    });
  }

  // --name N or --name WORD: a number from `low` to `high`, or `word`;
  // *value keeps the text as given.
  void NumberOrWord(const std::string& name, uint64_t low, uint64_t high,
                    const std::string& word, std::string* value) {
    Add(name, RangeText(low, high) + " or " + word, [=](std::string_view text) {
      uint64_t parsed = 0;
      if (text != word && !ParseNumber(text, low, high, &parsed)) return false;
      *value = std::string(text);
      return true;
    });
  }

  // --name DIR: a folder, new or existing; refused when a file has its
  // name ("--keep x is a file, not a folder").
  template <typename Value>
  void Folder(const std::string& name, Value* value) {
    AddPath(name, PathTo::kFolder, value);
  }
  // --name FILE: a file, new or existing, in a folder that exists; refused
  // when it names a folder.
  template <typename Value>
  void File(const std::string& name, Value* value) {
    AddPath(name, PathTo::kFile, value);
  }
  // --name FILE: a file that exists.
  template <typename Value>
  void ExistingFile(const std::string& name, Value* value) {
    AddPath(name, PathTo::kExistingFile, value);
  }

  // --name KEY0 KEY1: a record's key, two 32-bit integers; sets *given.
  void Key(const std::string& name, int32_t key[2], bool* given = nullptr);

  // --name, alone: sets *value.
  void Flag(const std::string& name, bool* value);

  // A word that is no option, which may come once after the positional
  // words named above, or not at all.
  void Positional(std::string* value);

  // Parses argv, from argv[1] on, into the values named above. Prints the
  // usage and exits 0 on --help or -h; refuses whatever the options do not
  // accept.
  void Parse(int argc, char** argv) const;

  // Prints the usage on standard output and exits 0.
  [[noreturn]] void Help() const;

  // Prints "TOOL: why", a blank line and the usage on standard error, and
  // exits 2.
  [[noreturn]] void Refuse(const std::string& why) const;

 private:
  using Words = std::vector<std::string_view>;
  struct Option {
    std::string name;     // "--limit", or "FILE" for a positional word
    std::string accepts;  // "1 to 5000", "text or json", "" for any word
    size_t words;         // of its value: 0 for a flag, 2 for a key
    // False: refused, for the reason given, or else for not being one of
    // `accepts`.
    std::function<bool(const Words&, std::string* why)> take;
  };

  void Add(const std::string& name, std::string accepts,
           std::function<bool(std::string_view)> take);
  enum class PathTo { kFolder, kFile, kExistingFile };
  template <typename Value>
  void AddPath(const std::string& name, PathTo kind, Value* value) {
    AddChecked(name, [=](std::string_view text, std::string* why) {
      *why = PathProblem(name, text, kind);
      if (!why->empty()) return false;
      *value = Value(std::string(text));
      return true;
    });
  }
  void AddChecked(const std::string& name,
                  std::function<bool(std::string_view, std::string*)> take);
  static std::string PathProblem(const std::string& name, std::string_view path,
                                 PathTo kind);
  const Option* Find(std::string_view name) const;
  void Take(const Option& option, const Words& value) const;
  void TakePositional(const Words& loose) const;
  std::string Usage() const;

  static std::string RangeText(uint64_t low, uint64_t high);
  static std::string ChoiceText(const std::vector<std::string>& words);

  std::string tool_;
  std::string usage_;
  std::vector<Option> options_;
  std::string* positional_ = nullptr;
};

}  // namespace varnel_tools

#endif  // VARNEL_TOOLS_COMMON_COMMAND_LINE_H
