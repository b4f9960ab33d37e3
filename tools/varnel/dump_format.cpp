/*
 * Writes and parses the three kinds of line in a dump: header, record and end line. The Format
 * functions produce a line with its newline. The Parse functions take a line without one, cut it
 * at single spaces into a fixed number of fields, check the fixed words and convert the numbers,
 * with "" meaning success. Record counts and checksums are only put into text or read back here;
 * the callers compute and compare them.
 */
#include "dump_format.h"

#include <charconv>
#include <cstdio>

namespace varnel::cli {
namespace {

constexpr std::string_view kMagicWord = "varnel-dump";
constexpr std::string_view kLayoutWord = "layout";
constexpr std::string_view kEndWord = "end";
constexpr std::string_view kRecordsWord = "records";
constexpr std::string_view kChecksumWord = "crc32c";
constexpr size_t kEndFields = 5;
constexpr size_t kChecksumDigits = 8;
// The magic word, the version and the layout word come before the layout integers, which is why
// ParseHeader reads them from field 3 on.
constexpr size_t kHeaderFields = 3 + kLayoutCount;
constexpr size_t kRecordFields = 4;

// Splits `line` at single spaces into at most `room` fields; returns how
// many there are, or room + 1 when there are more.
size_t SplitFields(std::string_view line, std::string_view fields[],
                   size_t room) {
  size_t count = 0;
  for (;;) {
    size_t space = line.find(' ');
    // Testing before the store keeps `fields` from being overrun: "a b c" with room for 2 fills
    // two fields and returns 3. Two spaces in a row yield an empty field, which ParseField then
    // refuses.
    if (count == room) return room + 1;
    fields[count++] = line.substr(0, space);
    if (space == std::string_view::npos) return count;
    line.remove_prefix(space + 1);
  }
}

// A field is a whole decimal integer of type T: an optional '-' and digits,
// nothing else.
template <typename T>
std::string ParseField(std::string_view field, const char* name, T* value) {
  const char* end = field.data() + field.size();
  auto [stop, error] = std::from_chars(field.data(), end, *value);
  if (error == std::errc::result_out_of_range)
    return std::string(name) + " " + std::string(field) + " is out of range";
  // from_chars stops at the first character it cannot use, so "12x" converts to 12 and only `stop
  // == end` refuses it. It takes no leading '+' or space, and no '-' when T is unsigned, as for
  // the record count.
  if (error == std::errc() && stop == end && !field.empty()) return "";
  return std::string(name) + " '" + std::string(field) +
         "' is not a decimal integer";
}

template <typename T>
char* Append(char* out, T value, char after) {
  // The longest int64_t, -9223372036854775808, has 20 characters, so the conversion always fits;
  // the caller provides room for `after` as well.
  out = std::to_chars(out, out + 20, value).ptr;
  *out = after;
  return out + 1;
}

}  // namespace

std::string FormatHeader(const int32_t layout[kLayoutCount]) {
  std::string header(kMagicWord);
  header.append(" ").append(std::to_string(kDumpVersion));
  header.append(" ").append(kLayoutWord);
  for (int i = 0; i < kLayoutCount; ++i)
    header.append(" ").append(std::to_string(layout[i]));
  return header.append("\n");
}

std::string FormatEnd(const DumpEnd& end) {
  char checksum[kChecksumDigits + 1];
  // Zero padding keeps the width at eight, which ParseEnd insists on: 0xc8f5b6e becomes
  // "0c8f5b6e". The array's extra byte holds the terminating null.
  std::snprintf(checksum, sizeof checksum, "%08x", end.checksum);
  std::string line(kEndWord);
  line.append(" ").append(kRecordsWord).append(" ");
  line.append(std::to_string(end.records)).append(" ");
  return line.append(kChecksumWord).append(" ").append(checksum).append("\n");
}

char* FormatRecord(const DumpRecord& record, char* out) {
  // At their longest the four fields and the characters after them take 12 + 12 + 21 + 21 = 66
  // bytes, exactly kRecordLineRoom.
  out = Append(out, record.key[0], ' ');
  out = Append(out, record.key[1], ' ');
  out = Append(out, record.data[0], ' ');
  return Append(out, record.data[1], '\n');
}

std::string ParseHeader(std::string_view line, int* version,
                        int32_t layout[kLayoutCount]) {
  std::string_view fields[kHeaderFields];
  size_t count = SplitFields(line, fields, kHeaderFields);
  if (count != kHeaderFields || fields[0] != kMagicWord ||
      fields[2] != kLayoutWord)
    return "not a dump header: 'varnel-dump VERSION layout' and seven "
           "integers wanted";
  std::string why = ParseField(fields[1], "the version", version);
  if (!why.empty()) return why;
  // The version is checked before the layout integers, so a dump of an unknown version is refused
  // for its version. `*version` has been written by then, even when the line is refused.
  if (*version != kDumpVersion && *version != kDumpVersionWithoutEnd)
    return "dump format version " + std::to_string(*version) +
           ", this load reads versions " +
           std::to_string(kDumpVersionWithoutEnd) + " and " +
           std::to_string(kDumpVersion);
  for (int i = 0; i < kLayoutCount; ++i) {
    why = ParseField(fields[3 + i], "a layout integer", &layout[i]);
    if (!why.empty()) return why;
  }
  return "";
}

std::string ParseRecord(std::string_view line, DumpRecord* record) {
  std::string_view fields[kRecordFields];
  size_t count = SplitFields(line, fields, kRecordFields);
  // SplitFields returns 5 for any line with more than four fields, so the message can only say
  // "more than 4"; smaller counts are exact. An empty line counts as one field.
  if (count != kRecordFields)
    return (count > kRecordFields ? "more than 4" : std::to_string(count)) +
           std::string(" fields, 4 wanted: KEY0 KEY1 DATA0 DATA1");
  std::string why = ParseField(fields[0], "KEY0", &record->key[0]);
  // Each field is parsed only if those before it were good, so `why` names the first bad one. A
  // refused line can leave `record` partly overwritten.
  if (why.empty()) why = ParseField(fields[1], "KEY1", &record->key[1]);
  if (why.empty()) why = ParseField(fields[2], "DATA0", &record->data[0]);
  if (why.empty()) why = ParseField(fields[3], "DATA1", &record->data[1]);
  return why;
}

// Only the prefix counts, so "ending" is also taken for an end line and gets ParseEnd's message.
bool IsEndLine(std::string_view line) { return line.starts_with(kEndWord); }

std::string ParseEnd(std::string_view line, DumpEnd* end) {
  std::string_view fields[kEndFields];
  size_t count = SplitFields(line, fields, kEndFields);
  if (count != kEndFields || fields[0] != kEndWord ||
      fields[1] != kRecordsWord || fields[3] != kChecksumWord)
    return "not an end line: 'end records COUNT crc32c CHECKSUM' wanted";
  std::string why = ParseField(fields[2], "the record count", &end->records);
  if (!why.empty()) return why;
  const std::string_view digits = fields[4];
  auto [stop, error] = std::from_chars(
      digits.data(), digits.data() + digits.size(), end->checksum, 16);
  // Base 16 parsing alone would also take "c8f5b6e" or "0C8F5B6E" for the same value; the length
  // and upper-case tests leave one spelling for each checksum.
  if (digits.size() != kChecksumDigits || error != std::errc() ||
      stop != digits.data() + digits.size() ||
      digits.find_first_of("ABCDEF") != std::string_view::npos)
    return "the checksum '" + std::string(digits) +
           "' is not eight lowercase hexadecimal digits";
  return "";
}

}  // namespace varnel::cli
