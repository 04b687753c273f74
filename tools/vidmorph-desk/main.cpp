// vidmorph-desk: a small catalogue window for people, on the add-on libraries. It lists the host's
// catalogue (file, kind, play time, size, thumbnail size), adds files to it, compresses the selected
// contents into a new registered file through the compression dialog, writes them to the DVD-RAM
// through the device add-on (loaded by name, as the host does) and opens the URL dialog.
//
//   vidmorph-desk
//
// With a display it opens real windows (VIDMORPH_UI=gtk is the default then; VIDMORPH_UI=headless
// keeps it headless). Headless, or whenever VIDMORPH_UI_SCRIPT is set, the framework's automation
// script drives it, which is how its tests run it. Controls: 1000 the list, 1002 the file to add
// (a POSIX path, or a Windows path of the prefix), 1003 "Add", 1005 "Web page...", 1006 "Remove" (the
// selected content), 1008 "Compress..." (the selected contents), 1009 "Write to DVD-RAM" (the selected
// contents), 1007 the status line, 2 "Close".
//
// Exit status: 0 when the window was closed, 1 when the catalogue cannot be opened, 3 when a script
// step failed.
#include "CCompressGUI.h"
#include "DeviceInterface.h"
#include "Linkpane.h"
#include "../common/KindName.h"
#include "contman/CContentsManager.h"
#include "mfc/afxwin.h"
#include "mfc/automation.h"
#include "win32/codepage.h"
#include "win32/module.h"
#include "win32/paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr UINT IDD_DESK = 100;
constexpr WORD IDC_LIST = 1000;
constexpr WORD IDC_FILE_LABEL = 1001;
constexpr WORD IDC_FILE = 1002;
constexpr WORD IDC_ADD = 1003;
constexpr WORD IDC_WEB = 1005;
constexpr WORD IDC_REMOVE = 1006;
constexpr WORD IDC_STATUS = 1007;
constexpr WORD IDC_COMPRESS = 1008;
constexpr WORD IDC_DVDRAM = 1009;

const mfc::DialogItemTemplate kDeskItems[] = {
    {"SysListView32", "", IDC_LIST, 7, 7, 330, 128, WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP, 0},
    {"STATIC", "File to add:", IDC_FILE_LABEL, 7, 144, 48, 9, WS_CHILD | WS_VISIBLE | SS_LEFT, 0},
    {"EDIT", "", IDC_FILE, 56, 142, 214, 13, WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL,
     0},
    {"BUTTON", "&Add", IDC_ADD, 275, 141, 62, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 0},
    {"BUTTON", "&Web page...", IDC_WEB, 7, 162, 62, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0},
    {"BUTTON", "&Remove", IDC_REMOVE, 74, 162, 62, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0},
    {"BUTTON", "&Compress...", IDC_COMPRESS, 141, 162, 62, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0},
    {"BUTTON", "Write to &DVD-RAM", IDC_DVDRAM, 208, 162, 62, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0},
    {"BUTTON", "Close", IDCANCEL, 275, 162, 62, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0},
    {"STATIC", "", IDC_STATUS, 7, 181, 330, 9, WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0},
};

const mfc::DialogTemplate kDesk = {
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
    0,
    0,
    0,
    344,
    195,
    "Vidmorph catalogue",
    9,
    "MS Shell Dlg",
    kDeskItems,
    static_cast<int>(sizeof(kDeskItems) / sizeof(kDeskItems[0])),
};

const mfc::DialogResource kDialogs[] = {{IDD_DESK, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), &kDesk}};
const mfc::ResourceTable kResources = {"vidmorph-desk", kDialogs, 1, nullptr, 0};

