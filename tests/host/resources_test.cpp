// The host's resources: switching to them, its strings and the compression dialog's template.
#include "contman/HostResources.h"
#include "win32/codepage.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(HostResources, SwitchingMakesHostStringsLoadAndRestoreGoesBack) {
    // Kept to prove that the restore brings back this exact handle. The switch hands out the old
    // handle and the host's one, and the restore takes both again.
    HINSTANCE before = AfxGetResourceHandle();
    CString text;
    EXPECT_FALSE(text.LoadString(2018)); // not reachable without the switch

    HINSTANCE saved = nullptr, host = nullptr;
    ChangeReadResource(&saved, &host);
    EXPECT_EQ(saved, before);
    EXPECT_EQ(host, GetHostResourceHandle());
    EXPECT_EQ(AfxGetResourceHandle(), host);
    ASSERT_TRUE(text.LoadString(2018));
    EXPECT_EQ(text.Str(), win32::Utf8ToAnsi("時間")); // a new prefix runs in code page 932
    EXPECT_NE(mfc::FindDialogTemplate(AfxGetResourceHandle(), 6000), nullptr);
    RestoreResource(&saved, &host);
    EXPECT_EQ(AfxGetResourceHandle(), before);
}

// These lookups work without switching the resources first. The text starts as "stale" so that a
// call which succeeds without loading can't go unnoticed so easily, and so that a failed one must
// be seen to clear it.
TEST(HostResources, EveryStringTheDialogsLoadExists) {
    for (UINT id : {2000u, 2001u, 2005u, 2006u, 2013u, 2017u, 2018u, 2019u, 2020u, 2049u, 12104u, 18648u,
                    18671u, 18672u}) {
        CString text("stale");
        EXPECT_TRUE(LoadStringToID(id, &text)) << id;
        EXPECT_FALSE(text.IsEmpty()) << id;
    }
    CString missing("stale");
    EXPECT_FALSE(LoadStringToID(4242, &missing));
    EXPECT_TRUE(missing.IsEmpty());
    // A null target is refused with FALSE even for an id that exists.
    EXPECT_FALSE(LoadStringToID(2000, nullptr));
}

TEST(HostResources, CompressionTemplateHoldsTheControlsTheDialogUses) {
    const mfc::DialogTemplate* t = mfc::FindDialogTemplate(GetHostResourceHandle(), 6000);
    ASSERT_NE(t, nullptr);
    // A set holds each id once, so a count of 1 below proves that the control is present, not that
    // its id is unique in the template.
    std::set<WORD> ids;
    for (int i = 0; i < t->itemCount; ++i)
        ids.insert(t->items[i].id);
    for (WORD id :
         {6012, 1015, 1018, 1020, 1052, 1050, 1054, 1008, 1010, 1012, 1013, 1040, 1041, IDOK, IDCANCEL})
        EXPECT_EQ(ids.count(id), 1u) << id;
}

} // namespace
