// What keeps secrets and web requests out of the logs: the masking of connection-string
// secrets, and the judging of a TCP connection's first bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ports/odbc_worker.h"
#include "storage/pbx_listener.h"

namespace {

TEST(PortGuardTest, EverySpellingOfASecretIsMasked) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"DRIVER=SQLite3;Database=/x.db;UID=u;PWD=OdbcSecA1", "DRIVER=SQLite3;Database=/x.db;UID=u;PWD=***"},
      {"Passwd=s1;uid=u", "Passwd=***;uid=u"},
      {"UID=u;PWD\t=s2", "UID=u;PWD\t=***"},
      {"x=1; pass = s3 ;y=2", "x=1; pass =***;y=2"},
      {"pAsSwOrD\t\t=\ts4", "pAsSwOrD\t\t=***"},
      // Braced values hold ';' and, doubled, '}'; a quoted one holds ';'.
      {"Password={a;b}}c;d};Server=x", "Password=***;Server=x"},
      {"Pwd = {a;b};Server=x", "Pwd =***;Server=x"},
      {"PWD={never closed;Server=x", "PWD=***"},
      {"PWD=\"q;r\";Server=x", "PWD=***;Server=x"},
      {"SSLPassword=k;ProxyPwd=p;ClientSecret=c;AccessToken=t;Port=1",
       "SSLPassword=***;ProxyPwd=***;ClientSecret=***;AccessToken=***;Port=1"},
      // Inside other text: a driver's message, a row of settings.
      {"0x0 HY000 [drv]connect failed for DSN=a;PWD=s5", "0x0 HY000 [drv]connect failed for DSN=a;PWD=***"},
      {"CommPort = ODBC1;CommDTRDSR = DSN=a;pwd=s6;CommBaud = 9600;",
       "CommPort = ODBC1;CommDTRDSR = DSN=a;pwd=***;CommBaud = 9600;"},
      // Single quotes as double quotes; a doubled quote stands for one inside the value.
      {"PASSWORD='SecQa2;SecQb2';UID=u", "PASSWORD=***;UID=u"},
      {"PWD='it''s;x';UID=u", "PWD=***;UID=u"},
      {"PWD=\"a\"\";b\";UID=u", "PWD=***;UID=u"},
      // Names of a key, an authorisation or a credential.
      {"APIKEY=k1;Key=k2; AccessKey = k3 ;SSLKey={k;4};AUTH=a1;Authorization=Bearer a2;Credential=c1;"
       "Credentials='c;2';Port=1",
       "APIKEY=***;Key=***; AccessKey =***;SSLKey=***;AUTH=***;Authorization=***;Credential=***;"
       "Credentials=***;Port=1"},
      // The password of an address with a user, in any value or message; the host stays.
      {"Server=mysql://dbuser:SecUri4@127.0.0.1/db;UID=u", "Server=mysql://dbuser:***@127.0.0.1/db;UID=u"},
      {"connect to postgresql://u:p@ss@db.example:5432/x?sslmode=require failed",
       "connect to postgresql://u:***@db.example:5432/x?sslmode=require failed"},
      {"URL={redis://:a/b@h/0};x=1", "URL={redis://:***@h/0};x=1"},
      {"Host=s3://u:k@h A=http://v:w@h2", "Host=s3://u:***@h A=http://v:***@h2"},
      // Every spelling at once.
      {"DRIVER=SQLite3;Database=/x.db;UID=u;PASSWORD='SecQa2;SecQb2';APIKEY=SecKey8;"
       "Server=mysql://dbuser:SecUri4@127.0.0.1/db;AUTH=SecAuth5;Credential=SecCred6;",
       "DRIVER=SQLite3;Database=/x.db;UID=u;PASSWORD=***;APIKEY=***;Server=mysql://dbuser:***@127.0.0.1/db;"
       "AUTH=***;Credential=***;"},
      // A braced value is one value: a ';', a quote or a blank in it belongs to the password
      // ("}}" is a brace of its own).
      {"Server={mysql://dbu:SecE05a;SecE05b@127.0.0.1/db};UID=u", "Server={mysql://dbu:***@127.0.0.1/db};UID=u"},
      {"Server={postgres://u:SecE09a'SecE09b@h/db}", "Server={postgres://u:***@h/db}"},
      {"Server={redis://u:SecE10a SecE10b@h}", "Server={redis://u:***@h}"},
      {"Server = {x://u:a}}b;c@h:5/db};Port=1", "Server = {x://u:***@h:5/db};Port=1"},
      {"Server=\"pg://u:a b;c@h\";Port=1", "Server=\"pg://u:***@h\";Port=1"},
      // A token as the user of an address; its host, port and path stay.
      {"URL=https://SecE16x@h/", "URL=https://***@h/"},
      {"got https://SecE16y@h:8443/a@b?c=1 back", "got https://***@h:8443/a@b?c=1 back"},
      // Signatures and tokens of a query, alone or inside an address.
      {"SharedAccessSignature=sv=1&sig=SecE17x;Endpoint=h", "SharedAccessSignature=***;Endpoint=h"},
      {"Signal=5;sig=SecE18x;sv=1", "Signal=5;sig=***;sv=1"},
      {"Server={https://h/b?sv=1&sig=SecE19a;SecE19b&se=2};Port=1", "Server={https://h/b?sv=1&sig=***&se=2};Port=1"},
      {"URL=https://h/b?X-Amz-Signature=SecE20x&X-Amz-Security-Token=SecE21x;UID=u",
       "URL=https://h/b?X-Amz-Signature=***;UID=u"},
      // user:password@host without a scheme.
      {"Server=u:SecE26x@127.0.0.1;Port=3306", "Server=u:***@127.0.0.1;Port=3306"},
      {"Server={u:SecE27a;SecE27b@h:1};x=1", "Server={u:***@h:1};x=1"},
      {"0x0 HY000 login u:SecE28x@db.example failed", "0x0 HY000 login u:***@db.example failed"},
      // What holds no secret stays as it is.
      {"Driver={SQLite3};Database=/x.db;Server=mysql://127.0.0.1:3306/db;URL=http://host/a@b;UID=u",
       "Driver={SQLite3};Database=/x.db;Server=mysql://127.0.0.1:3306/db;URL=http://host/a@b;UID=u"},
      {"Server={127.0.0.1:3306};Database={/a b;c.db};Port=3306",
       "Server={127.0.0.1:3306};Database={/a b;c.db};Port=3306"},
      {"Access denied for user 'dbu'@'127.0.0.1' (using password: YES); mail admin@example.com at 10:20",
       "Access denied for user 'dbu'@'127.0.0.1' (using password: YES); mail admin@example.com at 10:20"},
      {"DRIVER={My;Driver};Database=/a=b.db;UID=pass_user", "DRIVER={My;Driver};Database=/a=b.db;UID=pass_user"},
      {"select * from cdr where id > 7 order by id", "select * from cdr where id > 7 order by id"},
      {"", ""},
      {"PWD=", "PWD=***"},
  };
  for (const Case& c : cases) EXPECT_EQ(ports::OdbcConnectionForLog(c.in), c.out) << c.in;
}

