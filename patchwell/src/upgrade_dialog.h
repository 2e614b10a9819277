// The progress dialog's state: its text, its bar and the timer that moves the bar. Pure:
// the monitor's thread feeds it commands and timer ticks, and a view draws it. Private to
// patchwell.
#pragma once

#include <string>

class IUpgradeView;

namespace patchwell {

class CDBUpgradeDialog {
public:
  /// Commands: the command word of a report is its state.
  enum : unsigned { kShowTitle = 1, kBoost = 2, kChecking = 3, kProcessing = 4, kSetPos = 5 };
  static constexpr int kMinPos = 1;
  static constexpr int kMaxPos = 100;
  /// The first tick comes this many milliseconds after the dialog opens.
  static constexpr unsigned kFirstTimer = 500;

  /// An open dialog: no text, the bar empty. view may be null.
  explicit CDBUpgradeDialog(IUpgradeView* view = nullptr) : view_(view) {}

  /// param is the operation for 1, 3 and 4, the amount for 2 and the position for 5. False
  /// for a command that is not the dialog's (it changes nothing).
  bool OnCommand(unsigned command, unsigned param);
  /// A report of the monitor: the command state with the operation and, with state 3, one
  /// step of the bar at once.
  void Report(unsigned operation, unsigned state);
  /// A tick of the timer: the bar moves by itself, slower as it fills, and never above 96.
  void OnTimer();

  /// Milliseconds from this tick to the next.
  unsigned TimerDelay() const { return delay_; }
  const std::string& Text() const { return text_; }
  int Pos() const { return pos_; }

private:
  void SetText(std::string text);
  void SetPos(int pos);

  IUpgradeView* view_;
  std::string text_;
  int pos_ = kMinPos;
  unsigned delay_ = kFirstTimer;
};

}  // namespace patchwell
