/*
 * Builds the text of the engine's exceptions from a message number and a list of arguments. Raise
 * and RaiseRecordInvalid throw EExcelException, whose constructor calls FormatMessage; that gets
 * the format from MessageText and fills it argument by argument. The table below is indexed by the
 * value of Msg less one, so an entry added, removed or moved here needs the same change in the
 * enum and in kMessageCount. Nothing is kept between calls.
 */
#include "storage/errors.h"

#include <cstdio>
#include <vector>

namespace gridcore {
namespace {

// The engine's messages, in table order. Their wording is what users see.
constexpr const char* kMessages[kMessageCount] = {
    "The file \"%s\" is invalid",
    "Can't read file \"%s\"",
    "Error reading Excel records. File invalid",
    "Error writing output file",
    "Can't open Stream \"%s\"",
    "Record with ID 0x%x is invalid",
    "Error reading formula, Token Id: 0x%2x is not supported",
    "Formula at Row %d, column %d is not supported. Token Id: 0x%2x",
    "Error in Worksheet name: \"%s\". Token Id: 0x%2x",
    "Bad Conditional format. Token Id: 0x%2x",
    "Error in Chart formula. Token Id: 0x%2x",
    "Error reading record",
    "Template file is saved with an invalid Excel version",
    "Too many entries for this kind of record (%d out of a maximum of %d)",
    "A section of the workbook is not loaded",
    "Trying to add more than one CONTINUE record to the same record",
    "String too large",
    "The file has an usupported drawing record",
    "Invalid conditional format record",
    "Sheet name already exist: %s",
    "Duplicated ROW record",
    "Missing ROW Record for row %d",
    "Ivalid arguments to call InsertAndCopyRows",
    "Sheet number \"%d\" invalid. Must be between %d and %d",
    "Number of ROW record is not the same that the cell count",
    "Escher record is not fully loaded",
    "Error loading Escher record",
    "Error loading Escher record. Duplicated BStore",
    "Error loading Escher record. Duplicated Dg",
    "Error loading Escher record. Duplicated Dgg",
    "Error loading Escher record. Duplicated Solver container",
    "Error processing Escher record",
    "Quillon: Logical Error",
    "Can't copy OLE objects embedded on a sheet",
    "Invalid cell error code: \"%s\"",
    "Invalid cell value: \"%s\"",
    "Can't write to file \"%s\". Check it is not in use by another user",
    "Can't find Shared Formula",
    "StrLenLength should be 1 or 2",
    "Invalid String record",
    "This file has a not implemented kind of record: %s",
    "Sheet",
    "Too many manual Page breaks for this sheet",
    "Invalid Row (%d)",
    "Invalid Column (%d)",
    "The index \"%d\" of the property \"%s\" is not in the range %d-%d",
    "File is password protected",
    "Workbook",
    "#NULL!",
    "#DIV/0!",
    "#VALUE!",
    "#REF!",
    "#NAME?",
    "#NUM!",
    "#N/A",
};

// A text argument counts as 0 instead of throwing, so a mismatched argument cannot replace the
// error being reported.
long long AsNumber(const MsgArg& a) {
  if (const long long* n = std::get_if<long long>(&a)) return *n;
  return 0;
}

// A number given to %s prints in decimal: 7 becomes "7".
std::string AsText(const MsgArg& a) {
  if (const std::string* s = std::get_if<std::string>(&a)) return *s;
  return std::to_string(std::get<long long>(a));
}

}  // namespace

// Msg counts from 1 and the array from 0: FileInvalid (1) reads entry 0, ErrNA (55) entry 54. A
// value outside the table gives an empty text, never a null pointer.
const char* MessageText(Msg m) {
  int i = static_cast<int>(m);
  if (i < 1 || i > kMessageCount) return "";
  return kMessages[i - 1];
}

// Argument text is appended to out and never scanned again, so a '%' inside a file or sheet name
// stays as it is. Arguments left over are ignored.
std::string FormatMessage(Msg m, std::initializer_list<MsgArg> args) {
  std::vector<MsgArg> av(args);
  size_t next = 0;
  std::string out;
  const char* p = MessageText(m);
  // Room enough for the longest number: a 64-bit decimal has at most 20 characters with its sign.
  char buf[32];
  while (*p) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    const char* spec = p + 1;
    // A missing argument becomes an empty string: %s then prints nothing, a number format prints
    // 0.
    MsgArg arg = next < av.size() ? av[next] : MsgArg(std::string());
    if (spec[0] == 'd') {
      std::snprintf(buf, sizeof buf, "%lld", AsNumber(arg));
      out += buf;
      p += 2;
    } else if (spec[0] == 'x') {
      std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(AsNumber(arg)));
      out += buf;
      p += 2;
    } else if (spec[0] == '2' && spec[1] == 'x') {
      // Width 2 pads with a space, not a zero: token 5 after "0x" prints as "0x 5".
      std::snprintf(buf, sizeof buf, "%2llx", static_cast<unsigned long long>(AsNumber(arg)));
      out += buf;
      p += 3;
    } else if (spec[0] == 's') {
      out += AsText(arg);
      p += 2;
    } else {
      // An unknown format, or a '%' that ends the text, is copied as a plain character; the
      // continue skips ++next, so no argument is used up.
      out += *p++;
      continue;
    }
    ++next;
  }
  return out;
}

void Raise(Msg m, std::initializer_list<MsgArg> args) { throw EExcelException(m, args); }

void RaiseRecordInvalid(uint16_t id) { throw EExcelException(Msg::RecordInvalid, {static_cast<long long>(id)}); }

}  // namespace gridcore