class CDeskDialog : public CDialog {
public:
    explicit CDeskDialog(CContentsManager& manager) : CDialog(IDD_DESK), m_manager(manager) {}

protected:
    void DoDataExchange(CDataExchange* pDX) override {
        CDialog::DoDataExchange(pDX);
        DDX_Control(pDX, IDC_LIST, m_list);
    }

    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        m_list.InsertColumn(0, "File");
        m_list.InsertColumn(1, "Kind");
        m_list.InsertColumn(2, "Play time");
        m_list.InsertColumn(3, "Size");
        m_list.InsertColumn(4, "Thumbnail");
        Reload();
        return TRUE;
    }

    // Return in the file field adds the file; the dialog closes only with Close or its close box.
    void OnOK() override { OnAdd(); }

    void OnAdd() {
        CString typed;
        GetDlgItemText(IDC_FILE, typed);
        const std::string text = typed.Str();
        if (text.empty()) {
            SetStatus("Type the path of a file to add.");
            return;
        }
        std::string windows = text;
        if (text[0] == '/') {
            auto mapped = win32::PosixToWindowsPath(win32::AnsiToUtf8(text));
            if (!mapped) {
                MessageBox("The file name cannot be written in the active code page.", nullptr, MB_OK);
                return;
            }
            windows = *mapped;
        }
        CStringList files;
        files.AddTail(windows.c_str());
        BeginWaitCursor();
        std::vector<long long> ids;
        const BOOL added = m_manager.AddContentsDataByFileList(&files, 0, &ids);
        EndWaitCursor();
        if (!added || ids.empty()) {
            MessageBox(m_manager.GetErrorText(), nullptr, MB_OK | MB_ICONEXCLAMATION);
            return;
        }
        SetDlgItemText(IDC_FILE, "");
        Reload();
    }

    void OnRemove() {
        const int row = m_list.GetSelectionMark();
        if (row < 0 || static_cast<size_t>(row) >= m_ids.size()) {
            SetStatus("Select a content to remove.");
            return;
        }
        if (MessageBox("Remove the selected content from the catalogue? The file stays on disk.", nullptr,
                       MB_YESNO) != IDYES)
            return;
        if (!m_manager.RemoveContentsData(m_ids[static_cast<size_t>(row)]))
            MessageBox(m_manager.GetErrorText(), nullptr, MB_OK | MB_ICONEXCLAMATION);
        Reload();
    }

    // The compression dialog on the selected contents (converted into one file); the list then shows
    // the registered result.
    void OnCompress() {
        std::vector<long long> chosen = SelectedIds();
        if (chosen.empty()) {
            SetStatus("Select the contents to compress.");
            return;
        }
        m_manager.ClearSelectContents();
        for (long long id : chosen) {
            if (!m_manager.SelectContents(id)) {
                m_manager.ClearSelectContents();
                MessageBox(m_manager.GetErrorText(), nullptr, MB_OK | MB_ICONEXCLAMATION);
                Reload();
                return;
            }
        }
        {
            CCompressGUI dialog(&m_manager, &m_formatChoices, nullptr, this);
            dialog.DoModal();
        }
        m_manager.ClearSelectContents();
        Reload();
    }

    // Writes the selected contents to the DVD-RAM: the device add-on queues them and its writer program
    // copies them all when the write ends.
    void OnWriteDvdRam() {
        std::vector<long long> chosen = SelectedIds();
        if (chosen.empty()) {
            SetStatus("Select the contents to write.");
            return;
        }
        HMODULE module = LoadLibraryA("Ramdeck.dll");
        if (!module) {
            MessageBox("The DVD-RAM device add-on cannot be loaded.", nullptr, MB_OK | MB_ICONEXCLAMATION);
            return;
        }
        using CountFn = int (*)();
        using InterfaceFn = CDeviceInterface* (*)(RECIVEPROC, DWORD);
        auto count = reinterpret_cast<CountFn>(GetProcAddress(module, "IFGetDeviceCount"));
        auto make = reinterpret_cast<InterfaceFn>(GetProcAddress(module, "IFGetInterface"));
        if (!count || !make || count() < 1) {
            FreeLibrary(module);
            MessageBox("No DVD-RAM writer is installed.", nullptr, MB_OK | MB_ICONEXCLAMATION);
            return;
        }
        const long written = WriteThrough(make, chosen);
        FreeLibrary(module);
        if (written < 0) {
            MessageBox("Writing to the DVD-RAM failed.", nullptr, MB_OK | MB_ICONEXCLAMATION);
            return;
        }
        SetStatus(std::to_string(written) + " contents written to the DVD-RAM");
    }

    void OnWeb() {
        const std::string count = std::to_string(m_ids.size()) + " contents in the catalogue";
        DoModalURL(reinterpret_cast<uintptr_t>(m_hWnd), "https://example.com/vidmorph/", 0, count.c_str());
    }

