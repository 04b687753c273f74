// CString in the active code page, string resources per module and language, resource switching.
#include "mfc/afxwin.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Makes the given code page active for one test and restores 932 afterwards.
struct CodePage {
    explicit CodePage(UINT cp) { EXPECT_TRUE(win32::SetActiveCodePage(cp)); }
    ~CodePage() { win32::SetActiveCodePage(932); }
};

std::string Cp932(const char* utf8) {
    return win32::Utf8ToCodePage(932, utf8);
}

TEST(CString, Cp932DoubleByteCharactersStayWhole) {
    CodePage cp(932);
    const std::string hyo = Cp932("表"); // trail byte 0x5C, the backslash byte
    ASSERT_EQ(hyo.size(), 2u);
    ASSERT_EQ(static_cast<unsigned char>(hyo[1]), 0x5C);

    CString path(("C:\\" + hyo + "\\a" + hyo + ".txt").c_str()); // C : \ 95 5C \ a 95 5C . t x t
    EXPECT_EQ(path.Find('\\'), 2);
    EXPECT_EQ(path.Find('\\', 3), 5); // the trail byte at 4 is no separator
    EXPECT_EQ(path.ReverseFind('\\'), 5);
    EXPECT_EQ(path.FindOneOf("\\/"), 2);
    EXPECT_EQ(path.Find(hyo.c_str()), 3);
    // Counts that end or start inside a character stop before it or move past it.
    EXPECT_STREQ(path.Left(4), "C:\\");
    EXPECT_STREQ(path.Left(5), ("C:\\" + hyo).c_str());
    EXPECT_STREQ(path.Mid(4), ("\\a" + hyo + ".txt").c_str());
    EXPECT_STREQ(path.Mid(6, 2), "a");
    EXPECT_STREQ(path.Right(5), ".txt");
    EXPECT_STREQ(path.Right(6), (hyo + ".txt").c_str());

    // Case changes and replacements never touch trail bytes that look like letters or separators.
    const std::string di = Cp932("ヂ"); // 0x83 0x61: trail byte 'a'
    ASSERT_EQ(di[1], 'a');
    CString mixed(("ab" + di + "c").c_str());
    mixed.MakeUpper();
    EXPECT_STREQ(mixed, ("AB" + di + "C").c_str());
    EXPECT_EQ(mixed.CompareNoCase(("ab" + di + "c").c_str()), 0);
    EXPECT_NE(mixed.CompareNoCase(("ab" + Cp932("ア") + "c").c_str()), 0);
    CString p2(path);
    EXPECT_EQ(p2.Replace('\\', '/'), 2);
    EXPECT_STREQ(p2, ("C:/" + hyo + "/a" + hyo + ".txt").c_str());
    CString trail((hyo + " ").c_str());
    trail.TrimRight();
    EXPECT_STREQ(trail, hyo.c_str());
    CString rev(("x" + hyo).c_str());
    rev.MakeReverse();
    EXPECT_STREQ(rev, (hyo + "x").c_str());
}

TEST(CString, Utf8CharactersStayWhole) {
    CodePage cp(65001);
    CString s("日本\\語.txt"); // 3-byte characters
    EXPECT_EQ(s.GetLength(), 14);
    EXPECT_STREQ(s.Left(4), "日");
    EXPECT_STREQ(s.Left(7), "日本\\");
    EXPECT_STREQ(s.Mid(1), "本\\語.txt");
    EXPECT_EQ(s.ReverseFind('\\'), 6);
    CString up("äbc");
    up.MakeUpper();
    EXPECT_STREQ(up, "äBC");
}

TEST(CString, FormatBufferAndComparison) {
    CString s;
    s.Format("%s\\%s_%03d.%s", "C:\\out", "clip", 7, "asf");
    EXPECT_STREQ(s, "C:\\out\\clip_007.asf");
    s.AppendFormat(" %d %s", 3206, "KB");
    EXPECT_STREQ(s, "C:\\out\\clip_007.asf 3206 KB");
    CString big;
    big.Format("%0500d", 1); // longer than any fixed buffer
    EXPECT_EQ(big.GetLength(), 500);

    CString b;
    char* p = b.GetBuffer(16);
    std::strcpy(p, "written");
    b.ReleaseBuffer();
    EXPECT_EQ(b.GetLength(), 7);
    p = b.GetBuffer(0);
    b.ReleaseBuffer(3);
    EXPECT_STREQ(b, "wri");

    EXPECT_LT(CString("abc").Compare("abd"), 0);
    EXPECT_EQ(CString("WMV").CompareNoCase("wmv"), 0);
    EXPECT_GT(CString("b").CompareNoCase("A"), 0);
    EXPECT_TRUE(CString("x") + "y" + CString("z") == "xyz");
    CString empty(static_cast<LPCSTR>(nullptr));
    EXPECT_TRUE(empty.IsEmpty());
}

