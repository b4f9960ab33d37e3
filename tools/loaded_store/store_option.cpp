// The option --store LIB of a tool built on a linked store. Given it, the
// run is handed over, before main, to the same tool built on the store
// loaded at run time (loaded_store.cpp): that build is executed with the
// other arguments as they were and VARNEL_STORE_LIBRARY naming LIB, so the
// tool itself parses and does exactly what it does without the option.
//
// The build defines VARNEL_TOOL (the tool's name, e.g. "varnel-bench") and
// the folders, relative to this program's own, where the loaded-store builds
// lie: VARNEL_BUILD_LOADED_DIR in the build tree, VARNEL_INSTALL_LOADED_DIR
// once installed.

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if !defined(VARNEL_TOOL) || !defined(VARNEL_BUILD_LOADED_DIR) || \
    !defined(VARNEL_INSTALL_LOADED_DIR)
#error "the build names the tool and the folders of its loaded-store build"
#endif

namespace fs = std::filesystem;

namespace {

constexpr const char* kOption = "--store";

[[noreturn]] void Refuse(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name,
               message.c_str());
  std::exit(2);
}

// This process's arguments, read before main has them.
std::vector<std::string> Arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(file), {}};
  std::vector<std::string> arguments;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

// The tool's loaded-store build beside this program, in the build tree or
// installed.
fs::path LoadedBuild() {
  fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  for (const char* folder : {VARNEL_BUILD_LOADED_DIR, VARNEL_INSTALL_LOADED_DIR}) {
    fs::path candidate = (here / folder / VARNEL_TOOL).lexically_normal();
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  Refuse(std::string("cannot find the build of ") + VARNEL_TOOL +
         " that loads a store (looked in " +
         (here / VARNEL_BUILD_LOADED_DIR).string() + " and " +
         (here / VARNEL_INSTALL_LOADED_DIR).lexically_normal().string() + ")");
}

// LIB is a path, never a name for the loader to search for: the tool runs
// the file the user named, or refuses.
std::string LibraryPath(const std::string& library) {
  std::error_code error;
  fs::path path = fs::absolute(library, error);
  if (!error && fs::is_directory(path, error)) {
    Refuse("--store " + library + " is a folder, not a library");
  }
  if (error || !fs::is_regular_file(path, error)) {
    Refuse("--store " + library + ": no such file");
  }
  return path.string();
}

void HandOverIfAsked() {
  std::vector<std::string> arguments = Arguments();
  std::vector<char*> rest;
  std::string library;
  bool asked = false;
  for (size_t n = 0; n < arguments.size(); ++n) {
    if (n > 0 && arguments[n] == kOption) {
      if (n + 1 == arguments.size()) Refuse("missing value after --store");
      library = arguments[++n];
      asked = true;
    } else {
      rest.push_back(arguments[n].data());
    }
  }
  if (!asked) return;
  rest.push_back(nullptr);
  fs::path build = LoadedBuild();
  if (setenv("VARNEL_STORE_LIBRARY", LibraryPath(library).c_str(), 1) != 0) {
    Refuse("cannot set VARNEL_STORE_LIBRARY");
  }
  execv(build.c_str(), rest.data());
  Refuse("cannot run " + build.string() + ": " + std::strerror(errno));
}

// Before any other constructor: the handed-over run starts afresh.
[[gnu::constructor(101)]] void HandOverAtStart() { HandOverIfAsked(); }

}  // namespace
