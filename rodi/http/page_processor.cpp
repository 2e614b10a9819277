// http/page_processor.cpp: script pages: splitting the file's chunks into text and
// code blocks, the connection's engine, and running one block.
#include "http/page_processor.h"

#include "app/rodi_app.h"
#include "som/dial_server_proxy.h"
#include "som/sess_man_obj.h"
#include "storage/storage.h"

namespace {

constexpr std::string_view kOpenMark = "<%";
constexpr std::string_view kCloseMark = "%>";

}  // namespace

CPageProcessor::CPageProcessor(CStorage* storage) : storage_(storage) {}

CPageProcessor::~CPageProcessor() {
  if (!proxy_) return;
  // The connection is going: nothing the scripts kept may reach it any more.
  proxy_->Bind(nullptr, nullptr);
  proxy_->Close();
}

std::unique_ptr<IPageProcessor> CPageProcessor::Make(CRequestSocket&) { return std::make_unique<CPageProcessor>(); }

void CPageProcessor::StartPage() {
  inBlock_ = false;
  code_.clear();
  carry_.clear();
  consumed_ = 0;
  transfersSeen_ = proxy_ ? proxy_->GetTransferCount() : 0;
}

IPageProcessor::Result CPageProcessor::ProcessChunk(CRequestSocket& socket, std::string_view chunk) {
  // A Transfer runs another page on this connection: its file starts afresh.
  if (proxy_ && proxy_->GetTransferCount() != transfersSeen_) StartPage();
  if (proxy_ && proxy_->HasRedirected()) return Result::kContinue;

  std::string data = std::move(carry_);
  carry_.clear();
  data.append(chunk);
  consumed_ += chunk.size();
  // A mark's first character at the end of the file is only text.
  const bool last = consumed_ >= socket.GetRequest()->GetFileInfo().size;
  const std::string_view text(data);

  size_t pos = 0;
  while (pos < text.size()) {
    if (!inBlock_) {
      size_t open = text.find(kOpenMark, pos);
      if (open == std::string_view::npos) {
        size_t end = text.size();
        if (!last && text.back() == kOpenMark[0]) carry_.assign(1, text[--end]);
        socket.AppendResponse(text.substr(pos, end - pos));
        break;
      }
      socket.AppendResponse(text.substr(pos, open - pos));
      inBlock_ = true;
      pos = open + kOpenMark.size();
      continue;
    }
    size_t close = text.find(kCloseMark, pos);
    if (close == std::string_view::npos) {
      size_t end = text.size();
      if (!last && text.back() == kCloseMark[0]) carry_.assign(1, text[--end]);
      code_.append(text.substr(pos, end - pos));
      break;
    }
    code_.append(text.substr(pos, close - pos));
    pos = close + kCloseMark.size();
    inBlock_ = false;
    std::string code = std::move(code_);
    code_.clear();
    switch (RunBlock(socket, std::move(code))) {
      case BlockOutcome::kFailed:
        return Result::kClose;
      case BlockOutcome::kPageEnded:
        // Redirected, or another page took over: the rest of this one is dropped.
        return Result::kContinue;
      case BlockOutcome::kGoOn:
        break;
    }
  }
  return Result::kContinue;
}

bool CPageProcessor::CreateEngine(CRequestSocket& socket) {
  auto proxy = scr::MakeRef<CDialServerProxy>(storage_, socket.GetSettings().webRoot);
  auto session = scr::MakeRef<CSessManObj>(storage_);
  const unsigned flags = CActiveScriptHost::kGlobalItemFlags;
  if (!proxy->CreateEngine("JavaScript", "Server") || !proxy->AddNamedObject("Request", proxy.get(), flags) ||
      !proxy->AddNamedObject("Response", proxy.get(), flags) ||
      !proxy->AddNamedObject("Session", session.get(), flags)) {
    LogMain("%s", kMsgNoJScript);
    return false;
  }
  proxy_ = proxy;
  session_ = session;
  transfersSeen_ = proxy_->GetTransferCount();
  proxy_->Bind(socket.GetRequest(), &socket);
  std::string message;
  if (!proxy_->RunScriptFile((proxy_->GetWebRoot() + "/global.js").c_str(), message)) {
    LogMain("%s", kMsgNoGlobalJs);
    LogMain("%s", proxy_->GetLastErrorText().c_str());
  }
  return true;
}

CPageProcessor::BlockOutcome CPageProcessor::RunBlock(CRequestSocket& socket, std::string code) {
  if (!proxy_ && !CreateEngine(socket)) {
    LogMain("%s", kMsgNoEngine);
    return BlockOutcome::kFailed;
  }
  if (code.empty() || code.compare(0, 2, "@ ") == 0) return BlockOutcome::kGoOn;
  // A block reads and writes the calls that queued lines have stored so far.
  (storage_ ? storage_ : CStorage::GetInstance())->FlushGroup();
  if (code[0] == '=') code = "Server.Write(" + code.substr(1) + ");";

  auto previousRequest = proxy_->GetBoundRequest();
  CRequestSocket* previousSocket = proxy_->GetBoundSocket();
  proxy_->Bind(socket.GetRequest(), &socket);
  socket.ScriptOutput().clear();
  proxy_->ResetBlockResult();
  const int transfers = proxy_->GetTransferCount();
  // The error takes the place of whatever the block wrote before it failed.
  if (!proxy_->ParseScriptText(code.c_str())) socket.ScriptOutput() = proxy_->GetLastErrorText();
  proxy_->Bind(std::move(previousRequest), previousSocket);

  if (proxy_->HasRedirected() || proxy_->GetTransferCount() != transfers) return BlockOutcome::kPageEnded;
  if (proxy_->GetBlockResult() == CDialServerProxy::kBlockShutdown) socket.RequestShutdown();
  socket.AppendResponse(socket.ScriptOutput());
  socket.ScriptOutput().clear();
  return BlockOutcome::kGoOn;
}
