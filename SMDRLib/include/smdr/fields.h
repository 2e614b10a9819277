// smdr/fields.h: the numbers of the call row's fields.
//
// These numbers are how drivers, scripts and the call storage address a row; they
// cannot change without breaking every driver script.
#pragma once

namespace smdr {

inline constexpr int kRowFields = 76;

namespace fld {
inline constexpr int UserID = 0;
inline constexpr int UserName = 1;
inline constexpr int Ext = 2;
inline constexpr int UserDeptID = 3;
inline constexpr int USER_ACCCODE = 4;
inline constexpr int UserDeptName = 5;
inline constexpr int OperID = 6;
inline constexpr int OperName = 7;
inline constexpr int OperType = 8;
inline constexpr int OperTypeName = 9;
inline constexpr int OperCode = 10;
inline constexpr int CountID = 11;
inline constexpr int CountCode = 12;
inline constexpr int CountName = 13;
inline constexpr int CityID = 14;
inline constexpr int CityCode = 15;
inline constexpr int CityName = 16;
inline constexpr int DDay = 17;
inline constexpr int DMonth = 18;
inline constexpr int DYear = 19;
inline constexpr int THour = 20;
inline constexpr int TMin = 21;
inline constexpr int TPart = 22;
inline constexpr int DuHour = 23;
inline constexpr int DuMin = 24;
inline constexpr int DuSec = 25;
inline constexpr int Number = 26;
inline constexpr int grand = 27;
inline constexpr int Code = 28;
inline constexpr int CO = 29;
inline constexpr int PostMode = 30;
inline constexpr int RawData = 31;
inline constexpr int CreationTime = 32;
inline constexpr int PABXTime = 33;
inline constexpr int CallDur = 34;
inline constexpr int CreationDate = 35;
inline constexpr int IsIncoming = 36;
inline constexpr int Ring = 37;
inline constexpr int TSec = 38;
inline constexpr int PBXID = 39;
inline constexpr int PBXIndex = 40;
inline constexpr int DriverName = 41;
inline constexpr int CommPort = 42;
inline constexpr int DurationCorrection = 44;
inline constexpr int CallsSQL = 45;
inline constexpr int DuTenths = 47;
inline constexpr int WDAY = 48;
inline constexpr int PBX_TIME = 49;
inline constexpr int ISHOLIDAY = 50;
inline constexpr int CALL_TYPE = 51;
inline constexpr int RAW_ID = 52;
inline constexpr int ID = 53;
inline constexpr int REGION_ID = 54;
inline constexpr int REGION_PATH = 55;
inline constexpr int PROP1 = 56;
inline constexpr int PROP2 = 57;
inline constexpr int PROP6 = 61;
inline constexpr int AcceptedPath = 62;
inline constexpr int COMMENTS = 63;
inline constexpr int RING_DATETIME = 64;
inline constexpr int AccessCode = 65;
inline constexpr int RateCode = 66;
inline constexpr int RegionPrefix = 67;
inline constexpr int RegionNodeID = 68;
inline constexpr int PrependPrefix = 69;
inline constexpr int Calls3SQL = 70;
inline constexpr int PARENT_CALLID = 71;
inline constexpr int CALL_PATH = 72;
inline constexpr int ROOT_CALLID = 73;
inline constexpr int ROOT_CALLTYPE = 74;
inline constexpr int PBX_DATE = 75;
}  // namespace fld

}  // namespace smdr
