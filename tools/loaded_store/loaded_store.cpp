// The store of a library loaded at run time: the ten operations of
// include/varnel.h, each forwarding to the library's own definition.
//
// A tool's build on this store runs on the library that VARNEL_STORE_LIBRARY
// names, which the tool's --store option sets (store_option.cpp) before it
// hands the run over to this build. The library is opened before main runs
// and every operation is looked up in its own handle, so a library that
// lacks one is refused, with the names it lacks, before anything starts; and
// nothing the program does can reach another definition of an operation.
//
// The library is opened RTLD_LOCAL, so that its symbols never resolve
// another library's calls, and this program exports no Vrn* symbol, so
// that the library's calls to its own operations stay inside it. (The
// stronger RTLD_DEEPBIND is not used: the sanitizers refuse it.)

#include <dlfcn.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "varnel.h"

namespace {

constexpr const char* kLibraryVariable = "VARNEL_STORE_LIBRARY";

struct Operations {
  decltype(&VrnOpen) open;
  decltype(&VrnAddRecord) addRecord;
  decltype(&VrnGetData) getData;
  decltype(&VrnChangeData) changeData;
  decltype(&VrnDeleteRecord) deleteRecord;
  decltype(&VrnGetNextMinRecord) getNextMinRecord;
  decltype(&VrnGetPrevMaxRecord) getPrevMaxRecord;
  decltype(&VrnCompareKeys) compareKeys;
  decltype(&VrnVerifyContents) verifyContents;
  decltype(&VrnClose) close;
};

Operations operations;

[[noreturn]] void Refuse(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name,
               message.c_str());
  std::exit(2);
}

// Looks `name` up in the library's own handle; a name it lacks is added to
// `missing`.
template <typename Function>
void Resolve(void* library, const char* name, Function* slot,
             std::string* missing) {
  *slot = reinterpret_cast<Function>(dlsym(library, name));
  if (*slot) return;
  *missing += missing->empty() ? "" : ", ";
  *missing += name;
}

void LoadStore() {
  const char* path = std::getenv(kLibraryVariable);
  if (!path || !*path) {
    Refuse(std::string("this build runs a store loaded at run time, and ") +
           kLibraryVariable + " names no library: run " +
           program_invocation_short_name + " --store LIB");
  }
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!library) Refuse(std::string("cannot load the store: ") + dlerror());
  std::string missing;
  Resolve(library, "VrnOpen", &operations.open, &missing);
  Resolve(library, "VrnAddRecord", &operations.addRecord, &missing);
  Resolve(library, "VrnGetData", &operations.getData, &missing);
  Resolve(library, "VrnChangeData", &operations.changeData, &missing);
  Resolve(library, "VrnDeleteRecord", &operations.deleteRecord, &missing);
  Resolve(library, "VrnGetNextMinRecord", &operations.getNextMinRecord,
          &missing);
  Resolve(library, "VrnGetPrevMaxRecord", &operations.getPrevMaxRecord,
          &missing);
  Resolve(library, "VrnCompareKeys", &operations.compareKeys, &missing);
  Resolve(library, "VrnVerifyContents", &operations.verifyContents, &missing);
  Resolve(library, "VrnClose", &operations.close, &missing);
  if (!missing.empty()) {
    Refuse(std::string(path) + " does not define " + missing +
           " (a store defines all ten operations of varnel.h)");
  }
}

// Before any other constructor, so that nothing can call an operation
// before the library is in place.
[[gnu::constructor(101)]] void LoadStoreAtStart() { LoadStore(); }

}  // namespace

extern "C" {

int VrnOpen(VrnDatabase* db, const char* fileName, int mode, int layout1,
            int layout2, int layout3, int layout4, int layout5, int layout6,
            int layout7) {
  return operations.open(db, fileName, mode, layout1, layout2, layout3,
                         layout4, layout5, layout6, layout7);
}

int VrnAddRecord(VrnDatabase* db, const int32_t key[2],
                 const int64_t data[2]) {
  return operations.addRecord(db, key, data);
}

int VrnGetData(VrnDatabase* db, const int32_t key[2], int64_t data[2]) {
  return operations.getData(db, key, data);
}

int VrnChangeData(VrnDatabase* db, const int32_t key[2],
                  const int64_t data[2]) {
  return operations.changeData(db, key, data);
}

int VrnDeleteRecord(VrnDatabase* db, const int32_t key[2]) {
  return operations.deleteRecord(db, key);
}

int VrnGetNextMinRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first) {
  return operations.getNextMinRecord(db, key, data, first);
}

int VrnGetPrevMaxRecord(VrnDatabase* db, int32_t key[2], int64_t data[2],
                        int first) {
  return operations.getPrevMaxRecord(db, key, data, first);
}

int VrnCompareKeys(VrnDatabase* db, int* result, const int32_t a[2],
                   const int32_t b[2]) {
  return operations.compareKeys(db, result, a, b);
}

int VrnVerifyContents(VrnDatabase* db, int level) {
  return operations.verifyContents(db, level);
}

int VrnClose(VrnDatabase* db) { return operations.close(db); }

}  // extern "C"
