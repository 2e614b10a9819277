// global.js: what the pages of this web root share. Every connection runs it once,
// before its page's first block.

// The cookie that carries the session id from one request to the next.
var SESSION_COOKIE = "RODISESSID";
// Calls shown on one page of the call list.
var PAGE_SIZE = 20;

// Text made safe for HTML content and attribute values.
function HtmlEncode(value) {
  return HtmlText(String(value == null ? "" : value));
}

// Text made safe for a query-string value.
function UrlEncode(value) {
  return encodeURIComponent(String(value == null ? "" : value));
}

// The value of one cookie of the request; "" when it was not sent.
function GetCookieValue(name) {
  var parts = String(Request.Cookie).split(";");
  for (var i = 0; i < parts.length; i++) {
    var part = parts[i].replace(/^\s+/, "");
    var eq = part.indexOf("=");
    if (eq > 0 && part.substring(0, eq) == name) return part.substring(eq + 1);
  }
  return "";
}

// True when the request carries the id of a live session; Session then holds it. A
// check that fails (the database cannot answer) is no login: Session then stays "Not
// logged in", and LOGIN_CHECK_FAILED says why.
var LOGIN_CHECK_FAILED = false;
function CheckLogin() {
  var id = GetCookieValue(SESSION_COOKIE);
  if (id == "") return false;
  try {
    return Session.Check(id) && Session.IsLogged;
  } catch (e) {
    LOGIN_CHECK_FAILED = true;
    return false;
  }
}

// The gate of every page that shows data: a visitor whose login is not checked, for
// whatever reason, is sent to the login form. The redirect ends the page's script there
// and then: nothing after the call runs, not even its later blocks.
function RequireLogin() {
  if (CheckLogin()) return true;
  Response.Redirect("index.html");
  return false;
}

// The extensions that a login restricted to some (privilege 1) sees, as an SQL list
// "('101','102')"; null for a login that sees every one. They are those of the users of
// its granted departments and its granted users. An empty or blank extension grants
// nothing: every call of every user without one is stored under '', so those calls are
// seen with full rights only. A visitor who is not logged in, and a grant that cannot be
// read, see nothing.
var SEES_NOTHING = "(select null where 0)";
function SeenExtensionsSql() {
  if (!Session.IsLogged) return SEES_NOTHING;
  if (Session.PrivCode != 1) return null;
  var login = /^-?\d{1,15}$/.test(String(Session.LoginID)) ? String(Session.LoginID) : "-1", quoted = [];
  if (!SQLCompile("select quote(u.Ext) from acl a join users u on (a.objID=u.DeptID) where a.objCode=1 and " +
      "a.loginID=" + login + " and trim(u.Ext)<>'' union select quote(u.Ext) from acl a join users u on " +
      "(a.objID=u.ID) where a.objCode=2 and a.loginID=" + login + " and trim(u.Ext)<>''")) return SEES_NOTHING;
  // A walk that stops on an error has read part of the grant: less, never more.
  while (SQLNext()) quoted.push(SQLValue(0));
  SQLDone();
  return quoted.length ? "(" + quoted.join(",") + ")" : SEES_NOTHING;
}

// "YYYY-MM-DD" as seconds since 1970 of that day's start, days added; null for anything
// else. Call times are stored as the PBX's clock reckoned as UTC, so a day of the PBX
// starts at its UTC midnight, whatever the server's zone.
function ParseDate(text, addDays) {
  var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text));
  if (!m) return null;
  var ms = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + (addDays || 0));
  return isNaN(ms) ? null : Math.floor(ms / 1000);
}

// Number(value); the engine reads decimal texts slowly, the native helper reads the
// plain ones a database gives.
function ToNumber(value) {
  var n = DecimalNumber(value);
  return n != null ? n : Number(value);
}

function Pad2(n) {
  return n < 10 ? "0" + n : String(n);
}

// A stored call time (seconds since 1970) as "YYYY-MM-DD hh:mm:ss", the PBX's clock as
// the reports print it; "" for what is no date.
function FormatDateTime(seconds) {
  // The native helper reads numbers and plain decimal texts; null asks for Number().
  var text = UtcDateTimeText(seconds);
  return text != null ? text : UtcDateTimeText(Number(seconds));
}

// Seconds as "h:mm:ss".
function FormatDuration(seconds) {
  var text = DurationText(seconds);
  return text != null ? text : DurationText(Number(seconds));
}
