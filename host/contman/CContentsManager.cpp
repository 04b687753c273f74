/*
 * Puts the host's view of contents on top of CCatalogue, which does the database work. Calls that
 * need the database first check that it opened, and catch exceptions so that callers see only
 * FALSE, null or zero. Database failures leave their text in m_strError, which a later success
 * does not clear. New files are measured first and then registered together, while the selection
 * is a separate list of copies in memory that does not follow later changes to the catalogue.
 */
#include "contman/CContentsManager.h"

#include "Catalogue.h"
#include "MediaMeasure.h"
#include "utilex/CRegManager.h"
#include "win32/codepage.h"
#include "win32/files.h"
#include "win32/paths.h"

#include <new>

namespace {

// The hard disk keeps at most this many contents.
const int kMaxHddContents = 30000;
const int kMaxOtherContents = 999;
const char kDefaultRefPath[] = "C:\\Contents";

std::string DefaultDatabasePath() {
    return win32::PrefixDir() + "/catalogue.db";
}

} // namespace

CContentsManager::CContentsManager() : CContentsManager(DefaultDatabasePath().c_str()) {}

CContentsManager::CContentsManager(const char* posixDatabasePath) {
    std::string error;
    // A failed open leaves m_pCatalogue null with the reason in m_strError; the object itself is
    // still constructed, and IsOpen reports the difference.
    try {
        m_pCatalogue = CCatalogue::Open(posixDatabasePath ? posixDatabasePath : "", &error);
    } catch (...) {
        error = "out of memory";
    }
    if (!m_pCatalogue)
        m_strError = error.c_str();
}

CContentsManager::~CContentsManager() {
    ClearSelection();
}

BOOL CContentsManager::IsOpen() const {
    return m_pCatalogue != nullptr;
}

void CContentsManager::ClearSelection() {
    // The list holds plain pointers that this object owns, so they are deleted before the list
    // forgets them. Pointers a caller took from the list end here too.
    for (CContentsData* c : m_SelectList)
        delete c;
    m_SelectList.clear();
}

std::list<CContentsData*>* CContentsManager::GetSelectContents() {
    return &m_SelectList;
}

