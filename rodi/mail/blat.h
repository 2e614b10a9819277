// mail/blat.h: the mailer behind the mail script object. One call sends one mail
// described by a command-line-like argument vector, over SMTP through libcurl.
//
// Arguments (option names without regard to case; each value is the next word):
//   argv[0]              the program name, not used
//   <file>               the message body file; "-" means none (the body is -body)
//   -body <text>         the body; replaces the file
//   -to <list>           recipients, "Name <addr>" or "addr", separated by ","
//   -cc <list>, -bcc <list>
//   -f <addr>            the sender
//   -subject <text>      (also -s)
//   -server <host[:port]>  the SMTP server, port 25 unless given; a URL that starts
//                        with "smtp://" or "smtps://" is taken as it is
//   -port <n>
//   -attach <list>       files to attach, separated by ","; "\" is read as "/"
//   -html                the body is HTML
//   -u <user>, -pw <password>   SMTP authentication; none when the user is empty
//   -serverPOP3 <host[:port]>, -pu <user>, -ppw <password>
//                        log in to that POP3 server (and list the mailbox) before
//                        sending, for servers that allow mail only after a login
//   -debug, -superdebug, -superdebugT   print the server dialogue; the superdebug
//                        forms print the message as it is sent, too
//
// Everything the mailer has to say goes to the print function, in pieces that may
// end with a line end or not. Credentials are masked in the printed dialogue.
//
// Safe to call from several threads at once; the print function is process-wide and
// is called on the thread that calls Blat.
#pragma once

/// Results of Blat.
enum BlatResult : int {
  kBlatOk = 0,
  kBlatBadArguments = 1,  ///< an unknown option, a missing value, no sender, recipient or server
  kBlatFileError = 2,     ///< the body file or an attachment cannot be read
  kBlatPop3Error = 3,     ///< the POP3 login before sending failed
  kBlatSmtpError = 4,     ///< the SMTP server could not be reached or refused the mail
};

/// Receives the mailer's printed text (zero-terminated).
using BlatPrintFunc = void (*)(const char* text);

/// Sends one mail; kBlatOk or one of the error results. argv holds argc
/// zero-terminated words, which the call only reads.
int Blat(int argc, char** argv);

/// Sets the function that receives everything Blat prints, for the whole process;
/// null sends it to the standard output.
void SetPrintFunc(BlatPrintFunc func);
