// som/progid/simple_mail.h: CSimpleMail, the mail object scripts create as
// "DVN.SimpleMail". Scripts fill in server, sender, recipients, subject, body and
// attachments and call Send, which hands the mailer (mail/blat.h) an argument
// vector and collects what the mailer prints into the object's log.
//
// Members: Connect(server), SetFrom(name, address), SetTo(name, address),
//   AddRecipient(name, address), AddAttachement(path), SetBodyFormat(format),
//   Send(subject, body), Reset(), GetLastCommandResponse(), GetSessionLog(),
//   GetNetworkLog() (the last three all give the log).
// Failures are automation exceptions with the texts below; the log keeps what the
// mailer printed also when a send failed.
//
// Mail settings come from profile section Mail at each Send: LogLevel (1 "-debug",
// 2 "-superdebugT"), UseSMTPAuth with SMTPAuthUser and SMTPAuthPassw, UsePOP with
// POP3Server, POP3User and POP3Passw.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "script/dispatch.h"

class CSimpleMail : public scr::CDispObject {
  SCR_DECLARE_DISPATCH()
public:
  static constexpr char kMsgBadServer[] = "Illegal or empty SMTP server address";
  static constexpr char kMsgNoFrom[] = "From field missed or incorrect";
  static constexpr char kMsgNoTo[] = "To field missed or incorrect";
  static constexpr char kMsgNoServer[] = "SMTP server missed or incorrect";
  static constexpr char kMsgSmtpError[] = "SMTP error code %d";

  /// The mailer Send calls: Blat unless a test sets another. Process-wide.
  using Mailer = std::function<int(int argc, char** argv)>;
  static void SetMailer(Mailer mailer);

  CSimpleMail();

  void Connect(const std::string& server);
  void SetFrom(const std::string& name, const std::string& address);
  void SetTo(const std::string& name, const std::string& address);
  void AddRecipient(const std::string& name, const std::string& address);
  void AddAttachement(const std::string& path);
  void SetBodyFormat(const std::string& format);
  void Send(const std::string& subject, const std::string& body);
  void Reset();
  const std::string& GetLog() const { return log_; }

  /// The mailer's argument vector for the current state and the profile's Mail
  /// settings. Throws CDispException as Send does before it calls the mailer.
  std::vector<std::string> BuildArguments() const;

protected:
  ~CSimpleMail() override;

private:
  static void OnPrint(const char* text);

  std::string server_;
  std::string from_;
  std::string to_;
  std::vector<std::string> recipients_;
  std::vector<std::string> attachments_;
  std::string body_;
  std::string subject_;
  std::string bodyFormat_;
  std::string log_;
};
