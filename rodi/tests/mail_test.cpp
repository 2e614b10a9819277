// Tests of the mail object: its argument vector and messages against a stand-in
// mailer, and real sends through the mailer to an SMTP and POP3 server on loopback
// (rodi/tests/mail_sink.py, run by Debian's python3 with python3-aiosmtpd).
#include <gtest/gtest.h>
#include <platform/profile.h>
#include <platform/process.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "mail/blat.h"
#include "script/script_host.h"
#include "som/progid/script_objects.h"
#include "som/progid/server_obj.h"
#include "som/progid/simple_mail.h"

using namespace scr;
namespace fs = std::filesystem;

namespace {

// Gives "" for a file that is missing as well as for an empty one. The callers count on it:
// without a ports file both ports stay 0, and without an events.log there are no event lines.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path MakeTempDir() {
  // A writable array, because mkdtemp puts the name it made over the X characters. An empty path
  // tells the caller that no folder was made.
  char pattern[] = "/tmp/rodi_mail_XXXXXX";
  return mkdtemp(pattern) ? fs::path(pattern) : fs::path();
}

// The profile of each test: a file of its own with the given Mail settings.
void SetMailProfile(const fs::path& dir, const std::map<std::string, std::string>& mail) {
  fs::path ini = dir / "rodi.ini";
  // Several tests call this once per case with the same folder. Without the removal, a setting
  // such as UsePOP from one case would still be there in the next.
  fs::remove(ini);
  platform::SetProfilePath(ini.string());
  for (const auto& [key, value] : mail) platform::WriteProfileString("Mail", key.c_str(), value.c_str());
}

// Turns the outcome of a send into text that can be compared: "" when Send returned, else the
// exception's message. Exceptions of another type pass through and fail the test.
std::string SendError(CSimpleMail& mail, const std::string& subject, const std::string& body) {
  try {
    mail.Send(subject, body);
    return "";
  } catch (const CDispException& e) {
    return e.Message();
  }
}

// ---- The object against a stand-in mailer -------------------------------------------

class MailObjectTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    SetMailProfile(dir_, {});
    // The mailer belongs to the class, not to one object, so it serves the mails that each test
    // makes later. It copies the arguments into strings, which keeps them comparable after Send
    // has returned, and its result plays the mailer's exit code.
    CSimpleMail::SetMailer([this](int argc, char** argv) {
      ++calls_;
      args_.assign(argv, argv + argc);
      return result_;
    });
  }
  void TearDown() override {
    CSimpleMail::SetMailer(nullptr);
    fs::remove_all(dir_);
  }
  // A mail with everything Send insists on: server, sender and recipient. Each case then changes
  // or takes away just what it is about.
  CRef<CSimpleMail> Ready() {
    auto mail = MakeRef<CSimpleMail>();
    mail->Connect("smtp.corp.example");
    mail->SetFrom("Reports", "reports@corp.example");
    mail->SetTo("Boss", "boss@corp.example");
    return mail;
  }

  fs::path dir_;
  int calls_ = 0;
  int result_ = 0;
  std::vector<std::string> args_;
};

