// script/hresult.h: the status numbers that cross the script hosts' border.
//
// The hosts keep the automation convention: 0 is success, a negative 32-bit
// value a failure. Script errors carry a status ("scode") in JScript's facility
// 0x800A so that page code testing e.number & 0xFFFF keeps working.
#pragma once

#include <cstdint>

namespace scr {

using HRESULT = int32_t;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006);
constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000E);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802B);
/// A script error was reported to the site (OnScriptError) before the call failed.
constexpr HRESULT SCRIPT_E_REPORTED = static_cast<HRESULT>(0x80020101);

// Status numbers of script errors; the low word is JScript's error number.
constexpr uint32_t kScodeSyntax = 0x800A03EA;          // 1002 Syntax error
constexpr uint32_t kScodeNoSuchMember = 0x800A01B6;    // 438 Object doesn't support this property or method
constexpr uint32_t kScodeBadArgCount = 0x800A01C2;     // 450 Wrong number of arguments or invalid property assignment
constexpr uint32_t kScodeCannotCreate = 0x800A01AD;    // 429 Automation server can't create object
constexpr uint32_t kScodeObjectExpected = 0x800A138F;  // 5007 Object expected
constexpr uint32_t kScodeUndefined = 0x800A1391;       // 5009 'x' is undefined
constexpr uint32_t kScodeUncaught = 0x800A139E;        // 5022 Exception thrown and not caught

}  // namespace scr
