/*
 * Both context classes store the window's handle in place of a real device context, and text is
 * measured by looking that window up and asking the active backend, with a default WindowState if
 * there is none.
 */
#include "mfc/CDC.h"

#include "mfc/CWnd.h"
#include "mfc/backend.h"

#include <cstring>

CSize CDC::GetTextExtent(LPCSTR text, int length) const {
    auto w = mfc::WindowObjectFromHandle(m_hWnd);
    if (!text || length <= 0)
        return CSize(
            0,
            w ? mfc::ActiveBackend().TextExtent(w->Snapshot().faceName, w->Snapshot().pointSize, "").cy : 0);
    // The copy stops at a terminating zero, so a length beyond the string is cut.
    const std::string s(text, strnlen(text, static_cast<size_t>(length)));
    mfc::WindowState state = w ? w->Snapshot() : mfc::WindowState{};
    return CSize(mfc::ActiveBackend().TextExtent(state.faceName, state.pointSize, s));
}

CSize CDC::GetTextExtent(const CString& text) const {
    return GetTextExtent(text, text.GetLength());
}

CClientDC::CClientDC(CWnd* wnd) {
    m_hWnd = wnd ? wnd->m_hWnd : nullptr;
    m_hDC = reinterpret_cast<HDC>(m_hWnd);
}

CPaintDC::CPaintDC(CWnd* wnd) {
    m_hWnd = wnd ? wnd->m_hWnd : nullptr;
    m_hDC = reinterpret_cast<HDC>(m_hWnd);
}