TEST_F(MailObjectTest, ArgumentVector) {
  using Args = std::vector<std::string>;
  // The part that is the same in every case. It ends with -to, so each case's own list starts with
  // the value of that option, the recipients.
  const Args head = {"DVN_executable", "-", "-body", "Body text", "-to"};
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::function<void(CSimpleMail&)> fill;
    Args want;  // after the head
  } cases[] = {
      {"single recipient", {}, [](CSimpleMail&) {},
       {"Boss <boss@corp.example>", "-server", "smtp.corp.example", "-f", "reports@corp.example", "-subject",
        "Subject"}},
      {"the list wins over SetTo",
       {},
       [](CSimpleMail& m) {
         // Ready() has already called SetTo for Boss, yet only A and B are expected: one entry in
         // the list is enough to put the SetTo address aside.
         m.AddRecipient("A", "a@corp.example");
         m.AddRecipient("B", "b@corp.example");
       },
       {"A <a@corp.example>,B <b@corp.example>", "-server", "smtp.corp.example", "-f", "reports@corp.example",
        "-subject", "Subject"}},
      {"attachments joined, slashes turned",
       {},
       [](CSimpleMail& m) {
         // Both kinds of path come out with backslashes only, so "C:\x/b.xls" becomes
         // "C:\x\b.xls". The two are then joined with a comma into one value of -attach.
         m.AddAttachement("/var/reports/a.pdf");
         m.AddAttachement("C:\\x/b.xls");
       },
       {"Boss <boss@corp.example>", "-server", "smtp.corp.example", "-f", "reports@corp.example", "-subject",
        "Subject", "-attach", "\\var\\reports\\a.pdf,C:\\x\\b.xls"}},
      {"options in order",
       {{"LogLevel", "2"}, {"UseSMTPAuth", "1"}, {"UsePOP", "1"}, {"POP3Server", "pop.corp.example"},
        {"POP3User", "pu"}, {"POP3Passw", "pp"}},
       [](CSimpleMail& m) {
         // The expected order is fixed and does not follow the calls or the settings: attachments,
         // log level, body format, SMTP login, POP3 login. UseSMTPAuth without a user or password
         // still yields -u and -pw, each with an empty value. The format is matched in any of the
         // spellings "HTML" and "Html" used in these tests.
         m.SetBodyFormat("HTML");
         m.AddAttachement("r.pdf");
       },
       {"Boss <boss@corp.example>", "-server", "smtp.corp.example", "-f", "reports@corp.example", "-subject",
        "Subject", "-attach", "r.pdf", "-superdebugT", "-html", "-u", "", "-pw", "", "-serverPOP3",
        "pop.corp.example", "-pu", "pu", "-ppw", "pp"}},
      {"debug and authentication",
       {{"LogLevel", "1"}, {"UseSMTPAuth", "1"}, {"SMTPAuthUser", "user"}, {"SMTPAuthPassw", "pw"}},
       [](CSimpleMail& m) { m.SetBodyFormat("text"); },
       {"Boss <boss@corp.example>", "-server", "smtp.corp.example", "-f", "reports@corp.example", "-subject",
        "Subject", "-debug", "-u", "user", "-pw", "pw"}},
  };
  for (auto& c : cases) {
    // Written before the mail object is made, so the case's settings are in place for everything
    // the object does.
    SetMailProfile(dir_, c.settings);
    auto mail = Ready();
    c.fill(*mail);
    EXPECT_EQ(SendError(*mail, "Subject", "Body text"), "") << c.name;
    Args want = head;
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(args_, want) << c.name;
  }
}