TEST(PortGuardTest, AWebRequestLineIsKnownByItsFirstLineInAnyPieces) {
  using L = CPBXListener;
  struct Case {
    std::vector<std::string> pieces;  // as they arrive; each judged with all before it
    int verdict;                      // of the last piece; all before are undecided
  } cases[] = {
      {{"GET / HTTP/1.1\r\nCookie: RODISESSID=x\r\n\r\n"}, L::kStartWebRequest},
      {{"GE", "T /a?b=c HT", "TP/1.1", "\r"}, L::kStartWebRequest},
      {{"POST /x HTTP/1.0\n"}, L::kStartWebRequest},
      {{"get / http/1.1\r\n"}, L::kStartWebRequest},
      {{"PRI * HTTP/2.0\r\n"}, L::kStartWebRequest},
      // A start that could still become a request line after 8 KiB is taken for one.
      {{"GET /" + std::string(8200, 'a')}, L::kStartWebRequest},
      // PBX lines.
      {{"04/03/2024,09:00:05,00:01:35,5,7101,O,02071234567,11,01\r\n"}, L::kStartOther},
      {{"00123 ", "7101", " 02071234567 00:01:35\r\n"}, L::kStartOther},
      {{"A B HTTP/1.1 x\r\n"}, L::kStartOther},
      {{"A B HTTP/x.1\r\n"}, L::kStartOther},
      {{"A  B HTTP/1.1\r\n"}, L::kStartOther},
      {{"\r\nGET / HTTP/1.1\r\n"}, L::kStartOther},
      {{std::string(40, '1') + "|0002|"}, L::kStartOther},
      {{"GET / HTTP/1.1"}, L::kStartUndecided},
  };
  for (const Case& c : cases) {
    std::string held;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      held += c.pieces[i];
      const int verdict = L::JudgeStreamStart(held.data(), held.size());
      EXPECT_EQ(verdict, i + 1 == c.pieces.size() ? c.verdict : L::kStartUndecided) << held;
    }
  }
}

}  // namespace
