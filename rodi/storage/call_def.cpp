// storage/call_def.cpp: one queued call line.
#include "storage/call_def.h"

#include "storage/pbx_listener.h"

// Copies a call line and takes one counted listener reference, which Detach gives back once,
// called early or by the destructor.
CCallDef::CCallDef(const char* bytes, size_t count, std::shared_ptr<CPBXListener> listener,
                   const CDataSource* source)
    : data_(bytes, count), listener_(std::move(listener)) {
  if (listener_) {
    // Copied here so the name outlasts Detach.
    portName_ = listener_->GetPortName().substr(0, kMaxName);
    listener_->AddRef();
  }
  pbxIndex_ = source ? source->GetAddress().substr(0, kMaxName) : portName_;
  if (source) callsTaken_ = source->GetCallsTaken();
}

CCallDef::~CCallDef() { Detach(); }

void CCallDef::Detach() {
  if (!listener_) return;
  // Release comes first: reset may destroy the listener.
  listener_->Release();
  listener_.reset();
}