TEST_F(MailObjectTest, Failures) {
  // The sender is checked before the recipients: after a bare Reset both are empty and the error
  // names From. That is why the "no recipient" case sets a sender again after its Reset; otherwise
  // it would meet the other error.
  struct Case {
    const char* name;
    std::function<void(CSimpleMail&)> fill;
    int mailerResult;
    const char* error;
    // Whether the mailer is reached at all. Missing data must be reported before any call, while a
    // failing mailer has been called exactly once.
    bool calls;
  } cases[] = {
      {"no sender", [](CSimpleMail& m) { m.SetFrom("Me", ""); }, 0, "From field missed or incorrect", false},
      {"no recipient", [](CSimpleMail& m) { m.SetTo("", ""), m.Reset(), m.SetFrom("", "me@x"); }, 0,
       "To field missed or incorrect", false},
      {"reset empties sender and recipients", [](CSimpleMail& m) { m.Reset(); }, 0, "From field missed or incorrect",
       false},
      {"mailer failure", [](CSimpleMail&) {}, 4, "SMTP error code 4", true},
      {"reset keeps the server", [](CSimpleMail& m) { m.Reset(), m.SetFrom("", "a@x"), m.SetTo("", "b@x"); }, 0, "",
       true},
  };
  for (const auto& c : cases) {
    // The fixture lives for the whole loop, so the count and the result of the case before have to
    // be replaced here.
    calls_ = 0;
    result_ = c.mailerResult;
    auto mail = Ready();
    c.fill(*mail);
    EXPECT_EQ(SendError(*mail, "S", "B"), c.error) << c.name;
    EXPECT_EQ(calls_, c.calls ? 1 : 0) << c.name;
  }

  calls_ = 0;
  // Not from Ready(), which connects. Sender and recipient are filled in so that the missing
  // server is the only thing left for Send to object to.
  auto noServer = MakeRef<CSimpleMail>();
  noServer->SetFrom("", "a@x");
  noServer->SetTo("", "b@x");
  EXPECT_EQ(SendError(*noServer, "S", "B"), "SMTP server missed or incorrect");
  try {
    // An empty address is refused by Connect itself, with a text of its own, and not first at the
    // send.
    noServer->Connect("");
    ADD_FAILURE() << "no exception";
  } catch (const CDispException& e) {
    EXPECT_STREQ(e.what(), "Illegal or empty SMTP server address");
  }
  EXPECT_EQ(calls_, 0);
}

// What the mailer prints reaches the object that sends on the printing thread, and
// the log keeps it when the send fails.
TEST(MailLogTest, PrintedTextGoesToTheSendingObject) {
  fs::path dir = MakeTempDir();
  SetMailProfile(dir, {});
  // The missing attachment ends each send with code 2. An unreachable server would give 4, as the
  // "nobody listening" case further down shows, so no server is needed here. Twenty rounds in two
  // threads give the two outputs many chances to get mixed up.
  auto run = [](const std::string& tag, std::string* log, int* failures) {
    for (int i = 0; i < 20; ++i) {
      auto mail = MakeRef<CSimpleMail>();
      mail->Connect("127.0.0.1");
      mail->SetFrom("", "a@x");
      mail->SetTo("", "b@x");
      mail->AddAttachement("/nonexistent/" + tag + ".pdf");
      if (SendError(*mail, "S", "B") == "SMTP error code 2") ++*failures;
      *log += mail->GetLog();
    }
  };
  // Each thread writes to a log and a counter of its own, and they are read only after both joins,
  // so no lock is needed.
  std::string logA, logB;
  int failA = 0, failB = 0;
  std::thread a(run, "alpha", &logA, &failA);
  std::thread b(run, "beta", &logB, &failB);
  a.join();
  b.join();
  EXPECT_EQ(failA, 20);
  EXPECT_EQ(failB, 20);
  // The path is printed with backslashes, as the object passed it on. Finding it also proves that
  // the log is filled, without which the two searches for the other thread's tag would pass on
  // empty text.
  EXPECT_NE(logA.find("Attachment not found or not readable: \\nonexistent\\alpha.pdf"), std::string::npos) << logA;
  EXPECT_EQ(logA.find("beta"), std::string::npos);
  EXPECT_EQ(logB.find("alpha"), std::string::npos);
  fs::remove_all(dir);
}