TEST(CStringList, KeepsOrderAndPositions) {
    CStringList list;
    list.AddTail("b");
    list.AddHead("a");
    POSITION c = list.AddTail("c");
    list.InsertBefore(c, "b2");
    EXPECT_EQ(list.GetCount(), 4);
    std::string joined;
    for (POSITION pos = list.GetHeadPosition(); pos;)
        joined += std::string(list.GetNext(pos)) + ",";
    EXPECT_EQ(joined, "a,b,b2,c,");
    list.RemoveAt(list.Find("b2"));
    EXPECT_EQ(list.Find("b2"), nullptr);
    EXPECT_STREQ(list.RemoveHead(), "a");
    EXPECT_STREQ(list.GetTail(), "c");
    list.RemoveAll();
    EXPECT_TRUE(list.IsEmpty());
}

const mfc::StringResource kStringsA[] = {
    {100, MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT), "表示"},
    {100, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), "Show"},
    {101, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), "only A"},
};
const mfc::StringResource kStringsB[] = {
    {100, MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT), "B の文字"},
};
const mfc::ResourceTable kModuleA = {"a", nullptr, 0, kStringsA, 3};
const mfc::ResourceTable kModuleB = {"b", nullptr, 0, kStringsB, 1};

TEST(Resources, StringsPerLanguageInTheActiveCodePage) {
    HINSTANCE a = mfc::RegisterResourceModule(&kModuleA);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(mfc::RegisterResourceModule(&kModuleA), a);
    AfxSetResourceHandle(a);
    CString s;
    {
        CodePage cp(932);
        EXPECT_TRUE(s.LoadString(100));
        EXPECT_EQ(s.Str(), Cp932("表示"));
        char buffer[4];
        EXPECT_EQ(LoadStringA(a, 100, buffer, sizeof(buffer)), 2); // cut before a whole character
        EXPECT_EQ(std::string(buffer), Cp932("表"));
    }
    {
        CodePage cp(1252);
        EXPECT_TRUE(s.LoadString(100));
        EXPECT_STREQ(s, "Show");
    }
    EXPECT_TRUE(s.LoadString(101));
    EXPECT_STREQ(s, "only A");
    EXPECT_FALSE(s.LoadString(999));
    EXPECT_TRUE(s.IsEmpty());
    AfxSetResourceHandle(nullptr);
}

TEST(Resources, SwitchingSelectsWhoseResourcesLoad) {
    CodePage cp(932);
    HINSTANCE a = mfc::RegisterResourceModule(&kModuleA);
    HINSTANCE b = mfc::RegisterResourceModule(&kModuleB);
    AFX_EXTENSION_MODULE ext = {FALSE, nullptr, nullptr};
    ASSERT_TRUE(AfxInitExtensionModule(ext, b));
    {
        CDynLinkLibrary library(ext); // B joins the lookup chain
        CString s;
        AfxSetResourceHandle(a);
        EXPECT_TRUE(s.LoadString(100));
        EXPECT_EQ(s.Str(), Cp932("表示"));
        HINSTANCE saved = AfxGetResourceHandle();
        AfxSetResourceHandle(b);
        EXPECT_TRUE(s.LoadString(100));
        EXPECT_EQ(s.Str(), Cp932("B の文字"));
        EXPECT_FALSE(s.LoadString(101)); // A is not in the chain
        AfxSetResourceHandle(saved);
        EXPECT_TRUE(s.LoadString(101));
        AfxSetResourceHandle(nullptr);
        EXPECT_TRUE(s.LoadString(100)); // the chain alone
        EXPECT_EQ(s.Str(), Cp932("B の文字"));
    }
    CString s;
    EXPECT_FALSE(s.LoadString(100)); // B left the chain with its library object
    AfxTermExtensionModule(ext);
}

} // namespace
