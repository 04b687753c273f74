// CContentsManager: the host's catalogue of contents, kept in an SQLite database in the platform
// prefix ("catalogue.db"), so what one program registers every other program sees.
//
// The database runs in write-ahead-log mode with a busy time-out, and every change is one
// transaction, so several processes may add and remove at the same time. A file that is not a
// catalogue (damaged, or made by a newer version) is refused with a message and never written.
#pragma once

#include "contexa/CContentsData.h"
#include "mfc/CString.h"
#include "mfc/CStringList.h"

#include <list>
#include <memory>
#include <vector>

#define CONTMAN_API __attribute__((visibility("default")))

class CCatalogue;

class CONTMAN_API CContentsManager {
public:
    // Opens (creating when absent) the catalogue of the platform prefix. Check IsOpen.
    CContentsManager();
    // Opens the catalogue database at a POSIX path (tests and tools).
    explicit CContentsManager(const char* posixDatabasePath);
    virtual ~CContentsManager();
    CContentsManager(const CContentsManager&) = delete;
    CContentsManager& operator=(const CContentsManager&) = delete;

    // Whether the catalogue could be opened; otherwise GetErrorText says why.
    BOOL IsOpen() const;
    // The text of the last failure (UTF-8 in the database's file name, otherwise plain ASCII).
    const CString& GetErrorText() const { return m_strError; }

    // The selected contents (owned by the manager); the first is the one shown.
    std::list<CContentsData*>* GetSelectContents();
    // Adds the content with this catalogue number to the selection; FALSE when there is none.
    BOOL SelectContents(long long id);
    void ClearSelectContents();

    // A new copy that the caller owns (delete through the virtual destructor); null for null.
    CContentsData* DuplicateContentsData(CContentsData* source);

    // Fills the reference folders (Windows paths) where the host keeps converted copies; the first
    // is made when missing. FALSE when none can be given.
    BOOL GetHDDRefPath(CStringList* paths);

    // Number of contents in the catalogue (0 when it is not open).
    int GetContentsDataCount();
    // The most contents the catalogue takes for a device of this media type (for the hard disk
    // 30000, or the lower value "MaxHDDContents" below the host's base key + "Contman").
    int GetMaxContentsDataCount(DWORD mediaType);

    // Measures and registers each listed file (Windows paths in the active code page) as a new
    // content of the hard disk (`mediaIndex` 0). Files that cannot be read or are of no known kind
    // are not registered. TRUE when every file was registered; GetErrorText names the first failure.
    BOOL AddContentsDataByFileList(CStringList* files, int mediaIndex);
    // The same, with the catalogue numbers of the new contents appended to `addedIds`.
    BOOL AddContentsDataByFileList(CStringList* files, int mediaIndex, std::vector<long long>* addedIds);

    // Every content, in the order registered (caller owns the objects).
    BOOL GetContentsDataList(std::vector<std::unique_ptr<CContentsData>>* contents);
    // One content by its catalogue number, or null.
    std::unique_ptr<CContentsData> GetContentsData(long long id);
    // Removes a content from the catalogue (not its file). FALSE when there is none.
    BOOL RemoveContentsData(long long id);

private:
    void ClearSelection();
    std::unique_ptr<CCatalogue> m_pCatalogue;
    std::list<CContentsData*> m_SelectList;
    CString m_strError;
};
