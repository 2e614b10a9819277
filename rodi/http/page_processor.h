// http/page_processor.h: CPageProcessor, which runs the code blocks of script pages.
//
// Text outside "<%" ... "%>" goes to the response unchanged; the code inside runs in
// the connection's engine and its output takes the block's place. "<%= expr %>"
// writes the value of expr; an empty block and "<%@ ..." run nothing. The marks are
// found wherever the file's chunks split them, and a block split across chunks runs
// once, whole. A block that fails shows the engine's error text in its place; the
// page goes on after it.
//
// The engine is made on the first block that closes: a CDialServerProxy published as
// "Server", "Request" and "Response" and a CSessManObj as "Session" (flags 14), after
// which the web root's global.js runs. Every later block of the connection runs in
// that engine, so what one block defines the next can use.
//
// One processor per connection, owned by it (CHttpServices::makePageProcessor). It
// unbinds and closes its engine when it goes, so no script outlives the connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/request_socket.h"
#include "script/object.h"

class CDialServerProxy;
class CSessManObj;
class CStorage;

class CPageProcessor : public IPageProcessor {
public:
  static constexpr char kMsgNoEngine[] = "Unable to create Script Engine.";
  static constexpr char kMsgNoJScript[] = "Unable to initalize JScript";
  static constexpr char kMsgNoGlobalJs[] = "File global.js not loaded. Script library is not available";

  /// storage: where the script objects take their database connections from; null
  /// means CStorage::GetInstance().
  explicit CPageProcessor(CStorage* storage = nullptr);
  ~CPageProcessor() override;

  Result ProcessChunk(CRequestSocket& socket, std::string_view chunk) override;

  /// The makePageProcessor hook for CHttpServices.
  static std::unique_ptr<IPageProcessor> Make(CRequestSocket& socket);

private:
  enum class BlockOutcome { kGoOn, kPageEnded, kFailed };

  bool CreateEngine(CRequestSocket& socket);
  BlockOutcome RunBlock(CRequestSocket& socket, std::string code);
  void StartPage();

  CStorage* storage_;
  scr::CRef<CDialServerProxy> proxy_;
  scr::CRef<CSessManObj> session_;
  bool inBlock_ = false;
  std::string code_;   // the block collected so far
  std::string carry_;  // a "<" or "%" at a chunk's end that may begin a mark
  uint64_t consumed_ = 0;  // bytes of the current page's file processed
  int transfersSeen_ = 0;  // the proxy's transfer count the current page started with
};
