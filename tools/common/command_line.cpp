// command_line.cpp: options with their values, flags and positional words,
// each taken by the entry that names it or refused with the words that
// every program of the toolkit shares.

#include "common/command_line.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace varnel_tools {

namespace {

// Splits the entries of options_ in two: Find matches names with a leading dash, TakePositional
// fills the others.
bool IsPositionalName(const std::string& name) {
  return !name.starts_with("-");
}

// "--limit" and "-h" are options; "-3" is a negative number and "-" alone
// the usual name of standard input, so both are words for a positional.
bool LooksLikeOption(std::string_view word) {
  // The size check comes first because word[1] is read next, and the cast because std::isdigit is
  // undefined for a negative char.
  return word.size() > 1 && word[0] == '-' &&
         !std::isdigit(static_cast<unsigned char>(word[1]));
}

std::string Joined(const std::vector<std::string_view>& words) {
  std::string text;
  for (std::string_view word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

}  // namespace

CommandLine::CommandLine(std::string tool, std::string usage)
    : tool_(std::move(tool)), usage_(std::move(usage)) {}

// The adapter ignores the reason string, so a refusal by `take` reaches Take with no reason and is
// worded from `accepts`.
void CommandLine::Add(const std::string& name, std::string accepts,
                      std::function<bool(std::string_view)> take) {
  options_.push_back(Option{
      name, std::move(accepts), 1,
      [take](const Words& value, std::string*) { return take(value[0]); }});
}

// With `accepts` left empty, Usage lists no range for the entry and `take` has to give its own
// reason for a refusal.
void CommandLine::AddChecked(
    const std::string& name,
    std::function<bool(std::string_view, std::string*)> take) {
  options_.push_back(
      Option{name, "", 1, [take](const Words& value, std::string* why) {
               return take(value[0], why);
             }});
}

// Returns an empty string when the path will do, or else the whole message for Refuse.
std::string CommandLine::PathProblem(const std::string& name,
                                     std::string_view text, PathTo kind) {
  if (text.empty()) return name + " must not be empty";
  fs::path path(text);
  std::error_code error;
  // The overload with an error code does not throw; a path that is not there gives a status for
  // which both exists and is_directory are false.
  fs::file_status status = fs::status(path, error);
  std::string named = name + " " + path.string();
  if (kind == PathTo::kFolder) {
    return fs::exists(status) && !fs::is_directory(status)
               ? named + " is a file, not a folder"
               : "";
  }
  if (fs::is_directory(status)) return named + " is a folder, not a file";
  if (kind == PathTo::kExistingFile && !fs::exists(status))
    return named + ": no such file";
  // A bare name such as "run.db" has an empty parent path; made absolute first, its parent is the
  // current folder.
  fs::path folder = fs::absolute(path, error).parent_path();
  if (!fs::exists(status) && !fs::is_directory(folder, error))
    return named + ": no such folder " + folder.string();
  return "";
}

void CommandLine::Key(const std::string& name, int32_t key[2], bool* given) {
  options_.push_back(
      Option{name,
             "two integers, each " + std::to_string(INT32_MIN) + " to " +
                 std::to_string(INT32_MAX),
             2, [key, given](const Words& value, std::string*) {
               // Both words are parsed before either is stored, so a refused key leaves key[] and
               // *given as they were. The range passed to ParseInteger makes the narrowing below
               // lossless.
               int64_t parsed[2];
               for (size_t n = 0; n < 2; ++n) {
                 if (!ParseInteger(value[n], INT32_MIN, INT32_MAX, &parsed[n]))
                   return false;
               }
               key[0] = int32_t(parsed[0]);
               key[1] = int32_t(parsed[1]);
               if (given) *given = true;
               return true;
             }});
}

void CommandLine::Flag(const std::string& name, bool* value) {
  options_.push_back(Option{name, "", 0, [value](const Words&, std::string*) {
                              *value = true;
                              return true;
                            }});
}

void CommandLine::Positional(std::string* value) { positional_ = value; }

// The pointer leads into options_, so adding another entry may invalidate it. Of two entries with
// one name, the first wins.
const CommandLine::Option* CommandLine::Find(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.name == name && !IsPositionalName(option.name)) return &option;
  }
  return nullptr;
}

