/*
 * Keeps strings in heap nodes linked both ways, with POSITION being the node's address in
 * disguise. Additions all end in InsertBefore or InsertAfter and single removals in RemoveAt, so
 * links, ends and count change together there; RemoveAll alone frees nodes directly. A null
 * position marks the end of a walk.
 */
#include "mfc/CStringList.h"

CString CStringList::s_empty;

CStringList::~CStringList() {
    RemoveAll();
}

CString& CStringList::GetHead() {
    // An empty list hands out the static s_empty, cleared first so that text written through an
    // earlier reference is gone. Writing to it adds nothing to the list.
    return m_head ? m_head->value : (s_empty = CString());
}
const CString& CStringList::GetHead() const {
    return m_head ? m_head->value : s_empty;
}
CString& CStringList::GetTail() {
    return m_tail ? m_tail->value : (s_empty = CString());
}
const CString& CStringList::GetTail() const {
    return m_tail ? m_tail->value : s_empty;
}

CString CStringList::RemoveHead() {
    if (!m_head)
        return CString();
    // Copied first, because RemoveAt deletes the node that holds the text.
    CString v = m_head->value;
    RemoveAt(PosOf(m_head));
    return v;
}

CString CStringList::RemoveTail() {
    if (!m_tail)
        return CString();
    CString v = m_tail->value;
    RemoveAt(PosOf(m_tail));
    return v;
}

POSITION CStringList::AddHead(LPCSTR text) {
    return m_head ? InsertBefore(PosOf(m_head), text) : InsertAfter(nullptr, text);
}

POSITION CStringList::AddTail(LPCSTR text) {
    return InsertAfter(PosOf(m_tail), text);
}

void CStringList::AddTail(const CStringList* other) {
    // Appending a list to itself would never end, since the walk would keep reaching the nodes it
    // adds.
    if (!other || other == this)
        return;
    for (Node* n = other->m_head; n; n = n->next)
        AddTail(n->value);
}

void CStringList::RemoveAll() {
    while (m_head) {
        Node* n = m_head;
        m_head = n->next;
        delete n;
    }
    m_tail = nullptr;
    m_count = 0;
}

POSITION CStringList::GetHeadPosition() const {
    return PosOf(m_head);
}
POSITION CStringList::GetTailPosition() const {
    return PosOf(m_tail);
}

// pos must not be null. It moves on before the text is returned and becomes null after the tail;
// to remove the returned element, save pos before the call.
CString& CStringList::GetNext(POSITION& pos) {
    Node* n = NodeOf(pos);
    pos = PosOf(n->next);
    return n->value;
}
const CString& CStringList::GetNext(POSITION& pos) const {
    Node* n = NodeOf(pos);
    pos = PosOf(n->next);
    return n->value;
}
CString& CStringList::GetPrev(POSITION& pos) {
    Node* n = NodeOf(pos);
    pos = PosOf(n->prev);
    return n->value;
}
CString& CStringList::GetAt(POSITION pos) {
    return NodeOf(pos)->value;
}
const CString& CStringList::GetAt(POSITION pos) const {
    return NodeOf(pos)->value;
}
void CStringList::SetAt(POSITION pos, LPCSTR text) {
    NodeOf(pos)->value = text;
}

void CStringList::RemoveAt(POSITION pos) {
    Node* n = NodeOf(pos);
    if (!n)
        return;
    (n->prev ? n->prev->next : m_head) = n->next;
    (n->next ? n->next->prev : m_tail) = n->prev;
    delete n;
    --m_count;
}

POSITION CStringList::InsertBefore(POSITION pos, LPCSTR text) {
    Node* at = NodeOf(pos);
    if (!at)
        at = m_head;
    // A null position means the head here and the tail in InsertAfter; in an empty list both
    // neighbours are null and the node becomes both ends.
    Node* n = new Node{CString(text), at ? at->prev : nullptr, at};
    (n->prev ? n->prev->next : m_head) = n;
    (at ? at->prev : m_tail) = n;
    ++m_count;
    return PosOf(n);
}

POSITION CStringList::InsertAfter(POSITION pos, LPCSTR text) {
    Node* at = NodeOf(pos);
    if (!at)
        at = m_tail;
    Node* n = new Node{CString(text), at, at ? at->next : nullptr};
    (n->next ? n->next->prev : m_tail) = n;
    (at ? at->next : m_head) = n;
    ++m_count;
    return PosOf(n);
}

POSITION CStringList::Find(LPCSTR text, POSITION startAfter) const {
    // The search begins behind startAfter, so passing the last hit finds the next duplicate.
    Node* n = startAfter ? NodeOf(startAfter)->next : m_head;
    for (; n; n = n->next) {
        if (n->value == (text ? text : ""))
            return PosOf(n);
    }
    return nullptr;
}

POSITION CStringList::FindIndex(int index) const {
    if (index < 0)
        return nullptr;
    Node* n = m_head;
    // Index 2 takes two steps from the head; running out of nodes gives null.
    while (n && index-- > 0)
        n = n->next;
    return PosOf(n);
}