BOOL CContentsManager::SelectContents(long long id) {
    try {
        std::unique_ptr<CContentsData> c = GetContentsData(id);
        if (!c)
            return FALSE;
        // The pointer is released only once the list holds it: if push_back throws, the unique_ptr
        // still frees the content. Selecting the same number twice adds two separate copies.
        m_SelectList.push_back(c.get());
        c.release();
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

void CContentsManager::ClearSelectContents() {
    ClearSelection();
}

CContentsData* CContentsManager::DuplicateContentsData(CContentsData* source) {
    if (!source)
        return nullptr;
    try {
        return new CContentsData(*source);
    } catch (...) {
        return nullptr;
    }
}

BOOL CContentsManager::GetHDDRefPath(CStringList* paths) {
    if (!paths)
        return FALSE;
    char path[MAX_PATH] = {};
    CRegManager reg;
    if (!reg.ReadString(HKEY_LOCAL_MACHINE, "Contman", "HDDRefPath", path, sizeof(path)) || path[0] == '\0')
        std::snprintf(path, sizeof(path), "%s", kDefaultRefPath);
    // The folder is made on first use, so a conversion can be written into it at once.
    if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES && !CreateDirectoryA(path, nullptr))
        return FALSE;
    try {
        paths->AddTail(path);
    } catch (...) {
        return FALSE;
    }
    return TRUE;
}

int CContentsManager::GetContentsDataCount() {
    if (!m_pCatalogue)
        return 0;
    long long count = 0;
    std::string error;
    if (!m_pCatalogue->Count(&count, &error)) {
        m_strError = error.c_str();
        return 0;
    }
    // The count is capped at the largest int instead of wrapping to a negative number.
    return count > 0x7FFFFFFF ? 0x7FFFFFFF : int(count);
}

int CContentsManager::GetMaxContentsDataCount(DWORD mediaType) {
    if (mediaType != MEDIA_HDD)
        return kMaxOtherContents;
    // An administrator may set a lower limit for the hard disk.
    CRegManager reg;
    DWORD limit = 0;
    // Only a limit from 1 to 29999 counts: 500 gives 500, while 0 or 50000 gives 30000.
    if (reg.ReadDWORD(HKEY_LOCAL_MACHINE, "Contman", "MaxHDDContents", &limit) && limit > 0 &&
        limit < DWORD(kMaxHddContents))
        return int(limit);
    return kMaxHddContents;
}

BOOL CContentsManager::AddContentsDataByFileList(CStringList* files, int mediaIndex) {
    return AddContentsDataByFileList(files, mediaIndex, nullptr);
}

BOOL CContentsManager::AddContentsDataByFileList(CStringList* files, int mediaIndex,
                                                 std::vector<long long>* addedIds) {
    if (!m_pCatalogue || !files || mediaIndex != 0)
        return FALSE;
    try {
        // One bad file does not hold back the others. With three files of which the second cannot
        // be measured, the first and third are registered and their numbers reported, yet the
        // result is FALSE.
        std::vector<std::unique_ptr<CContentsData>> measured;
        bool all = true;
        for (POSITION pos = files->GetHeadPosition(); pos;) {
            const CString& windowsPath = files->GetNext(pos);
            std::string reason;
            auto posix = win32::WindowsToPosixPath(windowsPath);
            auto content = std::make_unique<CContentsData>();
            // The catalogue keeps full paths, so the content is found from any current folder.
            char full[MAX_PATH] = {};
            // On success this is the length without the terminator; when the buffer is too small
            // it is the size needed. A value of sizeof(full) or more therefore means the path did
            // not fit.
            DWORD n = GetFullPathNameA(windowsPath, sizeof(full), full, nullptr);
            if (!posix || n == 0 || n >= sizeof(full))
                reason = "is no valid path";
            else if (contman::MeasureFile(*posix, full, content.get(), &reason))
                measured.push_back(std::move(content));
            if (!reason.empty()) {
                // `all` is still true only at the first failure, so later ones do not replace its
                // text.
                if (all)
                    m_strError = CString(win32::AnsiToUtf8(windowsPath.Str()) + " " + reason + ".");
                all = false;
            }
        }
        // An empty list also ends here, with FALSE and no new error text.
        if (measured.empty())
            return FALSE;
        // These pointers are borrowed from `measured`, which keeps the contents alive until the
        // function returns.
        std::vector<CContentsData*> raw;
        for (auto& c : measured)
            raw.push_back(c.get());
        std::string error;
        // Add takes the whole batch or nothing, so a full catalogue refuses the files that would
        // still have fitted as well.
        if (!m_pCatalogue->Add(raw, GetMaxContentsDataCount(MEDIA_HDD), &error)) {
            m_strError = error.c_str();
            return FALSE;
        }
        if (addedIds)
            for (CContentsData* c : raw)
                addedIds->push_back(c->GetContentsID());
        return all ? TRUE : FALSE;
    } catch (...) {
        m_strError = "out of memory";
        return FALSE;
    }
}

BOOL CContentsManager::GetContentsDataList(std::vector<std::unique_ptr<CContentsData>>* contents) {
    if (!m_pCatalogue || !contents)
        return FALSE;
    try {
        std::string error;
        // Number 0 asks List for every content.
        if (!m_pCatalogue->List(contents, 0, &error)) {
            m_strError = error.c_str();
            return FALSE;
        }
        return TRUE;
    } catch (...) {
        return FALSE;
    }
}

std::unique_ptr<CContentsData> CContentsManager::GetContentsData(long long id) {
    // Numbers of zero or less must stop here, because List would take them as a request for the
    // whole catalogue.
    if (!m_pCatalogue || id <= 0)
        return nullptr;
    try {
        std::vector<std::unique_ptr<CContentsData>> one;
        std::string error;
        // A number that is not in the catalogue is no database error: the result is null and
        // m_strError keeps its earlier text.
        if (!m_pCatalogue->List(&one, id, &error) || one.empty()) {
            if (!error.empty())
                m_strError = error.c_str();
            return nullptr;
        }
        return std::move(one.front());
    } catch (...) {
        return nullptr;
    }
}

BOOL CContentsManager::RemoveContentsData(long long id) {
    if (!m_pCatalogue)
        return FALSE;
    bool found = false;
    std::string error;
    if (!m_pCatalogue->Remove(id, &found, &error)) {
        m_strError = error.c_str();
        return FALSE;
    }
    // An unknown number gives FALSE without a new error text, unlike a database failure.
    return found ? TRUE : FALSE;
}
