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

// A line of the usual shape, every field plain, is taken apart by one expression:
// splitting, trimming and checking it part by part gives the same texts at nearly
// twice the cost. Any other line goes the long way.
var PLAIN = "[\\x21\\x23-\\x2b\\x2d-\\x7e]";  // printable ASCII but blank, double quote, comma
var PLAIN_CALL = new RegExp(
    "^([0-9]+)/([0-9]+)/([0-9]+)," +               // date
    "(?:([0-9]+):)?([0-9]+):([0-9]+)," +           // time
    "(?:([0-9]+):)?([0-9]+):([0-9]+)," +           // duration
    "([0-9]+),(" + PLAIN + "+),(" + PLAIN + "*)," +  // ring, extension, direction
    "(" + PLAIN + "*),(" + PLAIN + "*),(" + PLAIN + "*)(?:,|$)");  // number, code, trunk

// The call's texts from index 1 on, as in a match of the expression: day, month, year,
// hour, minute, second, the duration's hours, minutes and seconds, ring, extension,
// direction, number, account code and trunk; null when the line is no call.
function callTexts(line) {
  var m = PLAIN_CALL.exec(line);
  if (m) {
    if (!m[4]) m[4] = "0";
    if (!m[7]) m[7] = "0";
    return m;
  }
  var f = splitCsv(line);
  if (f.length < 9) return null;
  var date = splitDate(f[0]);
  var time = splitClock(f[1]);
  var duration = splitClock(f[2]);
  if (!date || !time || !duration || !isDigits(f[3]) || f[4] == "") return null;
  return [line].concat(date, time, duration, f.slice(3, 9));
}

function parse_call(row) {
  var t = callTexts(GetField(row, F_RAW));
  if (!t) return false;
  // One call per field: a list of [field, text] pairs made for every line costs more.
  SetField(row, F_DDAY, t[1]);
  SetField(row, F_DMONTH, t[2]);
  SetField(row, F_DYEAR, t[3]);
  SetField(row, F_THOUR, t[4]);
  SetField(row, F_TMIN, t[5]);
  SetField(row, F_TSEC, t[6]);
  SetField(row, F_DUHOUR, t[7]);
  SetField(row, F_DUMIN, t[8]);
  SetField(row, F_DUSEC, t[9]);
  SetField(row, F_RING, t[10]);
  SetField(row, F_EXT, t[11]);
  SetField(row, F_INCOMING, t[12].toUpperCase() == "I" ? "TRUE" : "FALSE");
  SetField(row, F_NUMBER, t[13]);
  SetField(row, F_CODE, t[14]);
  SetField(row, F_CO, t[15]);
  return PostRow(row);
}
