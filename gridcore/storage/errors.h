// Engine errors: one base exception carrying the message, the engine's own
// exception and the formula-token exception. Every message comes from the one
// table in errors.cpp; text from files enters only through "%s" arguments.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace gridcore {

// Positions in the message table (1-based, as the table is numbered).
enum class Msg : int {
  FileInvalid = 1,            // The file "%s" is invalid
  CantReadFile,               // Can't read file "%s"
  ReadRecords,                // Error reading Excel records. File invalid
  WriteOutput,                // Error writing output file
  CantOpenStream,             // Can't open Stream "%s"
  RecordInvalid,              // Record with ID 0x%x is invalid
  TokenNotSupported,          // Error reading formula, Token Id: 0x%2x is not supported
  FormulaNotSupported,        // Formula at Row %d, column %d is not supported. Token Id: 0x%2x
  NameToken,                  // Error in Worksheet name: "%s". Token Id: 0x%2x
  CondFmtToken,               // Bad Conditional format. Token Id: 0x%2x
  ChartToken,                 // Error in Chart formula. Token Id: 0x%2x
  ReadRecord,                 // Error reading record
  InvalidVersion,             // Template file is saved with an invalid Excel version
  TooManyEntries,             // Too many entries for this kind of record (%d out of a maximum of %d)
  SectionNotLoaded,           // A section of the workbook is not loaded
  MoreThanOneContinue,        // Trying to add more than one CONTINUE record to the same record
  StringTooLarge,             // String too large
  UnsupportedDrawing,         // The file has an usupported drawing record
  InvalidCondFmt,             // Invalid conditional format record
  SheetNameExists,            // Sheet name already exist: %s
  DuplicatedRow,              // Duplicated ROW record
  MissingRow,                 // Missing ROW Record for row %d
  InsertAndCopyArgs,          // Ivalid arguments to call InsertAndCopyRows
  SheetNumberInvalid,         // Sheet number "%d" invalid. Must be between %d and %d
  RowCountMismatch,           // Number of ROW record is not the same that the cell count
  EscherNotLoaded,            // Escher record is not fully loaded
  EscherLoad,                 // Error loading Escher record
  EscherDupBStore,            // ... Duplicated BStore
  EscherDupDg,                // ... Duplicated Dg
  EscherDupDgg,               // ... Duplicated Dgg
  EscherDupSolver,            // ... Duplicated Solver container
  EscherProcess,              // Error processing Escher record
  LogicalError,               // Quillon: Logical Error
  CantCopyOle,                // Can't copy OLE objects embedded on a sheet
  InvalidErrorCode,           // Invalid cell error code: "%s"
  InvalidCellValue,           // Invalid cell value: "%s"
  CantWriteFile,              // Can't write to file "%s". Check it is not in use by another user
  SharedFormulaMissing,       // Can't find Shared Formula
  StrLenLength,               // StrLenLength should be 1 or 2
  InvalidString,              // Invalid String record
  NotImplementedRecord,       // This file has a not implemented kind of record: %s
  SheetBaseName,              // Sheet
  TooManyPageBreaks,          // Too many manual Page breaks for this sheet
  InvalidRow,                 // Invalid Row (%d)
  InvalidColumn,              // Invalid Column (%d)
  IndexOutOfRange,            // The index "%d" of the property "%s" is not in the range %d-%d
  PasswordProtected,          // File is password protected
  WorkbookStream,             // Workbook
  ErrNull,                    // #NULL!
  ErrDiv0,                    // #DIV/0!
  ErrValue,                   // #VALUE!
  ErrRef,                     // #REF!
  ErrName,                    // #NAME?
  ErrNum,                     // #NUM!
  ErrNA,                      // #N/A
};

inline constexpr int kMessageCount = 55;

// The table's text of a message, unformatted.
const char* MessageText(Msg m);

// One argument of a message: a number for %d/%x/%2x, a text for %s.
using MsgArg = std::variant<long long, std::string>;

// Fills the table's format of m with the arguments in order. Only %d, %x, %2x
// and %s are known; a missing argument prints as nothing.
std::string FormatMessage(Msg m, std::initializer_list<MsgArg> args = {});

// The engine's one base exception: a std::exception whose only state is the message.
class EEngineException : public std::exception {
 public:
  explicit EEngineException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }

 private:
  std::string message_;
};

class EExcelException : public EEngineException {
 public:
  using EEngineException::EEngineException;
  EExcelException(Msg m, std::initializer_list<MsgArg> args = {})
      : EEngineException(FormatMessage(m, args)) {}
};

// A formula token the walk cannot handle; callers re-raise it with the place.
class ETokenException : public EExcelException {
 public:
  explicit ETokenException(int token_id)
      : EExcelException(Msg::TokenNotSupported, {static_cast<long long>(token_id)}),
        token_id_(token_id) {}
  int TokenId() const noexcept { return token_id_; }

 private:
  int token_id_;
};

[[noreturn]] void Raise(Msg m, std::initializer_list<MsgArg> args = {});

// "Record with ID 0x%x is invalid".
[[noreturn]] void RaiseRecordInvalid(uint16_t id);

}  // namespace gridcore