private:
    // The number of contents written, or -1 when the device refused or the writer failed.
    long WriteThrough(CDeviceInterface* (*make)(RECIVEPROC, DWORD), const std::vector<long long>& ids) {
        std::unique_ptr<CDeviceInterface> device(make(
            +[](UINT, UINT, long) -> long { return 0; }, 0));
        if (!device)
            return -1;
        long result = -1;
        if (device->Create()) {
            BeginWaitCursor();
            // The device queues the contents themselves: they live until the write has ended.
            std::vector<std::unique_ptr<CContentsData>> contents;
            bool queued = device->BeginWriteContent(m_hWnd) == 0;
            for (size_t i = 0; queued && i < ids.size(); ++i) {
                contents.push_back(m_manager.GetContentsData(ids[i]));
                MEDIAREADINFO info{};
                info.pContentsData = contents.back().get();
                queued = info.pContentsData && device->WriteContent(static_cast<CContentsData*>(nullptr),
                                                                    &info) == DEVICE_WRITE_QUEUED;
            }
            if (queued) {
                if (device->EndWriteContent() == 0)
                    result = static_cast<long>(ids.size());
            } else {
                device->BeginWriteContent(m_hWnd); // a refused content writes nothing: empty the queue
            }
            EndWaitCursor();
        }
        device->Destroy();
        return result;
    }

    std::vector<long long> SelectedIds() const {
        std::vector<long long> out;
        for (int row = m_list.GetNextItem(-1, LVNI_SELECTED); row >= 0;
             row = m_list.GetNextItem(row, LVNI_SELECTED)) {
            if (static_cast<size_t>(row) < m_ids.size())
                out.push_back(m_ids[static_cast<size_t>(row)]);
        }
        return out;
    }

    void SetStatus(const std::string& text) { SetDlgItemText(IDC_STATUS, text.c_str()); }

    void Reload() {
        std::vector<std::unique_ptr<CContentsData>> contents;
        m_list.DeleteAllItems();
        m_ids.clear();
        if (!m_manager.GetContentsDataList(&contents)) {
            SetStatus(m_manager.GetErrorText().Str());
            return;
        }
        for (auto& c : contents) {
            const int row = m_list.InsertItem(m_list.GetItemCount(), c->GetFileName());
            if (row < 0)
                continue;
            tPLAYTIME t{};
            c->GetPlayTime(&t);
            char time[32];
            std::snprintf(time, sizeof time, "%u:%02u:%02u", unsigned(t.hour), unsigned(t.minute),
                          unsigned(t.second));
            char size[32];
            std::snprintf(size, sizeof size, "%lu KB", static_cast<unsigned long>(c->GetFileVolume()));
            char thumb[32] = "-";
            BITMAPINFO* info = nullptr;
            if (c->GetThumbNail(&info) && info)
                std::snprintf(thumb, sizeof thumb, "%dx%d", int(info->bmiHeader.biWidth),
                              int(std::abs(info->bmiHeader.biHeight)));
            m_list.SetItemText(row, 1, KindName(c->GetDataFormatType()));
            m_list.SetItemText(row, 2, time);
            m_list.SetItemText(row, 3, size);
            m_list.SetItemText(row, 4, thumb);
            m_ids.push_back(c->GetContentsID());
        }
        SetStatus(std::to_string(m_ids.size()) + " contents");
    }

    CContentsManager& m_manager;
    CListCtrl m_list;
    std::vector<long long> m_ids;
    // The format chosen last for each kind of source, offered first next time.
    std::list<_UserConvParam> m_formatChoices;

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CDeskDialog, CDialog)
ON_BN_CLICKED(IDC_ADD, OnAdd)
ON_BN_CLICKED(IDC_REMOVE, OnRemove)
ON_BN_CLICKED(IDC_WEB, OnWeb)
ON_BN_CLICKED(IDC_COMPRESS, OnCompress)
ON_BN_CLICKED(IDC_DVDRAM, OnWriteDvdRam)
END_MESSAGE_MAP()

} // namespace

int main(int argc, char** argv) {
    if (argc != 1) {
        std::fprintf(stderr, "usage: %s (no arguments; see the source's notes)\n", argv[0]);
        return 2;
    }
    // Real windows for a person when there is a display and nobody chose otherwise.
    const char* display = std::getenv("DISPLAY");
    if (display && *display)
        setenv("VIDMORPH_UI", "gtk", 0);
    HINSTANCE module = mfc::RegisterResourceModule(&kResources);
    if (!module)
        return 1;
    AfxSetInstanceHandle(module);
    AfxSetResourceHandle(module);
    CContentsManager manager;
    if (!manager.IsOpen()) {
        std::fprintf(stderr, "vidmorph-desk: %s\n", win32::AnsiToUtf8(manager.GetErrorText().Str()).c_str());
        return 1;
    }
    CDeskDialog desk(manager);
    const INT_PTR result = desk.DoModal();
    if (mfc::automation::ScriptFailed())
        return 3;
    return result == IDCANCEL ? 0 : 1;
}
