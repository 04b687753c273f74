// Dialogs driven through the headless backend's automation: data exchange both ways, message maps,
// controls, message boxes and the script hook of the modal loop.
#include "mfc/afxwin.h"
#include "mfc/automation.h"

#include <gtest/gtest.h>

namespace {

// The scripts in the tests spell these ids as plain numbers, so a changed value must be changed
// there too. The three radio ids must stay consecutive for ON_CONTROL_RANGE.
enum : WORD {
    kName = 100,
    kCount = 101,
    kRadio0 = 110,
    kRadio1 = 111,
    kRadio2 = 112,
    kList = 120,
    kProgress = 130,
    kApply = 140,
    kCombo = 150
};

// The order matters for the radio buttons: WS_GROUP on "High" opens their group and WS_GROUP on
// the list box ends it. DDX_Radio walks that group to turn a button into an index.
const mfc::DialogItemTemplate kItems[] = {
    {"EDIT", "", kName, 10, 10, 100, 12, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0},
    {"EDIT", "", kCount, 10, 26, 40, 12, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0},
    {"BUTTON", "High", kRadio0, 10, 42, 40, 10, WS_CHILD | WS_VISIBLE | WS_GROUP | BS_AUTORADIOBUTTON, 0},
    {"BUTTON", "Normal", kRadio1, 10, 54, 40, 10, WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON, 0},
    {"BUTTON", "Low", kRadio2, 10, 66, 40, 10, WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON, 0},
    {"LISTBOX", "", kList, 60, 42, 80, 40, WS_CHILD | WS_VISIBLE | WS_GROUP | LBS_SORT | LBS_NOTIFY, 0},
    {"msctls_progress32", "", kProgress, 10, 90, 130, 8, WS_CHILD | WS_VISIBLE, 0},
    {"BUTTON", "Apply", kApply, 10, 100, 40, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0},
    {"COMBOBOX", "", kCombo, 60, 100, 80, 50, WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST, 0},
    {"BUTTON", "OK", IDOK, 60, 120, 40, 14, WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 0},
    {"BUTTON", "Cancel", IDCANCEL, 104, 120, 40, 14, WS_CHILD | WS_VISIBLE, 0},
};
const mfc::DialogTemplate kTemplate = {
    WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFONT,  0, 0, 0, 150, 140, "Settings", 9, "Sans", kItems,
    static_cast<int>(sizeof(kItems) / sizeof(kItems[0]))};
const mfc::DialogResource kDialogs[] = {{500, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), &kTemplate}};
const mfc::ResourceTable kModule = {"dialog-test", kDialogs, 1, nullptr, 0};

// Settings dialog that the tests drive by script. Its public members hold both the values
// exchanged with the controls and the counters that show which handlers ran.
class CSettingsDialog : public CDialog {
public:
    // The resource handle must be set before DoModal, which looks up template 500 through it.
    CSettingsDialog() : CDialog(500) { AfxSetResourceHandle(mfc::RegisterResourceModule(&kModule)); }