TEST(BlatTest, ArgumentErrors) {
  // These call the mailer directly; the first argument stands for the program name and the second
  // for the message source. The cases with -nosuch and -port 0 also lack a sender, yet the bad
  // option is what gets reported. A recipient list of blanks and a comma counts as empty.
  struct Case {
    std::vector<std::string> args;
    int result;
    const char* printed;
  } cases[] = {
      {{"x", "-", "-to", "b@x", "-server", "h"}, kBlatBadArguments, "No sender"},
      {{"x", "-", "-f", "a@x", "-server", "h"}, kBlatBadArguments, "No recipients"},
      {{"x", "-", "-f", "a@x", "-to", " , ", "-server", "h"}, kBlatBadArguments, "No recipients"},
      {{"x", "-", "-f", "a@x", "-to", "b@x"}, kBlatBadArguments, "No SMTP server"},
      {{"x", "-", "-f", "a@x", "-to", "b@x", "-server"}, kBlatBadArguments, "Option -server needs a value."},
      {{"x", "-", "-nosuch"}, kBlatBadArguments, "Unknown option: -nosuch"},
      {{"x", "-", "-port", "0"}, kBlatBadArguments, "Option -port needs a port number."},
      {{"x", "/nonexistent/body.txt", "-f", "a@x", "-to", "b@x", "-server", "h"}, kBlatFileError,
       "Unable to read the message file"},
  };
  // Static, so that the print function below can reach it without capturing anything.
  static std::string printed;
  SetPrintFunc([](const char* text) { printed += text; });
  for (auto& c : cases) {
    printed.clear();
    std::vector<char*> argv;
    // The pointers lead into the strings of the case itself, which stay unchanged until the call
    // is over. The loop takes the cases by non-const reference because data() has to give a
    // writable char*.
    for (auto& a : c.args) argv.push_back(a.data());
    EXPECT_EQ(Blat(static_cast<int>(argv.size()), argv.data()), c.result) << c.printed;
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
  }
  SetPrintFunc(nullptr);
}

// ---- Real sends ------------------------------------------------------------------------

class MailServerTest : public ::testing::Test {
protected:
  // One server process serves all tests of the suite, so its mails and events pile up from test to
  // test. SetUp therefore notes how many there are, and the tests look only at what came after.
  static void SetUpTestSuite() {
    dir_ = new fs::path(MakeTempDir());
    fs::create_directories(*dir_ / "sink");
    // The last two arguments are the logins the server accepts, first for SMTP, then for POP3. The
    // tests below use the same pairs in their settings.
    pid_ = platform::StartProcess({"/usr/bin/python3", MAIL_SINK_PY, (*dir_ / "sink").string(), "mailer:secret",
                         "popuser:poppass"});
    // Waits for the server to listen: a readiness wait, not a measurement.
    for (int i = 0; i < 600 && pid_ > 0 && !fs::exists(*dir_ / "sink/ports"); ++i) {
      // Setting pid_ to -1 ends the wait early, where it could otherwise last 600 times 100 ms, a
      // minute. It also keeps the teardown from signalling a process that has already been
      // collected.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;  // it could not start
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The SMTP port comes first in the file. If the file never appeared, nothing is read, the port
    // stays 0 and the assertion in SetUp stops each test.
    std::istringstream(ReadAll(*dir_ / "sink/ports")) >> smtpPort_ >> pop3Port_;
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // The server is waited for before its folder is deleted, so it cannot write there during the
      // removal.
      platform::WaitProcess(pid_);
    }
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    ASSERT_GT(smtpPort_, 0) << "the mail server did not start (python3-aiosmtpd missing?)";
    RegisterScriptObjects();
    CSimpleMail::SetMailer(nullptr);
    mailsBefore_ = MailCount();
    eventsBefore_ = Events().size();
  }

