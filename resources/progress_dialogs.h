// The two progress dialog templates as data: every control with its kind, id, text, position and
// size in dialog units (a quarter of the dialog font's average character width across, an eighth of
// its height down). A view lays them out from the metrics of the dialog font; nothing about the
// layout lives in code.
//
// Template 1 is the ordinary popup dialog (186 x 80); template 2 is the same 188 units wide with a
// modal dialog frame. Both use "Helv" 8 point, the caption "File Transfer", and the same controls in
// the same order (the order is also the drawing order: the panels lie under their fields).
#pragma once

namespace tarsel::resources {

enum class DialogControlKind {
  kPanel,       // disabled owner-drawn button: a sunken panel in the button-face colour
  kBar,         // disabled owner-drawn button: the progress bar
  kStaticLeft,  // static text, left-aligned
  kStaticCenter,
  kStaticRight,
  kPushButton,  // tab stop
};

struct DialogControl {
  DialogControlKind kind;
  int id;            // -1: never addressed
  const char* text;  // "" for none
  int x, y, cx, cy;  // dialog units
};

struct DialogTemplate {
  int id;
  int cx, cy;  // dialog units
  bool modalFrame;
  const char* caption;
  const char* fontName;
  int fontPoints;
  const DialogControl* controls;
  int controlCount;
};

inline constexpr DialogControl kProgressControls[] = {
    {DialogControlKind::kPanel, -1, "", 4, 4, 86, 25},
    {DialogControlKind::kPanel, -1, "", 96, 4, 86, 25},
    {DialogControlKind::kStaticRight, -1, "Transfered:", 7, 6, 36, 9},
    {DialogControlKind::kStaticLeft, 101, "", 45, 6, 40, 8},
    {DialogControlKind::kStaticLeft, -1, "Total Size:", 7, 17, 36, 9},
    {DialogControlKind::kStaticLeft, 102, "", 45, 17, 40, 8},
    {DialogControlKind::kStaticLeft, -1, "Time Elapsed:", 100, 6, 52, 8},
    {DialogControlKind::kStaticLeft, 104, "", 155, 6, 26, 8},
    {DialogControlKind::kStaticLeft, -1, "Block Size:", 101, 17, 51, 8},
    {DialogControlKind::kStaticLeft, 105, "", 154, 17, 20, 8},
    {DialogControlKind::kBar, 1002, "0%", 4, 32, 178, 13},
    {DialogControlKind::kStaticLeft, -1, "0%", 4, 46, 13, 9},
    {DialogControlKind::kStaticCenter, -1, "50%", 79, 46, 24, 9},
    {DialogControlKind::kStaticRight, -1, "100%", 154, 46, 23, 9},
    {DialogControlKind::kStaticLeft, 103, "", 4, 63, 121, 9},
    {DialogControlKind::kPushButton, 2, "Cancel", 138, 58, 44, 14},
};

inline constexpr int kProgressControlCount = static_cast<int>(sizeof kProgressControls / sizeof kProgressControls[0]);

inline constexpr DialogTemplate kProgressTemplates[] = {
    {1, 186, 80, false, "File Transfer", "Helv", 8, kProgressControls, kProgressControlCount},
    {2, 188, 80, true, "File Transfer", "Helv", 8, kProgressControls, kProgressControlCount},
};

// Template 1 for any id that is not 2.
inline constexpr const DialogTemplate& ProgressTemplate(int id) { return kProgressTemplates[id == 2 ? 1 : 0]; }

}  // namespace tarsel::resources