    // The scripts and checks rely on these starting values: "first", 42, and index 1, the "Normal"
    // button.
    CString m_strName = "first";
    int m_nCount = 42;
    int m_nQuality = 1;
    CListBox m_list;
    CComboBox m_combo;
    CProgressCtrl m_progress;
    std::vector<UINT> radioClicks;
    int applyClicks = 0;
    int selectionChanges = 0;
    bool endInInit = false;
    int created = 0;

protected:
    // Runs in both directions: from members to controls at the start, and back when OK is pressed.
    // The controls are attached first, so m_list, m_combo and m_progress are usable once the first
    // pass is over.
    void DoDataExchange(CDataExchange* pDX) override {
        DDX_Control(pDX, kList, m_list);
        DDX_Control(pDX, kCombo, m_combo);
        DDX_Control(pDX, kProgress, m_progress);
        DDX_Text(pDX, kName, m_strName);
        DDX_Text(pDX, kCount, m_nCount);
        // Stores the zero-based place in the group, not the control id: 110 gives 0, 112 gives 2.
        DDX_Radio(pDX, kRadio0, m_nQuality);
    }
    BOOL OnInitDialog() override {
        // Must come first, because it runs the exchange that attaches the controls filled below.
        CDialog::OnInitDialog();
        // Added out of order and in mixed case so that the sorting of LBS_SORT shows.
        m_list.AddString("pear");
        m_list.AddString("Apple");
        m_list.AddString("fig");
        m_combo.AddString("WMV");
        m_combo.AddString("SD-VIDEO");
        m_progress.SetRange(0, 100);
        m_progress.SetPos(150); // clamped to the range
        if (endInInit)
            EndDialog(77);
        return TRUE;
    }
    int OnCreate(LPCREATESTRUCT cs) {
        // Counts only if the title has arrived and m_hWnd is already set, so the window must be
        // attached to the object before WM_CREATE is handled.
        created += cs && std::string(cs->lpszName) == "Settings" && m_hWnd ? 1 : 0;
        return CDialog::OnCreate(cs);
    }
    // One handler serves all three buttons and learns from `id` which was clicked.
    void OnQuality(UINT id) { radioClicks.push_back(id); }
    void OnApply() { ++applyClicks; }
    void OnSelchange() { ++selectionChanges; }

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CSettingsDialog, CDialog)
ON_WM_CREATE()
ON_CONTROL_RANGE(BN_CLICKED, kRadio0, kRadio2, OnQuality)
ON_BN_CLICKED(kApply, OnApply)
ON_LBN_SELCHANGE(kList, OnSelchange)
ON_CBN_SELCHANGE(kCombo, OnSelchange)
END_MESSAGE_MAP()

TEST(Dialog, DataExchangeBothWaysAndMessageMaps) {
    // The expect steps check what the first exchange wrote, then the edits and clicks change it,
    // and `click 1` presses IDOK, which reads everything back. The literals are joined by the
    // compiler, so each piece needs its closing semicolon.
    mfc::automation::SetScript("window Settings; expect 100 first; expect 101 42; expect 130 \"\";"
                               "text 100 \"second name\"; text 101 7; click 112; click 140; click 140;"
                               "select 120 0; select 150 1; click 1");
    CSettingsDialog dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_FALSE(mfc::automation::ScriptFailed());
    EXPECT_STREQ(dlg.m_strName, "second name");
    EXPECT_EQ(dlg.m_nCount, 7);
    EXPECT_EQ(dlg.m_nQuality, 2);
    // One entry only: checking "Normal" during the first exchange must not count as a click.
    EXPECT_EQ(dlg.radioClicks, std::vector<UINT>{kRadio2});
    EXPECT_EQ(dlg.applyClicks, 2);
    EXPECT_EQ(dlg.created, 1);
    // One change from the list box and one from the combo box, which share the handler.
    EXPECT_EQ(dlg.selectionChanges, 2);
    EXPECT_EQ(dlg.m_hWnd, nullptr);
    EXPECT_TRUE(mfc::automation::ListWindows().empty());
}

TEST(Dialog, ControlsKeepTheirState) {
    std::vector<mfc::WindowState> seen;
    // Reads the controls from inside the loop: the script's dump step is not enough for asserts.
    mfc::automation::SetScript("select 120 1; select 150 0; click 2");
    // Lets the base class fill the controls, then copies their states while the windows still
    // exist. After DoModal there would be nothing left to read.
    struct Probe : CSettingsDialog {
        std::vector<mfc::WindowState>* out;
        BOOL OnInitDialog() override {
            BOOL r = CSettingsDialog::OnInitDialog();
            for (int id : {kList, kProgress, kRadio1, kCombo})
                out->push_back(*mfc::automation::GetState(::GetDlgItem(m_hWnd, id)));
            return r;
        }
    } probe;
    // Must be set before DoModal, since OnInitDialog writes through the pointer.
    probe.out = &seen;
    EXPECT_EQ(probe.DoModal(), IDCANCEL);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].items, (std::vector<std::string>{"Apple", "fig", "pear"})); // sorted, case ignored
    EXPECT_EQ(seen[1].position, 100);
    EXPECT_EQ(seen[1].rangeHigh, 100);
    EXPECT_EQ(seen[2].check, BST_CHECKED); // DDX_Radio put 1 in
    EXPECT_EQ(seen[3].items.size(), 2u);
    EXPECT_EQ(probe.selectionChanges, 2);
    EXPECT_EQ(probe.m_nCount, 42); // Cancel reads nothing back
}

