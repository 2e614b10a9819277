// warden/warden_view.h: CWardenView, the form of the window: the service's
// state, its buttons and the autostart check box, and the state check that
// keeps them and the tray icon up to date.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "line_parser.h"
#include "service_control.h"
#include "ui.h"

class CWardenView {
public:
  /// Milliseconds on a steady clock; replaceable for tests.
  using Clock = std::function<int64_t()>;
  /// Hands a command to the frame at once.
  using Sender = std::function<void(const WardenCommand&)>;

  static constexpr int kNotInstalled = -1;
  static constexpr int kStopped = 1;
  static constexpr int kRunning = 4;
  static constexpr unsigned kTimerPeriodMs = 15000;

  CWardenView(CServiceControl& service, IWardenUI& ui, Sender send, std::string serviceName, Clock clock = {});

  /// First display: the host text, the state checked with the installed test.
  void OnInitialUpdate();
  /// Checks the service's state (with the installed test: -1 when it is not
  /// installed) and shows it when it changed. True when it changed.
  bool CheckState(bool installedTest);
  /// The 15-second timer: a running service is checked once a minute, a stopped
  /// one every 15 seconds; a change reloads the settings and registers anew.
  void OnTimer();
  /// ID_REFRESHSTATE: checks at once; a change reloads the settings and
  /// registers anew, since a server that has just started knows no peers.
  void OnRefreshState();
  void OnStart();
  void OnStop();
  /// The check box changed to checked.
  void OnAutostart(bool checked);
  /// Re-reads the start type into the check box.
  void RefreshAutostart();

  int State() const { return state_; }
  bool IsRunning() const { return state_ == kRunning; }
  const ViewContents& Contents() const { return contents_; }

private:
  void Reregister();

  CServiceControl& service_;
  IWardenUI& ui_;
  Sender send_;
  std::string serviceName_;
  Clock clock_;
  int state_ = kNotInstalled;
  bool shown_ = false;
  int64_t lastCheck_ = 0;  // when the last check began
  std::string host_;
  ViewContents contents_;
};

/// The local machine's name for itself.
std::string LocalHostName();
