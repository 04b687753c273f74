// The framework's root class and the small value types its classes share.
#pragma once

#include "win32/windows.h"

#ifndef AFX_EXT_CLASS
#define AFX_EXT_CLASS __attribute__((visibility("default")))
#endif

typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef WORD LANGID;
typedef struct __POSITION* POSITION;

// Root of the framework's classes: a virtual destructor and nothing else that the system relies on.
class CObject {
public:
    virtual ~CObject() = default;

protected:
    CObject() = default;
    CObject(const CObject&) = default;
    CObject& operator=(const CObject&) = default;
};

class CSize : public SIZE {
public:
    CSize() : SIZE{0, 0} {}
    CSize(int x, int y) : SIZE{x, y} {}
    CSize(SIZE s) : SIZE(s) {}
    bool operator==(const CSize& o) const { return cx == o.cx && cy == o.cy; }
};

class CPoint : public POINT {
public:
    CPoint() : POINT{0, 0} {}
    CPoint(int x_, int y_) : POINT{x_, y_} {}
};

class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
    CRect(const RECT& r) : RECT(r) {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    void InflateRect(int x, int y) {
        left -= x;
        right += x;
        top -= y;
        bottom += y;
    }
    void DeflateRect(int x, int y) { InflateRect(-x, -y); }
    operator LPRECT() { return this; }
};
