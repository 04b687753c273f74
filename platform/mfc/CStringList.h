// CStringList: a doubly linked list of CString walked with POSITION values.
#pragma once

#include "mfc/CString.h"

// Owns a chain of CString nodes and hands out POSITION values that are plain casts of node
// addresses. A position therefore stays valid while other elements come and go, but dangles once
// its own node is removed or the list is emptied. Nothing checks that a position belongs to the
// list it is passed to.
class AFX_EXT_CLASS CStringList : public CObject {
public:
    CStringList() = default;
    ~CStringList() override;
    // Copying is barred because two lists sharing nodes would both delete them.
    CStringList(const CStringList&) = delete;
    CStringList& operator=(const CStringList&) = delete;

    int GetCount() const { return m_count; }
    int GetSize() const { return m_count; }
    BOOL IsEmpty() const { return m_count == 0; }

    CString& GetHead();
    const CString& GetHead() const;
    CString& GetTail();
    const CString& GetTail() const;
    CString RemoveHead();
    CString RemoveTail();
    POSITION AddHead(LPCSTR text);
    POSITION AddTail(LPCSTR text);
    void AddTail(const CStringList* other);
    void RemoveAll();

    POSITION GetHeadPosition() const;
    POSITION GetTailPosition() const;
    CString& GetNext(POSITION& pos);
    const CString& GetNext(POSITION& pos) const;
    CString& GetPrev(POSITION& pos);
    CString& GetAt(POSITION pos);
    const CString& GetAt(POSITION pos) const;
    void SetAt(POSITION pos, LPCSTR text);
    void RemoveAt(POSITION pos);
    POSITION InsertBefore(POSITION pos, LPCSTR text);
    POSITION InsertAfter(POSITION pos, LPCSTR text);
    // Exact match from `startAfter` (or the head); null when absent.
    POSITION Find(LPCSTR text, POSITION startAfter = nullptr) const;
    POSITION FindIndex(int index) const;

private:
    // The list allocates and deletes these; prev is null at the head and next at the tail.
    struct Node {
        CString value;
        Node* prev = nullptr;
        Node* next = nullptr;
    };
    static Node* NodeOf(POSITION pos) { return reinterpret_cast<Node*>(pos); }
    static POSITION PosOf(Node* node) { return reinterpret_cast<POSITION>(node); }
    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    // Kept in step by every insertion and removal, so GetCount need not walk the chain.
    int m_count = 0;
    static CString s_empty;
};
