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

  setFields(row, [
    [F_DDAY, date[0]], [F_DMONTH, date[1]], [F_DYEAR, date[2]],
    [F_THOUR, time[0]], [F_TMIN, time[1]], [F_TSEC, time[2]],
    [F_DUHOUR, duration[0]], [F_DUMIN, duration[1]], [F_DUSEC, duration[2]],
    [F_RING, f[3]], [F_EXT, f[4]],
    [F_INCOMING, f[5].toUpperCase() == "I" ? "TRUE" : "FALSE"],
    [F_NUMBER, f[6]], [F_CODE, f[7]], [F_CO, f[8]]
  ]);
  return PostRow(row);
}
