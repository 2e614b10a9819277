// csv.js: PBXs that print one comma-separated line per call:
//
//   date,time,duration,ring,extension,direction,number,account code,trunk
//   04/03/2024,10:00:05,00:01:35,5,201,O,00442071234567,1234,01
//
// date dd/mm/yyyy; time and duration h:mm:ss; ring in seconds; direction "I" for an
// incoming call (the number is then the caller's), anything else outgoing. Lines
// that do not have this shape (headers, totals) are not calls.

function __main(row) {
  return 0;
}

function parse_call(row) {
  var f = splitCsv(GetField(row, F_RAW));
  if (f.length < 9) return false;
  var date = splitDate(f[0]);
  var time = splitClock(f[1]);
  var duration = splitClock(f[2]);
  if (!date || !time || !duration || !isDigits(f[3]) || f[4] == "") return false;

  // One call per field: a list of pairs would cost the script more than the calls.
  SetField(row, F_DDAY, date[0]);
  SetField(row, F_DMONTH, date[1]);
  SetField(row, F_DYEAR, date[2]);
  SetField(row, F_THOUR, time[0]);
  SetField(row, F_TMIN, time[1]);
  SetField(row, F_TSEC, time[2]);
  SetField(row, F_DUHOUR, duration[0]);
  SetField(row, F_DUMIN, duration[1]);
  SetField(row, F_DUSEC, duration[2]);
  SetField(row, F_RING, f[3]);
  SetField(row, F_EXT, f[4]);
  SetField(row, F_INCOMING, f[5].toUpperCase() == "I" ? "TRUE" : "FALSE");
  SetField(row, F_NUMBER, f[6]);
  SetField(row, F_CODE, f[7]);
  SetField(row, F_CO, f[8]);
  return PostRow(row);
}