void CommandLine::Parse(int argc, char** argv) const {
  Words loose;  // the words that no option takes, for the positional ones
  for (int n = 1; n < argc; ++n) {
    std::string_view word = argv[n];
    // Help exits at once, before later words are looked at. A "--help" that stands where an
    // option's value belongs is never tested here, as the loop has skipped it.
    if (word == "--help" || word == "-h") Help();
    if (!LooksLikeOption(word)) {
      loose.push_back(word);
      continue;
    }
    const Option* option = Find(word);
    if (!option) Refuse("unknown option " + std::string(word));
    // argc - 1 - n words follow the option: with "--key 5" at the end of the line one is left, and
    // a key needs two.
    if (size_t(argc - 1 - n) < option->words) {
      Refuse("missing value after " + option->name);
    }
    Words value(argv + n + 1, argv + n + 1 + option->words);
    // Skips the value, and the loop's own increment the option: a key option at 1 moves n to 3,
    // and parsing resumes at 4.
    n += int(option->words);
    Take(*option, value);
  }
  // Positional words wait until the loop ends, so options may stand before, between or after them.
  TakePositional(loose);
}

// Returns only if the value was taken. A reason from the entry itself goes first; with neither a
// reason nor a range, the value was an empty word given to a Text entry.
void CommandLine::Take(const Option& option, const Words& value) const {
  std::string why;
  if (option.take(value, &why)) return;
  if (!why.empty()) Refuse(why);
  if (option.accepts.empty()) Refuse(option.name + " must not be empty");
  Refuse(option.name + " must be " + option.accepts + ", not " + Joined(value));
}

void CommandLine::TakePositional(const Words& loose) const {
  auto next = loose.begin();
  for (const Option& option : options_) {
    if (!IsPositionalName(option.name)) continue;
    // Positional entries are required and filled in the order they were added; one added through
    // Key takes two words.
    if (size_t(loose.end() - next) < option.words) {
      Refuse("missing " + option.name);
    }
    Take(option, Words(next, next + option.words));
    next += option.words;
  }
  // The optional word gets only what the required ones leave over, and at most one; a further word
  // is refused.
  if (next != loose.end() && positional_) *positional_ = *next++;
  if (next != loose.end()) Refuse("unexpected argument " + std::string(*next));
}

void CommandLine::Help() const {
  std::fputs(Usage().c_str(), stdout);
  std::exit(0);
}

void CommandLine::Refuse(const std::string& why) const {
  std::fprintf(stderr, "%s: %s\n\n%s", tool_.c_str(), why.c_str(),
               Usage().c_str());
  std::exit(2);
}

std::string CommandLine::Usage() const {
  std::string ranges;
  for (const Option& option : options_) {
    if (option.accepts.empty()) continue;
    std::string name = "  " + option.name;
    // Pads to column 20, or by two spaces after a longer name: "  --limit" has 9 characters and
    // gets 11 spaces.
    name.resize(std::max<size_t>(name.size() + 2, 20), ' ');
    ranges += name + option.accepts + "\n";
  }
  if (ranges.empty()) return usage_;
  return usage_ + "\nValues (numbers may be written 1e6):\n" + ranges;
}

std::string CommandLine::RangeText(uint64_t low, uint64_t high) {
  return std::to_string(low) + " to " + std::to_string(high);
}

std::string CommandLine::ChoiceText(const std::vector<std::string>& words) {
  std::string text;
  for (size_t n = 0; n < words.size(); ++n) {
    // Three words give "a, b or c", two give "a or b", and one stands alone.
    if (n > 0) text += n + 1 == words.size() ? " or " : ", ";
    text += words[n];
  }
  return text;
}

}  // namespace varnel_tools
