// command_line.cpp: --name VALUE pairs, flags and one positional word, each
// taken by the option that names it or refused with the words that every
// program of the toolkit shares.

#include "common/command_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace varnel_tools {

CommandLine::CommandLine(std::string tool, std::string usage)
    : tool_(std::move(tool)), usage_(std::move(usage)) {}

void CommandLine::Add(const std::string& name, std::string accepts,
                      std::function<bool(std::string_view)> take) {
  options_.push_back(Option{name, std::move(accepts), std::move(take), true});
}

void CommandLine::Flag(const std::string& name, bool* value) {
  options_.push_back(Option{name, "",
                            [value](std::string_view) {
                              *value = true;
                              return true;
                            },
                            false});
}

void CommandLine::Positional(std::string* value) { positional_ = value; }

const CommandLine::Option* CommandLine::Find(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

void CommandLine::Parse(int argc, char** argv) const {
  bool positionalTaken = false;
  for (int n = 1; n < argc; ++n) {
    std::string_view word = argv[n];
    if (word == "--help" || word == "-h") {
      std::fputs(Usage().c_str(), stdout);
      std::exit(0);
    }
    const Option* option = Find(word);
    if (!option && word.starts_with("-")) {
      Refuse("unknown option " + std::string(word));
    }
    if (!option) {
      if (!positional_ || positionalTaken) {
        Refuse("unexpected argument " + std::string(word));
      }
      *positional_ = word;
      positionalTaken = true;
      continue;
    }
    if (!option->takesValue) {
      option->take(word);
      continue;
    }
    if (n + 1 == argc) Refuse("missing value after " + option->name);
    std::string_view value = argv[++n];
    if (option->take(value)) continue;
    if (option->accepts.empty()) Refuse(option->name + " must not be empty");
    Refuse(option->name + " must be " + option->accepts + ", not " +
           std::string(value));
  }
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
    if (n > 0) text += n + 1 == words.size() ? " or " : ", ";
    text += words[n];
  }
  return text;
}

}  // namespace varnel_tools
