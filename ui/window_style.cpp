#include "ui/window_style.h"

namespace kavrel {

const char* const READY_COLOUR = "#65dfbe";
const char* const ATTENTION_COLOUR = "#e9ba72";

const char* const WINDOW_STYLE =
    "QWidget{background:#101827;color:#e8eef9;font-family:'Segoe UI','DejaVu Sans';"
    "font-size:13px;}"
    "QMainWindow{background:#101827;}"
    "QLabel[role=\"title\"]{font-size:25px;font-weight:700;color:#ffffff;}"
    "QLabel[role=\"subtitle\"]{color:#9eabc2;font-size:12px;}"
    "QLabel[role=\"brand\"]{color:#5ee2bb;font-weight:700;letter-spacing:1px;}"
    "QFrame[role=\"card\"]{background:#182438;border:1px solid #2a3a53;border-radius:6px;}"
    "QFrame[role=\"card\"] QLabel{background:transparent;}"
    "QLabel[role=\"channelTitle\"]{font-size:20px;font-weight:700;}"
    "QLabel[role=\"qr\"]{background:transparent;border-radius:5px;color:#9eabc2;}"
    "QLabel[role=\"notice\"]{background:#183b3a;color:#a4f1d9;padding:6px;border-radius:4px;}"
    "QLabel[role=\"detail\"]{color:#b4c0d4;}"
    "QPushButton{background:#263852;border:1px solid #354b6a;border-radius:4px;padding:4px 6px;"
    "font-weight:600;}"
    "QPushButton:hover{background:#344c6d;}"
    "QPushButton:disabled{color:#6e7d96;background:#1c293e;border-color:#293950;}"
    // The accented button keeps a border of its own colour, so that marking its focus changes
    // a colour and never its size.
    "QPushButton[role=\"primary\"]{background:#36cba3;color:#0b2923;border-color:#36cba3;}"
    "QPushButton[role=\"primary\"]:hover{background:#65dfbe;border-color:#65dfbe;}"
    // What Enter presses carries the accent; what has the keyboard's focus, a light frame and
    // a lighter face, whichever button it is.
    "QPushButton:default{border-color:#36cba3;}"
    "QPushButton:focus{border-color:#e8eef9;background:#344c6d;}"
    "QPushButton[role=\"primary\"]:focus{border-color:#e8eef9;background:#65dfbe;}"
    "QLineEdit,QTextEdit,QComboBox,QSpinBox{background:#111d2f;border:1px solid #354761;"
    "border-radius:3px;padding:4px;selection-background-color:#257d6a;}"
    "QLineEdit:focus,QTextEdit:focus,QComboBox:focus,QSpinBox:focus{border-color:#36cba3;}"
    "QTabWidget::pane{border:0;padding-top:7px;}"
    "QTabBar::tab{background:#182438;color:#a7b6ce;padding:6px 10px;margin-right:3px;"
    "border-radius:3px;}"
    "QTabBar::tab:selected{background:#28514e;color:#aff3dc;}"
    "QTabBar::tab:selected:focus{background:#36cba3;color:#0b2923;}"
    // The tray's menu is the window's: dark, with the item under the mouse or the arrow keys
    // in the colour of a selected tab.
    "QMenu{background:#182438;border:1px solid #354b6a;padding:3px;}"
    "QMenu::item{background:transparent;padding:5px 22px 5px 12px;border-radius:3px;}"
    "QMenu::item:selected{background:#28514e;color:#aff3dc;}"
    "QMenu::item:disabled{color:#6e7d96;}"
    "QTableWidget{background:#142034;border:1px solid #2b3d57;gridline-color:#26364e;"
    "selection-background-color:#28514e;}"
    "QHeaderView::section{background:#20314a;color:#b9c8de;border:0;padding:5px;}"
    "QCheckBox{spacing:4px;}"
    // A styled indicator loses the platform's own drawing, the tick included, so both states are
    // drawn here: an outlined box that stands out from the dark page, filled with the accent and
    // ticked once checked.
    "QCheckBox::indicator{width:17px;height:17px;border:1px solid #6e7d96;border-radius:3px;"
    "background:#111d2f;}"
    "QCheckBox::indicator:hover{border-color:#36cba3;}"
    "QCheckBox:focus{color:#aff3dc;}"
    "QCheckBox::indicator:focus{border-color:#e8eef9;}"
    "QCheckBox::indicator:checked{background:#36cba3;border-color:#36cba3;"
    "image:url(:/kavrel/check.png);}"
    "QCheckBox::indicator:disabled{background:#1c293e;border-color:#293950;}"
    "QCheckBox::indicator:checked:disabled{background:#28514e;border-color:#28514e;}"
    "QToolTip{background:#253852;color:white;border:1px solid #465e7b;}";

}  // namespace kavrel
