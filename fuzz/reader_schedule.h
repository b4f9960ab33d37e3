// The reader-schedule fuzz mode: one writer handle and up to four R handles
// on one file, in one process, their calls interleaved as the input's
// schedule says (fuzz_input.h). The runner keeps the records of every
// commit, so each R handle checks at every call that it reads exactly the
// commit it opened on; after every commit it reads the file's pages itself
// and checks that the held pages are what the live readers need, and at the
// end that the file verifies and its counts add up with the verifier's.
#ifndef VARNEL_FUZZ_READER_SCHEDULE_H
#define VARNEL_FUZZ_READER_SCHEDULE_H

#include <filesystem>

#include "fuzz_input.h"

namespace fuzz {

// Runs `input`'s schedule on `file`, a sound database or not (then nothing
// is checked but that the store does not crash). Aborts on a finding, which
// libFuzzer keeps.
void RunReaderSchedule(const std::filesystem::path& file,
                       const ReaderInput& input);

}  // namespace fuzz

#endif  // VARNEL_FUZZ_READER_SCHEDULE_H
