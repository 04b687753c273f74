// Device contexts of the framework's windows. Text is measured by the active backend in the
// window's dialog font; drawing belongs to the backend and is not part of this class.
#pragma once

#include "mfc/CString.h"

typedef struct HDC__* HDC;

class CWnd;

class AFX_EXT_CLASS CDC : public CObject {
public:
    CDC() = default;
    ~CDC() override = default;
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    HDC m_hDC = nullptr;
    HDC GetSafeHdc() const { return m_hDC; }
    // Width and height in pixels of `length` bytes of `text` (whole characters of the active code
    // page), or of a whole string.
    CSize GetTextExtent(LPCSTR text, int length) const;
    CSize GetTextExtent(const CString& text) const;

protected:
    friend class CWnd;
    HWND m_hWnd = nullptr; // whose font measures the text
};

// A device context for a window's client area while it exists.
class AFX_EXT_CLASS CClientDC : public CDC {
public:
    explicit CClientDC(CWnd* wnd);
};

// The device context of a paint handler.
class AFX_EXT_CLASS CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* wnd);
};
