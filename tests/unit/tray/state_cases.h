/*
 * Holds eight cases, each pairing two input texts with the product, status, tooltip and menu text
 * they must lead to. The SetTrayState test applies the rows in order to one tray without a reset,
 * so each row has to state the complete result, not just what changes from the row before.
 */
#pragma once
// set_tray_state arguments and what the tray shows after them; shared by the fake-tray and the
// bus tests.
#include "tray.h"

namespace tray_test {

struct StateCase {
  const char* product;
  const char* status;
  quorvane::TrayProduct icon_product;
  quorvane::TrayStatus icon_status;
  const char* tooltip;
  const char* item;
};

// Matching is exact and per argument: "Halvory"/"Recording" falls back on both sides, while
// "halvory"/"ERROR" keeps its product and loses only the status.
inline constexpr StateCase kStateCases[] = {
    {"halvory", "recording", quorvane::TrayProduct::Halvory, quorvane::TrayStatus::Recording,
     "Halvory \xE2\x80\x94 recording", "Recording"},
    {"quorvane", "error", quorvane::TrayProduct::Quorvane, quorvane::TrayStatus::Error,
     "Quorvane \xE2\x80\x94 needs attention", "Needs attention"},
    {"halvory", "connecting", quorvane::TrayProduct::Halvory, quorvane::TrayStatus::Connecting,
     "Halvory \xE2\x80\x94 connecting\xE2\x80\xA6", "Connecting\xE2\x80\xA6"},
    {"Halvory", "Recording", quorvane::TrayProduct::Quorvane, quorvane::TrayStatus::Idle,
     "Quorvane \xE2\x80\x94 idle", "Not recording"},
    {"halvory", "ERROR", quorvane::TrayProduct::Halvory, quorvane::TrayStatus::Idle,
     "Halvory \xE2\x80\x94 idle", "Not recording"},
    {"", "", quorvane::TrayProduct::Quorvane, quorvane::TrayStatus::Idle,
     "Quorvane \xE2\x80\x94 idle", "Not recording"},
    {"halvory", "stopped", quorvane::TrayProduct::Halvory, quorvane::TrayStatus::Idle,
     "Halvory \xE2\x80\x94 idle", "Not recording"},
    {"quorvane", "recording", quorvane::TrayProduct::Quorvane, quorvane::TrayStatus::Recording,
     "Quorvane \xE2\x80\x94 recording", "Recording"},
};

}  // namespace tray_test
