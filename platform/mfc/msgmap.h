// Message maps: static tables that route window messages and control notifications to member
// functions. Each entry holds a small adapter that calls the member with the message's arguments;
// lookups walk the class's table, then its base classes' tables.
#pragma once

#include "mfc/winuser.h"

class CCmdTarget;

// Every handler in a table has this one shape, whatever arguments its member function takes. The
// thunk receives all the values of the message and passes on just those its member wants, so one
// call through this pointer serves every entry.
typedef LRESULT (*AFX_PMSG)(CCmdTarget* target, WPARAM wParam, LPARAM lParam, UINT id);

// One row of a table. A table carries no length: the row of zeros with a null pfn that
// END_MESSAGE_MAP appends marks its end. The code and id fields matter to WM_COMMAND rows only;
// the other macros leave them 0.
struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nCode;   // WM_COMMAND: notification code
    // The range includes both ends. ON_COMMAND and ON_CONTROL store the same id in nID and
    // nLastID, which makes a range of one.
    UINT nID;     // WM_COMMAND: first control id
    UINT nLastID; // WM_COMMAND: last control id
    AFX_PMSG pfn;
};

// A class's table with the link to its base class. The link is a function because each map is a
// static local of its class's GetThisMessageMap and can't be named from outside.
struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

// The static function gives the map of the class it is named on, which the chain needs; the
// virtual one gives the map of the object's real class, where a lookup starts. The macro leaves
// protected access in force, so members declared after it need their own access label.
#define DECLARE_MESSAGE_MAP()                                                                                \
protected:                                                                                                   \
    static const AFX_MSGMAP* GetThisMessageMap();                                                            \
    virtual const AFX_MSGMAP* GetMessageMap() const;

// Opens a function body and an array that END_MESSAGE_MAP closes, so the two must come in pairs
// with only entry macros between them. ThisClass is the type the thunks cast to, and TheBaseClass
// supplies the link to the next map, so the base must have a GetThisMessageMap of its own.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                               \
    const AFX_MSGMAP* theClass::GetMessageMap() const {                                                      \
        return GetThisMessageMap();                                                                          \
    }                                                                                                        \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                                                        \
        using ThisClass [[maybe_unused]] = theClass;                                                         \
        using TheBaseClass = baseClass;                                                                      \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

// Each entry macro ends with a comma, so the closing row can follow directly, even when the map
// has no entries. The map and its rows are static and stay valid after the function returns their
// address.
#define END_MESSAGE_MAP()                                                                                    \
    { 0, 0, 0, 0, nullptr }                                                                                  \
    }                                                                                                        \
    ;                                                                                                        \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]};            \
    return &messageMap;                                                                                      \
    }

// Builds an entry's adapter as a lambda without captures, which converts to the plain function
// pointer AFX_PMSG. It is written inside a member function, so it may call protected and private
// handlers. The cast is not checked at run time: the target must really be a ThisClass. The macro
// takes variable arguments so that commas in the statements survive the preprocessor.
#define AFX_MSG_THUNK(...)                                                                                   \
    [](CCmdTarget* pTarget, WPARAM wParam, LPARAM lParam, UINT nID) -> LRESULT {                             \
        auto* pThis = static_cast<ThisClass*>(pTarget);                                                      \
        (void)pThis;                                                                                         \
        (void)wParam;                                                                                        \
        (void)lParam;                                                                                        \
        (void)nID;                                                                                           \
        __VA_ARGS__                                                                                          \
    }

// int OnCreate(LPCREATESTRUCT)
#define ON_WM_CREATE()                                                                                       \
    {                                                                                                        \
        WM_CREATE, 0, 0, 0,                                                                                  \
            AFX_MSG_THUNK(                                                                                   \
                return static_cast<LRESULT>(pThis->OnCreate(reinterpret_cast<LPCREATESTRUCT>(lParam)));)     \
    }                                                                                                        \
    ,
// void OnDestroy()
#define ON_WM_DESTROY()                                                                                      \
    { WM_DESTROY, 0, 0, 0, AFX_MSG_THUNK(pThis->OnDestroy(); return 0;) }                                    \
    ,
// void OnClose()
#define ON_WM_CLOSE()                                                                                        \
    { WM_CLOSE, 0, 0, 0, AFX_MSG_THUNK(pThis->OnClose(); return 0;) }                                        \
    ,
// void OnPaint()
#define ON_WM_PAINT()                                                                                        \
    { WM_PAINT, 0, 0, 0, AFX_MSG_THUNK(pThis->OnPaint(); return 0;) }                                        \
    ,
// void OnTimer(UINT_PTR)
#define ON_WM_TIMER()                                                                                        \
    { WM_TIMER, 0, 0, 0, AFX_MSG_THUNK(pThis->OnTimer(static_cast<UINT_PTR>(wParam)); return 0;) }           \
    ,
// LRESULT memberFxn(WPARAM, LPARAM)
#define ON_MESSAGE(message, memberFxn)                                                                       \
    { static_cast<UINT>(message), 0, 0, 0, AFX_MSG_THUNK(return pThis->memberFxn(wParam, lParam);) }         \
    ,
// void memberFxn()
#define ON_COMMAND(id, memberFxn)                                                                            \
    {                                                                                                        \
        WM_COMMAND, 0, static_cast<UINT>(id), static_cast<UINT>(id),                                         \
            AFX_MSG_THUNK(pThis->memberFxn(); return 0;)                                                     \
    }                                                                                                        \
    ,
// ON_CONTROL(EN_CHANGE, 1001, OnEdit) becomes the row {WM_COMMAND, EN_CHANGE, 1001, 1001, thunk}.
// The handler gets neither the id nor the control's window; use ON_CONTROL_RANGE when one member
// serves several controls and must tell them apart.
#define ON_CONTROL(code, id, memberFxn)                                                                      \
    {                                                                                                        \
        WM_COMMAND, static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(id),                   \
            AFX_MSG_THUNK(pThis->memberFxn(); return 0;)                                                     \
    }                                                                                                        \
    ,
// void memberFxn(UINT id)
#define ON_CONTROL_RANGE(code, idFirst, idLast, memberFxn)                                                   \
    {                                                                                                        \
        WM_COMMAND, static_cast<UINT>(code), static_cast<UINT>(idFirst), static_cast<UINT>(idLast),          \
            AFX_MSG_THUNK(pThis->memberFxn(nID); return 0;)                                                  \
    }                                                                                                        \
    ,
// Uses notification code 0, as ON_COMMAND does. BN_CLICKED is 0 in the Windows API too, so such a
// range also covers clicks on buttons with those ids.
#define ON_COMMAND_RANGE(idFirst, idLast, memberFxn) ON_CONTROL_RANGE(0, idFirst, idLast, memberFxn)
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
#define ON_EN_CHANGE(id, memberFxn) ON_CONTROL(EN_CHANGE, id, memberFxn)
// Setting the selection with LB_SETCURSEL or CB_SETCURSEL does not raise this notification in
// WindowObject::ListProc; the automation select action sends it after the selection has changed.
#define ON_LBN_SELCHANGE(id, memberFxn) ON_CONTROL(LBN_SELCHANGE, id, memberFxn)
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(CBN_SELCHANGE, id, memberFxn)