TEST(Dialog, InvalidNumberShowsAMessageAndKeepsTheDialogOpen) {
    // "12x" is no integer, so the first OK opens a message box instead of closing the dialog. The
    // second `click 1` answers that box, and `window Settings` confirms that the dialog is in
    // front again before 5 is entered.
    mfc::automation::SetScript("text 101 12x; click 1; expect 65535 \"Enter an integer.\"; click 1;"
                               "window Settings; text 101 5; click 1");
    CSettingsDialog dlg;
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_FALSE(mfc::automation::ScriptFailed());
    EXPECT_EQ(dlg.m_nCount, 5);
}

TEST(Dialog, MessageBoxButtonsAndClosing) {
    // Closing a box gives IDOK when OK is its only button and IDCANCEL when it has Cancel. Clicks
    // 6 and 7 are IDYES and IDNO.
    struct Case {
        UINT type;
        const char* script;
        int expected;
    } cases[] = {
        {MB_OK, "window Caption; expect 65535 Text; click 1", IDOK},
        {MB_OK, "close", IDOK},
        {MB_OKCANCEL, "close", IDCANCEL},
        {MB_YESNO, "click 7", IDNO},
        {MB_YESNOCANCEL, "click 6", IDYES},
    };
    for (const Case& c : cases) {
        mfc::automation::SetScript(c.script);
        EXPECT_EQ(MessageBoxA(nullptr, "Text", "Caption", c.type), c.expected) << c.script;
        EXPECT_FALSE(mfc::automation::ScriptFailed()) << c.script;
    }
}

TEST(Dialog, TextExtentCountsWholeCharacters) {
    mfc::automation::SetScript("");
    // Measuring needs the window's device context, so it happens in OnInitDialog. EndDialog then
    // returns IDOK without the loop having to wait for input.
    struct Measure : CSettingsDialog {
        CSize ascii, wide, cut;
        BOOL OnInitDialog() override {
            CDC* dc = GetDC();
            ascii = dc->GetTextExtent("ab", 2);
            wide = dc->GetTextExtent(CString(win32::Utf8ToAnsi("表").c_str()));
            cut = dc->GetTextExtent("abcdef", 3);
            ReleaseDC(dc);
            EndDialog(IDOK);
            return TRUE;
        }
    } m;
    ASSERT_EQ(m.DoModal(), IDOK);
    EXPECT_GT(m.ascii.cx, 0);
    EXPECT_GT(m.ascii.cy, 0);
    EXPECT_EQ(m.wide.cx, m.ascii.cx); // one double-byte character is two cells wide
    // Three characters against two: with cells 8 wide, 24 * 2 equals 16 * 3. A measurement that
    // ignored the count of 3 would give 48 * 2.
    EXPECT_EQ(m.cut.cx * 2, m.ascii.cx * 3);
}

TEST(Dialog, EndDialogBeforeTheLoopAndMissingTemplate) {
    mfc::automation::SetScript("");
    CSettingsDialog dlg;
    dlg.endInInit = true;
    // 77 is no button id, so it can only come from the EndDialog call in OnInitDialog.
    EXPECT_EQ(dlg.DoModal(), 77);
    CDialog missing(4242);
    EXPECT_EQ(missing.DoModal(), -1);
}

TEST(Dialog, FailedScriptStepEndsEveryLoop) {
    // The field holds "first", so the first step fails and the click after it is not carried out.
    mfc::automation::SetScript("expect 100 wrong; click 1");
    CSettingsDialog dlg;
    EXPECT_EQ(dlg.DoModal(), IDABORT);
    EXPECT_TRUE(mfc::automation::ScriptFailed());
    // No new script is set in between, so the failure still holds and ends this box too. IDABORT
    // is not among the MB_YESNO buttons and can't be taken for an answer.
    EXPECT_EQ(MessageBoxA(nullptr, "later", "box", MB_YESNO), IDABORT);
    EXPECT_STREQ(dlg.m_strName, "first");
}

} // namespace