  static fs::path Sink(const std::string& name) { return *dir_ / "sink" / name; }
  // Counts up from mail1.txt to the first number that is missing. The next mail to arrive
  // therefore has the number MailCount() + 1.
  static size_t MailCount() {
    size_t n = 0;
    while (fs::exists(Sink("mail" + std::to_string(n + 1) + ".txt"))) ++n;
    return n;
  }
  static std::vector<std::string> Events() {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(Sink("events.log")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> NewEvents() const {
    auto all = Events();
    // Relies on the event log only growing: the lines up to eventsBefore_ belong to earlier tests
    // and are skipped.
    return std::vector<std::string>(all.begin() + static_cast<long>(eventsBefore_), all.end());
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(smtpPort_); }

  // Runs script code in a stand-alone host, as the scheduler runs its tasks; the
  // function's result as text, or "E:<description>" when it threw.
  std::string RunScript(const std::string& body) {
    auto host = MakeRef<CBasicScriptHost>(MakeServerObj);
    // Failures of the host come back in angle brackets, so they can't be taken for a script's own
    // result or for an "E:" text.
    if (!host->Init() || !host->Connect()) return "<init: " + host->GetErrorText() + ">";
    // The object is created outside the try so that the catch block can still ask it for its
    // session log. The body is pasted in as it stands and has to return its own result.
    std::string code = "function __t() { var m = Server.CreateObject('DVN.SimpleMail'); try {\n" + body +
                       "\n} catch (e) { return 'E:' + e.description + '\\n' + m.GetSessionLog(); } }";
    if (!host->RunScriptText(code)) return "<parse: " + host->GetErrorText() + ">";
    Variant result;
    if (FAILED(host->CallFunction("__t", {}, &result))) return "<failed: " + host->GetErrorText() + ">";
    return result.ToString();
  }

  static inline fs::path* dir_ = nullptr;
  static inline pid_t pid_ = -1;
  static inline int smtpPort_ = 0;
  static inline int pop3Port_ = 0;
  size_t mailsBefore_ = 0;
  size_t eventsBefore_ = 0;
};

TEST_F(MailServerTest, MailWithAttachmentAfterPop3Login) {
  SetMailProfile(*dir_, {{"LogLevel", "1"},
                         {"UseSMTPAuth", "1"},
                         {"SMTPAuthUser", "mailer"},
                         {"SMTPAuthPassw", "secret"},
                         {"UsePOP", "1"},
                         {"POP3Server", "127.0.0.1:" + std::to_string(pop3Port_)},
                         {"POP3User", "popuser"},
                         {"POP3Passw", "poppass"}});
  std::string attachment;
  // As 7 and 256 have no common factor, the values run through all 256 bytes before they repeat:
  // 0, 7, 14 and so on, with 3 at i = 37. Zero bytes and line ends are among them, so a transfer
  // that treats the file as text would show.
  for (int i = 0; i < 5000; ++i) attachment += static_cast<char>(i * 7 % 256);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script attaches it. The space in the name must survive the trip too.
  std::ofstream(*dir_ / "report 1.pdf", std::ios::binary) << attachment;

  // Nobody is set with SetTo and must not appear among the recipients, since the list wins. The
  // comma in "Ops, Team" has to be quoted in the header, or it would split the name in two. The
  // script escape for the u with two dots must arrive as the UTF-8 bytes c3 bc.
  std::string log = RunScript("m.Connect('" + Server() +
                              "');\n"
                              "m.SetFrom('Reports', 'reports@rodi.example');\n"
                              "m.SetTo('Nobody', 'nobody@corp.example');\n"
                              "m.AddRecipient('Boss', 'boss@corp.example');\n"
                              "m.AddRecipient('Ops, Team', 'ops@corp.example');\n"
                              "m.AddAttachement('" + (*dir_ / "report 1.pdf").string() +
                              "');\n"
                              "m.Send('Daily report \\u00fc', 'Hello,\\nsee the report.\\n');\n"
                              "return m.GetSessionLog();");
  ASSERT_EQ(MailCount(), mailsBefore_ + 1) << log;
  const std::string n = "mail" + std::to_string(mailsBefore_ + 1);
  EXPECT_EQ(ReadAll(Sink(n + ".txt")),
            "mail_from=reports@rodi.example\n"
            "rcpt=boss@corp.example\n"
            "rcpt=ops@corp.example\n"
            "header_from=reports@rodi.example\n"
            "header_to=Boss <boss@corp.example>, \"Ops, Team\" <ops@corp.example>\n"
            "header_subject=Daily report \xc3\xbc\n"
            "has_date=True\n"
            "body_type=text/plain\n"
            "attachment=report 1.pdf\n");
  // Line ends travel as CR LF.
  EXPECT_EQ(ReadAll(Sink(n + ".body")), "Hello,\r\nsee the report.\r\n");
  EXPECT_EQ(ReadAll(Sink(n + ".att.report 1.pdf")), attachment);
  // The order matters as much as the lines: the POP3 login comes first, then the SMTP login, then
  // the mail.
  EXPECT_EQ(NewEvents(), (std::vector<std::string>{"pop3 popuser", "auth mailer", "smtp reports@rodi.example"}));

  // The debug dialogue reached the object's log, credentials masked.
  EXPECT_NE(log.find("> MAIL FROM:<reports@rodi.example>"), std::string::npos) << log;
  EXPECT_NE(log.find("> PASS ****"), std::string::npos) << log;
  EXPECT_NE(log.find("Mail sent."), std::string::npos) << log;
  for (const char* secret : {"poppass", "c2VjcmV0", "AG5hqUaontUpRUUyZDP=", "bWMqtKSxMD9vqKfmaoXrVGKbZTY="})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

TEST_F(MailServerTest, HtmlBody) {
  SetMailProfile(*dir_, {});
  std::string result = RunScript("m.Connect('" + Server() +
                                 "'); m.SetFrom('', 'web@rodi.example'); m.SetTo('', 'boss@corp.example');"
                                 " m.SetBodyFormat('Html'); m.Send('Report', '<p>Calls: 12</p>'); return 'sent';");
  // On an exception the result is the error with the session log after it, so a failure here
  // prints the whole dialogue.
  ASSERT_EQ(result, "sent");
  const std::string n = "mail" + std::to_string(mailsBefore_ + 1);
  std::string summary = ReadAll(Sink(n + ".txt"));
  EXPECT_NE(summary.find("body_type=text/html\n"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("attachment="), std::string::npos) << summary;
  // The text has no line end of its own, and none may be added on the way.
  EXPECT_EQ(ReadAll(Sink(n + ".body")), "<p>Calls: 12</p>");
}

// The code tells which dialogue failed: 3 for POP3, 4 for SMTP, where a refused recipient, a
// refused login and a failed connection all share the 4.
TEST_F(MailServerTest, Failures) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::string server;
    std::string to;
    const char* error;
    const char* logged;
  } cases[] = {
      {"refused recipient", {}, Server(), "x@reject.example", "SMTP error code 4", "550"},
      {"wrong SMTP password",
       {{"UseSMTPAuth", "1"}, {"SMTPAuthUser", "mailer"}, {"SMTPAuthPassw", "wrong"}},
       Server(),
       "boss@corp.example",
       "SMTP error code 4",
       "SMTP error"},
      {"wrong POP3 password",
       {{"UsePOP", "1"}, {"POP3Server", "127.0.0.1:" + std::to_string(pop3Port_)}, {"POP3User", "popuser"},
        {"POP3Passw", "wrong"}},
       Server(),
       "boss@corp.example",
       "SMTP error code 3",
       "POP3 error"},
      {"nobody listening", {}, "127.0.0.1:1", "boss@corp.example", "SMTP error code 4", "SMTP error"},
  };
  for (const auto& c : cases) {
    SetMailProfile(*dir_, c.settings);
    std::string result = RunScript("m.Connect('" + c.server + "'); m.SetFrom('', 'a@rodi.example'); m.SetTo('', '" +
                                   c.to + "'); m.Send('S', 'B'); return 'sent';");
    // With position 0, rfind tests for a prefix. The line end belongs to it because the script
    // puts the session log on the next line, so a longer code such as 40 would not match.
    EXPECT_EQ(result.rfind(std::string("E:") + c.error + "\n", 0), 0u) << c.name << ": " << result;
    EXPECT_NE(result.find(c.logged), std::string::npos) << c.name << ": " << result;
  }
  EXPECT_EQ(MailCount(), mailsBefore_);
  // A failed attempt may leave other events, but a line starting with "smtp " stands for a mail
  // that was taken, and no case may produce one.
  for (const auto& e : NewEvents()) EXPECT_EQ(e.rfind("smtp ", 0), std::string::npos) << e;
}

}  // namespace
