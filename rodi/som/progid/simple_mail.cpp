// som/progid/simple_mail.cpp: the mail object, its argument vector and the routing
// of the mailer's printed text to the object that sends on the printing thread.
#include "som/progid/simple_mail.h"

#include <platform/profile.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "mail/blat.h"

namespace {

// The mailer's print function is process-wide; sends on different threads run at
// once, so its output is routed by the printing thread.
std::mutex g_sendersLock;
std::map<std::thread::id, CSimpleMail*> g_senders;

std::mutex g_mailerLock;
CSimpleMail::Mailer g_mailer;

CSimpleMail::Mailer CurrentMailer() {
  std::lock_guard<std::mutex> guard(g_mailerLock);
  if (g_mailer) return g_mailer;
  return [](int argc, char** argv) { return Blat(argc, argv); };
}

std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += ',';
    text += item;
  }
  return text;
}

std::string Recipient(const std::string& name, const std::string& address) { return name + " <" + address + ">"; }

}  // namespace

const scr::DispatchMap& CSimpleMail::ClassDispatchMap() {
  using M = CSimpleMail;
  static const scr::DispatchMap map = scr::DispatchBuilder<M, scr::CDispObject>("CSimpleMail")
                                          .Method("Connect", &M::Connect)
                                          .Method("SetFrom", &M::SetFrom)
                                          .Method("SetTo", &M::SetTo)
                                          .Method("AddRecipient", &M::AddRecipient)
                                          .Method("AddAttachement", &M::AddAttachement)
                                          .Method("SetBodyFormat", &M::SetBodyFormat)
                                          .Method("Send", &M::Send)
                                          .Method("Reset", &M::Reset)
                                          .Method("GetLastCommandResponse", &M::GetLog)
                                          .Method("GetSessionLog", &M::GetLog)
                                          .Method("GetNetworkLog", &M::GetLog);
  return map;
}

void CSimpleMail::SetMailer(Mailer mailer) {
  std::lock_guard<std::mutex> guard(g_mailerLock);
  g_mailer = std::move(mailer);
}

CSimpleMail::CSimpleMail() = default;

CSimpleMail::~CSimpleMail() {
  // Never left registered: a send unregisters before it returns or throws.
  std::lock_guard<std::mutex> guard(g_sendersLock);
  for (auto it = g_senders.begin(); it != g_senders.end();)
    it = it->second == this ? g_senders.erase(it) : std::next(it);
}

void CSimpleMail::Connect(const std::string& server) {
  if (server.empty()) throw scr::CDispException(kMsgBadServer);
  server_ = server;
}

void CSimpleMail::SetFrom(const std::string& /*name*/, const std::string& address) { from_ = address; }

void CSimpleMail::SetTo(const std::string& name, const std::string& address) { to_ = Recipient(name, address); }

void CSimpleMail::AddRecipient(const std::string& name, const std::string& address) {
  recipients_.push_back(Recipient(name, address));
}

void CSimpleMail::AddAttachement(const std::string& path) { attachments_.push_back(path); }

void CSimpleMail::SetBodyFormat(const std::string& format) { bodyFormat_ = format; }

void CSimpleMail::Reset() {
  recipients_.clear();
  attachments_.clear();
  from_.clear();
  to_.clear();
  bodyFormat_.clear();
  body_.clear();
}

std::vector<std::string> CSimpleMail::BuildArguments() const {
  if (from_.empty()) throw scr::CDispException(kMsgNoFrom);
  std::string to;
  if (recipients_.empty()) {
    if (to_.empty()) throw scr::CDispException(kMsgNoTo);
    to = to_;
  } else {
    to = Joined(recipients_);
  }
  std::string attach = Joined(attachments_);
  std::replace(attach.begin(), attach.end(), '/', '\\');
  if (server_.empty()) throw scr::CDispException(kMsgNoServer);

  std::vector<std::string> args = {"DVN_executable", "-",  "-body", body_, "-to",      to,
                                   "-server",        server_, "-f", from_, "-subject", subject_};
  if (!attach.empty()) {
    args.push_back("-attach");
    args.push_back(attach);
  }
  int level = platform::GetProfileInt("Mail", "LogLevel", 0);
  if (level == 1) args.push_back("-debug");
  if (level == 2) args.push_back("-superdebugT");
  if (strcasecmp(bodyFormat_.c_str(), "html") == 0) args.push_back("-html");
  if (platform::GetProfileInt("Mail", "UseSMTPAuth", 0) != 0) {
    args.insert(args.end(), {"-u", platform::GetProfileString("Mail", "SMTPAuthUser"), "-pw",
                             platform::GetProfileString("Mail", "SMTPAuthPassw")});
  }
  if (platform::GetProfileInt("Mail", "UsePOP", 0) != 0) {
    args.insert(args.end(), {"-serverPOP3", platform::GetProfileString("Mail", "POP3Server"), "-pu",
                             platform::GetProfileString("Mail", "POP3User"), "-ppw",
                             platform::GetProfileString("Mail", "POP3Passw")});
  }
  return args;
}

void CSimpleMail::OnPrint(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> guard(g_sendersLock);
  auto it = g_senders.find(std::this_thread::get_id());
  if (it != g_senders.end()) it->second->log_ += text;
}

void CSimpleMail::Send(const std::string& subject, const std::string& body) {
  subject_ = subject;
  body_ = body;
  std::vector<std::string> args = BuildArguments();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> guard(g_sendersLock);
    g_senders[self] = this;
  }
  SetPrintFunc(&CSimpleMail::OnPrint);
  int rc;
  try {
    rc = CurrentMailer()(static_cast<int>(args.size()), argv.data());
  } catch (...) {
    std::lock_guard<std::mutex> guard(g_sendersLock);
    g_senders.erase(self);
    throw;
  }
  {
    std::lock_guard<std::mutex> guard(g_sendersLock);
    g_senders.erase(self);
  }
  if (rc != 0) {
    char message[64];
    std::snprintf(message, sizeof message, kMsgSmtpError, rc);
    throw scr::CDispException(message);
  }
}
